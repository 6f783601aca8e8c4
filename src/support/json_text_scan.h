// The scan that the readers and writers of JSON text (both Gateway frame directions, the outside reader's streaming
// form) spend their time in: the length of the run of string bytes that JSON writes as they are (no quote, no
// backslash, no control character, nothing from 0x80 up, which needs its UTF-8 checked), looked at sixteen bytes at
// a time where the processor has SSE2, else eight. Frames carry long texts, so this is most of a frame's cost. And
// the escape of a byte that the general serialiser escapes, for every writer of JSON strings. Pure.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json_text {

// Whether a byte from 0x80 up ends a run: it does where the text's UTF-8 is still to be checked (a reader's), and
// goes out as it is where the text is known to be UTF-8 (a writer's).
enum class HighBytes { Stop, Plain };

[[nodiscard]] constexpr bool is_json_run_stop(unsigned char c, HighBytes high = HighBytes::Stop)
{
    return c == '"' || c == '\\' || c < 0x20 || (c >= 0x80 && high == HighBytes::Stop);
}

// How many bytes from `text` on are plain, at most `size`.
template <HighBytes High = HighBytes::Stop>
[[nodiscard]] inline std::size_t plain_json_run(char const* text, std::size_t size)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128i const quotes = _mm_set1_epi8('"');
    __m128i const backslashes = _mm_set1_epi8('\\');
    __m128i const space = _mm_set1_epi8(0x20);
    __m128i const last_control = _mm_set1_epi8(0x1F);
    for (; size - i >= 16; i += 16) {
        __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text + i));
        // NB: As a signed byte, one from 0x80 up is below 0x20 too; compared unsigned, only the controls are.
        __m128i const low = High == HighBytes::Stop
                                ? _mm_cmplt_epi8(bytes, space)
                                : _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control);
        __m128i const stops =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quotes), _mm_cmpeq_epi8(bytes, backslashes)), low);
        if (int const mask = _mm_movemask_epi8(stops); mask != 0)
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
#endif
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
            std::uint64_t const highs = High == HighBytes::Stop ? word & HIGHS : 0;
            std::uint64_t const stops = highs | ((word - ONES * 0x20) & ~word & HIGHS) |
                                        ((quote - ONES) & ~quote & HIGHS) | ((backslash - ONES) & ~backslash & HIGHS);
            if (stops != 0)
                return i + static_cast<std::size_t>(std::countr_zero(stops) / 8);
        }
    }
    while (i < size && !is_json_run_stop(static_cast<unsigned char>(text[i]), High))
        ++i;
    return i;
}

// The JSON escape of a byte that needs one (a quote, a backslash, a control character below 0x20), as the general
// serialiser writes it: the short form where JSON has one, else \u00XX in lower case.
struct JsonEscape {
    char text[6];
    std::uint8_t size;
};
[[nodiscard]] constexpr JsonEscape json_escape(unsigned char c)
{
    constexpr char HEX[] = "0123456789abcdef";
    switch (c) {
    case '"': return {{'\\', '"'}, 2};
    case '\\': return {{'\\', '\\'}, 2};
    case '\b': return {{'\\', 'b'}, 2};
    case '\f': return {{'\\', 'f'}, 2};
    case '\n': return {{'\\', 'n'}, 2};
    case '\r': return {{'\\', 'r'}, 2};
    case '\t': return {{'\\', 't'}, 2};
    default: return {{'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]}, 6};
    }
}

} // namespace json_text
