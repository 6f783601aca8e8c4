// UTF-8 byte sequences as the Unicode standard bounds them: no overlong forms, no surrogates, nothing past
// U+10FFFF. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

struct Sequence {
    // Bytes taken: the whole sequence when well formed, else its maximal ill-formed subpart (at least 1).
    std::size_t length = 0;
    bool well_formed = false;
};

// The sequence starting at `at` (< bytes.size()).
[[nodiscard]] Sequence measure_sequence(std::string_view bytes, std::size_t at);

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0; // bytes of the sequence; 0 when the bytes there are not one well-formed sequence
};

// The code point whose sequence starts at `at`; length 0 at the end of the bytes or at an ill-formed sequence.
[[nodiscard]] CodePoint decode(std::string_view bytes, std::size_t at = 0);

// The code point whose well-formed sequence ends exactly at `end` (<= bytes.size()); length 0 when none does.
[[nodiscard]] CodePoint decode_before(std::string_view bytes, std::size_t end);

// Where the run of ASCII bytes that starts at `at` ends (bytes.size() when it runs to the end). Read eight bytes
// at a time: logged and sent texts are mostly ASCII.
[[nodiscard]] std::size_t ascii_run_end(std::string_view bytes, std::size_t at = 0);

// True when every byte belongs to a well-formed sequence.
[[nodiscard]] bool is_valid(std::string_view bytes);

// Appends the code point's sequence (a surrogate or a value past U+10FFFF appends U+FFFD).
void append(std::string& out, char32_t code_point);

// The bytes as text, each maximal ill-formed subpart replaced by U+FFFD (valid text comes back unchanged).
[[nodiscard]] std::string lossy(std::string_view bytes);

} // namespace utf8
