#include "support/utf8.h"

namespace utf8 {

Sequence measure_sequence(std::string_view bytes, std::size_t at)
{
    auto byte = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    unsigned char const lead = byte(at);
    if (lead < 0x80)
        return {.length = 1, .well_formed = true};

    // The second byte's range depends on the lead; every later one is a plain continuation byte.
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        second_low = lead == 0xE0 ? 0xA0 : 0x80;
        second_high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        second_low = lead == 0xF0 ? 0x90 : 0x80;
        second_high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {.length = 1, .well_formed = false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size())
            return {.length = i, .well_formed = false};
        unsigned char const next = byte(at + i);
        unsigned char const low = i == 1 ? second_low : 0x80;
        unsigned char const high = i == 1 ? second_high : 0xBF;
        if (next < low || next > high)
            return {.length = i, .well_formed = false};
    }
    return {.length = length, .well_formed = true};
}

std::string lossy(std::string_view bytes)
{
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        auto const sequence = measure_sequence(bytes, at);
        if (sequence.well_formed)
            text.append(bytes.substr(at, sequence.length));
        else
            text.append(REPLACEMENT);
        at += sequence.length;
    }
    return text;
}

} // namespace utf8
