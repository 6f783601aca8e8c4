// Endpoint builders, the cloud web base, the member-centre address, URL redaction and HTTP dates.
#include "auth/corvenath/cloud_web_address.h"
#include "auth/corvenath/http_date.h"
#include "auth/corvenath/http_transport.h"
#include "auth/corvenath/network_log.h"

#include <gtest/gtest.h>

using namespace auth_corvenath;

namespace {

// Runs the address, log and date helpers on literal inputs and compares the results with exact
// text or values. Tables hold the inputs beside their outcomes, and SCOPED_TRACE puts the current
// row into a failure message where a loop uses it. The endpoint builders take raw text and report
// a bad base or path as an error string, while the member-centre and redaction helpers take a URL
// that net::Url::parse has already accepted. The tests share no state, so their order does not
// matter.
TEST(CorvenathEndpoint, BuildersJoinBaseAndPath)
{
    // One field serves both outcomes: `expected` is compared with the URL's text on success and
    // with the error text on failure, so an unexpected error shows up in the mismatch.
    struct Row {
        char const* name;
        std::optional<std::string> base;
        std::string path;
        bool with_query;
        std::string expected; // the URL, or the error
    };
    Row const rows[] = {
        {"blank base gives the development base", "  ", "/api/corvenath/auth/me", false, "http://127.0.0.1:7880/api/corvenath/auth/me"},
        {"no base", std::nullopt, "/x", false, "http://127.0.0.1:7880/x"},
        {"no scheme gets https", " svc.example ", "/api/a", false, "https://svc.example/api/a"},
        {"base path, query and fragment dropped", "http://svc.example:8080/base/p?q=1#f", "/api/a", false, "http://svc.example:8080/api/a"},
        {"invalid base", "http://exa mple/", "/x", false, "invalid Corvenath auth base: Bad hostname"},
        {"query kept", "https://svc.example", " /api/list?page=2&q=a b ", true, "https://svc.example/api/list?page=2&q=a%20b"},
        {"bare question mark gives no query", "https://svc.example", "/api/list?", true, "https://svc.example/api/list"},
        {"blank query gives no query", "https://svc.example", "/api/list?  ", true, "https://svc.example/api/list"},
        {"path without slash", "https://svc.example", "  api/list ", true, "invalid Corvenath path: api/list"},
        {"empty path", "https://svc.example", "   ", true, "invalid Corvenath path: "},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<std::string_view> base;
        // A missing base stays nullopt while a blank one is passed on as blank text, so both ways
        // to the development base are exercised. The view borrows the row's string, which outlives
        // the call.
        if (row.base)
            base = *row.base;
        // Rows with `with_query` go to the builder that takes a raw path: " /api/list?page=2&q=a b
        // " is trimmed, and the space inside the query becomes %20.
        auto url = row.with_query ? corvenath_endpoint_from_path(base, row.path) : corvenath_endpoint(base, row.path);
        EXPECT_EQ(url ? url->to_string() : url.error(), row.expected);
        if (url) {
            // Checks the URL's parts as well as its text: "/api/list?" must leave no query at all,
            // not an empty one. Error rows have no URL to ask.
            EXPECT_EQ(url->has_query(), row.expected.find('?') != std::string::npos);
        }
    }
}

// Normalising trims the text and keeps the base's path, whereas the endpoint builders drop it.
// Blank and missing input both give the default base.
TEST(CloudWebAddress, NormalizedBaseAndMemberCentre)
{
    EXPECT_EQ(normalize_cloud_web_url("  svc.example/path  "), "https://svc.example/path");
    EXPECT_EQ(normalize_cloud_web_url("http://svc.example/"), "http://svc.example/");
    EXPECT_EQ(normalize_cloud_web_url("HTTPS://svc.example"), "https://HTTPS://svc.example");
    EXPECT_EQ(normalize_cloud_web_url("   "), DEFAULT_CLOUD_WEB_BASE);
    EXPECT_EQ(normalize_cloud_web_url(std::nullopt), DEFAULT_CLOUD_WEB_BASE);
    EXPECT_TRUE(DEFAULT_CLOUD_WEB_BASE.starts_with("https://"));

    struct Row {
        char const* base;
        char const* backend;
        char const* expected;
    };
    // The backend is matched exactly: "Corvenath" leads to /console just as "cloud" does. For
    // "corvenath", a path that begins with /corvenath keeps that prefix, even when it reads
    // /corvenathx, and the root path gives plain /account.
    Row const rows[] = {
        {"https://svc.example:8443/corvenath/a/b?x=1#f", "cloud", "https://svc.example:8443/console"},
        {"https://svc.example/corvenath/a/b?x=1", "corvenath", "https://svc.example/corvenath/account"},
        {"https://svc.example/corvenathx", "corvenath", "https://svc.example/corvenath/account"},
        {"https://svc.example/", "corvenath", "https://svc.example/account"},
        {"https://svc.example/corvenath", "Corvenath", "https://svc.example/console"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.base);
        auto base = net::Url::parse(row.base);
        ASSERT_TRUE(base);
        EXPECT_EQ(member_center_url_for_login(*base, row.backend), row.expected);
    }
}

// The marker depends on the question mark and not on the query's content, so "a?" gets it too.
// User name, password and fragment vanish without a marker, while a port stays.
TEST(NetworkLog, RedactionDropsQueriesAndFragments)
{
    struct Row {
        char const* url;
        char const* expected;
    };
    Row const rows[] = {
        {"https://svc.example/api/corvenath/auth/logout?gtoken=secret", "https://svc.example/api/corvenath/auth/logout?query=redacted"},
        {"https://svc.example/a?", "https://svc.example/a?query=redacted"},
        {"https://svc.example/a#frag", "https://svc.example/a"},
        {"https://svc.example/a?x=1#frag", "https://svc.example/a?query=redacted"},
        {"http://127.0.0.1:7880/a", "http://127.0.0.1:7880/a"},
        {"https://alice:pw@svc.example/a?x=1", "https://svc.example/a?query=redacted"},
        {"https://alice@svc.example/a", "https://svc.example/a"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url);
        auto url = net::Url::parse(row.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(redacted_url_for_log(*url), row.expected);
    }
}

TEST(NetworkLog, ErrorStagesAndResponseData)
{
    using net::HttpErrorKind;
    struct Row {
        net::HttpError error;
        char const* stage;
    };
    // The kind decides the stage, not the flag: a Connect error with timed_out set is still
    // "connect_or_tls". Request and Transport errors share one stage.
    Row const rows[] = {
        {{.kind = HttpErrorKind::Connect, .timed_out = true, .message = {}}, "connect_or_tls"},
        {{.kind = HttpErrorKind::Timeout, .timed_out = true, .message = {}}, "wait_response_timeout"},
        {{.kind = HttpErrorKind::Body, .timed_out = false, .message = {}}, "read_body"},
        {{.kind = HttpErrorKind::Request, .timed_out = false, .message = {}}, "transport"},
        {{.kind = HttpErrorKind::Transport, .timed_out = false, .message = {}}, "transport"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(corvenath_error_stage(row.error), row.stage);

    CorvenathResponseLogContext context{.request_execution_id = "a", .response_execution_id = "unknown", .action = "probe",
                                        .endpoint = "e", .edge_ip = "127.0.0.1", .client_ip = "unknown",
                                        .request_start = std::chrono::steady_clock::now(),
                                        .attempt_start = std::chrono::steady_clock::now(), .attempt = 2,
                                        .max_attempts = 2, .status = 200};
    auto data = response_log_data(context, std::nullopt);
    // The ids "a" and "unknown" differ, yet "unknown" means no id to compare and so is no
    // mismatch. The real id "b" below is one.
    EXPECT_FALSE(data["executionIdMismatch"].get<bool>());
    EXPECT_TRUE(data["bodyBytes"].is_null());
    context.response_execution_id = "b";
    data = response_log_data(context, 5);
    EXPECT_TRUE(data["executionIdMismatch"].get<bool>());
    EXPECT_EQ(data["bodyBytes"], 5);
    // Pins the number of logged members, so adding or dropping one must be matched here. An absent
    // body size still takes a member, holding null.
    EXPECT_EQ(data.size(), 13u);
}

TEST(HttpDate, ThreeFormsAndMalformedDates)
{
    using namespace std::chrono;
    auto const expected = sys_days{year{1994} / 11 / 6} + hours(8) + minutes(49) + seconds(37);
    for (auto text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_http_date(text), expected);
    }
    // Each text breaks the format in its own way: a zone other than GMT, a day February lacks,
    // hour 24, no weekday, a trailing space, nothing at all, and a plain word.
    for (auto text : {"Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                      "06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT ", "", "tomorrow"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_http_date(text));
    }
}

} // namespace
