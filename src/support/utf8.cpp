#include "support/utf8.h"

#include <cstdint>
#include <cstring>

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

CodePoint decode(std::string_view bytes, std::size_t at)
{
    if (at >= bytes.size())
        return {};
    auto const sequence = measure_sequence(bytes, at);
    if (!sequence.well_formed)
        return {};
    // The lead byte keeps 7, 5, 4 or 3 payload bits for sequences of 1 to 4 bytes.
    static constexpr unsigned char LEAD_MASKS[] = { 0, 0x7F, 0x1F, 0x0F, 0x07 };
    char32_t value = static_cast<unsigned char>(bytes[at]) & LEAD_MASKS[sequence.length];
    for (std::size_t i = 1; i < sequence.length; ++i)
        value = (value << 6) | (static_cast<unsigned char>(bytes[at + i]) & 0x3F);
    return {.value = value, .length = sequence.length};
}

CodePoint decode_before(std::string_view bytes, std::size_t end)
{
    constexpr std::size_t LONGEST_SEQUENCE = 4;
    for (std::size_t length = 1; length <= LONGEST_SEQUENCE && length <= end; ++length) {
        auto const lead = static_cast<unsigned char>(bytes[end - length]);
        if ((lead & 0xC0) == 0x80)
            continue; // a continuation byte: the sequence starts further back
        auto const decoded = decode(bytes, end - length);
        return decoded.length == length ? decoded : CodePoint {};
    }
    return {};
}

std::size_t ascii_run_end(std::string_view bytes, std::size_t at)
{
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
    for (std::uint64_t word = 0; at + sizeof word <= bytes.size(); at += sizeof word) {
        std::memcpy(&word, bytes.data() + at, sizeof word);
        if (word & HIGH_BITS)
            break;
    }
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80)
        ++at;
    return at;
}

bool is_valid(std::string_view bytes)
{
    for (std::size_t at = ascii_run_end(bytes); at < bytes.size(); at = ascii_run_end(bytes, at)) {
        auto const sequence = measure_sequence(bytes, at);
        if (!sequence.well_formed)
            return false;
        at += sequence.length;
    }
    return true;
}

void append(std::string& out, char32_t code_point)
{
    if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF)
        code_point = 0xFFFD;
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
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
