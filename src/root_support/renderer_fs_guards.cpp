/*
 * Decides whether a path may be read or written, and opens the folder that a checked write goes
 * into. The guards that take raw text normalise it first; the decision then combines the built-in
 * roots with a look-up in the grants under the lock. The write rule stands on its own so that a
 * caller already holding a normalised path can apply it without resolving again. Opening the write
 * folder takes no grants at all, so it relies on the write rule having been applied beforehand.
 */
#include "root_support/renderer_fs_guards.h"

#include "root_support/builtin_data_roots.h"
#include "support/str_cat.h"
#include "support/system_error.h"

#include <cerrno>

namespace renderer_fs {

namespace {

enum class Decision { Allowed, Denied };

} // namespace

// Scans the whole set because a root is usually an ancestor of the path, not equal to it, so a set
// look-up would not find it. An empty set answers false: no grant means no access.
static bool within_any(std::set<std::string> const& roots, std::string const& path)
{
    for (auto const& root : roots) {
        if (path_within(root, path))
            return true;
    }
    return false;
}

PathResult ensure_renderer_read_access(RendererFsAccess& access, std::string_view path, AllowMissing allow_missing)
{
    // The grant sets hold canonical paths, so the raw text would miss a granted file that is
    // reached through a link or "..".
    auto normalised = allow_missing == AllowMissing::Yes ? normalize_requested_path(path) : normalize_existing_path(path);
    if (!normalised)
        return normalised;

    // NB: The built-in roots depend on the file system, not on the grants, so they are resolved before
    // the lock is taken; the lock then only guards the look-up in the grant sets.
    bool builtin = builtin_renderer_read_allowed(*normalised);
    auto decision = access.grants().with_locked([&](RendererFsGrants const& grants) {
        if (builtin || grants.granted_files.contains(*normalised) || within_any(grants.granted_read_roots, *normalised))
            return Decision::Allowed;
        return Decision::Denied;
    });
    // Two results are nested here: the outer one is empty when the lock is poisoned, the inner one
    // is the decision.
    if (!decision)
        return std::unexpected(std::string(LOCK_POISONED));
    if (*decision == Decision::Denied)
        return std::unexpected(std::string("renderer fs access denied"));
    return normalised;
}

std::expected<void, std::string> check_renderer_write_rule(RendererFsAccess& access, std::string const& normalised_path)
{
    // The same built-in test serves reads and writes, so widening what it accepts widens the write
    // rule too.
    bool builtin = builtin_renderer_read_allowed(normalised_path);
    auto decision = access.grants().with_locked([&](RendererFsGrants const& grants) {
        if (builtin || within_any(grants.workspace_write_roots, normalised_path))
            return Decision::Allowed;
        return Decision::Denied;
    });
    if (!decision)
        return std::unexpected(std::string(LOCK_POISONED));
    if (*decision == Decision::Denied)
        return std::unexpected(std::string("renderer fs write access denied"));
    return {};
}

PathResult ensure_renderer_write_access(RendererFsAccess& access, std::string_view path)
{
    auto normalised = normalize_requested_path(path);
    if (!normalised)
        return normalised;
    auto allowed = check_renderer_write_rule(access, *normalised);
    if (!allowed)
        return std::unexpected(std::move(allowed.error()));
    return normalised;
}

std::expected<file_system::FileHandle, std::string> open_checked_write_folder(
    std::string const& folder, file_system::MissingFolders missing, std::string_view failure_prefix)
{
    auto opened = file_system::open_folder_no_follow(folder, missing);
    if (opened)
        return std::move(*opened);
    // ELOOP is how an open that refuses links reports one, so it is answered as a denial and not
    // as a system failure.
    if (opened.error().error_number == ELOOP)
        return std::unexpected(std::string("renderer fs write access denied"));
    return std::unexpected(str_cat(failure_prefix, os_error_text(opened.error().error_number)));
}

} // namespace renderer_fs
