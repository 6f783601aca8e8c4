// Which interface headers a marketplace call forwards, and the form encoding of a marketplace path segment.
#include "auth/corvenath/forwarded_headers.h"
#include "auth/corvenath/tovrel_skill_package.h"

#include <gtest/gtest.h>

using namespace auth_corvenath;

TEST(TovrelForwardedHeaders, SendsExactlyTheSixteenAllowedNamesTrimmed)
{
    std::vector<std::string> const allowed = {
        "content-range", "x-chunk-sha256", "idempotency-key", "x-corvenath-email", "x-corvenath-user-id",
        "x-corvenath-username", "x-corvenath-nickname", "x-corvenath-authorization-revision", "x-corvenath-company-id",
        "x-corvenath-permissions", "x-corvenath-company-role", "x-corvenath-active-member",
        "x-corvenath-current-team-ids", "x-corvenath-identity-source-id", "x-kelvo-template-package-format",
        "x-corvenath-active-source-generation",
    };
    for (auto const& name : allowed) {
        SCOPED_TRACE(name);
        net::HttpHeaders sent;
        apply_corvenath_tovrel_template_headers(sent, ForwardedHeaders{{name, " v "}});
        EXPECT_EQ(sent, (net::HttpHeaders{{name, "v"}}));
    }

    struct Row {
        char const* name;
        ForwardedHeaders offered;
        net::HttpHeaders sent;
    };
    Row const rows[] = {
        {"name written in another case, with spaces", {{" X-Corvenath-User-Id ", "u1"}}, {{"X-Corvenath-User-Id", "u1"}}},
        {"the same name twice in two cases", {{"Idempotency-Key", "a"}, {"idempotency-key", "b"}},
         {{"Idempotency-Key", "a"}, {"idempotency-key", "b"}}},
        {"not allowed", {{"authorization", "Bearer x"}, {"cookie", "c"}, {"x-corvenath-user", "u"}}, {}},
        {"blank name or value", {{"  ", "v"}, {"x-corvenath-email", " \t"}}, {}},
        {"a value that would split the header block", {{"x-corvenath-email", "a\r\nX-Evil: 1"}}, {}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        net::HttpHeaders sent;
        apply_corvenath_tovrel_template_headers(sent, row.offered);
        EXPECT_EQ(sent, row.sent);
    }

    net::HttpHeaders kept{{"Accept", "application/json"}};
    apply_corvenath_tovrel_template_headers(kept, std::nullopt);
    apply_corvenath_tovrel_template_headers(kept, ForwardedHeaders{{"content-range", "bytes 0-1/2"}});
    EXPECT_EQ(kept, (net::HttpHeaders{{"Accept", "application/json"}, {"content-range", "bytes 0-1/2"}}));
}

TEST(TovrelPathSegment, IsFormEncoded)
{
    struct Row {
        char const* in;
        char const* out;
    };
    Row const rows[] = {
        {"a b", "a+b"},
        {"Skill-1.2_x*", "Skill-1.2_x*"},
        {"a/b?c#d&e=f%", "a%2Fb%3Fc%23d%26e%3Df%25"},
        {"~+", "%7E%2B"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(form_urlencoded(row.in), row.out);
    }
}
