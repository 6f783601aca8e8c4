/*
 * Checks trimming of Unicode white space and validation of UTF-8. One table drives both the trim
 * and its variant that returns an owned text, or nothing if no text is left. Malformed bytes
 * matter in both halves: trimming stops at them and keeps them, while validation refuses them.
 */
#include "support/unicode_trim.h"
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// The views point at string literals, which outlive the test registration. Built from plain
// literals, they end at the first NUL.
struct TrimCase {
    char const* name;
    std::string_view input;
    std::string_view trimmed;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(TrimCase const& row, std::ostream* out) { *out << row.name; }

class TrimWhiteSpace : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimWhiteSpace, TrimsBothEnds)
{
    auto const& row = GetParam();
    EXPECT_EQ(string_utils::trim_white_space(row.input), row.trimmed);
    auto const owned = string_utils::non_empty_string(row.input);
    // A text of blanks only must give nothing, not an empty string, and there is then no value to
    // compare.
    if (row.trimmed.empty()) {
        EXPECT_EQ(owned, std::nullopt);
        return;
    }
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(*owned, row.trimmed);
}

// Trimming works on whole decoded characters. In " value " followed by \xE3\x80, the cut-off
// sequence stops the back trim, so the space before it stays. \xC0\xA0 is an overlong spelling of
// a plain space and is kept, as is a lone \xA0. The row names become part of the test names, so
// they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, TrimWhiteSpace,
    testing::Values(TrimCase { "ascii_spaces_around_two_words", "  hello world  ", "hello world" },
        TrimCase { "nothing_to_trim", "abc", "abc" },
        TrimCase { "tabs_and_line_breaks", "\t\r\n\v\fvalue\n", "value" },
        TrimCase { "no_break_space", "\xC2\xA0value\xC2\xA0", "value" },
        TrimCase { "next_line_c1", "\xC2\x85value\xC2\x85", "value" },
        TrimCase { "ideographic_space", "\xE3\x80\x80value\xE3\x80\x80", "value" },
        TrimCase { "ogham_en_quad_hair_space", "\xE1\x9A\x80\xE2\x80\x80value\xE2\x80\x8A", "value" },
        TrimCase { "line_and_paragraph_separators", "\xE2\x80\xA8value\xE2\x80\xA9", "value" },
        TrimCase { "narrow_and_math_spaces", "\xE2\x80\xAFvalue\xE2\x81\x9F", "value" },
        TrimCase { "zero_width_space_is_not_white_space", "\xE2\x80\x8Bvalue\xE2\x80\x8B",
            "\xE2\x80\x8Bvalue\xE2\x80\x8B" },
        TrimCase { "inner_white_space_kept", " a\xC2\xA0 b ", "a\xC2\xA0 b" },
        TrimCase { "non_ascii_content_kept", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9" },
        TrimCase { "invalid_lead_stops_front_trim", " \xFFvalue ", "\xFFvalue" },
        TrimCase { "truncated_sequence_stops_back_trim", " value \xE3\x80", "value \xE3\x80" },
        TrimCase { "overlong_space_is_not_white_space", "\xC0\xA0value", "\xC0\xA0value" },
        TrimCase { "lone_continuation_byte_at_end", "value\xA0", "value\xA0" },
        TrimCase { "empty", "", "" },
        TrimCase { "only_ascii_blanks", " \t\r\n ", "" },
        TrimCase { "only_unicode_blanks", "\xC2\xA0\xE3\x80\x80\xE2\x80\x83", "" }),
    [](auto const& info) { return std::string(info.param.name); });

struct Utf8Case {
    char const* name;
    std::string_view input;
    bool valid;
};

TEST(IsValidUtf8, AcceptsWellFormedAndRefusesMalformed)
{
    // Rows sit on the edges of the format: \xF4\x8F\xBF\xBF is U+10FFFF, the last code point, and
    // \xF4\x90\x80\x80 is one past it. \xC0\xAF and \xE0\x80\xAF both spell a slash in too many
    // bytes, and \xED\xA0\x80 is the surrogate U+D800. The sv suffix keeps the NUL inside its row,
    // giving a view of 3 bytes.
    Utf8Case const rows[] = {
        { "empty", "", true },
        { "ascii", "plain", true },
        { "two_three_four_byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true },
        { "highest_code_point", "\xF4\x8F\xBF\xBF", true },
        { "embedded_nul", "a\0b"sv, true },
        { "lone_continuation", "\x80", false },
        { "truncated", "\xE2\x82", false },
        { "overlong_slash", "\xC0\xAF", false },
        { "overlong_three_byte", "\xE0\x80\xAF", false },
        { "surrogate", "\xED\xA0\x80", false },
        { "above_unicode", "\xF4\x90\x80\x80", false },
        { "invalid_lead", "\xF8\x88\x80\x80\x80", false },
        { "bad_continuation", "\xC3\x28", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(utf8::is_valid(row.input), row.valid);
    }
}

} // namespace
