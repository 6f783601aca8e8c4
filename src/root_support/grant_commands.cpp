// The two commands through which the interface grants access; the backend itself never grants.
#include "root_support/renderer_fs_command_bodies.h"

#include "root_support/renderer_fs_access.h"
#include "root_support/renderer_paths.h"
#include "support/unicode_trim.h"

namespace renderer_fs {

namespace {

enum class GrantScope { ExactPath, Recursive };

} // namespace

// A missing flag, or one that is not a boolean such as "true" or 1, falls back to the narrower
// exact-path grant.
static GrantScope scope_of(Json const& item)
{
    auto found = item.find("recursive");
    bool recursive = found != item.end() && found->is_boolean() && found->get<bool>();
    return recursive ? GrantScope::Recursive : GrantScope::ExactPath;
}

// Items are granted one by one, each under its own lock, so a failure keeps the grants before it and
// leaves the ones after it unlooked-at.
CommandResult renderer_fs_allow_paths(CommandContext& context)
{
    auto& access = context.state<RendererFsAccess>();
    for (auto const& item : context.value("items")) {
        auto path = item.at("path").get<std::string>();
        // A blank path is skipped and the loop goes on, whereas one that cannot be resolved ends
        // the command. Trimming serves this test only; the path is resolved as sent.
        if (string_utils::trim_white_space(path).empty())
            continue;
        auto canonical = normalize_existing_path(path);
        if (!canonical)
            return command_failure(std::move(canonical.error()));
        auto scope = scope_of(item);
        // The path was resolved before the lock is taken, so the disk is never waited for while
        // holding it.
        auto granted = access.grants().with_locked([&](RendererFsGrants& grants) {
            if (scope == GrantScope::Recursive)
                grants.granted_read_roots.insert(*canonical);
            else
                grants.granted_files.insert(*canonical);
        });
        if (!granted)
            return command_failure(std::string(LOCK_POISONED));
    }
    return Json();
}

// Replaces the workspace root; a missing or blank path leaves none. The new path is resolved
// before anything is cleared, so a path that fails keeps the previous root in force.
CommandResult renderer_fs_set_workspace_root(CommandContext& context)
{
    auto& access = context.state<RendererFsAccess>();
    auto path = context.get_optional<std::string>("path");
    std::optional<std::string> root;
    if (path && !string_utils::trim_white_space(*path).empty()) {
        auto canonical = normalize_existing_path(*path);
        if (!canonical)
            return command_failure(std::move(canonical.error()));
        root = std::move(*canonical);
    }
    // Clearing and inserting share one lock, so no other holder of the lock sees the moment
    // without a root.
    auto replaced = access.grants().with_locked([&](RendererFsGrants& grants) {
        grants.workspace_write_roots.clear();
        if (root)
            grants.workspace_write_roots.insert(*root);
    });
    if (!replaced)
        return command_failure(std::string(LOCK_POISONED));
    return Json();
}

} // namespace renderer_fs
