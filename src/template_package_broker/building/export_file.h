// The last phase of a package export: the built package file goes to the user's chosen path atomically. It is
// copied to a partial sibling, flushed, the old file (if any) is moved to a backup sibling, the partial takes the
// target's name and the backup is deleted. A failure answers "template.package.stage_failed:" and a compact JSON
// record (keys sorted) of the failed step, its cause and what is left on disk; the previous file is restored
// where that is still possible. Blocking file work on the caller's thread; no locks, no log records.
#pragma once

#include "support/json.h"
#include "support/system_error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Installs `source` at `target`; the temporary siblings are "." + file name + "." + nonce + ".partial"/".backup".
// "template.package.path_invalid" (no details) for a target without a folder or a UTF-8 file name.
[[nodiscard]] std::expected<void, std::string> atomic_install_file(
    std::filesystem::path const& source, std::filesystem::path const& target, std::string_view nonce);

} // namespace template_package_broker::building::export_file
