// The base64 encoder and the strict decoder, which accepts only the canonical form.
#include "support/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesTheStandardAlphabetWithPaddingAndDecodesItBack)
{
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    for (auto const& row : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                            Case{"foob", "Zm9vYg=="}, Case{"\xff\xfe\xfd?", "//79Pw=="},
                            Case{std::string_view("\0\0\0", 3), "AAAA"},
                            Case{"Many hands make light work.", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu"},
                            Case{std::string_view("\x00\x10\x83\x10Q\x87 \x92\x8b" "0\xd3\x8f" "A", 13), "ABCDEFGHIJKLMNOPQQ=="}}) {
        SCOPED_TRACE(row.out);
        EXPECT_EQ(base64::encode(row.in), row.out);
        auto decoded = base64::decode(row.out);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, row.in);
    }
}

TEST(Base64, EveryLengthAndEveryByteComesBackWhole)
{
    std::string bytes;
    for (int i = 0; i < 300; ++i)
        bytes.push_back(static_cast<char>((i * 167 + 13) % 256));
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        SCOPED_TRACE(length);
        auto const in = std::string_view(bytes).substr(0, length);
        auto const encoded = base64::encode(in);
        EXPECT_EQ(encoded.size(), base64::encoded_size(length));
        auto decoded = base64::decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, in);
    }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm)
{
    struct Case {
        std::string_view in;
        std::string_view error;
    };
    for (auto const& row : {
             Case{"Zg", "Invalid input length."},
             Case{"Zm9vY", "Invalid input length."},
             Case{"Zm9v\nYg==", "Invalid symbol 10, offset 4."},
             Case{"Zm 9v", "Invalid symbol 32, offset 2."},
             Case{"Zm9v-_==", "Invalid symbol 45, offset 4."},
             Case{"data:Zm8=", "Invalid symbol 58, offset 4."},
             Case{"Zg=a", "Invalid symbol 97, offset 3."},
             Case{"Zg==Zg==", "Invalid symbol 90, offset 4."},
             Case{"Z===", "Invalid padding."},
             Case{"====", "Invalid padding."},
             Case{"Zh==", "Invalid last symbol 104, offset 1."},
             Case{"Zm9=", "Invalid last symbol 57, offset 2."},
         }) {
        SCOPED_TRACE(row.in);
        auto decoded = base64::decode(row.in);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), row.error);
    }
}

} // namespace
