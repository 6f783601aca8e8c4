#include "support/base64.h"

#include <cstdint>

namespace base64 {

std::string encode(std::string_view bytes)
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        auto const group = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                           std::uint32_t(std::uint8_t(bytes[i + 2]));
        out += ALPHABET[(group >> 18) & 63];
        out += ALPHABET[(group >> 12) & 63];
        out += ALPHABET[(group >> 6) & 63];
        out += ALPHABET[group & 63];
    }
    std::size_t const left = bytes.size() - i;
    if (left == 0)
        return out;
    std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (left == 2)
        group |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += ALPHABET[(group >> 18) & 63];
    out += ALPHABET[(group >> 12) & 63];
    out += left == 2 ? ALPHABET[(group >> 6) & 63] : '=';
    out += '=';
    return out;
}

} // namespace base64
