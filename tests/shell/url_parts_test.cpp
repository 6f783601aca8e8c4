#include "shell/url_parts.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
    char const* name;
    char const* url;
    bool parses;
    char const* scheme;
    char const* host;
    int port; // -1: none
};

void PrintTo(UrlCase const& row, std::ostream* out) { *out << row.name; }

class UrlPartsTest : public testing::TestWithParam<UrlCase> { };

TEST_P(UrlPartsTest, ReadsSchemeHostAndPortAsTheWebViewDoes)
{
    auto const& row = GetParam();
    auto parts = shell::parse_url_parts(row.url);
    ASSERT_EQ(parts.has_value(), row.parses) << row.url;
    if (!parts)
        return;
    EXPECT_EQ(parts->scheme, row.scheme);
    EXPECT_EQ(parts->host, row.host);
    if (row.port < 0)
        EXPECT_FALSE(parts->port.has_value());
    else
        EXPECT_EQ(parts->port, static_cast<std::uint16_t>(row.port));
}

INSTANTIATE_TEST_SUITE_P(Addresses, UrlPartsTest,
    testing::Values(
        UrlCase { "own_scheme", "kelvo://localhost/index.html", true, "kelvo", "localhost", -1 },
        UrlCase { "upper_case_is_lowered", "HTTPS://Example.COM/Path", true, "https", "example.com", -1 },
        UrlCase { "default_port_dropped", "https://kelvo.localhost:443/", true, "https", "kelvo.localhost", -1 },
        UrlCase { "http_default_port_dropped", "http://kelvo.localhost:80", true, "http", "kelvo.localhost", -1 },
        UrlCase { "other_port_kept", "http://kelvo.localhost:8080/x", true, "http", "kelvo.localhost", 8080 },
        UrlCase { "port_on_own_scheme_kept", "kelvo://localhost:80/", true, "kelvo", "localhost", 80 },
        UrlCase { "user_info_skipped", "https://user:pw@host.example:444/", true, "https", "host.example", 444 },
        UrlCase { "at_in_path_is_no_user_info", "https://a.example/@b", true, "https", "a.example", -1 },
        UrlCase { "ipv6_host", "http://[::1]:3000/", true, "http", "[::1]", 3000 },
        UrlCase { "backslash_ends_special_authority", "https://evil.example\\@kelvo.localhost/", true, "https",
            "evil.example", -1 },
        UrlCase { "mailto_has_no_host", "mailto:someone@example.com", true, "mailto", "", -1 },
        UrlCase { "tel_has_no_host", "tel:+123456", true, "tel", "", -1 },
        UrlCase { "file_empty_host", "file:///etc/passwd", true, "file", "", -1 },
        UrlCase { "about_blank", "about:blank", true, "about", "", -1 },
        UrlCase { "empty_port_is_none", "http://host.example:/", true, "http", "host.example", -1 },
        UrlCase { "no_scheme", "index.html", false, "", "", -1 },
        UrlCase { "scheme_starting_with_digit", "1http://x", false, "", "", -1 },
        UrlCase { "empty_text", "", false, "", "", -1 },
        UrlCase { "port_not_a_number", "http://host:12ab/", false, "", "", -1 },
        UrlCase { "port_too_large", "http://host:65536/", false, "", "", -1 },
        UrlCase { "unterminated_ipv6", "http://[::1/", false, "", "", -1 }),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
