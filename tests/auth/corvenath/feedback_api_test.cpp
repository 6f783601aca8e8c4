// The feedback upload's media-type check and the identity headers it forwards.
#include "auth/corvenath/feedback_api.h"
#include "net/url.h"

#include <gtest/gtest.h>

namespace {

TEST(FeedbackMediaType, TypeSlashSubtypeWithOptionalParameters)
{
    struct Row {
        char const* text;
        bool valid;
    };
    Row const rows[] = {
        {"image/png", true},         {"application/vnd.ms-excel", true},     {"text/plain; charset=utf-8", true},
        {"text/plain;a=\"x;y\"", true}, {"image", false},                      {"image/", false},
        {"/png", false},             {"not a type", false},                  {"text/plain; charset", false},
        {"text/plain; =x", false},   {"text/plain\r\nX-Injected: 1", false}, {"image/png extra", false},
        {"text/plain; a=\"\\\x7f\"", false}, {"text/plain; a=\"x\\", false},
    };
    for (auto const& row : rows)
        EXPECT_EQ(auth_corvenath::is_media_type(row.text), row.valid) << row.text;
    // An escaped NUL inside a quoted parameter (found by the fuzzer) would end up inside a header line.
    constexpr char ESCAPED_NUL[] = "text/plain; a=\"\\\0\"";
    EXPECT_FALSE(auth_corvenath::is_media_type(std::string_view(ESCAPED_NUL, sizeof ESCAPED_NUL - 1)));
}

TEST(FeedbackHeaders, OnlyTheThreeIdentityHeadersGoOutTrimmed)
{
    net::HttpHeaders headers;
    auth_corvenath::apply_corvenath_feedback_headers(
        headers, auth_corvenath::ForwardedHeaders{{" x-corvenath-user-id ", " u "},
                                                  {"X-Corvenath-User-Id", "U"},
                                                  {"x-corvenath-username", "  "},
                                                  {"x-corvenath-company-id", "c\r\nX: y"},
                                                  {"authorization", "Bearer t"}});
    EXPECT_EQ(headers, (net::HttpHeaders{{"x-corvenath-user-id", "u"}, {"X-Corvenath-User-Id", "U"}}));
    auth_corvenath::apply_corvenath_feedback_headers(headers, std::nullopt);
    EXPECT_EQ(headers.size(), 2u);
}

TEST(FormEncode, SpacesAsPlusAndEveryOtherByteEscaped)
{
    EXPECT_EQ(net::form_encode("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
    EXPECT_EQ(net::form_encode(""), "");
}

} // namespace
