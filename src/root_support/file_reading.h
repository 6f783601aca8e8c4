// Reads of whole files and byte ranges, of regular files only: a FIFO, socket, device or folder is refused at
// once, so a FIFO in a granted folder never holds up the command lane. The paths are canonical (their links were
// resolved and checked), so a final link met here is a swap and fails. The commands turn the errors into their
// own texts. Any thread; blocks on the disk.
#pragma once

#include "file_system/file_system_read.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace renderer_fs {

[[nodiscard]] std::expected<file_system::FileHandle, file_system::ReadError> open_for_reading(std::string const& path);

// Reads until `buffer` is full or the file ends, retrying interrupted and short reads; answers the
// number of bytes read.
[[nodiscard]] std::expected<std::size_t, int> read_fully(int fd, std::span<std::uint8_t> buffer);

// The whole content of the file, however large.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, file_system::ReadError> read_whole_file(std::string const& path);

// The error's text after a command's "... failed: ": "No such file or directory (os error 2)", "not a regular file".
[[nodiscard]] std::string describe_read_error(file_system::ReadError const& error);

} // namespace renderer_fs
