// The SHA-256 digest of a regular file named by path, opened as the file-system layer opens a file for reading.
// Blocking file work: the caller's worker thread.
#pragma once

#include "file_system/file_system_read.h"
#include "support/sha256.h"

#include <expected>
#include <filesystem>
#include <string>

namespace sha256 {

// The lower-case hex digest of the regular file at `path` (opened as file_system::open_regular_for_reading does:
// a final link, a FIFO or a device is refused before a byte is read).
[[nodiscard]] std::expected<std::string, file_system::ReadError> sha256_file_hex(std::filesystem::path const& path);

} // namespace sha256
