// Private to logging/: ASCII-only helpers for names and settings.
#pragma once

#include <string>
#include <string_view>

namespace logging {

inline std::string ascii_lower(std::string_view text)
{
    std::string lowered(text);
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

} // namespace logging
