// The last phase of a package export: the built package file goes to the user's chosen path atomically. It is
// copied to a partial sibling made new, flushed, the old file (if any) is moved to a backup sibling, the partial
// takes the target's name and the backup is deleted, all in the chosen folder held open since the choice. A
// failure answers "template.package.stage_failed:" and a compact JSON record (keys sorted) of the failed step, its
// cause and what is left on disk; the previous file is restored where that is still possible. Blocking file work on the caller's thread; no locks, no log records.
#pragma once

#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "support/json.h"
#include "support/system_error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker::building::export_file {

// One failed I/O operation as the interface sees it.
struct IoFailure {
    std::string kind;           // "PermissionDenied", "NotFound", ... "Uncategorized"
    std::string message;        // "Permission denied (os error 13)"
    std::optional<int> os_code; // the errno, when the system reported one
};

// The failure kind of an errno ("Uncategorized" for a code without one).
[[nodiscard]] std::string_view kind_of_errno(int error_number);
[[nodiscard]] IoFailure io_failure(SystemError const& error);
// {kind, message, osCode}, osCode null when the failure did not come from the system.
[[nodiscard]] Json cause(IoFailure const& failure);

class ChosenTarget;

// Installs the file `source` of the held `source_folder` at the chosen target; the temporary siblings are "." +
// file name + "." + nonce + ".partial"/".backup".
[[nodiscard]] std::expected<void, std::string> atomic_install_file(file_system::HeldFolder const& source_folder,
    std::string const& source, ChosenTarget& target, std::string_view nonce);
// The same for a source named by its path outside the app home, its folder held first.
[[nodiscard]] std::expected<void, std::string> atomic_install_file(
    std::filesystem::path const& source, ChosenTarget& target, std::string_view nonce);

// The target the user chose, its folder held open from the choice until the install: the links on the chosen
// path are resolved once, at the choice (they are where the user asked the file to go), and the nearest folder
// of it that exists is opened without following a link. The install makes what is missing below that folder and
// works only relative to it, so a folder swapped for a link meanwhile redirects no write, rename or delete; it
// refuses ("prepare") when the resolved path no longer leads to the held folder. Move-only.
class ChosenTarget {
public:
    // "template.package.path_invalid" (no details) for a target without a folder or a UTF-8 file name; a folder
    // that cannot be resolved or opened answers the "prepare" step's failure record.
    [[nodiscard]] static std::expected<ChosenTarget, std::string> hold(std::filesystem::path const& target);

    // The target as chosen.
    [[nodiscard]] std::filesystem::path const& path() const { return m_chosen; }
    // The installed file's own kind and size, read in the held folder once the install is done.
    [[nodiscard]] std::expected<file_system::EntryInfo, SystemError> installed_info() const;

private:
    friend std::expected<void, std::string> atomic_install_file(
        file_system::HeldFolder const&, std::string const&, ChosenTarget&, std::string_view);
    ChosenTarget() = default;

    std::filesystem::path m_chosen;
    std::filesystem::path m_folder;       // the resolved folder, for the failure records and the journal
    std::string m_name;                   // the file name
    std::filesystem::path m_held_path;    // the nearest existing folder of m_folder, as resolved
    file_system::FileHandle m_held;       // that folder, open; the target's own folder once the install made it
    std::vector<std::string> m_missing;   // the folders still to make below m_held, outermost first
};

// The same, holding the target's folder only now.
[[nodiscard]] std::expected<void, std::string> atomic_install_file(
    std::filesystem::path const& source, std::filesystem::path const& target, std::string_view nonce);

} // namespace template_package_broker::building::export_file
