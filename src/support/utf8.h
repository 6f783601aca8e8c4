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

// The bytes as text, each maximal ill-formed subpart replaced by U+FFFD (valid text comes back unchanged).
[[nodiscard]] std::string lossy(std::string_view bytes);

} // namespace utf8
