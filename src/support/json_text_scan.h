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

// How many bytes from `text` on, at most `size`, are well-formed UTF-8 sequences of two to four bytes one after
// another: a run of non-ASCII text (Chinese, say) checked in one pass rather than one call a character. Stops at a
// byte below 0x80 and before the first sequence that is not well formed, so 0 means the text there is not UTF-8.
[[nodiscard]] inline std::size_t utf8_sequence_run(char const* text, std::size_t size)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(text);
    std::size_t i = 0;
    while (i < size) {
        unsigned const lead = bytes[i];
        // The second byte's range depends on the lead (no overlong form, no surrogate, nothing past U+10FFFF);
        // every later one is a plain continuation byte.
        std::size_t length = 4;
        unsigned second_low = 0x80;
        unsigned second_high = 0xBF;
        if (lead < 0xC2 || lead > 0xF4)
            break;
        if (lead <= 0xDF) {
            length = 2;
        } else if (lead <= 0xEF) {
            length = 3;
            second_low = lead == 0xE0 ? 0xA0 : 0x80;
            second_high = lead == 0xED ? 0x9F : 0xBF;
        } else {
            second_low = lead == 0xF0 ? 0x90 : 0x80;
            second_high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        if (size - i < length || bytes[i + 1] < second_low || bytes[i + 1] > second_high)
            break;
        if (length > 2 && (bytes[i + 2] & 0xC0) != 0x80)
            break;
        if (length > 3 && (bytes[i + 3] & 0xC0) != 0x80)
            break;
        i += length;
    }
    return i;
}

// Whether the sixteen bytes at `bytes` are all below 0x80.
[[nodiscard]] inline bool is_ascii16(unsigned char const* bytes)
{
#if defined(__SSE2__)
    return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes))) == 0;
#else
    std::uint64_t words[2];
    std::memcpy(words, bytes, sizeof words);
    return ((words[0] | words[1]) & 0x8080808080808080ULL) == 0;
#endif
}

namespace detail {

// The states of a UTF-8 check that takes one byte at a time: between sequences, inside one with so many
// continuation bytes to come (the next one's range narrowed after E0, ED, F0 and F4), or failed for good.
enum Utf8State : std::uint8_t {
    Accept,
    Need1,
    Need2,
    Need3,
    NeedA0,
    Need80To9F,
    Need90,
    Need80To8F,
    Reject,
    StateCount,
};

constexpr std::uint8_t utf8_step(std::uint8_t state, unsigned byte)
{
    bool const continuation = byte >= 0x80 && byte <= 0xBF;
    switch (state) {
    case Accept:
        if (byte < 0x80)
            return Accept;
        if (byte >= 0xC2 && byte <= 0xDF)
            return Need1;
        if (byte == 0xE0)
            return NeedA0;
        if (byte == 0xED)
            return Need80To9F;
        if (byte >= 0xE1 && byte <= 0xEF)
            return Need2;
        if (byte == 0xF0)
            return Need90;
        if (byte == 0xF4)
            return Need80To8F;
        if (byte >= 0xF1 && byte <= 0xF3)
            return Need3;
        return Reject;
    case Need1: return continuation ? Accept : Reject;
    case Need2: return continuation ? Need1 : Reject;
    case Need3: return continuation ? Need2 : Reject;
    case NeedA0: return byte >= 0xA0 && byte <= 0xBF ? Need1 : Reject;
    case Need80To9F: return byte >= 0x80 && byte <= 0x9F ? Need1 : Reject;
    case Need90: return byte >= 0x90 && byte <= 0xBF ? Need2 : Reject;
    case Need80To8F: return byte >= 0x80 && byte <= 0x8F ? Need2 : Reject;
    default: return Reject;
    }
}

// NB: Each byte's row packs the next state of every state into one word, a state being the bit offset of its own
// field (six bits each), so one step is a shift of a row that was loaded without waiting for the state: the
// steps of a multi-byte text then chain through one shift each instead of through a load each.
constexpr unsigned UTF8_STATE_BITS = 6;
constexpr std::uint64_t UTF8_STATE_MASK = (1u << UTF8_STATE_BITS) - 1;
static_assert(StateCount * UTF8_STATE_BITS <= 64);

struct Utf8Table {
    std::uint64_t row[256];
};

constexpr Utf8Table make_utf8_table()
{
    Utf8Table table{};
    for (unsigned byte = 0; byte < 256; ++byte)
        for (unsigned state = 0; state < StateCount; ++state)
            table.row[byte] |= std::uint64_t(utf8_step(static_cast<std::uint8_t>(state), byte) * UTF8_STATE_BITS)
                               << (state * UTF8_STATE_BITS);
    return table;
}

inline constexpr Utf8Table UTF8_TABLE = make_utf8_table();

} // namespace detail

// Whether `text` is well-formed UTF-8 throughout (no overlong form, no surrogate, nothing past U+10FFFF, no
// sequence cut off), checked by table one byte at a time and sixteen at a time over ASCII: in text that mixes
// scripts every few bytes, a check without a branch per character costs far less than one per sequence.
[[nodiscard]] inline bool is_well_formed_utf8(char const* text, std::size_t size)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(text);
    using detail::UTF8_STATE_MASK;
    constexpr std::uint64_t ACCEPT = detail::Accept * detail::UTF8_STATE_BITS;
    // The state is the low six bits; the bits above them are the rest of the last row, which the next shift
    // ignores.
    std::uint64_t state = ACCEPT;
    auto const step_utf8 = [&](std::size_t at) {
        state = detail::UTF8_TABLE.row[bytes[at]] >> (state & UTF8_STATE_MASK);
    };
    std::size_t i = 0;
    // NB: Sixteen bytes at a time, passed whole when they are ASCII between sequences, else stepped through one by
    // one: a test for ASCII at every byte would mispredict wherever the script changes, every few bytes.
    for (; size - i >= 16; i += 16) {
        if ((state & UTF8_STATE_MASK) == ACCEPT && is_ascii16(bytes + i))
            continue;
        for (std::size_t k = 0; k < 16; ++k)
            step_utf8(i + k);
    }
    for (; i < size; ++i)
        step_utf8(i);
    return (state & UTF8_STATE_MASK) == ACCEPT;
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
