#include "app/context/utf8_lossy.h"

#include <cstdint>

namespace app_context {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `at`, or the length of the maximal prefix of one (at least 1)
// negated, following the Unicode rule for the byte ranges allowed after each lead byte.
int sequence_length(std::string_view bytes, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::uint8_t const lead = byte(at);
    if (lead < 0x80)
        return 1;

    int length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return -1;
    }

    for (int i = 1; i < length; ++i) {
        std::size_t const index = at + static_cast<std::size_t>(i);
        if (index >= bytes.size())
            return -i;
        std::uint8_t const next = byte(index);
        std::uint8_t const min = i == 1 ? low : 0x80;
        std::uint8_t const max = i == 1 ? high : 0xBF;
        if (next < min || next > max)
            return -i;
    }
    return length;
}

} // namespace

std::string utf8_lossy(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        int const length = sequence_length(bytes, at);
        if (length > 0) {
            text.append(bytes.substr(at, static_cast<std::size_t>(length)));
            at += static_cast<std::size_t>(length);
            continue;
        }
        text.append(REPLACEMENT);
        at += static_cast<std::size_t>(-length);
    }
    return text;
}

} // namespace app_context
