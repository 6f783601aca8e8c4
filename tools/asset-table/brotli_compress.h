// Build-time compression of one asset into a complete Brotli stream.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace asset_table {

// Compresses at the highest quality, tuned for text or fonts by the key's extension, and checks that the
// stream decodes back to the same bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> brotli_compress(
    std::string_view key, std::span<std::uint8_t const> bytes);

} // namespace asset_table
