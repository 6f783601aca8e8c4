#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart)
{
    struct Row {
        std::string bytes;
        std::string text;
    };
    Row const rows[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated sequence: one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong lead bytes are each invalid
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(utf8::lossy(row.bytes), row.text);
    }
}

TEST(Utf8Sequence, MeasuresWellFormedSequencesAndMaximalSubparts)
{
    struct Row {
        std::string bytes;
        utf8::Sequence expected;
    };
    Row const rows[] = {
        {"a", {1, true}},
        {"\xC3\xA9", {2, true}},
        {"\xE2\x82\xAC", {3, true}},
        {"\xF4\x8F\xBF\xBF", {4, true}},     // U+10FFFF
        {"\xF4\x90\x80\x80", {1, false}},    // past U+10FFFF
        {"\xE0\x9F\x80", {1, false}},         // overlong
        {"\xE2\x82", {2, false}},              // cut short
        {"\xF0\x9F\x98" "a", {3, false}},     // a continuation missing
        {"\x80", {1, false}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.bytes);
        auto const measured = utf8::measure_sequence(row.bytes, 0);
        EXPECT_EQ(measured.length, row.expected.length);
        EXPECT_EQ(measured.well_formed, row.expected.well_formed);
    }
}

// Long ASCII runs are checked a word at a time; a bad or cut sequence is still found wherever it sits.
TEST(Utf8Validity, FindsABadSequenceOnEitherSideOfAWordOfAscii)
{
    struct Row {
        std::string bytes;
        bool valid;
    };
    Row const rows[] = {
        {"", true},
        {"abcdefgh", true},
        {"abcdefghijklmnopq", true},
        {"abcdefgh\xC3\xA9ijklmnop", true},
        {"abcdefg\xC3\xA9hijklmnop\xF0\x9F\x98\x80", true},
        {"abcdefgh\xC3", false},                 // cut at the very end
        {"abcdefghijklmno\xFF", false},
        {"\x80" "abcdefghijklmnop", false},
        {"abcdefghijk\xE0\x9F\x80lmnop", false}, // overlong, inside a word
        {"abcdefgh\xC3\xA9ijklmn\xED\xA0\x80", false}, // a surrogate after a good sequence
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(utf8::is_valid(row.bytes), row.valid);
    }
    EXPECT_EQ(utf8::ascii_run_end(""), 0u);
    EXPECT_EQ(utf8::ascii_run_end("abcdefghijk"), 11u);
    EXPECT_EQ(utf8::ascii_run_end("abcdefghij\xC3\xA9"), 10u);
    EXPECT_EQ(utf8::ascii_run_end("abc\xC3\xA9" "defghijklmnop", 5), 18u);
}

TEST(Utf8CodePoints, DecodeForwardAndBackwardAndEncodeBack)
{
    struct Row {
        std::string bytes;
        char32_t value; // the one code point the bytes hold, or 0 when they do not hold exactly one
    };
    Row const rows[] = {
        {"A", U'A'},
        {"\xC3\xA9", 0xE9},
        {"\xE2\x82\xAC", 0x20AC},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF},
        {"\xED\xA0\x80", 0},      // surrogate
        {"\xC0\xAF", 0},           // overlong
        {"\xE2\x82", 0},           // cut short
        {"\x80", 0},                // a lone continuation byte
        {"\x80\x80\x80\x80", 0}, // continuation bytes only
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.bytes);
        auto const forward = utf8::decode(row.bytes, 0);
        auto const backward = utf8::decode_before(row.bytes, row.bytes.size());
        EXPECT_EQ(utf8::is_valid(row.bytes), row.value != 0);
        if (row.value == 0) {
            EXPECT_EQ(backward.length, 0u);
            continue;
        }
        EXPECT_EQ(forward.value, row.value);
        EXPECT_EQ(forward.length, row.bytes.size());
        EXPECT_EQ(backward.value, row.value);
        EXPECT_EQ(backward.length, row.bytes.size());
        std::string encoded;
        utf8::append(encoded, row.value);
        EXPECT_EQ(encoded, row.bytes);
    }
    EXPECT_EQ(utf8::decode("ab", 2).length, 0u) << "past the end";
    EXPECT_EQ(utf8::decode_before("a\xC3\xA9", 2).length, 0u) << "ends inside a sequence";
    EXPECT_EQ(utf8::decode_before("a\xC3\xA9", 1).value, U'a');
    std::string replaced;
    utf8::append(replaced, 0xD800);
    EXPECT_EQ(replaced, "\xEF\xBF\xBD");
}

} // namespace
