// Which redirect hops the client takes, and what the next request carries.
#include "net/redirect_rules.h"

#include <gtest/gtest.h>

namespace {

struct HopRow {
    char const* name;
    char const* method;
    bool with_body;
    std::uint16_t status;
    char const* from;
    char const* to;
    bool taken;
    char const* next_method;
    bool keeps_body;
    bool keeps_authorization;
};

net::HttpRequest request_of(HopRow const& row)
{
    net::HttpRequest request;
    request.method = row.method;
    request.url = row.from;
    request.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};
    if (row.with_body)
        request.body = std::string("{\"a\":1}");
    return request;
}

TEST(RedirectRules, HopsFollowTheSafeRules)
{
    HopRow const rows[] = {
        {"same origin GET", "GET", false, 302, "http://a.test/x", "http://a.test/y", true, "GET", false, true},
        {"other origin drops Authorization", "GET", false, 301, "https://a.test/x", "https://b.test/y", true, "GET", false, false},
        {"other port is another origin", "GET", false, 307, "http://a.test:81/x", "http://a.test:82/y", true, "GET", false, false},
        {"https to http is not taken", "GET", false, 302, "https://a.test/x", "http://a.test/y", false, "", false, false},
        {"http to https is taken", "GET", false, 302, "http://a.test/x", "https://a.test/y", true, "GET", false, false},
        {"303 turns POST into GET", "POST", true, 303, "http://a.test/x", "http://b.test/y", true, "GET", false, false},
        {"302 turns POST into GET", "POST", true, 302, "http://a.test/x", "http://a.test/y", true, "GET", false, true},
        {"307 keeps POST and body on the origin", "POST", true, 307, "http://a.test/x", "http://a.test/y", true, "POST", true, true},
        {"307 with a body to another origin is not taken", "POST", true, 307, "http://a.test/x", "http://b.test/y", false, "", false, false},
        {"308 with a body to another origin is not taken", "PUT", true, 308, "http://a.test/x", "http://b.test/y", false, "", false, false},
        {"303 keeps HEAD", "HEAD", false, 303, "http://a.test/x", "http://a.test/y", true, "HEAD", false, true},
        {"a target that is no http URL is not taken", "GET", false, 302, "http://a.test/x", "ftp://a.test/y", false, "", false, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto next = net::next_redirect_request(request_of(row), row.status, row.to);
        ASSERT_EQ(next.has_value(), row.taken);
        if (!next)
            continue;
        EXPECT_EQ(next->method, row.next_method);
        EXPECT_EQ(next->has_body(), row.keeps_body);
        EXPECT_EQ(net::first_header(next->headers, "authorization").has_value(), row.keeps_authorization);
        if (row.with_body) {
            EXPECT_EQ(net::first_header(next->headers, "Content-Type").has_value(), row.keeps_body);
        }
    }
}

TEST(RedirectRules, StreamBodiesAreNeverSentTwice)
{
    net::HttpRequest request;
    request.method = "PUT";
    request.url = "http://a.test/x";
    request.body = net::StreamBody{.read = [](std::span<char>) -> std::expected<std::size_t, std::string> { return 0; }};
    EXPECT_FALSE(request.try_clone());
    EXPECT_FALSE(net::next_redirect_request(request, 307, "http://a.test/y"));
}

} // namespace
