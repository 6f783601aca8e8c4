#include "core/context/request_path.h"

#include <gtest/gtest.h>

namespace {

using namespace app_context;

struct TextRow {
    std::string_view input;
    std::string_view expected;
};

TEST(RequestPath, KeepsThePathOfTheCustomSchemeOriginOnly)
{
    for (auto const& row : std::initializer_list<TextRow> {
             { "kelvo://localhost/assets/x.js?v=1#top", "/assets/x.js" },
             { "kelvo://localhost/a#frag?not-a-query", "/a" },
             { "kelvo://localhost", "" },
             { "kelvo://localhost/", "/" },
             { "http://kelvo.localhost/assets/x.js", "" },
             { "kelvo://otherhost/assets/x.js", "" },
             { "", "" },
         }) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(request_path_of(row.input), row.expected);
    }
}

TEST(RequestPath, PercentDecodingReplacesInvalidUtf8)
{
    for (auto const& row : std::initializer_list<TextRow> {
             { "/%41ssets", "/Assets" },
             { "/caf%c3%a9", "/caf\xC3\xA9" },
             { "/a%20b", "/a b" },
             { "/100%", "/100%" },
             { "/%zz%4", "/%zz%4" },
             { "/%FF%FE", "/\xEF\xBF\xBD\xEF\xBF\xBD" },
             { "/%E2%82", "/\xEF\xBF\xBD" },
             { "/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" },
         }) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(percent_decode_path(row.input), row.expected);
    }
}

TEST(RequestPath, AssetKeysFollowThePathRules)
{
    for (auto const& row : std::initializer_list<TextRow> {
             { "assets/x.js", "/assets/x.js" },
             { "assets//x.js", "/assets/x.js" },
             { "assets/./x.js", "/assets/x.js" },
             { "assets\\x.js", "/assets/x.js" },
             { "/assets/x.js", "/assets/x.js" },
             { "a/../b", "/a/../b" },
             { "../index.html", "/../index.html" },
             { "index.html", "/index.html" },
             { "", "/" },
             { "./", "/" },
         }) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(make_asset_key(row.input), row.expected);
    }
}

} // namespace
