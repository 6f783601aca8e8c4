/*
 * Writes each byte as two table digits, high half first, so 0x3c gives "3c" and leading zeros
 * stay.
 */
#include "support/hex.h"

namespace hex {

std::string to_lower_hex(std::span<std::uint8_t const> bytes)
{
    constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto const byte : bytes) {
        out.push_back(DIGITS[byte >> 4]);
        out.push_back(DIGITS[byte & 0x0F]);
    }
    return out;
}

} // namespace hex
