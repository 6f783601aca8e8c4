// Lower-case hexadecimal text of bytes, as digests and identifiers are written. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace hex {

// Two lower-case digits per byte, in order: {0x0a, 0xff} -> "0aff".
[[nodiscard]] std::string to_lower_hex(std::span<std::uint8_t const> bytes);

// The value of one hexadecimal digit of either case, or -1 for any other character.
[[nodiscard]] constexpr int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace hex
