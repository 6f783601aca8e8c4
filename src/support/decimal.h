// Reading unsigned decimal numbers as protocols write them: an optional "+" and ASCII digits that fit 64 bits.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace decimal {

// Nothing for an empty text, any other character, or a value past 2^64 - 1. No blanks are skipped.
[[nodiscard]] inline std::optional<std::uint64_t> read_u64(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace decimal
