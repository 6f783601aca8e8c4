/*
 * Turns paths into held folders, choosing the route by a lexical test against the app home. Paths
 * below the home are walked from the held home folder; other paths, and every path when no home is
 * known, are made and opened by path. hold_parent builds on hold_folder to split off an entry's
 * last name, and held_folder_refusal translates the errors of a failed hold for removal steps.
 */
#include "template_package_broker/foundation/held_paths.h"

#include "logging/held_app_home.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/package_errors.h"

#include <cerrno>
#include <optional>

namespace template_package_broker {

namespace fs = std::filesystem;

std::optional<fs::path> path_below(fs::path const& base, fs::path const& path)
{
    // Compared by component, not by characters: for base /a/b, the path /a/b/c gives "c", while
    // /a/bc gives "../bc" and /a/b/../c gives "../c", both refused by their leading "..". The
    // result is empty when no relative form exists, such as an absolute path against a relative
    // one.
    auto const below = path.lexically_normal().lexically_relative(base.lexically_normal());
    if (below.empty() || *below.begin() == "..")
        return std::nullopt;
    if (below == ".")
        return fs::path {};
    return below;
}

// `path` relative to the app home when it lies below it (empty for the home itself).
static std::optional<fs::path> below_app_home(fs::path const& path)
{
    auto const home = broker_app_home_dir();
    return home ? path_below(*home, path) : std::nullopt;
}

std::expected<file_system::HeldFolder, SystemError> hold_folder(
    fs::path const& path, file_system::MissingFolders missing, mode_t mode)
{
    auto const below = below_app_home(path);
    if (!below) {
        if (missing == file_system::MissingFolders::Create) {
            auto made = file_system::make_directories(path, mode);
            if (!made)
                return std::unexpected(made.error());
        }
        return file_system::HeldFolder::open_base(path);
    }
    auto held_home = logging::held_app_home();
    if (!held_home)
        return std::unexpected(held_home.error());
    return held_home->folder_below(*below, missing, mode);
}

std::expected<file_system::HeldFolder, SystemError> hold_folder_durably(fs::path const& path, mode_t mode)
{
    auto const below = below_app_home(path);
    if (!below) {
        auto made = file_system::make_directories_durable(path, mode);
        if (!made)
            return std::unexpected(made.error());
        return file_system::HeldFolder::open_base(path);
    }
    auto folder = logging::held_app_home();
    if (!folder)
        return std::unexpected(folder.error());
    // Each folder is made from the one held before it, which is let go only once the next is held.
    // For the home itself the loop runs zero times and the home is returned.
    for (auto const& part : *below) {
        auto next = folder->folder_made_durably(part.string(), mode);
        if (!next)
            return std::unexpected(next.error());
        folder = std::move(next);
    }
    return folder;
}

std::expected<HeldEntry, SystemError> hold_parent(fs::path const& path)
{
    auto normal = path.lexically_normal();
    if (!normal.has_filename())
        normal = normal.parent_path(); // "a/b/" names b
    auto const name = normal.filename();
    // A bare name such as "x" is refused too, because it has no parent path to hold.
    if (name.empty() || name == "." || name == ".." || !normal.has_parent_path())
        return std::unexpected(SystemError { "hold_parent", EINVAL });
    auto parent = hold_folder(normal.parent_path());
    if (!parent)
        return std::unexpected(parent.error());
    return HeldEntry { std::move(*parent), name.string() };
}

std::expected<void, std::string> held_folder_refusal(SystemError const& error)
{
    // Success here means there is nothing to remove, not that a folder is held.
    if (error.error_number == ENOENT || error.error_number == ENOTDIR)
        return {};
    if (error.error_number == ELOOP)
        return std::unexpected(std::string(SYMLINK_FORBIDDEN));
    return std::unexpected(std::string(IMPORT_RECOVERY_REQUIRED));
}

} // namespace template_package_broker
