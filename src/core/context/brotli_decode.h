// Decompression of one stored asset. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace app_context {

// The decoded bytes of one complete Brotli stream, or nothing when the stream is damaged, truncated or
// followed by extra bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<std::uint8_t const> stream);

} // namespace app_context
