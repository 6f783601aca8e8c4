// Plain reads of whole files and byte ranges. Errors are errno values; the commands turn them into
// their own texts. Any thread; blocks on the disk.
#pragma once

#include "app/root_support/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace renderer_fs {

[[nodiscard]] std::expected<UniqueFd, int> open_for_reading(std::string const& path);

// Reads until `buffer` is full or the file ends, retrying interrupted and short reads; answers the
// number of bytes read.
[[nodiscard]] std::expected<std::size_t, int> read_fully(int fd, std::span<std::uint8_t> buffer);

// The whole content of the file.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, int> read_whole_file(std::string const& path);

} // namespace renderer_fs
