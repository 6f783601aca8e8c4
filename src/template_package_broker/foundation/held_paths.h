// The broker's folders reached without following a link. A folder below the app home is opened from the
// held app home one component at a time (file_system/held_folder.h), so a link put in place of it, or of any
// folder above it, after a check refuses the step instead of redirecting a write or a removal into the link's
// target. A folder elsewhere (a root its caller chose outside the app home, the system's temporary folder) is
// opened as its path says.
// Blocking file work: the caller's worker. Errors name the failed call and its errno.
#pragma once

#include "file_system/held_folder.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace template_package_broker {

// `path` relative to `base` when it lies below it, lexically: an empty path for the base itself, nothing for a
// path outside it.
[[nodiscard]] std::optional<std::filesystem::path> path_below(
    std::filesystem::path const& base, std::filesystem::path const& path);

// MissingFolders::Create makes each missing folder on the way with `mode` (as the umask narrows it).
[[nodiscard]] std::expected<file_system::HeldFolder, SystemError> hold_folder(std::filesystem::path const& path,
    file_system::MissingFolders missing = file_system::MissingFolders::Refuse, mode_t mode = 0700);

// The folder an entry lies in, held as hold_folder holds it, and the entry's name there.
struct HeldEntry {
    file_system::HeldFolder parent;
    std::string name;
};
// EINVAL for a path without a last name ("", "/", "a/..").
[[nodiscard]] std::expected<HeldEntry, SystemError> hold_parent(std::filesystem::path const& path);

// hold_folder with MissingFolders::Create, and each folder it makes flushed into its parent, so the new names
// survive a crash as the files later written below them do.
[[nodiscard]] std::expected<file_system::HeldFolder, SystemError> hold_folder_durably(
    std::filesystem::path const& path, mode_t mode = 0700);

// A folder that could not be held, read as a look by its path read it, for a step that removes something below
// it: nothing stands below a missing folder or a file (success), a link on the way is
// "template.package.symlink_forbidden", anything else "template.package.import_recovery_required".
[[nodiscard]] std::expected<void, std::string> held_folder_refusal(SystemError const& error);

} // namespace template_package_broker
