#include "support/unicode_trim.h"

#include <cstddef>
#include <cstdint>

namespace string_utils {

namespace {

struct Decoded {
    char32_t code_point { 0 };
    std::size_t length { 0 }; // 0 when the bytes at that position are not a well-formed sequence.
};

constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one well-formed UTF-8 sequence at the start of text.
Decoded decode_first(std::string_view text)
{
    if (text.empty())
        return {};
    auto const lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return { lead, 1 };

    std::size_t length = 0;
    char32_t code_point = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code_point = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code_point = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code_point = lead & 0x07;
        minimum = 0x10000;
    } else {
        return {};
    }
    if (text.size() < length)
        return {};
    for (std::size_t i = 1; i < length; ++i) {
        auto const byte = static_cast<unsigned char>(text[i]);
        if (!is_continuation(byte))
            return {};
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    bool const overlong = code_point < minimum;
    bool const surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (overlong || surrogate || code_point > 0x10FFFF)
        return {};
    return { code_point, length };
}

// Decodes the well-formed sequence that ends exactly at the end of text.
Decoded decode_last(std::string_view text)
{
    constexpr std::size_t MAX_SEQUENCE = 4;
    std::size_t start = text.size();
    for (std::size_t taken = 0; taken < MAX_SEQUENCE && start > 0; ++taken) {
        --start;
        if (!is_continuation(static_cast<unsigned char>(text[start])))
            break;
    }
    auto const decoded = decode_first(text.substr(start));
    if (decoded.length != text.size() - start)
        return {};
    return decoded;
}

// The code points with the Unicode White_Space property.
constexpr bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

bool is_valid_utf8(std::string_view text)
{
    while (!text.empty()) {
        auto const decoded = decode_first(text);
        if (decoded.length == 0)
            return false;
        text.remove_prefix(decoded.length);
    }
    return true;
}

std::string_view trim_white_space(std::string_view text)
{
    while (!text.empty()) {
        auto const decoded = decode_first(text);
        if (decoded.length == 0 || !is_white_space(decoded.code_point))
            break;
        text.remove_prefix(decoded.length);
    }
    while (!text.empty()) {
        auto const decoded = decode_last(text);
        if (decoded.length == 0 || !is_white_space(decoded.code_point))
            break;
        text.remove_suffix(decoded.length);
    }
    return text;
}

std::optional<std::string> non_empty_string(std::string_view text)
{
    auto const trimmed = trim_white_space(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

} // namespace string_utils
