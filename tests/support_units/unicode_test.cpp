/*
 * Checks Unicode normalisation, case mapping and character properties on UTF-8 text. Expected
 * results are written as raw bytes, so composed and decomposed forms that look alike stay
 * distinct. Ill-formed input is not refused by these functions: the bad byte becomes U+FFFD. The
 * white-space table used for trimming is compared with ICU over the whole code range.
 */
#include "support/unicode.h"

#include "support/unicode_trim.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace {

TEST(Unicode, NormalisesAndLowerCasesWithTheRootLocale)
{
    struct Row {
        char const* name;
        std::string input;
        std::string nfc;
        std::string nfkc;
        std::string lower;      // whole text, with context
        std::string lower_each; // each code point alone
    };
    Row const rows[] = {
        { "ascii", "Readme.MD", "Readme.MD", "Readme.MD", "readme.md", "readme.md" },
        // Lower-casing changes case only, never composition.
        { "decomposed_e_acute", "e\xCC\x81", "\xC3\xA9", "\xC3\xA9", "e\xCC\x81", "e\xCC\x81" },
        { "full_width", "\xEF\xBC\xA1\xEF\xBC\x91", "\xEF\xBC\xA1\xEF\xBC\x91", "A1", "\xEF\xBD\x81\xEF\xBC\x91",
            "\xEF\xBD\x81\xEF\xBC\x91" },
        { "sharp_s_stays", "STRA\xC3\x9F" "E", "STRA\xC3\x9F" "E", "STRA\xC3\x9F" "E", "stra\xC3\x9F" "e",
            "stra\xC3\x9F" "e" },
        { "dotted_capital_i", "\xC4\xB0", "\xC4\xB0", "\xC4\xB0", "i\xCC\x87", "i\xCC\x87" },
        // A final capital sigma lower-cases to the final form only when the whole word is looked at.
        { "final_sigma", "\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82",
            "\xCE\xBF\xCF\x83" },
        { "ill_formed_byte", "a\xFF", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(unicode::to_nfc(row.input), row.nfc);
        EXPECT_EQ(unicode::to_nfkc(row.input), row.nfkc);
        EXPECT_EQ(unicode::to_lower(row.input), row.lower);
        EXPECT_EQ(unicode::to_lower_each(row.input), row.lower_each);
    }
}

TEST(Unicode, UpperCasesByTheFullMapping)
{
    struct Row {
        char const* name;
        std::string input;
        std::string upper;
    };
    // One code point may become two: the sharp s turns into SS. The long s and the dotless i map
    // to plain ASCII, so different inputs can share one upper-case form.
    Row const rows[] = {
        { "ascii", "post", "POST" },
        { "long_s", "po\xC5\xBFt", "POST" },
        { "sharp_s_grows", "stra\xC3\x9F" "e", "STRASSE" },
        { "dotless_i", "\xC4\xB1", "I" },
        { "ill_formed_byte", "a\xFF", "A\xEF\xBF\xBD" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(unicode::to_upper(row.input), row.upper);
    }
}

TEST(Unicode, WhiteSpaceAgreesWithTheTrimTable)
{
    // The trim carries its own copy of the property; a newer Unicode version must not make it drift from ICU's.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not characters of their own and cannot occur in well-formed UTF-8.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        // An assertion that ends the test, so a drifted table reports its first difference and not
        // a long list.
        ASSERT_EQ(u_isUWhiteSpace(static_cast<UChar32>(c)) != 0, string_utils::is_white_space(c))
            << std::hex << std::uint32_t(c);
    }
}

TEST(UnicodeProperties, UppercaseCoversAsciiAndOtherScripts)
{
    // U+2160 is a Roman numeral, a number by category that still has the Uppercase property.
    for (char32_t const upper : { U'A', U'Z', U'\u00C9', U'\u0391', U'\u2160' })
        EXPECT_TRUE(unicode::is_uppercase(upper)) << std::hex << std::uint32_t(upper);
    // U+01C5 is a titlecase letter, which does not count as uppercase, and U+4E00 has no case at
    // all.
    for (char32_t const other : { U'a', U'_', U'1', U'\u00E9', U'\u4E00', U'\u01C5' })
        EXPECT_FALSE(unicode::is_uppercase(other)) << std::hex << std::uint32_t(other);
}

} // namespace
