// The small broker-wide helpers every template subsystem stands on: opaque references, the clock in Unix
// milliseconds, the home folder and the signed-in identity's template root, the instance identifier recorded in a
// template folder, and the guard against work in a folder whose authoring commit is unfinished.
// Any thread. No state of their own apart from the reference counter shared with the source file references.
// Failures are the broker's error texts (package_errors.h) or, for the template root, the identity's texts
// unchanged; nothing here logs or changes a file. The file checks are point-in-time answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker {

// prefix + "_" + 32 lower-case hexadecimal digits, unguessable and never repeated in this process. The prefix is
// taken as given.
[[nodiscard]] std::string opaque_ref(std::string_view prefix);

// True when `reference` is exactly what opaque_ref(prefix) makes: the prefix, "_", and 32 digits 0-9 or a-f.
[[nodiscard]] bool is_opaque_ref(std::string_view prefix, std::string_view reference);

// Unix milliseconds (rounded down) of a point given as the time since 1970, the seam behind now_ms: 0 before 1970.
[[nodiscard]] std::uint64_t unix_ms_since_epoch(std::chrono::system_clock::duration since_epoch);
// The system clock in Unix milliseconds.
[[nodiscard]] std::uint64_t now_ms();

// The last-modification time of the file or folder at `path` (links followed), in Unix milliseconds.
// "template.package.install_conflict" when it cannot be read or lies before 1970.
[[nodiscard]] std::expected<std::uint64_t, std::string> file_modified_ms(std::filesystem::path const& path);

// The per-user home folder, as logging finds it.
[[nodiscard]] std::optional<std::filesystem::path> broker_app_home_dir();

// The signed-in identity's template root under the home folder (computed, not created).
// "template.package.stage_failed" without a home folder, else the identity's own error text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_template_root();

// 1 to 128 ASCII letters, digits, "_" or "-": the form of every template instance identifier.
[[nodiscard]] bool is_template_instance_id(std::string_view id);
// The same rule for snapshot identifiers (and the instance identifiers kept in maintenance markers).
[[nodiscard]] bool valid_snapshot_id(std::string_view id);

// The `template_instance_id` of the folder's `template-instance.json`: 1 to 128 ASCII letters, digits, "_" or "-".
// "template.package.maintenance_recovery_required" for a descriptor that is missing, not a regular file (a link
// included), over 4096 bytes, unreadable, not JSON, or without a well-formed identifier.
[[nodiscard]] std::expected<std::string, std::string> native_instance_id(std::filesystem::path const& template_dir);

// Succeeds only when the folder's `.template-authoring-transaction.json` certainly does not exist; anything
// there (a file, a folder, a link, even a dangling one) or a failed look gives
// "template.package.authoring_recovery_required".
[[nodiscard]] std::expected<void, std::string> ensure_no_authoring_transaction(
    std::filesystem::path const& template_dir);

} // namespace template_package_broker
