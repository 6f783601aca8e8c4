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
                            Case{std::string_view("\0\0\0", 3), "AAAA"}}) {
        SCOPED_TRACE(row.out);
        EXPECT_EQ(base64::encode(row.in), row.out);
        auto decoded = base64::decode(row.out);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, row.in);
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
