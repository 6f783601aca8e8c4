// Base64 of bytes: the standard alphabet and "=" padding.
#include "support/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, StandardAlphabetWithPadding)
{
    struct Case {
        char const* in;
        char const* out;
    };
    for (auto const& row : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                            Case{"foob", "Zm9vYg=="}, Case{"\xff\xfe\xfd?", "//79Pw=="}}) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(base64::encode(row.in), row.out);
    }
}

} // namespace
