// The update lock and the failure notice that the application and the update helper share: where the two files
// live (next to the executable when its folder is writable, else the per-user folder, else this user's private
// temporary folder), the write probe, the seeding of the lock, the rule that tells an installation in progress
// from an abandoned one, the start-up clean-up and the one-time read of the notice. A few file operations each,
// never blocking for long; any thread. Nothing here takes a lock: the helper process writes the same files.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updates {

// A lock stamped no more than this long ago counts as an installation in progress.
inline constexpr std::uint64_t UPDATE_LOCK_ACTIVE_MS = 240'000;

// Milliseconds since 1970 UTC, 0 before it.
[[nodiscard]] std::uint64_t unix_time_ms();

// $LOCALAPPDATA/Kelvo-Brightwork when LOCALAPPDATA is set, else ${XDG_DATA_HOME:-$HOME/.local/share}/Kelvo-Brightwork;
// none without either.
[[nodiscard]] std::optional<std::filesystem::path> update_per_user_folder();

[[nodiscard]] std::filesystem::path update_lock_path_for_app_exe(std::filesystem::path const& app_exe);
[[nodiscard]] std::filesystem::path update_failure_status_path_for_app_exe(std::filesystem::path const& app_exe);
[[nodiscard]] std::filesystem::path update_lock_path_current();
[[nodiscard]] std::filesystem::path update_failure_status_path_current();

// The running executable (/proc/self/exe); the error is the system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_executable_path();

// Whether a new file can be created in the folder: "~kelvo_perm_test_<pid>.tmp" is created exclusively and
// removed again.
[[nodiscard]] bool can_write_to_dir(std::filesystem::path const& folder);

// {"appPid","createdAtMs","helperPid":0,"phase","updatedAtMs"}, compact, replacing the file atomically.
// "create update lock dir failed: {}" or "write update lock failed: {}".
[[nodiscard]] std::expected<void, std::string> seed_update_lock_file(std::filesystem::path const& lock_path,
                                                                     std::uint32_t app_pid, std::string_view phase);

// No file: not active. A usable stamp (updatedAtMs, else createdAtMs: a non-negative integer other than 0) is
// active for 240,000 ms; a lock without one (unreadable, not JSON, no stamp) is active until the file itself is
// older than that. `now_ms` is the clock, for tests.
[[nodiscard]] bool update_lock_is_active(std::filesystem::path const& lock_path);
[[nodiscard]] bool update_lock_is_active(std::filesystem::path const& lock_path, std::uint64_t now_ms);

// Deletes the lock when it exists and is not active; never fails.
void cleanup_stale_update_lock(std::filesystem::path const& lock_path);
void cleanup_stale_update_lock(std::filesystem::path const& lock_path, std::uint64_t now_ms);

// Reads the notice once and deletes it: its JSON value, or none when there is no notice or it is not JSON.
[[nodiscard]] std::optional<Json> consume_update_failure_notice();
[[nodiscard]] std::optional<Json> consume_update_failure_notice_at(std::filesystem::path const& notice_path);

// The lock text's stamp: updatedAtMs, else createdAtMs, when it is a non-negative whole number other than 0; none
// for text that is not UTF-8, not a JSON object, or has neither. One leading byte-order mark is skipped.
[[nodiscard]] std::optional<std::uint64_t> update_lock_stamp(std::string_view text);

// One leading UTF-8 byte-order mark removed (a file written by another tool may start with one).
[[nodiscard]] std::string_view without_byte_order_mark(std::string_view text);

} // namespace updates
