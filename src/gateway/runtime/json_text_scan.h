// The scan that both frame directions spend their time in: the length of the run of string bytes that JSON
// writes as they are (no quote, no backslash, no control character, nothing from 0x80 up, which needs its UTF-8
// checked), looked at eight bytes at a time. Frames carry long texts, so this is most of a frame's cost. Pure.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gateway_runtime {

[[nodiscard]] constexpr bool is_json_run_stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// How many bytes from `text` on are plain, at most `size`.
[[nodiscard]] inline std::size_t plain_json_run(char const* text, std::size_t size)
{
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ONES = 0x0101010101010101ULL;
        constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
        for (; size - i >= 8; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text + i, sizeof word);
            // NB: Each test flags its first stop byte exactly (a borrow only ever runs on to later bytes), so the
            // lowest flag is the first stop of the word.
            std::uint64_t const quote = word ^ (ONES * '"');
            std::uint64_t const backslash = word ^ (ONES * '\\');
            std::uint64_t const stops = (word & HIGHS) | ((word - ONES * 0x20) & ~word & HIGHS) |
                                        ((quote - ONES) & ~quote & HIGHS) | ((backslash - ONES) & ~backslash & HIGHS);
            if (stops != 0)
                return i + static_cast<std::size_t>(std::countr_zero(stops) / 8);
        }
    }
    while (i < size && !is_json_run_stop(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

} // namespace gateway_runtime
