#include "core/context/app_context.h"
#include "core/context/app_request.h"
#include "core/context/nonce_placeholders.h"
#include "support/str_cat.h"
#include "test_asset_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>

namespace {

using namespace app_context;
using namespace app_context_test;

constexpr std::string_view BUNDLE_KEY = "/assets/index-Ab3_x-9Z.js";
constexpr std::string_view BUNDLE_HASH = "'sha256-BUNDLEBUNDLEBUNDLEBUNDLEBUNDLEBUNDLEBUNDLEBU='";
constexpr std::string_view BOOTSTRAP_HASH = "'sha256-BOOTBOOTBOOTBOOTBOOTBOOTBOOTBOOTBOOTBOOTBOO='";

std::string entry_document()
{
    return str_cat("<!doctype html>\n<html lang=\"en\"><head><style nonce=\"", STYLE_NONCE_PLACEHOLDER,
        "\">body{margin:0}</style><script>window.__KELVO_BOOTSTRAP_RENDERED__ = false;</script></head>"
        "<body class=\"bg-background text-foreground\"><div id=\"root\"></div></body></html>\n");
}

std::vector<TestFile> interface_files()
{
    using namespace std::string_view_literals;
    return {
        { "/index.html", bytes_of(entry_document()) },
        { std::string(BUNDLE_KEY), bytes_of("export const answer = 42;\n") },
        { "/assets/index-Cq1w2e3R.css", bytes_of(":root { color: black; }\n") },
        { "/assets/banner-Zz00Yy11.png", bytes_of("\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"sv) },
        { "/assets/logo-AAbbCC00.svg", bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>") },
        { "/assets/KaTeX_Main-Regular-Aa11Bb22.ttf", bytes_of("\x00\x01\x00\x00\x00\x10\x01\x00"sv) },
        { "/assets/KaTeX_Main-Regular-Cc33Dd44.woff", bytes_of("wOFF\x00\x01\x00\x00"sv) },
        { "/assets/KaTeX_Main-Regular-Ee55Ff66.woff2", bytes_of("wOF2\x00\x01\x00\x00"sv) },
        { "/assets/manifest-Gg77Hh88.json", bytes_of("{\"name\":\"kelvo\"}") },
        { "/assets/notes-Ii99Jj00.md", bytes_of("# notes\n") },
        { "/docs/index.html", bytes_of("<!DOCTYPE html><p>docs</p>") },
        { "/guide.html", bytes_of("<html><p>guide</p></html>") },
    };
}

std::string body_text(AppResponse const& response)
{
    return { response.body.begin(), response.body.end() };
}

std::optional<std::string> header(AppResponse const& response, std::string_view name)
{
    for (auto const& [key, value] : response.headers) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

std::string capture(std::string const& text, std::string const& pattern)
{
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern)))
        return {};
    return match[1];
}

class ServeAppRequestTest : public ::testing::Test {
protected:
    ServeAppRequestTest()
        : m_table(interface_files(), { { CspHashKind::Script, BUNDLE_HASH } },
              { { "/index.html", { { CspHashKind::Script, BOOTSTRAP_HASH } } } })
        , m_context(*build_app_context(m_table.provider()))
    {
    }

    AppResponse serve(std::string const& path, RandomSource random = system_random_u64) const
    {
        return serve_app_request(m_context, { .uri = str_cat("kelvo://localhost", path) }, random);
    }

    TestAssetTable m_table;
    AppContext m_context;
};

TEST_F(ServeAppRequestTest, RootAndUnknownPathsAnswerTheEntryDocumentWithItsPolicy)
{
    for (std::string path : { "/", "", "/index.html", "/settings/profile", "/missing.js", "/missing.png",
             "/missing.svg", "/a/../index.html", "/assets/../assets/index-Ab3_x-9Z.js" }) {
        SCOPED_TRACE(path);
        AppResponse const response = serve(path);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(header(response, "Content-Type"), "text/html");
        std::string const body = body_text(response);
        EXPECT_NE(body.find("<div id=\"root\"></div>"), std::string::npos);
        EXPECT_EQ(body.find(STYLE_NONCE_PLACEHOLDER), std::string::npos);
        ASSERT_TRUE(header(response, "Content-Security-Policy"));
    }
}

TEST_F(ServeAppRequestTest, EntryDocumentPolicyCarriesHashesAndTheStyleNonceOfItsOwnBody)
{
    AppResponse const response = serve("/");
    std::string const policy = *header(response, "Content-Security-Policy");
    EXPECT_NE(policy.find(str_cat(
                  "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' ", BUNDLE_HASH, " ", BOOTSTRAP_HASH, ";")),
        std::string::npos)
        << policy;

    std::string const body_nonce = capture(body_text(response), "<style nonce=\"([0-9]+)\">");
    ASSERT_FALSE(body_nonce.empty());
    EXPECT_NE(policy.find(str_cat("style-src 'self' 'unsafe-inline' 'nonce-", body_nonce, "';")), std::string::npos)
        << policy;
    // The directives the completion leaves alone stay as configured.
    for (std::string_view directive : { "default-src 'self'", "worker-src 'self' blob:", "font-src 'self' data:",
             "connect-src 'self' https: http: blob:", "frame-src https: http://127.0.0.1:* http://localhost:*",
             "img-src 'self' data: blob: https: http://127.0.0.1:* http://localhost:*" })
        EXPECT_NE(policy.find(directive), std::string::npos) << directive;
}

TEST_F(ServeAppRequestTest, EachEntryDocumentResponseGetsItsOwnNonce)
{
    std::set<std::string> nonces;
    for (int i = 0; i < 8; ++i) {
        AppResponse const response = serve("/");
        std::string const body_nonce = capture(body_text(response), "<style nonce=\"([0-9]+)\">");
        std::string const policy_nonce
            = capture(*header(response, "Content-Security-Policy"), "'nonce-([0-9]+)'");
        EXPECT_EQ(body_nonce, policy_nonce);
        nonces.insert(body_nonce);
    }
    EXPECT_EQ(nonces.size(), 8u);
}

TEST_F(ServeAppRequestTest, NonceIsTheRandomNumberInDecimal)
{
    RandomSource const fixed = [] { return std::expected<std::uint64_t, std::string>(18446744073709551615ULL); };
    std::string const body = body_text(serve("/", fixed));
    EXPECT_NE(body.find("<style nonce=\"18446744073709551615\">"), std::string::npos);
}

TEST_F(ServeAppRequestTest, ScriptBundleWithQueryAndFragmentHasNoPolicy)
{
    AppResponse const response = serve(str_cat(BUNDLE_KEY, "?v=3#section"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(header(response, "Content-Type"), "text/javascript");
    EXPECT_FALSE(header(response, "Content-Security-Policy"));
    EXPECT_EQ(body_text(response), "export const answer = 42;\n");
}

TEST_F(ServeAppRequestTest, EveryAssetKindGetsItsMediaType)
{
    struct Row {
        std::string_view path;
        std::string_view type;
    };
    for (auto const& row : std::initializer_list<Row> {
             { "/index.html", "text/html" },
             { BUNDLE_KEY, "text/javascript" },
             { "/assets/index-Cq1w2e3R.css", "text/css" },
             { "/assets/banner-Zz00Yy11.png", "image/png" },
             { "/assets/logo-AAbbCC00.svg", "image/svg+xml" },
             { "/assets/KaTeX_Main-Regular-Aa11Bb22.ttf", "application/font-sfnt" },
             { "/assets/KaTeX_Main-Regular-Cc33Dd44.woff", "application/font-woff" },
             { "/assets/KaTeX_Main-Regular-Ee55Ff66.woff2", "application/font-woff" },
             { "/assets/manifest-Gg77Hh88.json", "application/json" },
             { "/assets/notes-Ii99Jj00.md", "text/html" },
         }) {
        SCOPED_TRACE(row.path);
        AppResponse const response = serve(std::string(row.path));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(header(response, "Content-Type"), row.type);
        // Only pages whose key says HTML get a policy; a file served as "text/html" for want of a known
        // extension does not.
        EXPECT_EQ(header(response, "Content-Security-Policy").has_value(), row.path.ends_with(".html"));
    }
}

TEST_F(ServeAppRequestTest, PathSpellingsResolveToTheSameAsset)
{
    for (std::string path : { "/assets/index-Cq1w2e3R.css", "/assets/index-Cq1w2e3R.css/", "/assets//index-Cq1w2e3R.css",
             "/assets/./index-Cq1w2e3R.css", "/assets%5Cindex-Cq1w2e3R.css", "/%61ssets/index-Cq1w2e3R.css" }) {
        SCOPED_TRACE(path);
        AppResponse const response = serve(path);
        EXPECT_EQ(header(response, "Content-Type"), "text/css");
    }
}

TEST_F(ServeAppRequestTest, FallbacksTryHtmlNameAndFolderIndexBeforeTheEntryDocument)
{
    EXPECT_NE(body_text(serve("/guide")).find("guide"), std::string::npos);
    EXPECT_NE(body_text(serve("/docs")).find("docs"), std::string::npos);
    EXPECT_NE(body_text(serve("/docs/")).find("docs"), std::string::npos);
}

TEST_F(ServeAppRequestTest, EveryResponseCarriesTheOriginOfTheAskingWebView)
{
    AppResponse const asset = serve_app_request(m_context, { .uri = "kelvo://localhost/", .webview_origin = APP_HTTP_ORIGIN });
    EXPECT_EQ(asset.headers.front(), (HttpHeader { "Access-Control-Allow-Origin", "http://kelvo.localhost" }));
    AppResponse const script = serve(std::string(BUNDLE_KEY));
    EXPECT_EQ(script.headers.front(), (HttpHeader { "Access-Control-Allow-Origin", "kelvo://localhost" }));
}

TEST_F(ServeAppRequestTest, AUriOffTheCustomSchemeOriginAnswersTheEntryDocument)
{
    AppResponse const response
        = serve_app_request(m_context, { .uri = str_cat("https://example.com", BUNDLE_KEY) });
    EXPECT_EQ(header(response, "Content-Type"), "text/html");
}

TEST_F(ServeAppRequestTest, AFailingRandomSourceGivesStatus500WithItsText)
{
    RandomSource const failing = [] { return std::expected<std::uint64_t, std::string>(std::unexpect, "getrandom: No entropy"); };
    AppResponse const response = serve("/", failing);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(header(response, "Content-Type"), "text/plain");
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "kelvo://localhost");
    EXPECT_EQ(body_text(response), "getrandom: No entropy");
    // Assets without a policy do not need the generator.
    EXPECT_EQ(serve(std::string(BUNDLE_KEY), failing).status, 200);
}

TEST(ServeAppRequestWithoutEntryDocument, AnswersAssetNotFoundWithStatus500)
{
    TestAssetTable const table({ { "/assets/index-Ab3_x-9Z.js", bytes_of("1;") } });
    AppContext const context = *build_app_context(table.provider());
    struct Row {
        std::string_view uri;
        std::string_view body;
    };
    for (auto const& row : std::initializer_list<Row> {
             { "kelvo://localhost/", "asset not found: index.html" },
             { "kelvo://localhost/missing.js?x=1", "asset not found: missing.js" },
             { "kelvo://localhost/settings/profile/", "asset not found: settings/profile" },
             { "kelvo://localhost/caf%C3%A9", "asset not found: caf\xC3\xA9" },
             { "kelvo://localhost/bad%FF", "asset not found: bad\xEF\xBF\xBD" },
         }) {
        SCOPED_TRACE(row.uri);
        AppResponse const response = serve_app_request(context, { .uri = row.uri });
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(std::string(response.body.begin(), response.body.end()), row.body);
        EXPECT_EQ(response.headers,
            (std::vector<HttpHeader> { { "Access-Control-Allow-Origin", "kelvo://localhost" }, { "Content-Type", "text/plain" } }));
    }
    // The asset that is there is still served.
    EXPECT_EQ(serve_app_request(context, { .uri = "kelvo://localhost/assets/index-Ab3_x-9Z.js" }).status, 200);
}

TEST(ServeAppRequestWithDamagedEntry, AStreamThatDoesNotDecodeCountsAsAbsent)
{
    std::vector<std::uint8_t> truncated = brotli(bytes_of("export const x = 1;"));
    truncated.resize(truncated.size() / 2);
    TestAssetTable const table({
        { "/index.html", bytes_of("<!DOCTYPE html><div id=\"root\"></div>") },
        { "/assets/broken-AAAAAAAA.js", {}, truncated },
    });
    AppContext const context = *build_app_context(table.provider());
    AppResponse const response = serve_app_request(context, { .uri = "kelvo://localhost/assets/broken-AAAAAAAA.js" });
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(header(response, "Content-Type"), "text/html");
    EXPECT_FALSE(table.provider().lookup_asset("/assets/broken-AAAAAAAA.js"));
}

} // namespace
