// Private to the file-system layer: the write-step hook every mutating call passes first, the kind of a mode and
// the pieces of a no-follow open, shared by the path-based calls and the ones relative to an open folder.
#pragma once

#include "file_system/file_system.h"

#include <sys/types.h>

namespace file_system {

// Fails the step with EIO (named `call`) when the test hook says so.
[[nodiscard]] std::expected<void, SystemError> pass_step(WriteStep step, std::filesystem::path const& path, char const* call);
[[nodiscard]] EntryKind kind_of_mode(mode_t mode);
// The open(2) access flags of `access`.
[[nodiscard]] int open_flags(Access access);
// Takes the result of a no-follow open made with `flags` (O_NONBLOCK among them) and clears that flag, so a FIFO
// never blocks the open while reads and writes of what was opened block as usual. The open's own flags say which
// status flags to keep (O_APPEND), so this is one fcntl, not a read of them and a write.
[[nodiscard]] std::expected<FileHandle, SystemError> with_blocking_io(int fd, int flags, char const* call);

// Refuses what a write or read by name must not reach through an open descriptor: anything but a regular file
// (EISDIR for a folder, EINVAL for a FIFO, socket or device).
[[nodiscard]] std::expected<void, SystemError> require_regular_file(FileHandle const& file);

} // namespace file_system
