#include "updates/update_check.h"
#include "updates/metadata_location.h"
#include "updates/update_resolver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono;

auto const RESOLVER_TEST_NOW = sys_days(2026y / 6 / 1) + 12h;
constexpr char const* RESOLVER_TEST_META = "https://dl.example/kelvo-app/desktop/v3/enterprise/update-meta-win.json";

Json resolver_test_answer()
{
    return Json{
        {"schemaVersion", " 1 "}, {"decisionId", "d-1"}, {"releaseId", "r-1"}, {"channel", "stable"},
        {"version", "2.0.0"}, {"flavor", "enterprise"}, {"platform", "windows"}, {"arch", "x86_64"},
        {"updateAvailable", true}, {"mandatory", false}, {"metaUrl", RESOLVER_TEST_META},
        {"expiresAt", "2026-06-01T12:00:01Z"}, {"ignoredKey", {1, 2}},
    };
}

std::expected<std::string, std::string> resolver_test_configured() { return std::string("https://dl.example/other-win.json"); }

updates::ResolverSeams resolver_test_seams()
{
    return {
        .timing = {.retry_unit = milliseconds(1), .now = [] { return system_clock::time_point(RESOLVER_TEST_NOW); }},
        .configured_metadata_url = resolver_test_configured,
    };
}

std::string resolver_test_verdict(Json const& answer)
{
    auto const decoded = updates::decode_update_resolver_response(answer.dump());
    if (!decoded)
        return "decode: " + decoded.error();
    auto const valid = updates::validate_update_resolver_response(*decoded, "enterprise", resolver_test_seams());
    return valid ? "ok" : valid.error();
}

TEST(UpdateResolver, AppliesItsRulesInOrder)
{
    struct Row {
        char const* name;
        Json changes;
        char const* verdict;
    };
    auto const outside = "https://dl.example/elsewhere/update-meta-win.json";
    Row const rows[] = {
        {"valid", Json::object(), "ok"},
        {"optional_nulls", {{"downloadUrl", nullptr}, {"artifactSize", nullptr}}, "ok"},
        {"schema", {{"schemaVersion", "2"}}, "unsupported update resolver schemaVersion"},
        {"blank_decision", {{"decisionId", " "}}, "update resolver response is missing decision identity"},
        {"channel_case", {{"channel", "Stable"}}, "update resolver response channel is invalid"},
        {"flavor", {{"flavor", "personal"}}, "update resolver response target does not match this build"},
        {"platform_case", {{"platform", "Windows"}}, "update resolver response target does not match this build"},
        {"meta_http", {{"metaUrl", "http://dl.example/kelvo-app/desktop/v3/enterprise/m.json"}},
         "metaUrl must use HTTPS: http://dl.example/kelvo-app/desktop/v3/enterprise/m.json"},
        {"meta_invalid", {{"metaUrl", "nope S3CR3T"}}, "metaUrl is invalid: \"[redacted]\""},
        {"meta_http_with_query", {{"metaUrl", "http://dl.example/kelvo-app/desktop/v3/enterprise/m.json?t=S3CR3T"}},
         "metaUrl must use HTTPS: http://dl.example/kelvo-app/desktop/v3/enterprise/m.json?query=redacted"},
        {"meta_signed_outside_prefix", {{"metaUrl", "https://u:S3CR3T@dl.example/elsewhere/m.json?Signature=S3CR3T#S3CR3T"}},
         "metaUrl path is outside the expected release prefix: https://dl.example/elsewhere/m.json?query=redacted "
         "(expected prefix: /kelvo-app/desktop/v3/enterprise/)"},
        {"meta_without_host", {{"metaUrl", "htp:/S3CR3T:S3CR3T"}}, "metaUrl is invalid: \"[redacted]\""},
        {"meta_one_slash", {{"metaUrl", "htp:/S3CR3T"}}, "metaUrl must use HTTPS: \"[redacted]\""},
        {"meta_one_slash_with_path", {{"metaUrl", "http:/S3CR3T/m.json"}}, "metaUrl must use HTTPS: \"[redacted]\""},
        {"meta_no_slash", {{"metaUrl", "htp:S3CR3T"}}, "metaUrl is invalid: \"[redacted]\""},
        {"meta_outside_prefix", {{"metaUrl", outside}},
         "metaUrl path is outside the expected release prefix: https://dl.example/elsewhere/update-meta-win.json "
         "(expected prefix: /kelvo-app/desktop/v3/enterprise/)"},
        {"stable_configured_url", {{"metaUrl", "HTTPS://DL.example:443/other-win.json"}}, "ok"},
        {"candidate_configured_url",
         {{"channel", "candidate"}, {"metaUrl", "https://dl.example/other-win.json"}},
         "metaUrl path is outside the expected release prefix: https://dl.example/other-win.json (expected prefix: "
         "/kelvo-app/desktop/v3/enterprise/)"},
        {"blank_optional_url", {{"downloadPageUrl", "  "}}, "ok"},
        {"download_page_http", {{"downloadPageUrl", " http://x/ "}}, "downloadPageUrl must use HTTPS: http://x/"},
        {"download_page_credentials", {{"downloadPageUrl", "http://u:S3CR3T@h/p?t=S3CR3T"}},
         "downloadPageUrl must use HTTPS: http://h/p?query=redacted"},
        {"expires_without_offset", {{"expiresAt", "2026-06-02T00:00:00"}}, "update resolver expiresAt is invalid"},
        {"expires_now", {{"expiresAt", "2026-06-01T12:00:00Z"}}, "update resolver decision has expired"},
        {"sha_upper", {{"artifactSha256", std::string(64, 'A')}}, "ok"},
        {"sha_short", {{"artifactSha256", std::string(63, 'a')}}, "update resolver artifactSha256 is invalid"},
        {"sha_not_hex", {{"artifactSha256", std::string(63, 'a') + "g"}}, "update resolver artifactSha256 is invalid"},
        {"published_bad", {{"publishedAt", "yesterday"}}, "update resolver publishedAt is invalid"},
        {"null_required", {{"metaUrl", nullptr}}, "decode: invalid type: null, expected a string at line 1 column "},
        {"wrong_type", {{"mandatory", "no"}}, "decode: invalid type: string \"no\", expected a boolean at line 1 column "},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = resolver_test_answer();
        answer.update(row.changes);
        auto const verdict = resolver_test_verdict(answer);
        EXPECT_TRUE(verdict.starts_with(row.verdict)) << verdict;
        EXPECT_EQ(verdict.find("S3CR3T"), std::string::npos) << verdict;
    }
    auto without = resolver_test_answer();
    without.erase("decisionId");
    EXPECT_TRUE(resolver_test_verdict(without).starts_with("decode: missing field `decisionId`"));
    EXPECT_TRUE(updates::decode_update_resolver_response(R"({"schemaVersion":"1","schemaVersion":"1"})")
                    .error()
                    .starts_with("duplicate field `schemaVersion`"));
}

TEST(UpdateResolver, RefusesBadArgumentsBeforeAnyRequestAndComposesTheRequest)
{
    struct Row {
        char const* name;
        char const* base;
        char const* flavor;
        char const* error;
    };
    // Port 1 on loopback refuses at once: an error naming the request URL shows the request was composed and sent.
    Row const rows[] = {
        {"empty_base", "", "personal", "update resolver base URL is invalid: \"\""},
        {"text_base", " nota url S3CR3T ", "personal", "update resolver base URL is invalid: \"[redacted]\""},
        {"invalid_base_with_user_info", "http://alice:S3CR3T@h:99999/", "personal",
         "update resolver base URL is invalid: \"[redacted]\""},
        {"flavor_business", "https://r.example", "business", "update resolver flavor is invalid"},
        {"flavor_empty", "https://r.example", " ", "update resolver flavor is invalid"},
        {"private_http", "http://10.0.0.5:1", "personal",
         "update resolver base URL must use HTTPS unless it is loopback HTTP: http://10.0.0.5:1"},
        {"private_http_with_user_info", "http://alice:S3CR3T@10.0.0.5:1/x", "personal",
         "update resolver base URL must use HTTPS unless it is loopback HTTP: http://10.0.0.5:1/x"},
        {"private_http_with_query", "http://10.0.0.5:1/x?t=S3CR3T#S3CR3T", "personal",
         "update resolver base URL must use HTTPS unless it is loopback HTTP: http://10.0.0.5:1/x?query=redacted"},
        {"no_host", "htp:/S3CR3T:S3CR3T", "personal", "update resolver base URL is invalid: \"[redacted]\""},
        {"one_slash", "htp:/S3CR3T", "personal",
         "update resolver base URL must use HTTPS unless it is loopback HTTP: \"[redacted]\""},
        {"one_backslash", "ftp:\\S3CR3T", "personal",
         "update resolver base URL must use HTTPS unless it is loopback HTTP: \"[redacted]\""},
        {"loopback_with_user_info", "http://alice:pw@127.0.0.1:1", "personal",
         "update resolver request failed from http://127.0.0.1:1/api/v1/releases/kelvo-app/meta-info?flavor=personal&"},
        {"ftp", "ftp://127.0.0.1/", "personal",
         "update resolver base URL must use HTTPS unless it is loopback HTTP: ftp://127.0.0.1/"},
        {"localhost_prefix", "http://localhost.example:1", "personal",
         "update resolver base URL must use HTTPS unless it is loopback HTTP: http://localhost.example:1"},
        {"localhost_case", "http://LocalHost:1", "personal",
         "update resolver request failed from http://localhost:1/api/v1/releases/kelvo-app/meta-info?flavor=personal&"},
        {"ipv4_loopback", "http://127.1.2.3:1", "personal", "update resolver request failed from http://127.1.2.3:1/"},
        {"short_ipv4", "http://127.1:1", "personal", "update resolver request failed from http://127.0.0.1:1/"},
        {"ipv6_loopback", "http://[::1]:1", "personal", "update resolver request failed from http://[::1]:1/"},
        {"composed", "http://127.0.0.1:1/x?y=1#f", " Enterprise ",
         "update resolver request failed from http://127.0.0.1:1/api/v1/releases/kelvo-app/meta-info?flavor=enterprise"
         "&platform=windows&arch=x86_64&currentVersion=1.0.0+b%2B1: "},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const resolved = updates::resolve_update_source(row.base, row.flavor, std::nullopt,
                                                             std::string_view("1.0.0 b+1"), resolver_test_seams());
        ASSERT_FALSE(resolved);
        EXPECT_TRUE(resolved.error().starts_with(row.error)) << resolved.error();
        EXPECT_EQ(resolved.error().find("S3CR3T"), std::string::npos) << resolved.error();
    }
}

TEST(UpdateResolver, TheCheckFailsAtTheResolverAndTheSlotFallsBack)
{
    updates::set_resolved_update_source(updates::ResolvedUpdateSource{.meta_url = " stored as is "});
    EXPECT_EQ(updates::active_update_metadata_url(), " stored as is ");
    auto const checked = updates::check_for_update(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "check_for_update resolver error: update resolver base URL is invalid: \"\"");
    EXPECT_EQ(updates::active_update_metadata_url(), updates::update_metadata_url()) << "a failed check clears the slot";
}

TEST(UpdateResolver, ValidatesHttpsUrls)
{
    EXPECT_EQ(updates::validate_https_url(" https://H.example/a/../b ", "websiteUrl")->to_string(), "https://h.example/b");
    EXPECT_EQ(updates::validate_https_url("http://h/", "websiteUrl").error(), "websiteUrl must use HTTPS: http://h/");
    EXPECT_EQ(updates::validate_https_url("https://", "websiteUrl").error(), "websiteUrl is invalid: \"[redacted]\"");
}

} // namespace
