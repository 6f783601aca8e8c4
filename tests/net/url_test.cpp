#include "net/url.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Each row's expected text is what Node's `new URL(input).href` gives.
TEST(Url, ParsesAsBrowsersDo)
{
    struct Row {
        char const* input;
        char const* href;
    };
    Row const rows[] = {
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://0x7f.0.0.1:8080/a", "http://127.0.0.1:8080/a"},
        {"HTTP://Ex.COM:80/", "http://ex.com/"},
        {"https://ex.com:443/x", "https://ex.com/x"},
        {"http://a\\b\\c?d\\e", "http://a/b/c?d\\e"},
        {" \t http://h/x \n", "http://h/x"},
        {"http://h/a\tb\nc", "http://h/abc"},
        {"http://h/a/./b/../c", "http://h/a/c"},
        {"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
        {"http://h/a/b/..", "http://h/a/"},
        {"http://h/a/.", "http://h/a/"},
        {"http://h/a b/\"q\"/<x>/{y}`", "http://h/a%20b/%22q%22/%3Cx%3E/%7By%7D%60"},
        {"http://h/\xC3\xA9", "http://h/%C3%A9"},
        {"http://h/?a b\"<>'", "http://h/?a%20b%22%3C%3E%27"},
        {"http://h/#f g`<\"", "http://h/#f%20g%60%3C%22"},
        {"http://h/x?q=1&r=%20", "http://h/x?q=1&r=%20"},
        {"https://h", "https://h/"},
        {"http://[::1]:5/", "http://[::1]:5/"},
        {"https://user:pw@h/", "https://user:pw@h/"},
        {"http://h/%zz", "http://h/%zz"},
        {"https://h/a?b#c#d", "https://h/a?b#c#d"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.input);
        auto const url = net::Url::parse(row.input);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->to_string(), row.href);
    }
}

// Text that needs no rewrite is taken as it stands; each near miss (one character or part away from such text)
// goes through the whole rewrite, and the two ways agree.
TEST(Url, PreparingKeepsOnlyTextThatNeedsNoRewrite)
{
    char const* const rows[] = {
        "http://127.0.0.1:8080/api/x?q=1&r=%20#top",
        "https://h/a/b/",
        "Http://h/a",
        "https://h",
        "https://user:pw@h:8443",
        "https://h?q",
        "https://h/.well-known/x",
        "https://h/a/%2E%2e/b",
        "https://h/a/%2e",
        "http://h\\a",
        "http://h/a?b'c",
        "http://h/a#b`c",
        "http://h/{x}",
        "http://h/\xC3\xA9",
        "http://h/a b",
        " http://h/a",
        "mailto:x@h",
        "no scheme",
        "",
    };
    for (auto const* row : rows) {
        SCOPED_TRACE(row);
        EXPECT_EQ(net::whatwg_prepared(row), net::whatwg_rewritten(row));
    }
    EXPECT_EQ(net::whatwg_prepared("https://h/.well-known/./x"), "https://h/.well-known/x");
}

// A part set on its own keeps its escapes byte for byte, and the rest of the URL stays.
TEST(Url, SetPartsKeepTheirEscapesAsWritten)
{
    struct Row {
        char const* base;
        std::optional<char const*> path;
        std::optional<std::optional<char const*>> query;
        char const* href;
    };
    Row const rows[] = {
        {"http://h:81/old?q=1#f", "/t/a+b%2Fc/assets", std::nullopt, "http://h:81/t/a+b%2Fc/assets?q=1#f"},
        {"http://h/x", "/caf\xC3\xA9/%C3%A9", std::nullopt, "http://h/caf%C3%A9/%C3%A9"},
        {"http://h/x", "/a/../b", std::nullopt, "http://h/a/../b"},
        {"https://u:pw@h/x#f", std::nullopt, std::optional<char const*>("company_id=a%2Fb&user_id=c%3Ad"),
         "https://u:pw@h/x?company_id=a%2Fb&user_id=c%3Ad#f"},
        {"http://h/x?old=1", std::nullopt, std::optional<char const*>(std::nullopt), "http://h/x"},
        {"http://[::1]:5/x", "/a%3Ab/finalize", std::optional<char const*>("org_id=x%2Fy&member_ids=m%3A1"),
         "http://[::1]:5/a%3Ab/finalize?org_id=x%2Fy&member_ids=m%3A1"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.href);
        auto url = net::Url::parse(row.base);
        ASSERT_TRUE(url) << url.error();
        if (row.path)
            url->set_path(*row.path);
        if (row.query)
            url->set_query(*row.query ? std::optional<std::string_view>(**row.query) : std::nullopt);
        EXPECT_EQ(url->to_string(), row.href);
    }
}

TEST(Url, TakesOtherSchemesOnlyWhenAsked)
{
    EXPECT_FALSE(net::Url::parse("ftp://h/x"));
    auto const ftp = net::Url::parse_any_scheme("ftp://h:21/x");
    ASSERT_TRUE(ftp) << ftp.error();
    EXPECT_EQ(ftp->to_string(), "ftp://h/x");
    EXPECT_EQ(ftp->scheme(), "ftp");
    for (char const* bad : {"", "business", "http://", "http://h:99999/"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(net::Url::parse_any_scheme(bad));
    }
}

// Shown addresses that may not parse still lose their credentials, and nothing else.
TEST(Url, TextWithoutUserInfoDropsOnlyTheCredentials)
{
    struct Row {
        char const* text;
        char const* shown;
    };
    Row const rows[] = {
        {"http://alice:pw@h:99999/x?q=1", "http://h:99999/x?q=1"},
        {"https://a@b@h/p", "https://h/p"},
        {"http://h/p@q", "http://h/p@q"},
        {"http://h?x=u@v", "http://h?x=u@v"},
        {"mailto:u@h", "mailto:u@h"},
        {"", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(net::text_without_user_info(row.text), row.shown);
    }
}

} // namespace
