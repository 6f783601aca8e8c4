// test_api end to end: kelvo-invoke's real command table against the fake HTTP service, a closed port, an ".invalid"
// host and an untrusted certificate. Checks the request the endpoint saw, the answer, and the lines on standard
// error (tagged, clipped, without key, user information or query).
#include "support/fake_http_service.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"
#include "support/wait_scale.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using nlohmann::json;
using test_support::FakeHttpService;
namespace fs = std::filesystem;

namespace {

constexpr char const* KEY = "sk-live-9f8e7d6c5b4a";

struct Invoked {
    json answer; // {"ok": ...} or {"error": ...}
    std::vector<std::string> lines; // the "[settings:test_api] " lines of standard error
    std::string err;
};

class TestApiInvoke : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_service = FakeHttpService::start(FakeHttpService::Tls::On).release();
        ASSERT_NE(s_service, nullptr);
    }
    static void TearDownTestSuite() { delete s_service; }

    static Invoked invoke(json const& args, std::chrono::milliseconds deadline = std::chrono::seconds(30),
        std::map<std::string, std::string> env = {})
    {
        test_support::TempDir home("test-api-home");
        env["HOME"] = home.path().string();
        env["KELVO_DISABLE_GATEWAY_RUNTIME"] = "1";
        std::vector<std::string> unset = {"KELVO_DEBUG", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
            "ALL_PROXY", "all_proxy"};
        if (!env.contains("KELVO_HTTP_CA_FILE"))
            unset.push_back("KELVO_HTTP_CA_FILE");
        auto run = test_support::run_program({test_support::build_path("tools/kelvo-invoke")},
            {.input = json{{"cmd", "test_api"}, {"args", args}}.dump() + "\n", .env = env, .unset_env = unset,
                .deadline = deadline});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        Invoked invoked;
        invoked.err = run.err;
        for (auto const& line : test_support::lines_of(run.out)) {
            auto value = json::parse(line);
            if (value.value("id", 0) == 1) {
                value.erase("id");
                invoked.answer = value;
            }
        }
        for (auto const& line : test_support::lines_of(run.err)) {
            if (line.starts_with("[settings:test_api] "))
                invoked.lines.push_back(line.substr(20));
        }
        return invoked;
    }

    static inline FakeHttpService* s_service = nullptr;
};

// A port nothing listens on: bound once to learn a free number, then closed.
std::uint16_t closed_port()
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::vector<std::string> header_names(json const& request)
{
    std::vector<std::string> names;
    for (auto const& header : request["headers"]) {
        auto name = header[0].get<std::string>();
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        names.push_back(name);
    }
    return names;
}

TEST_F(TestApiInvoke, PostsTheTestBodyAndAnswersTheReply)
{
    struct Row {
        char const* name;
        char const* path;
        json args; // the base is the fake's plus `path`
        json reply;
        json answer;
        bool thinking_kwargs;
    };
    Row const rows[] = {
        {"other model, trailing slashes, Chinese", "/ok", {{"model", " gpt-x "}, {"language", "zh-CN"}, {"slashes", "///"}},
            {{"bodyJson", {{"choices", {{{"message", {{"content", "  OK  "}}}}}}}}},
            {{"message", "OK"}, {"model", "gpt-x"}, {"ok", true}, {"requestId", ""}}, true},
        {"default model, reply in text", "/plain", json::object(),
            {{"bodyJson", {{"choices", {{{"message", {{"content", 5}}}, {"text", " hi there "}}}}}}},
            {{"message", "hi there"}, {"model", "kelvo-coder"}, {"ok", true}, {"requestId", ""}}, false},
        {"kelvo- model without kwargs, no choices", "/empty", {{"model", " kelvo-x "}},
            {{"bodyJson", {{"choices", json::array()}}}},
            {{"message", "OK"}, {"model", "kelvo-x"}, {"ok", true}, {"requestId", ""}}, false},
        {"capital Kelvo- gets kwargs", "/capital", {{"model", "Kelvo-x"}}, {{"bodyJson", json::object()}},
            {{"message", "OK"}, {"model", "Kelvo-x"}, {"ok", true}, {"requestId", ""}}, true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::string const path = std::string(row.path) + "/chat/completions";
        s_service->script("POST", path, json::array({row.reply}));
        json args = row.args;
        args["apiKey"] = std::string("  ") + KEY + " ";
        args["baseUrl"] = s_service->http_base() + row.path + args.value("slashes", "");
        args.erase("slashes");
        auto const invoked = invoke(args);
        EXPECT_EQ(invoked.answer, (json{{"ok", row.answer}})) << invoked.err;

        auto const seen = s_service->requests_to(path);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["method"], "POST");
        auto const names = header_names(seen[0]);
        auto const content_type = std::ranges::find(names, "content-type");
        auto const authorization = std::ranges::find(names, "authorization");
        ASSERT_NE(authorization, names.end());
        EXPECT_LT(content_type, authorization);
        EXPECT_EQ(std::ranges::count(names, "authorization"), 1);
        EXPECT_EQ(seen[0]["headers"][content_type - names.begin()][1], "application/json");
        EXPECT_EQ(seen[0]["headers"][authorization - names.begin()][1], std::string("Bearer ") + KEY);

        auto const model = row.answer["model"].get<std::string>();
        json expected = {
            {"model", model},
            {"messages", {{{"role", "user"}, {"content", "Reply with OK only."}}}},
            {"max_tokens", 16},
            {"temperature", 0},
            {"stream", false},
            {"metadata", {{"taskType", "settings_test"}, {"client", "kelvo-desktop"}}},
        };
        if (row.thinking_kwargs)
            expected["chat_template_kwargs"] = {{"enable_thinking", true}};
        EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()), expected);
        // Nothing but the start line on success.
        EXPECT_EQ(invoked.lines,
            std::vector<std::string>{"start base_url=" + s_service->http_base() + row.path + " model=" + model});
    }
}

TEST_F(TestApiInvoke, FailuresAnswerTheirMessageAndPrintTheirLine)
{
    std::string const long_body = std::string("bad key ") + KEY + " " + std::string(600, 'z');
    struct Row {
        char const* name;
        std::string base;
        char const* language;
        json reply; // scripted for POST {path of base}/chat/completions; null for no server
        std::string error;
        std::string line; // the second line of standard error begins with it
        std::map<std::string, std::string> env = {};
    };
    auto const http = s_service->http_base();
    Row const rows[] = {
        {"non-JSON 200", http + "/notjson", "zh", {{"body", "<html>oops</html>"}},
            "Invalid API response: ", "invalid json response: "},
        {"quota keyword beats 429", http + "/quota", "zh",
            {{"status", 429}, {"body", "{\"error\":{\"code\":\"insufficient_quota\"}}"}},
            "模型额度已用完或余额不足。请充值，或等待额度恢复。", "non-200 status=429 reason={\"error\""},
        {"201 is a failure", http + "/created", "en", {{"status", 201}, {"body", "created"}},
            "An error occurred. Please try again.", "non-200 status=201 reason=created"},
        {"404 with an empty body", http + "/gone", "en", {{"status", 404}, {"body", "  "}},
            "Model not found (404). Please check your settings.", "non-200 status=404 reason=API test failed"},
        {"long body clipped, key hidden", http + "/long", "en", {{"status", 500}, {"body", long_body}},
            "Server error (500). Please try again later.", "non-200 status=500 reason=bad key [redacted] zzz"},
        {"refused connection", "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1", "en", nullptr,
            "Cannot connect to API server. Please check your network and Base URL in Settings.", "request failed: "},
        {"failed lookup", "http://kelvo-settings-test.invalid/v1", "zh", nullptr,
            "未找到 API 服务器。请检查设置中的接口地址。", "request failed: "},
        {"untrusted certificate", s_service->https_base() + "/tls", "en", {{"bodyJson", json::object()}},
            "TLS certificate verification failed. Please check certificate configuration or proxy settings.",
            "request failed: "},
        {"body cut short", http + "/cut", "en", {{"body", "{\"choices\":[]}"}, {"truncateAt", 3}},
            "An error occurred. Please try again.", "failed to read response body: "},
        {"client cannot be made", http + "/noclient", "en", nullptr, "An error occurred. Please try again.",
            "failed to create http client: ", {{"KELVO_HTTP_CA_FILE", "/nonexistent/kelvo-ca.pem"}}},
        {"user info, query and fragment stay out", "http://alice:hunter2pass@127.0.0.1:" + std::to_string(s_service->http_port())
                + "/secretive?token=qsecret77#fragsecret",
            "en", {{"status", 401}, {"body", std::string("invalid key ") + KEY}},
            "Authentication failed (401). Please check your API key in Settings.",
            "non-200 status=401 reason=invalid key [redacted]"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const path_start = row.base.find('/', row.base.find("://") + 3);
        auto const path = row.base.substr(path_start, row.base.find_first_of("?#") - path_start);
        // A query in the base swallows the appended path, as the endpoint would see it too.
        auto const target = row.base.find('?') == std::string::npos ? path + "/chat/completions" : path;
        if (!row.reply.is_null())
            s_service->script("POST", target, json::array({row.reply}));
        auto const invoked
            = invoke({{"apiKey", KEY}, {"baseUrl", row.base}, {"language", row.language}}, std::chrono::seconds(30), row.env);
        ASSERT_TRUE(invoked.answer.contains("error")) << invoked.answer.dump() << invoked.err;
        auto const error = invoked.answer["error"].get<std::string>();
        if (row.error.ends_with(": "))
            EXPECT_TRUE(error.starts_with(row.error) && error.size() > row.error.size()) << error;
        else
            EXPECT_EQ(error, row.error);

        ASSERT_EQ(invoked.lines.size(), 2u) << invoked.err;
        auto const shown = row.base.substr(0, row.base.find_first_of("?#"));
        auto const without_user = shown.find('@') == std::string::npos
            ? shown
            : shown.substr(0, shown.find("://") + 3) + shown.substr(shown.find('@') + 1);
        EXPECT_EQ(invoked.lines[0], "start base_url=" + without_user + " model=kelvo-coder");
        EXPECT_TRUE(invoked.lines[1].starts_with(row.line)) << invoked.lines[1];
        EXPECT_LE(invoked.lines[1].size(), 600u);
        for (std::string const secret : {KEY, "alice", "hunter2pass", "qsecret77", "fragsecret", "Bearer"})
            EXPECT_EQ(invoked.err.find(secret), std::string::npos) << secret << " in " << invoked.err;
    }
    auto const long_line = [&] {
        auto const invoked = invoke({{"apiKey", KEY}, {"baseUrl", http + "/long2"}});
        return invoked.lines.at(1);
    };
    s_service->script("POST", "/long2/chat/completions", json::array({{{"status", 500}, {"body", std::string(600, 'y')}}}));
    std::string clipped = "non-200 status=500 reason=" + std::string(500, 'y');
    clipped.append("...");
    EXPECT_EQ(long_line(), clipped);
}

TEST_F(TestApiInvoke, BlankKeyOrBaseSendsNothingAndPrintsNothing)
{
    s_service->script("POST", "/never/chat/completions", json::array({{{"bodyJson", json::object()}}}));
    struct Row {
        char const* key;
        std::string base;
        char const* error;
    };
    Row const rows[] = {
        {"   ", s_service->http_base() + "/never", "Authentication failed (401). Please check your API key in Settings."},
        {KEY, "  ///", "API server not found. Please check your Base URL in Settings."},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.error);
        auto const invoked = invoke({{"apiKey", row.key}, {"baseUrl", row.base}});
        EXPECT_EQ(invoked.answer, (json{{"error", row.error}}));
        EXPECT_TRUE(invoked.lines.empty()) << invoked.err;
    }
    EXPECT_TRUE(s_service->requests_to("/never/chat/completions").empty());
    auto const missing = invoke({{"apiKey", KEY}});
    EXPECT_TRUE(missing.answer["error"].get<std::string>().starts_with("invalid args `baseUrl` for command `test_api`"))
        << missing.answer;
}

TEST_F(TestApiInvoke, NoStandardErrorLineHoldsAnAddressThatIsNoUrlOrRunsPastItsBound)
{
    std::string const secret = "S3CR3T-base-part";
    s_service->script("POST", "/huge/chat/completions", json::array({{{"status", 500}, {"body", "no"}}}));
    struct Row {
        char const* name;
        json args;
        std::string first_line;
    };
    std::string const huge_model(300'000, 'm');
    Row const rows[] = {
        {"not a web address", {{"apiKey", KEY}, {"baseUrl", "htp:/" + secret + ":" + secret}},
            "start base_url=\"[redacted]\" model=kelvo-coder"},
        {"a huge model", {{"apiKey", KEY}, {"baseUrl", s_service->http_base() + "/huge"}, {"model", huge_model}},
            "start base_url=" + s_service->http_base() + "/huge model=mmm"},
    };
    std::size_t const bound = 4096 + std::string_view("\u2026 [truncated]").size();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const invoked = invoke(row.args);
        ASSERT_FALSE(invoked.lines.empty()) << invoked.err;
        EXPECT_TRUE(invoked.lines[0].starts_with(row.first_line)) << invoked.lines[0].substr(0, 200);
        if (row.args.contains("model")) {
            EXPECT_TRUE(invoked.lines[0].ends_with("\u2026 [truncated]"));
        }
        EXPECT_EQ(invoked.err.find(secret), std::string::npos);
        for (auto const& line : test_support::lines_of(invoked.err))
            EXPECT_LE(line.size(), bound) << line.substr(0, 200);
    }
}

// The product's own 15 s limit (shortened by the wait scale), once, against a path that never answers.
TEST_F(TestApiInvoke, SilentEndpointTimesOutAfterFifteenSeconds)
{
    s_service->script("POST", "/silent/chat/completions", json::array({{{"noReply", true}}}));
    auto const started = std::chrono::steady_clock::now();
    auto const invoked = invoke({{"apiKey", KEY}, {"baseUrl", s_service->http_base() + "/silent"}, {"language", "en"}},
        std::chrono::seconds(40), test_support::scaled_wait_env());
    auto const took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(invoked.answer, (json{{"error", "Request timed out. Please try again."}})) << invoked.err;
    EXPECT_GE(took, test_support::scaled(std::chrono::seconds(15)));
    EXPECT_LT(took, test_support::scaled(std::chrono::seconds(15)) + std::chrono::seconds(15));
    ASSERT_EQ(invoked.lines.size(), 2u) << invoked.err;
    EXPECT_TRUE(invoked.lines[1].starts_with("request failed: ")) << invoked.lines[1];
    EXPECT_NE(invoked.lines[1].find("timed out"), std::string::npos) << invoked.lines[1];
}

} // namespace
