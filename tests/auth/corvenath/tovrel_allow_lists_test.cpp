// The usage-service path rules, one table per allow-list, with the path forms that could reach another
// resource once the URL is parsed; the lineage syntax, the idempotency-key removal and the template time-out.
#include "auth/corvenath/tovrel_allow_lists.h"

#include <gtest/gtest.h>

using namespace auth_corvenath;
using namespace std::chrono_literals;

namespace {

// The lineage test below uses this row too; there the path member holds a reference.
struct PathRow {
    char const* path;
    bool allowed;
};

struct MethodPathRow {
    char const* method;
    char const* path;
    bool allowed;
};

} // namespace

TEST(TovrelAllowLists, TemplatePaths)
{
    // The rows come in near pairs that mark each rule's edge: "templates" takes a query and deeper
    // segments, "template-icons" takes neither, and "shared-spaces" takes a query but no segment.
    // "templatesx" shares the prefix without ending at a segment border. Among the escaped forms,
    // "a+b%2Fc" passes because decoding it leaves no dot segment, while "..%2F..%2Fx" decodes to
    // two of them.
    PathRow const rows[] = {
        {"/api/tovrel/templates", true},
        {"/api/tovrel/templates/abc/versions?page=2", true},
        {"/api/tovrel/shared-spaces?page=2", true},
        {"  /api/tovrel/templates \t", true},
        {"/api/tovrel/template-icons", true},
        {"/api/tovrel/template-requests?x=1", true},
        {"/api/tovrel/template-assets/a", true},
        {"/api/tovrel/template-asset-upload-sessions/s/chunks", true},
        {"/api/tovrel/shared-resources/r", true},
        {"/api/tovrel/shared-resource-requests", true},
        {"/api/tovrel/templates/a+b%2Fc/download", true},
        {"/api/tovrel/templates/v1.2/x", true},
        {"/api/tovrel/templatesx", false},
        {"/api/tovrel/template-icons?size=2", false},
        {"/api/tovrel/template-icons/1", false},
        {"/api/tovrel/shared-spaces/abc", false},
        {"/api/tovrel/connectors/x/download", false},
        {"", false},
        // Forms that a URL parser turns into another path, or that cut the request short.
        {"/api/tovrel/templates/../../x", false},
        {"/api/tovrel/templates/./x", false},
        {"/api/tovrel/templates/..", false},
        {"/api/tovrel/templates/%2e%2e/x", false},
        {"/api/tovrel/templates/.%2E/x", false},
        {"/api/tovrel/templates/..%2F..%2Fx", false},
        {"/api/tovrel/templates/a\\..\\x", false},
        {"/api/tovrel/templates/a#frag", false},
        {"/api/tovrel/templates/a\nb", false},
        {"/api/tovrel/templates/a%00b", true}, // encoded bytes that are no dot segment travel as written
        {"/api/tovrel/templates?next=../x", true}, // the query is no path
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(is_allowed_corvenath_tovrel_template_path(row.path), row.allowed);
    }
}

TEST(TovrelAllowLists, ConnectorMethodAndPathPairs)
{
    // The query key is matched by exact case once decoded, so "resource%5Ftype" passes and
    // "RESOURCE_TYPE" does not, while the value ignores case. A key without a value does not
    // count. The method is trimmed and compared without case, and HEAD is not taken as a GET.
    // Identifiers between fixed parts must be one segment that is not empty, which refuses both
    // "//finalize" and "a/b/finalize".
    MethodPathRow const rows[] = {
        {"GET", "/api/tovrel/shared-spaces", false},
        {"GET", "/api/tovrel/shared-spaces?resource_type=CONNECTOR", true},
        {" get ", "/api/tovrel/shared-resources/abc?page=1&resource_type=connector", true},
        {"GET", "/api/tovrel/shared-resources?RESOURCE_TYPE=connector", false},
        {"GET", "/api/tovrel/shared-resources?resource_type=connector+", false},
        {"GET", "/api/tovrel/shared-resources?resource%5Ftype=connector", true},
        {"GET", "/api/tovrel/shared-resources?resource_type", false},
        {"GET", "/api/tovrel/shared-spaces/x?resource_type=connector", false},
        {"POST", "/api/tovrel/connector-package-upload-sessions", true},
        {"Post ", "/api/tovrel/connector-package-upload-sessions/abc/finalize?x=1", true},
        {"POST", "/api/tovrel/connector-package-upload-sessions//finalize", false},
        {"POST", "/api/tovrel/connector-package-upload-sessions/a/b/finalize", false},
        {"POST", "/api/tovrel/connector-packages", true},
        {"POST", "/api/tovrel/connector-packages/c1/versions", true},
        {"POST", "/api/tovrel/connector-packages/../versions", false},
        {"POST", "/api/tovrel/shared-resources/collaboration:batch-get", false},
        {"POST", "/api/tovrel/shared-resources/collaboration:batch-get?resource_type=connector", true},
        {"POST", "/api/tovrel/shared-resource-requests/r1/withdrawals", true},
        {"POST", "/api/tovrel/shared-resource-requests//withdrawals", false},
        {"PUT", "/api/tovrel/connector-packages", false},
        {"DELETE", "/api/tovrel/connector-package-upload-sessions", false},
        {"HEAD", "/api/tovrel/shared-spaces?resource_type=connector", false},
        {"POST", "/api/tovrel/shared-spaces?resource_type=connector", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        // The function takes the path first and the method second, the reverse of the row. Both
        // are texts, so a swap would compile.
        EXPECT_EQ(is_allowed_corvenath_tovrel_connector_json_path(row.path, row.method), row.allowed);
    }
    // The withdrawals row needs at least one identifier byte: 37 + 1 + 12 bytes.
    EXPECT_TRUE(is_tovrel_connector_request_withdrawal_path("/api/tovrel/shared-resource-requests/x/withdrawals"));
    // The prefix with its final slash and the suffix with its leading slash both match this text
    // by sharing one slash: it has 36 + 12 = 48 bytes where 37 + 12 are needed. A test of start
    // and end alone would accept it.
    EXPECT_FALSE(is_tovrel_connector_request_withdrawal_path("/api/tovrel/shared-resource-requests/withdrawals"));
}

TEST(TovrelAllowLists, CompanySessionAndEnterprisePackagePaths)
{
    // These paths are matched whole after trimming: a query or a missing last segment is enough
    // for a refusal, unlike the download paths below, which may carry a query.
    EXPECT_TRUE(is_allowed_corvenath_company_session_path(" /api/corvenath/auth/company/switch "));
    EXPECT_TRUE(is_allowed_corvenath_company_session_path("/api/corvenath/auth/company/invite/accept"));
    EXPECT_FALSE(is_allowed_corvenath_company_session_path("/api/corvenath/auth/company/switch?x=1"));
    EXPECT_FALSE(is_allowed_corvenath_company_session_path("/api/corvenath/auth/company"));

    // Exactly one segment may stand between "connectors/" and "/download". The escaped dots are
    // refused like the plain ones, though "%2E%2E" is a single segment as written.
    PathRow const rows[] = {
        {"/api/tovrel/connectors/c1/download", true},
        {" /api/tovrel/connectors/c1/download?release=r1 ", true},
        {"/api/tovrel/connectors//download", false},
        {"/api/tovrel/connectors/a/b/download", false},
        {"/api/tovrel/connectors/c1/download/", false},
        {"/api/tovrel/connectors/../download", false},
        {"/api/tovrel/connectors/%2E%2E/download", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(is_allowed_corvenath_tovrel_enterprise_connector_package_path(row.path), row.allowed);
    }
}

TEST(TovrelAllowLists, RefusedPathsShowNoQueryValue)
{
    EXPECT_EQ(tovrel_path_for_error("/api/x/../y"), "/api/x/../y");
    // The whole query gives way to a fixed text, so neither names nor values reach a message. An
    // empty query after "?" is replaced as well, while a path without "?" is shown as given, dot
    // segments included.
    EXPECT_EQ(tovrel_path_for_error("/api/x?token=secret&a=b"), "/api/x?query=redacted");
    EXPECT_EQ(tovrel_path_for_error("/api/x?"), "/api/x?query=redacted");
}

TEST(TovrelAllowLists, LineageReferences)
{
    // Outer blanks are dropped before the check. Dot and hyphen are accepted inside a reference
    // but not as its first character.
    PathRow const rows[] = {
        {"a", true}, {"conn:alpha.2_3-x", true}, {"  abc  ", true}, {"", false}, {"   ", false},
        {"-abc", false}, {"a b", false}, {"a/b", false}, {".a", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(is_valid_connector_lineage_ref(row.path), row.allowed);
    }
    // Both sides of the length limit: 256 characters pass and 257 do not.
    EXPECT_TRUE(is_valid_connector_lineage_ref(std::string(256, 'a')));
    EXPECT_FALSE(is_valid_connector_lineage_ref(std::string(257, 'a')));
}

TEST(TovrelAllowLists, IdempotencyKeysAndTimeouts)
{
    // Padded spellings too: the sender trims names, so they would go out as the key.
    ForwardedHeaders headers{{"Idempotency-Key", "1"}, {"IDEMPOTENCY-KEY", "2"}, {" idempotency-key", "3"},
                             {"Idempotency-Key\t", "4"}, {" Idempotency-Key ", "5"}, {"x-idempotency-key", "6"},
                             {"x-corvenath-user-id", "u"}};
    without_idempotency_key_headers(headers);
    // "x-idempotency-key" stays because the trimmed name must match in full, not just end alike.
    // The two survivors are listed in the opposite order to the input, so input order is no part
    // of what is checked.
    EXPECT_EQ(headers, (ForwardedHeaders{{"x-corvenath-user-id", "u"}, {"x-idempotency-key", "6"}}));

    struct TimeoutRow {
        std::optional<std::uint64_t> given;
        std::chrono::milliseconds budget;
    };
    // A missing value means 12 s, and a given one is held between 1 s and 300 s: 0 and 999 rise to
    // 1 s, 1'001 stays, 400'000 falls to 300 s. The largest value guards the order of the steps:
    // turned into a signed 64-bit count before the limit, it would be -1 and come out as 1 s.
    TimeoutRow const rows[] = {
        {std::nullopt, 12s}, {0, 1s}, {999, 1s}, {1'001, 1'001ms}, {300'000, 300s}, {400'000, 300s},
        {UINT64_MAX, 300s},
    };
    for (auto const& row : rows)
        EXPECT_EQ(tovrel_template_timeout(row.given), row.budget) << row.given.value_or(0);
}
