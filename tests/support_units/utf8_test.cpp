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

// Whether the text is UTF-8, judged one sequence at a time.
bool valid_by_sequences(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        auto const sequence = utf8::measure_sequence(text, at);
        if (!sequence.well_formed)
            return false;
        at += sequence.length;
    }
    return true;
}

// The check of a whole text agrees with the one-sequence measure for every lead byte with every second byte and
// the third and fourth at the edges of their range, wherever the sequence sits against the sixteen-byte blocks
// (the last of them the padded rest), and a sequence cut off by the end fails.
TEST(Utf8Validity, AgreesWithTheSequenceMeasureAtAnyOffset)
{
    unsigned char const laters[] = {0x41, 0x80, 0xBF, 0xC0};
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
        for (unsigned second = 0; second <= 0xFF; ++second) {
            for (unsigned char third : laters) {
                for (unsigned char fourth : laters) {
                    std::string const sequence{char(lead), char(second), char(third), char(fourth), '\xC3', '\xA9'};
                    std::string const text = std::string(lead % 17, 'a') + sequence + "bcdefghij";
                    ASSERT_EQ(utf8::is_valid(text), valid_by_sequences(text))
                        << std::hex << lead << ' ' << second << ' ' << unsigned(third) << ' ' << unsigned(fourth);
                }
            }
        }
    }
    for (std::string_view cut : {"\xC3", "abcdefgh\xE4\xBD", "\xF0\x9F\x98", "abcdefghijklmno\xE4\xBD"})
        EXPECT_FALSE(utf8::is_valid(cut)) << cut.size();
    std::string const mixed = "plain ASCII text, then 你好，世界。 then 😀 and café";
    EXPECT_TRUE(utf8::is_valid(mixed));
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
