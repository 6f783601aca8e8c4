// The file-system guards of the import transaction and of every reader that takes a small file from a place the
// user could tamper with: nothing is followed through a symbolic link (on Linux only symbolic links count as
// links), directories are refused where files belong and files where directories belong, every read is bounded,
// new files are created without overwriting and flushed, moves never replace, and staged trees are flushed to
// disk (files and folders). A guard given a path holds the folder the entry lies in (below the app home from the
// held home, without following a link on the way: a link there is "template.package.symlink_forbidden"); one given
// a held folder and a name acts in that folder. Errors are the broker's texts. Blocking; the caller's worker. No state, no locks.
#pragma once

#include "file_system/file_system.h"
#include "file_system/held_folder.h"
#include "template_package_broker/package/neighbours.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker::import_transaction {

// Files of the import area are the user's own.
inline constexpr mode_t IMPORT_FILE_MODE = 0600;
inline constexpr mode_t IMPORT_FOLDER_MODE = 0700;

enum class Writable {
    No,
    Yes,
};

// A real directory: "template.package.import_recovery_required" when missing or unreadable,
// "template.package.symlink_forbidden" for a link, "template.package.path_invalid" for anything else.
[[nodiscard]] std::expected<void, std::string> require_directory(std::filesystem::path const& path);
[[nodiscard]] std::expected<void, std::string> require_directory_at(
    file_system::HeldFolder const& parent, std::string const& name);
// Creates one level (mode 0700) when missing and flushes its parent, then require_directory;
// "template.package.stage_failed" when the creation fails for another reason than an existing entry.
[[nodiscard]] std::expected<void, std::string> ensure_directory(std::filesystem::path const& path);
// A regular file of at most `cap` bytes, opened without following a link and checked again on the descriptor.
[[nodiscard]] std::expected<file_system::FileHandle, std::string> open_regular_file(
    std::filesystem::path const& path, std::uint64_t cap, Writable writable);
[[nodiscard]] std::expected<file_system::FileHandle, std::string> open_regular_file_at(
    file_system::HeldFolder const& folder, std::string const& name, std::uint64_t cap, Writable writable);
// A new file (mode 0600 unless given) holding exactly the bytes, flushed; "template.package.stage_failed" for
// any failure, a partly written file left for the caller to remove.
[[nodiscard]] std::expected<void, std::string> write_new(
    std::filesystem::path const& path, std::string_view bytes, mode_t mode = IMPORT_FILE_MODE);
// The same for the entry `name` of a folder already held.
[[nodiscard]] std::expected<void, std::string> write_new_at(file_system::HeldFolder const& folder,
    std::string const& name, std::string_view bytes, mode_t mode = IMPORT_FILE_MODE);
// "template.package.install_conflict" for any failure, an existing target (even an empty folder) included.
[[nodiscard]] std::expected<void, std::string> rename_no_replace(
    std::filesystem::path const& from, std::filesystem::path const& to);
[[nodiscard]] std::expected<void, std::string> rename_no_replace_at(file_system::HeldFolder const& from_folder,
    std::string const& from, file_system::HeldFolder const& to_folder, std::string const& to);
// Flushes every file and folder below the folder to disk (one flush of its file system); a link anywhere gives
// "template.package.symlink_forbidden", a FIFO, socket or device "template.package.non_regular_file", and then
// nothing is flushed.
[[nodiscard]] std::expected<void, std::string> sync_tree(std::filesystem::path const& directory);
[[nodiscard]] std::expected<void, std::string> sync_tree_at(file_system::HeldFolder const& parent, std::string const& name);
// The whole content of a regular file of at most `cap` bytes; a file that grows past it while read gives
// "template.package.file_too_large".
[[nodiscard]] std::expected<std::string, std::string> read_regular(std::filesystem::path const& path, std::uint64_t cap);
[[nodiscard]] std::expected<std::string, std::string> read_regular_at(
    file_system::HeldFolder const& folder, std::string const& name, std::uint64_t cap);
// The digest text and length of a regular file of at most `cap` bytes, streamed through one 64 KiB buffer.
[[nodiscard]] std::expected<HashedFile, std::string> hash_regular(std::filesystem::path const& path, std::uint64_t cap);
[[nodiscard]] std::expected<HashedFile, std::string> hash_regular_at(
    file_system::HeldFolder const& folder, std::string const& name, std::uint64_t cap);

} // namespace template_package_broker::import_transaction
