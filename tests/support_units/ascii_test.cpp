#include "support/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A code point passed where a byte belongs is refused when the call is compiled, not cut to its low byte.
template <typename T>
constexpr bool tests_take = requires(T value) { ascii::is_alnum(value); ascii::is_lower_hex_digit(value); };
template <typename T>
constexpr bool case_maps_take = requires(T value) { ascii::to_lower(value); ascii::to_upper(value); };
static_assert(tests_take<char> && tests_take<unsigned char> && case_maps_take<char> && case_maps_take<unsigned char>);
static_assert(!tests_take<char32_t> && !tests_take<int> && !tests_take<char16_t>);
static_assert(!case_maps_take<char32_t> && !case_maps_take<int>);

// Every byte of 0x80 and above, taken as `char` or as `unsigned char`, is no letter, digit or hex digit and keeps
// its value through the case mappings; the ASCII bytes answer as their class says.
TEST(AsciiByteTests, AnswerOnlyForAsciiBytes)
{
    std::string const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string const digits = "0123456789";
    std::string const hex = "0123456789abcdefABCDEF";
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        auto const byte = static_cast<unsigned char>(value);
        auto const signed_byte = static_cast<char>(value);
        bool const ascii = value < 0x80;
        bool const letter = ascii && letters.find(signed_byte) != std::string::npos;
        bool const digit = ascii && digits.find(signed_byte) != std::string::npos;
        EXPECT_EQ(ascii::is_alpha(byte), letter);
        EXPECT_EQ(ascii::is_alpha(signed_byte), letter);
        EXPECT_EQ(ascii::is_digit(signed_byte), digit);
        EXPECT_EQ(ascii::is_alnum(signed_byte), letter || digit);
        EXPECT_EQ(ascii::is_hex_digit(signed_byte), ascii && hex.find(signed_byte) != std::string::npos);
        EXPECT_EQ(ascii::is_upper(signed_byte), letter && value < 'a');
        EXPECT_EQ(ascii::is_lower(signed_byte), letter && value >= 'a');
        if (!ascii) {
            EXPECT_EQ(ascii::to_lower(signed_byte), signed_byte);
            EXPECT_EQ(ascii::to_upper(signed_byte), signed_byte);
        }
    }
    EXPECT_EQ(ascii::to_lower("K\xC3\x89Y-Z"), "k\xC3\x89y-z");
    EXPECT_EQ(ascii::to_upper("k\xC3\xA9y"), "K\xC3\xA9Y");
}

} // namespace
