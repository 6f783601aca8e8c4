#include "auth/corvenath/header_text.h"

#include "support/unicode_trim.h"

namespace auth_corvenath {

bool is_visible_ascii_or_tab(std::string_view text)
{
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
            return false;
    }
    return true;
}

std::optional<std::string> usable_header_text(std::optional<std::string_view> value)
{
    if (!value || !is_visible_ascii_or_tab(*value))
        return std::nullopt;
    return string_utils::non_empty_string(string_utils::trim_white_space(*value));
}

} // namespace auth_corvenath
