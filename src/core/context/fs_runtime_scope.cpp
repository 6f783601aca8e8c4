/*
 * Keeps a list of normalised paths under a mutex and answers checks by scanning it; both sides
 * must be in the same normalised form, because they are compared as plain text.
 */
#include "core/context/fs_runtime_scope.h"

#include "core/context/scope_path.h"

#include <algorithm>

namespace app_context {

namespace {

bool lies_below(std::string_view folder, std::string_view path)
{
    if (folder == "/")
        return path.size() > 1;
    // The slash test keeps siblings out: "/a/b" covers "/a/b/c" but not "/a/bc". The root already
    // ends in a slash, hence its own case above.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

} // namespace

void FsRuntimeScope::allow(std::string_view path, ScopeReach reach)
{
    auto components = absolute_path_components(path);
    if (!components)
        return;
    Entry entry { .path = join_absolute_path(*components), .reach = reach };
    std::lock_guard guard(m_mutex);
    m_entries.push_back(std::move(entry));
}

bool FsRuntimeScope::permits(std::string_view normalised_path) const
{
    std::lock_guard guard(m_mutex);
    return std::any_of(m_entries.begin(), m_entries.end(), [&](Entry const& entry) {
        return entry.path == normalised_path
            || (entry.reach == ScopeReach::WithContents && lies_below(entry.path, normalised_path));
    });
}

} // namespace app_context
