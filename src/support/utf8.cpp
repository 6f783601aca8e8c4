#include "support/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace utf8 {

#if defined(__SSE2__)
namespace {

// Each byte of `block` replaced by the one `K` places before it in the text, `before` being the sixteen bytes
// before the block.
template <int K>
__m128i bytes_back(__m128i block, __m128i before)
{
    return _mm_or_si128(_mm_slli_si128(block, K), _mm_srli_si128(before, 16 - K));
}

// Of each byte, all ones when it is `floor` or above (as unsigned bytes), else zero.
__m128i at_least(__m128i bytes, unsigned char floor)
{
    __m128i const floors = _mm_set1_epi8(static_cast<char>(floor));
    return _mm_cmpeq_epi8(_mm_max_epu8(bytes, floors), bytes);
}

// Of each byte, all ones when it is `value`, else zero.
__m128i equal(__m128i bytes, unsigned char value)
{
    return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)));
}

// The bytes of `block` that break UTF-8's rules, given the sixteen bytes before it: a continuation byte where
// none is due or none where one is, a byte that never appears (C0, C1, F5 up), a second byte outside its lead's
// range (an overlong form, a surrogate, a value past U+10FFFF). A sequence running on past the block is judged
// with the next one.
__m128i block_errors(__m128i block, __m128i before)
{
    __m128i const one_back = bytes_back<1>(block, before);
    __m128i const two_back = bytes_back<2>(block, before);
    __m128i const three_back = bytes_back<3>(block, before);
    // NB: As signed bytes, the continuation bytes (80 to BF) are exactly those below C0.
    __m128i const continuation = _mm_cmplt_epi8(block, _mm_set1_epi8(static_cast<char>(0xC0)));
    __m128i const due = _mm_or_si128(_mm_or_si128(at_least(one_back, 0xC0), at_least(two_back, 0xE0)),
                                     at_least(three_back, 0xF0));
    __m128i const c0_or_c1 = equal(_mm_and_si128(block, _mm_set1_epi8(static_cast<char>(0xFE))), 0xC0);
    __m128i const never = _mm_or_si128(at_least(block, 0xF5), c0_or_c1);
    __m128i const from_a0 = at_least(block, 0xA0);
    __m128i const from_90 = at_least(block, 0x90);
    __m128i const after_e0_or_ed =
        _mm_or_si128(_mm_andnot_si128(from_a0, equal(one_back, 0xE0)), _mm_and_si128(from_a0, equal(one_back, 0xED)));
    __m128i const after_f0_or_f4 =
        _mm_or_si128(_mm_andnot_si128(from_90, equal(one_back, 0xF0)), _mm_and_si128(from_90, equal(one_back, 0xF4)));
    return _mm_or_si128(_mm_or_si128(_mm_xor_si128(continuation, due), never),
                        _mm_or_si128(after_e0_or_ed, after_f0_or_f4));
}

// The sixteen bytes at `at`, of which `left` are the text's; past its end, zeros.
__m128i load_block(char const* at, std::size_t left)
{
    if (left >= 16)
        return _mm_loadu_si128(reinterpret_cast<__m128i const*>(at));
    alignas(16) char rest[16] = {};
    if (left > 0)
        std::memcpy(rest, at, left);
    return _mm_load_si128(reinterpret_cast<__m128i const*>(rest));
}

} // namespace
#endif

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

// One sequence at a time: for short texts, and where the processor has no SSE2.
static bool is_valid_by_sequences(std::string_view bytes)
{
    for (std::size_t at = ascii_run_end(bytes); at < bytes.size(); at = ascii_run_end(bytes, at)) {
        auto const sequence = measure_sequence(bytes, at);
        if (!sequence.well_formed)
            return false;
        at += sequence.length;
    }
    return true;
}

#if defined(__SSE2__)
// NB: Sixteen bytes at a time, each judged against the three before it, without a branch per character: text that
// mixes scripts every few bytes (most of a Gateway frame's, say) costs the same few instructions a block as any
// other, and blocks of ASCII are passed whole. The last block is padded with zeros, so it also fails a sequence
// cut off by the end.
bool is_valid(std::string_view bytes)
{
    if (bytes.size() < 16)
        return is_valid_by_sequences(bytes);
    __m128i before = _mm_setzero_si128();
    __m128i errors = _mm_setzero_si128();
    bool before_ascii = true;
    for (std::size_t at = 0;; at += 16) {
        std::size_t const left = bytes.size() - at;
        __m128i const block = load_block(bytes.data() + at, left);
        bool const ascii = _mm_movemask_epi8(block) == 0;
        if (!ascii || !before_ascii)
            errors = _mm_or_si128(errors, block_errors(block, before));
        if (left < 16)
            return _mm_movemask_epi8(errors) == 0;
        before = block;
        before_ascii = ascii;
    }
}
#else
bool is_valid(std::string_view bytes) { return is_valid_by_sequences(bytes); }
#endif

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
