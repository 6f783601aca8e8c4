// Replaces a file so that readers and a crash see either the old contents or the new ones, never a mix.
// The bytes go to a temporary sibling with a random name, which is flushed and renamed over the target, and the
// folder is flushed so the rename itself survives a crash. The target's folder is opened once without following a
// link (a link swapped in for it fails the write) and everything after is relative to it. The target is never
// deleted first; on failure only the temporary file is removed and the target keeps its old contents.
// Blocking file work: call it from the blocking pool, not the main thread. Any thread.
#pragma once

#include "support/system_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace file_system {
class FileHandle;
}

namespace atomic_file {

// For a new file where the user chose to put it: 0666 as the user's umask narrows it.
[[nodiscard]] mode_t user_file_mode();
// For files in the program's own data, cache and log folders, which no other local user may read.
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// The new file gets exactly `mode` (the process umask does not narrow it).
[[nodiscard]] std::expected<void, SystemError> write_file_atomically(std::filesystem::path const& target,
    std::span<std::uint8_t const> bytes, mode_t mode = user_file_mode());
[[nodiscard]] std::expected<void, SystemError> write_file_atomically(
    std::filesystem::path const& target, std::string_view bytes, mode_t mode = user_file_mode());

// The same inside a folder the caller opened (file_system::open_folder_no_follow): the temporary file is created
// with openat and renamed with renameat on that descriptor, so a folder swapped for a link meanwhile cannot
// redirect the write. Only the final name of `target` is used (for the file and its temporary sibling); the whole
// path names the file for the write-step hook.
[[nodiscard]] std::expected<void, SystemError> write_file_atomically_in(file_system::FileHandle const& folder,
    std::filesystem::path const& target, std::span<std::uint8_t const> bytes, mode_t mode = user_file_mode());

// Removes the temporary siblings that writes of `target` left behind when their process died before the rename
// (".NAME.tmp-" and 16 hex digits, regular files only; links and folders stay), and answers how many went. The
// caller makes sure no write of `target` is under way, by a lock every writer takes.
[[nodiscard]] std::expected<std::size_t, SystemError> remove_stale_temporaries(std::filesystem::path const& target);

namespace detail {

// Gives the file name (no folder) to try for the temporary sibling; called again when a name is taken.
using TemporaryNameSource = std::function<std::string()>;

// The writer with its temporary names chosen by the caller, so tests can occupy a name beforehand.
[[nodiscard]] std::expected<void, SystemError> write_file_atomically_with_names(std::filesystem::path const& target,
    std::span<std::uint8_t const> bytes, mode_t mode, TemporaryNameSource const& next_name);
[[nodiscard]] std::expected<void, SystemError> write_file_atomically_in_with_names(file_system::FileHandle const& folder,
    std::filesystem::path const& target, std::span<std::uint8_t const> bytes, mode_t mode,
    TemporaryNameSource const& next_name);

} // namespace detail

} // namespace atomic_file
