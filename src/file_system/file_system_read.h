// Reads of files that someone else may have put in place: a user, the page, a peer, or anything that can write in
// the app home. The entry is opened without following a final link and without blocking (a FIFO would otherwise
// hold the open, and with it the calling thread, until a writer comes), and only a regular file is read: a FIFO,
// a socket, a device or a folder is refused before a byte is read, so a link to /dev/zero or a FIFO at a record's
// name can neither stall nor exhaust the program. Whole reads stop at a bound, so a file that keeps growing
// cannot either.
// Blocking file work: the caller's worker thread.
#pragma once

#include "file_system/file_system.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

namespace file_system {

enum class ReadRefusal {
    System, // the open, fstat or read failed; `system` says which call and why
    NotRegularFile, // a FIFO, socket or device stands at the name (a folder is System: read, EISDIR)
    TooLarge, // the file holds more than the read's bound
};

struct ReadError {
    ReadRefusal refusal = ReadRefusal::System;
    SystemError system {};

    // "open: No such file or directory", "not a regular file" or "file is too large".
    [[nodiscard]] std::string message() const;
    // Whether the name held nothing (ENOENT or ENOTDIR on the open): the caller's "no file yet".
    [[nodiscard]] bool is_missing() const;
};

inline constexpr std::uint64_t NO_READ_BOUND = std::numeric_limits<std::uint64_t>::max();

// The regular file at `path`, opened for reading (O_RDONLY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC, then fstat; the
// descriptor is handed back blocking, as any regular file's reads are). A final link fails with ELOOP: callers
// whose rule follows links resolve and check them first.
[[nodiscard]] std::expected<FileHandle, ReadError> open_regular_for_reading(std::filesystem::path const& path);
// The same for a name whose links the caller's rule follows: they are resolved first (resolve_links), and the
// entry they reach is opened as above, so a link to /dev/zero or to a FIFO is refused as the FIFO itself is.
[[nodiscard]] std::expected<FileHandle, ReadError> open_regular_for_reading_through_links(std::filesystem::path const& path);

// A folder opened for listing it or for *at calls in it (O_RDONLY|O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC): a final
// link fails with ELOOP, anything but a folder with ENOTDIR, and a FIFO is refused without waiting.
[[nodiscard]] std::expected<FileHandle, SystemError> open_folder_for_reading(std::filesystem::path const& path);
// The same for the entry `name` of a folder open at `folder_fd`: a walk goes down its tree by descriptor, so a
// folder swapped for a link after it was listed is refused, not followed. A link fails with ENOTDIR here, since
// O_DIRECTORY answers before O_NOFOLLOW.
[[nodiscard]] std::expected<FileHandle, SystemError> open_folder_for_reading_at(int folder_fd, std::string const& name);

// The rest of an open regular file, at most `max_bytes` (TooLarge past it): the one read loop of the layer's
// whole-file reads.
[[nodiscard]] std::expected<std::string, ReadError> read_rest(FileHandle const& file, std::uint64_t max_bytes);

// The whole content of the regular file at `path`, at most `max_bytes` (TooLarge past it).
[[nodiscard]] std::expected<std::string, ReadError> read_regular_file(
    std::filesystem::path const& path, std::uint64_t max_bytes);
// The same for a name whose links the caller follows (a desktop entry, often a link into a package's folder):
// they are resolved first (resolve_links), and what they reach is read as above, so a link to /dev/zero or to a
// FIFO is refused as the FIFO itself is.
[[nodiscard]] std::expected<std::string, ReadError> read_regular_file_through_links(
    std::filesystem::path const& path, std::uint64_t max_bytes);

} // namespace file_system
