// The UTF-8 measure and the Unicode trim read page and settings text: both must agree on what is well formed,
// and the trim must answer a part of its input that trims to itself.
#include "fuzz_check.h"

#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const text = fuzz_check::text_of(data, size);

    bool all_well_formed = true;
    std::size_t at = 0;
    while (at < text.size()) {
        auto const sequence = utf8::measure_sequence(text, at);
        FUZZ_CHECK(sequence.length >= 1 && sequence.length <= 4);
        FUZZ_CHECK(at + sequence.length <= text.size());
        all_well_formed = all_well_formed && sequence.well_formed;
        at += sequence.length;
    }
    FUZZ_CHECK(at == text.size());
    FUZZ_CHECK(utf8::is_valid(text) == all_well_formed);

    auto const lossy = utf8::lossy(text);
    FUZZ_CHECK(utf8::is_valid(lossy));
    FUZZ_CHECK(all_well_formed == (lossy == text));
    FUZZ_CHECK(utf8::lossy(lossy) == lossy);

    auto const trimmed = string_utils::trim_white_space(text);
    FUZZ_CHECK(trimmed.size() <= text.size());
    FUZZ_CHECK(trimmed.empty() ||
               (trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size()));
    FUZZ_CHECK(string_utils::trim_white_space(trimmed) == trimmed);
    FUZZ_CHECK(!all_well_formed || utf8::is_valid(trimmed));
    // Trimming the repaired text removes the same white space: a replaced byte is never white space.
    FUZZ_CHECK(string_utils::trim_white_space(utf8::lossy(trimmed)) == utf8::lossy(trimmed));

    auto const owned = string_utils::non_empty_string(text);
    FUZZ_CHECK(owned.has_value() == !trimmed.empty());
    FUZZ_CHECK(!owned || *owned == trimmed);
    return 0;
}
