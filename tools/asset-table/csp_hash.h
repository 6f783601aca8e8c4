// The hash source of a text as it goes into a content security policy. Build-time only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace asset_table {

// "'sha256-" + standard Base64 (padded) of the SHA-256 digest + "'": 53 characters.
[[nodiscard]] std::string csp_sha256_source(std::span<std::uint8_t const> bytes);

// Standard Base64 with "=" padding.
[[nodiscard]] std::string base64_encode(std::span<std::uint8_t const> bytes);

} // namespace asset_table
