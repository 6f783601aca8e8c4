// Standard base64 (RFC 4648 alphabet "+" and "/", "=" padding): the encoder, and a strict decoder that accepts only
// the canonical form (padded to a multiple of four, no white space, zero trailing bits). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace base64 {

[[nodiscard]] std::string encode(std::string_view bytes);
// The length of the encoding of `bytes` bytes.
[[nodiscard]] std::size_t encoded_size(std::size_t bytes);
// Appends the encoding to `out`, growing it once.
void encode_append(std::string& out, std::string_view bytes);
void encode_append(std::vector<std::uint8_t>& out, std::string_view bytes);

// The error names the fault: "Invalid symbol <byte>, offset <n>.", "Invalid last symbol <byte>, offset <n>.",
// "Invalid input length." or "Invalid padding.".
[[nodiscard]] std::expected<std::string, std::string> decode(std::string_view text);

} // namespace base64
