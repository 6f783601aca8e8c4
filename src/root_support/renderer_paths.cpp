/*
 * Turns path text into a canonical path and compares such paths by component. Both normalisations
 * trim first and resolve through canonicalize; the one for requested paths falls back to resolving
 * the parent alone and joins the final name back on. Splitting and containment share one component
 * splitter, so repeated slashes and "." count for nothing in either. No state is kept, and an
 * answer describes the file system only as it was during the call.
 */
#include "root_support/renderer_paths.h"

#include "support/str_cat.h"
#include "support/system_error.h"
#include "support/unicode_trim.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace renderer_fs {

std::expected<std::string, int> canonicalize(std::string const& path)
{
    // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
    // deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::unexpected(errno);
    return std::string(resolved.get());
}

// The path's names, without empty and "." components.
static std::vector<std::string_view> components_of(std::string_view path)
{
    std::vector<std::string_view> components;
    std::size_t at = 0;
    // The bound includes size() so that the last name is handled like the others: "a/b/" gives
    // "a", "b" and an empty piece, which is dropped. The views point into the caller's text and
    // must not outlive it.
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        auto component = path.substr(at, end - at);
        if (!component.empty() && component != ".")
            components.push_back(component);
        at = end + 1;
    }
    return components;
}

std::optional<FinalName> split_final_name(std::string_view path)
{
    bool absolute = path.starts_with('/');
    auto components = components_of(path);
    if (components.empty() || components.back() == "..")
        return std::nullopt;

    // The parent starts as "/" for "/x", "." for "x" and empty for "a/x". For "/a/b/c" the loop
    // then grows it from "/" to "/a" to "/a/b".
    FinalName split{.parent = absolute ? "/" : (components.size() == 1 ? "." : ""),
                    .name = std::string(components.back())};
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        if (!split.parent.empty() && !split.parent.ends_with('/'))
            split.parent.push_back('/');
        split.parent.append(components[i]);
    }
    return split;
}

std::string join_path(std::string_view folder, std::string_view name)
{
    if (folder.ends_with('/'))
        return str_cat(folder, name);
    return str_cat(folder, "/", name);
}

PathResult normalize_existing_path(std::string_view path)
{
    auto trimmed = string_utils::trim_white_space(path);
    if (trimmed.empty())
        return std::unexpected(std::string("path is required"));
    auto canonical = canonicalize(std::string(trimmed));
    if (!canonical)
        return std::unexpected(str_cat("resolve path failed: ", os_error_text(canonical.error())));
    return std::move(*canonical);
}

PathResult normalize_requested_path(std::string_view path)
{
    auto trimmed = std::string(string_utils::trim_white_space(path));
    if (trimmed.empty())
        return std::unexpected(std::string("path is required"));
    struct stat info {};
    if (::stat(trimmed.c_str(), &info) == 0)
        return normalize_existing_path(trimmed);

    // Only the final name may be missing, since the parent has to resolve. If /in is a link to
    // /data, "/in/new.txt" becomes "/data/new.txt".
    auto split = split_final_name(trimmed);
    if (!split)
        return std::unexpected(std::string("path is required"));
    auto parent = canonicalize(split->parent);
    if (!parent)
        return std::unexpected(str_cat("resolve path parent failed: ", os_error_text(parent.error())));
    return join_path(*parent, split->name);
}

bool path_within(std::string_view root, std::string_view path)
{
    // Splitting drops the leading slash, so without this test "a/b" would count as within "/a".
    if (root.starts_with('/') != path.starts_with('/'))
        return false;
    auto root_components = components_of(root);
    auto path_components = components_of(path);
    // Keeps the index below in range for both lists. The root "/" has no components and so
    // contains every absolute path.
    if (root_components.size() > path_components.size())
        return false;
    for (std::size_t i = 0; i < root_components.size(); ++i) {
        if (root_components[i] != path_components[i])
            return false;
    }
    return true;
}

} // namespace renderer_fs
