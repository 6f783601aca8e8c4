// Lower-case hexadecimal text of bytes, as digests and identifiers are written. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace hex {

// Two lower-case digits per byte, in order: {0x0a, 0xff} -> "0aff".
[[nodiscard]] std::string to_lower_hex(std::span<std::uint8_t const> bytes);

} // namespace hex
