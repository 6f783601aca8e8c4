#include "support/unicode_trim.h"

#include "support/utf8.h"

namespace string_utils {

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text)
{
    while (!text.empty()) {
        auto const decoded = utf8::decode(text, 0);
        if (decoded.length == 0 || !is_white_space(decoded.value))
            break;
        text.remove_prefix(decoded.length);
    }
    while (!text.empty()) {
        auto const decoded = utf8::decode_before(text, text.size());
        if (decoded.length == 0 || !is_white_space(decoded.value))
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
