#include "app/root_support/utf8_text.h"

#include <cstddef>

namespace renderer_fs {

namespace {

struct Sequence {
    std::size_t length = 0; // bytes consumed; for an ill-formed sequence, the maximal subpart to replace
    bool valid = false;
};

} // namespace

static bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Measures one sequence at `at`, following the well-formed byte ranges of the Unicode standard so that
// an ill-formed sequence is replaced by exactly one U+FFFD per maximal subpart.
static Sequence measure_sequence(std::string_view bytes, std::size_t at)
{
    auto byte = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    unsigned char lead = byte(at);
    if (lead < 0x80)
        return {1, true};

    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            second_low = 0xA0;
        if (lead == 0xED)
            second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            second_low = 0x90;
        if (lead == 0xF4)
            second_high = 0x8F;
    } else {
        return {1, false};
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size())
            return {i, false};
        unsigned char next = byte(at + i);
        bool in_range = i == 1 ? (next >= second_low && next <= second_high) : is_continuation(next);
        if (!in_range)
            return {i, false};
    }
    return {length, true};
}

std::string lossy_utf8(std::string_view bytes)
{
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        auto sequence = measure_sequence(bytes, at);
        if (sequence.valid)
            text.append(bytes.substr(at, sequence.length));
        else
            text.append(REPLACEMENT);
        at += sequence.length;
    }
    return text;
}

} // namespace renderer_fs
