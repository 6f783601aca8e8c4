// The endpoint check's user-facing messages, the status finder and the log clipping, as tables; and the
// refusals and the time-out of the check itself, the time-out shortened.
#include "gateway/commands/python_and_test_api.h"

#include "support/fake_http_service.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using gateway_commands::extract_http_status_code;
using gateway_commands::sanitize_api_test_error;

struct MessageRow {
    char const* name;
    std::string raw;
    char const* english;
    char const* chinese;
};

TEST(ApiTestMessages, KeywordGroupsComeBeforeStatusesInBothLanguages)
{
    MessageRow const rows[] = {
        {"no status", "API error 201: created", "An error occurred. Please try again.", "发生错误，请重试。"},
        {"400", "API error 400: bad input",
            "Request error (400). The model may not support this input type. Try a different approach.",
            "请求错误 (400)。该模型可能不支持当前输入类型，请调整后重试。"},
        {"401", "API error 401: {\"error\":\"invalid key\"}",
            "Authentication failed (401). Please check your API key in Settings.", "鉴权失败 (401)。请在设置中检查 API Key。"},
        {"402", "API error 402: pay", "Insufficient credits (402). Please top up in the Kelvo console.",
            "余额不足 (402)。请前往 Kelvo 控制台充值。"},
        {"quota keyword beats 429", "API error 429: {\"code\":\"INSUFFICIENT_QUOTA\"}",
            "Insufficient quota/balance. Please top up your account or wait for quota reset.",
            "模型额度已用完或余额不足。请充值，或等待额度恢复。"},
        {"Chinese quota keyword", "API error 403: 今日额度不足",
            "Insufficient quota/balance. Please top up your account or wait for quota reset.",
            "模型额度已用完或余额不足。请充值，或等待额度恢复。"},
        {"403", "API error 403: forbidden", "Access denied (403). Please check your API key permissions.",
            "访问被拒绝 (403)。请检查 API Key 权限配置。"},
        {"404 of an empty body", "API error 404: API test failed", "Model not found (404). Please check your settings.",
            "模型不存在 (404)。请检查设置。"},
        {"429", "API error 429: slow down", "Rate limited (429). Please wait a moment and try again.",
            "请求过于频繁 (429)。请稍后重试。"},
        {"500", "API error 500: oops", "Server error (500). Please try again later.", "服务器错误 (500)。请稍后重试。"},
        {"502", "API error 502: upstream", "Server temporarily unavailable (502). Please try again.",
            "服务暂时不可用 (502)。请稍后重试。"},
        {"503", "API error 503: busy", "Service overloaded (503). Please try again later.", "服务过载 (503)。请稍后重试。"},
        {"504", "API error 504: upstream timeout", "Gateway timeout (504). Please try again later.",
            "网关超时 (504)。请稍后重试。"},
        {"the time-out word beats 504", "API error 504: upstream timed out", "Request timed out. Please try again.",
            "请求超时，请重试。"},
        {"other status", "API error 418: teapot", "Server error (418). Please try again.", "服务器错误 (418)。请重试。"},
        {"certificate", "API request failed: SSL certificate problem: unable to get local issuer certificate",
            "TLS certificate verification failed. Please check certificate configuration or proxy settings.",
            "TLS 证书校验失败。请检查证书配置或网络代理设置。"},
        {"name resolution", "API request failed: Could not resolve host: kelvo.invalid",
            "API server not found. Please check your Base URL in Settings.", "未找到 API 服务器。请检查设置中的接口地址。"},
        {"connection", "API request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
            "Cannot connect to API server. Please check your network and Base URL in Settings.",
            "无法连接 API 服务器。请检查网络和设置中的接口地址。"},
        {"time-out", "API request failed: Operation timed out after 15000 milliseconds with 0 bytes received",
            "Request timed out. Please try again.", "请求超时，请重试。"},
        {"certificate beats connection", "API request failed: failed to connect (SSL certificate problem)",
            "TLS certificate verification failed. Please check certificate configuration or proxy settings.",
            "TLS 证书校验失败。请检查证书配置或网络代理设置。"},
        {"Kelvin sign lower-cases to k", "API request failed: TO\xE2\x84\xAA" "EN QUOTA gone",
            "Insufficient quota/balance. Please top up your account or wait for quota reset.",
            "模型额度已用完或余额不足。请充值，或等待额度恢复。"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sanitize_api_test_error(row.raw, false), row.english);
        EXPECT_EQ(sanitize_api_test_error(row.raw, true), row.chinese);
    }
}

TEST(ApiTestMessages, StatusTokensFollowTheMarkersAndStandAlone)
{
    std::pair<char const*, std::optional<std::string>> const rows[] = {
        {"HTTP/1.1 502 Bad Gateway", "502"},
        {"error 4040", std::nullopt},
        {"\xe9\x94\x99\xe8\xaf\xaf" "404", "404"},
        {"Status Code: 503", "503"},
        {"trace 599 then status 401", "401"},   // the marker's scan wins over the earlier token
        {"status 200 ok, later 404", "404"},    // 2xx is never a status here
        {"code 301", std::nullopt},
        {"a404b", std::nullopt},                // letters and digits make one token
        {"req-500-x", "500"},
        {"", std::nullopt},
        {"API ERROR 429 after STATUS 500", "429"}, // markers in order: "api error" first
        {"404\xE2\x84\xAA", std::nullopt},       // the Kelvin sign lower-cases into the token
    };
    for (auto const& [text, status] : rows)
        EXPECT_EQ(extract_http_status_code(text), status) << text;
}

TEST(ApiTestMessages, ClipCountsCharactersNotBytes)
{
    std::string clipped(500, 'x');
    clipped.append("...");
    EXPECT_EQ(gateway_commands::clip_for_log(std::string(600, 'x'), 500), clipped);
    EXPECT_EQ(gateway_commands::clip_for_log(std::string(500, 'x'), 500), std::string(500, 'x'));
    std::string wide;
    for (int i = 0; i < 501; ++i)
        wide += "\u4e2d";
    EXPECT_EQ(gateway_commands::clip_for_log(wide, 500), wide.substr(0, 1500) + "...");
    EXPECT_EQ(gateway_commands::clip_for_log("", 500), "");
}

// Nothing is sent for a blank key or base: a base on a closed port would otherwise fail to connect.
TEST(ApiTestCall, BlankKeyOrBaseAnswersBeforeAnyRequest)
{
    struct Row {
        char const* name;
        gateway_commands::TestApiArguments arguments;
        char const* error;
    };
    Row const rows[] = {
        {"blank key, Chinese", {" \t", "http://127.0.0.1:9", {}, "ZH-Hans"}, "鉴权失败 (401)。请在设置中检查 API Key。"},
        {"both blank: the key wins", {"", "", {}, "en"},
            "Authentication failed (401). Please check your API key in Settings."},
        {"slashes only", {"k", " /// ", {}, {}}, "API server not found. Please check your Base URL in Settings."},
        {"a space before zh is English", {"k", "/", {}, " zh"},
            "API server not found. Please check your Base URL in Settings."},
        {"cn is English", {"", "x", {}, "cn"}, "Authentication failed (401). Please check your API key in Settings."},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ::testing::internal::CaptureStderr();
        auto const result = gateway_commands::test_api(row.arguments);
        auto const err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.error);
        EXPECT_EQ(err, "");
    }
}

// The time-out covers the whole exchange: waiting for the head and reading the body.
TEST(ApiTestCall, SilentServerRunsIntoTheTimeOut)
{
    auto service = test_support::FakeHttpService::start();
    ASSERT_NE(service, nullptr);
    struct Row {
        char const* path;
        nlohmann::json reply;
        char const* line;
    };
    Row const rows[] = {
        {"/silent", {{"noReply", true}}, "[settings:test_api] request failed: "},
        {"/stalled", {{"body", "{\"choices\":[]}"}, {"hangAt", 5}}, "[settings:test_api] failed to read response body: "},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        service->script("POST", std::string(row.path) + "/chat/completions", nlohmann::json::array({row.reply}));
        auto const started = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStderr();
        auto const result = gateway_commands::test_api({"key-1234", service->http_base() + row.path, {}, "zh"},
            {.timeout = std::chrono::milliseconds(300)});
        auto const err = ::testing::internal::GetCapturedStderr();
        auto const took = std::chrono::steady_clock::now() - started;

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "请求超时，请重试。");
        // curl sets its deadline on its own millisecond clock, so it may fire a fraction of a millisecond early.
        EXPECT_GE(took, std::chrono::milliseconds(295));
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_NE(err.find(row.line), std::string::npos) << err;
        EXPECT_NE(err.find("timed out"), std::string::npos) << err;
        EXPECT_EQ(err.find("key-1234"), std::string::npos) << err;
    }
    EXPECT_EQ(service->requests().size(), 2u);
}

} // namespace
