// The account, profile, feedback and current-user commands through kelvo-invoke against the fake identity
// service: what the service receives, what the interface is answered, and what the logs and standard error keep.
#include "support/fake_http_service.h"
#include "support/json_lines.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

using nlohmann::json;
using test_support::FakeHttpService;
namespace fs = std::filesystem;

namespace {

struct InvokeRun {
    std::vector<json> answers; // in the order of the calls
    std::vector<std::string> lines;
    std::vector<json> records;
    std::string err;
    std::string logs_text;
};

class AccountCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_service = FakeHttpService::start_fake("fake_identity_service.mjs").release();
        ASSERT_NE(s_service, nullptr);
    }
    static void TearDownTestSuite() { delete s_service; }
    void SetUp() override { s_service->clear(); }

    static std::string base() { return s_service->http_base(); }

    // A call with the fake as the service base unless the arguments name one.
    static json call(std::string const& command, json args)
    {
        if (!args.contains("corvenathAuthBase"))
            args["corvenathAuthBase"] = base();
        return {{"cmd", command}, {"args", std::move(args)}};
    }

    static InvokeRun invoke(std::vector<json> const& calls, std::map<std::string, std::string> env = {})
    {
        test_support::TempDir home("account-home");
        env["HOME"] = home.path().string();
        env["KELVO_DISABLE_GATEWAY_RUNTIME"] = "1";
        auto run = test_support::run_kelvo_invoke(calls, {.env = env, .unset_env = {"KELVO_DEBUG"}});
        auto logs = test_support::read_log_records(home.path());
        return {.answers = std::move(run.answers), .lines = std::move(run.lines), .records = std::move(logs.records),
                .err = std::move(run.err), .logs_text = std::move(logs.text)};
    }

    static json answer_of(InvokeRun const& run, std::size_t index = 0) { return run.answers.at(index); }

    // The requests the fake saw with this X-Execution-ID.
    static std::vector<json> requests_of(std::string const& execution_id)
    {
        std::vector<json> found;
        for (auto const& request : s_service->requests()) {
            for (auto const& header : request["headers"]) {
                if (header[0].get<std::string>() == "X-Execution-ID" && header[1] == execution_id)
                    found.push_back(request);
            }
        }
        return found;
    }

    static std::optional<std::string> header_of(json const& request, std::string const& name)
    {
        return test_support::recorded_header(request, name);
    }

    static std::vector<json> events(InvokeRun const& run, std::string const& event)
    {
        std::vector<json> found;
        for (auto const& record : run.records) {
            if (record.value("event", "") == event)
                found.push_back(record);
        }
        return found;
    }

    static void script(std::string const& method, std::string const& path, json replies)
    {
        s_service->script(method, path, std::move(replies));
    }

    static inline FakeHttpService* s_service = nullptr;
};

json ok(json value) { return {{"ok", std::move(value)}}; }

TEST_F(AccountCommands, LocalLoginSendsTheTrimmedUserAndTheUntouchedPassword)
{
    script("POST", "/api/corvenath/auth/local/login", json::array({{{"bodyJson", {{"data", {{"access_token", "  tok  "}}}}}}}));
    auto run = invoke({call("corvenath_local_login",
                            {{"username", "  alice  "}, {"password", " pw "}, {"executionId", " exec-1 "}})});
    EXPECT_EQ(answer_of(run)["ok"], "tok");
    auto sent = requests_of("exec-1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["target"], "/api/corvenath/auth/local/login");
    EXPECT_EQ(header_of(sent[0], "Accept"), "application/json");
    EXPECT_EQ(header_of(sent[0], "Content-Type"), "application/json");
    EXPECT_FALSE(header_of(sent[0], "Authorization"));
    EXPECT_EQ(sent[0]["body"], R"({"login_context":"enterprise_member","password":" pw ","username":"alice"})");
    for (auto const& text : {run.err, run.logs_text}) {
        EXPECT_EQ(text.find(" pw "), std::string::npos) << text;
        EXPECT_EQ(text.find("tok"), std::string::npos) << text;
    }
}

TEST_F(AccountCommands, AccessTokenLookupAndArgumentChecks)
{
    struct Row {
        char const* name;
        json args;
        json reply; // null: nothing must be sent
        json answer;
    };
    auto const missing = "Corvenath local login response did not include access_token @ " + base() +
                         "/api/corvenath/auth/local/login";
    Row const rows[] = {
        {"blank user before empty password", {{"username", " "}, {"password", ""}}, nullptr,
         {{"error", "Corvenath local login username is empty"}}},
        {"empty password", {{"username", "a"}, {"password", ""}}, nullptr, {{"error", "Corvenath local login password is empty"}}},
        {"data without a token hides the top-level one", {{"username", "a"}, {"password", "p"}},
         {{"bodyJson", {{"data", json::object()}, {"access_token", "t"}}}}, {{"error", missing}}},
        {"top-level token without data", {{"username", "a"}, {"password", "p"}}, {{"bodyJson", {{"access_token", " t "}}}}, ok("t")},
        {"accessToken when access_token is a number", {{"username", "a"}, {"password", "p"}},
         {{"bodyJson", {{"data", {{"access_token", 5}, {"accessToken", "camel"}}}}}}, ok("camel")},
        {"null data", {{"username", "a"}, {"password", "p"}}, {{"bodyJson", {{"data", nullptr}, {"access_token", "t"}}}},
         {{"error", missing}}},
        {"non-JSON 200", {{"username", "a"}, {"password", "p"}}, {{"body", "<html>"}}, {{"error", missing}}},
        {"401 with a message", {{"username", "a"}, {"password", "p"}},
         {{"status", 401}, {"bodyJson", {{"error", {{"message", " bad creds "}}}}}},
         {{"error", "Corvenath local login request failed: bad creds (HTTP 401)"}}},
        {"500 hides the message", {{"username", "a"}, {"password", "p"}},
         {{"status", 500}, {"bodyJson", {{"error", {{"message", "boom"}}}}}},
         {{"error", "Corvenath local login request failed: HTTP 500"}}},
        {"storage code on 409", {{"username", "a"}, {"password", "p"}},
         {{"status", 409}, {"bodyJson", {{"error", {{"code", "ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS"}}}}}},
         {{"error", R"({"code":"ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS","status":409})"}}},
        {"storage code on 500 answers 503", {{"username", "a"}, {"password", "p"}},
         {{"status", 500}, {"bodyJson", {{"error", {{"code", "ENTERPRISE_STORAGE_CONNECTION_FAILED"}}}}}},
         {{"error", R"({"code":"ENTERPRISE_STORAGE_CONNECTION_FAILED","status":503})"}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        s_service->clear();
        if (!row.reply.is_null())
            script("POST", "/api/corvenath/auth/local/login", json::array({row.reply}));
        auto args = row.args;
        args["executionId"] = row.name;
        auto run = invoke({call("corvenath_local_login", args)});
        auto answer = answer_of(run);
        answer.erase("id");
        EXPECT_EQ(answer, row.answer);
        EXPECT_EQ(requests_of(row.name).size(), row.reply.is_null() ? 0u : 1u);
        if (row.reply.is_object() && row.reply.value("status", 200) >= 400) {
            EXPECT_EQ(events(run, "auth.corvenath.http_failed").size(), 1u);
        }
        if (row.reply.is_null()) {
            EXPECT_EQ(run.err, "") << "refusals log nothing";
        }
    }
}

TEST_F(AccountCommands, ExchangeCompanySessionAndProfile)
{
    script("POST", "/api/corvenath/auth/desktop/exchange", json::array({{{"status", 401}, {"bodyJson", {{"message", "expired"}}}}}));
    script("POST", "/api/corvenath/auth/company/switch",
           json::array({{{"bodyJson", {{"data", {{"access_token", "new"}, {"company", "c2"}}}, {"extra", 1}}}}}));
    auto rejected = invoke({call("exchange_corvenath_desktop_code", {{"code", "c"}, {"state", "s"}, {"deviceId", "d"}})});
    EXPECT_EQ(answer_of(rejected)["error"], "Corvenath desktop exchange failed: expired (HTTP 401)");
    auto run = invoke({
        call("exchange_corvenath_desktop_code", {{"code", " c "}, {"state", " s "}, {"deviceId", " d "}, {"executionId", "x2"}}),
        call("exchange_corvenath_desktop_code", {{"code", " "}, {"state", " "}, {"deviceId", "d"}}),
        call("exchange_corvenath_desktop_code", {{"code", "c"}, {"state", "s"}, {"deviceId", " "}}),
        call("corvenath_company_session_mutation",
             {{"token", " tk "}, {"path", " /api/corvenath/auth/company/switch "}, {"body", {{"b", 1}, {"a", [] { return json::array({2}); }()}}}, {"executionId", "x3"}}),
        call("corvenath_company_session_mutation", {{"token", "tk"}, {"path", "/api/corvenath/auth/company/switch/"}, {"body", nullptr}}),
        call("corvenath_company_session_mutation", {{"token", "tk"}, {"path", "/API/corvenath/auth/company/switch"}, {"body", nullptr}}),
        call("corvenath_company_session_mutation", {{"token", " "}, {"path", "/x"}, {"body", nullptr}}),
        call("corvenath_update_user_profile", {{"token", "tk"}, {"patch", json::object()}, {"executionId", "x4"}}),
        call("corvenath_update_user_profile", {{"token", " "}, {"patch", json::array()}}),
        call("corvenath_update_user_profile", {{"token", "tk"}, {"patch", nullptr}}),
    });
    EXPECT_EQ(answer_of(run, 0)["ok"], "fake-access-token");
    auto exchange = requests_of("x2");
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_EQ(exchange[0]["body"], R"({"code":"c","device_id":"d","state":"s"})");
    EXPECT_EQ(answer_of(run, 1)["error"], "Corvenath desktop login code is empty");
    EXPECT_EQ(answer_of(run, 2)["error"], "Corvenath desktop authorization context is incomplete");

    EXPECT_EQ(answer_of(run, 3)["ok"], json::parse(R"({"access_token":"new","company":"c2"})"));
    auto company = requests_of("x3");
    ASSERT_EQ(company.size(), 1u);
    EXPECT_EQ(company[0]["target"], "/api/corvenath/auth/company/switch");
    EXPECT_EQ(header_of(company[0], "Authorization"), "Bearer tk");
    EXPECT_EQ(company[0]["body"], R"({"a":[2],"b":1})");
    EXPECT_EQ(answer_of(run, 4)["error"], "unsupported Corvenath company session path: /api/corvenath/auth/company/switch/");
    EXPECT_EQ(answer_of(run, 5)["error"], "unsupported Corvenath company session path: /API/corvenath/auth/company/switch");
    EXPECT_EQ(answer_of(run, 6)["error"], "Corvenath auth token is empty");

    EXPECT_EQ(answer_of(run, 7)["ok"], json::parse(R"({"data":{"id":"user-1"}})")) << "profile replies are answered whole";
    auto profile = requests_of("x4");
    ASSERT_EQ(profile.size(), 1u);
    EXPECT_EQ(profile[0]["method"], "PUT");
    EXPECT_EQ(profile[0]["target"], "/api/corvenath/auth/me");
    EXPECT_EQ(profile[0]["body"], "{}");
    EXPECT_EQ(answer_of(run, 8)["error"], "Corvenath auth token is empty");
    EXPECT_EQ(answer_of(run, 9)["error"], "Corvenath profile patch must be an object");
    EXPECT_EQ(s_service->requests().size(), 4u) << "refusals send nothing";
}

TEST_F(AccountCommands, LogoutKeepsTheGoogleTokenOutOfEveryText)
{
    script("GET", "/api/corvenath/auth/logout",
           json::array({{{"status", 401}, {"bodyJson", {{"message", "gone"}}}}, {{"status", 500}}}));
    auto run = invoke({
        call("corvenath_logout", {{"token", "  "}, {"corvenathAuthBase", "http://bad host"}}),
        call("corvenath_logout", {{"token", "tk"}, {"googleAccessToken", " g t&x=1 "}, {"executionId", "l1"}}),
        call("corvenath_logout", {{"token", "tk"}, {"googleAccessToken", "  "}, {"executionId", "l2"}}),
    });
    EXPECT_EQ(answer_of(run, 0)["ok"], json::object());
    auto first = requests_of("l1");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["target"], "/api/corvenath/auth/logout?gtoken=g+t%26x%3D1");
    auto second = requests_of("l2");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["target"], "/api/corvenath/auth/logout");
    // The fake answers in arrival order: one of the two got the 401 ({}), the other the 500.
    std::size_t empty = 0, failed = 0;
    for (std::size_t index : {1u, 2u}) {
        auto const& answer = answer_of(run, index);
        if (answer.contains("ok") && answer["ok"] == json::object())
            ++empty;
        if (answer.value("error", "") == "Corvenath logout request failed: HTTP 500")
            ++failed;
    }
    EXPECT_EQ(empty, 1u);
    EXPECT_EQ(failed, 1u);
    EXPECT_NE(run.err.find("/api/corvenath/auth/logout?query=redacted"), std::string::npos) << run.err;
    for (auto const& text : {run.err, run.logs_text}) {
        EXPECT_EQ(text.find("gtoken"), std::string::npos) << text;
        EXPECT_EQ(text.find("g+t"), std::string::npos) << text;
    }
}

TEST_F(AccountCommands, DepartmentChainsRetryOnceWithinTheBudget)
{
    script("GET", "/api/corvenath/auth/me/department-chains",
           json::array({{{"status", 503}, {"headers", {{"Retry-After", "1"}}}}, {{"bodyJson", {{"data", {{{"id", "d1"}}}}}}}}));
    auto retried = invoke({call("corvenath_department_chains", {{"token", "tk"}})});
    EXPECT_EQ(answer_of(retried)["ok"], json::parse(R"({"data":[{"id":"d1"}]})"));
    auto sent = s_service->requests();
    ASSERT_EQ(sent.size(), 2u);
    auto const id = header_of(sent[0], "X-Execution-ID").value_or("");
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(kelvo-\d+-\d+-\d+)"))) << id;
    EXPECT_EQ(header_of(sent[1], "X-Execution-ID"), id);
    EXPECT_GE(sent[1]["at"].get<std::int64_t>() - sent[0]["at"].get<std::int64_t>(), 900);

    s_service->clear();
    script("GET", "/api/corvenath/auth/me/department-chains",
           json::array({{{"status", 429}, {"headers", {{"Retry-After", "30"}}}, {"bodyJson", {{"message", "slow down"}}}}}));
    script("GET", "/api/corvenath/auth/me/access", json::array({{{"body", "<html>portal</html>"}}}));
    auto skipped = invoke({call("corvenath_department_chains", {{"token", "tk"}}),
                           call("corvenath_current_user_access", {{"token", "tk"}})});
    EXPECT_EQ(answer_of(skipped, 0)["error"], "Corvenath department chains request failed: slow down (HTTP 429)");
    EXPECT_EQ(answer_of(skipped, 1)["error"],
              "Corvenath current user access request failed: response is not valid JSON (HTTP 200)");
    EXPECT_EQ(s_service->requests().size(), 2u);
}

TEST_F(AccountCommands, FeedbackForwardsOnlyTheIdentityHeaders)
{
    json const headers{{" X-Corvenath-User-Id ", " u1 "}, {"x-corvenath-username", ""}, {"x-other", "v"}, {"X-CORVENATH-COMPANY-ID", "c1"}};
    auto run = invoke({
        call("corvenath_feedback_submit_v2", {{"token", "tk"}, {"description", "  hi  "}, {"headers", headers}, {"executionId", "f1"}}),
        call("corvenath_feedback_upload_v2", {{"token", "tk"}, {"name", " shot.png "}, {"mimeType", " image/png "}, {"bytes", {0, 255, 10}},
                                              {"isPublic", true}, {"executionId", "f2"}}),
        call("corvenath_feedback_upload_v2", {{"token", "tk"}, {"name", "a"}, {"mimeType", "  "}, {"bytes", json::array()}, {"executionId", "f3"}}),
        call("corvenath_feedback_upload_v2", {{"token", "tk"}, {"name", "a"}, {"mimeType", "not a type"}, {"bytes", json::array()}}),
        call("corvenath_feedback_upload_v2", {{"token", " "}, {"name", " "}, {"bytes", json::array()}}),
        call("corvenath_feedback_upload_v2", {{"token", "tk"}, {"name", " "}, {"bytes", json::array()}}),
        call("corvenath_feedback_submit_v2", {{"token", "tk"}, {"description", " "}}),
        call("corvenath_feedback_submit_v2", {{"token", "tk"}, {"description", "d"}, {"corvenathAuthBase", "http://127.0.0.1:1"}}),
    });
    EXPECT_EQ(answer_of(run, 0)["ok"], json::parse(R"({"id":"feedback-1"})"));
    auto submit = requests_of("f1");
    ASSERT_EQ(submit.size(), 1u);
    EXPECT_EQ(submit[0]["body"], R"({"attachment_file_ids":[],"description":"hi"})");
    EXPECT_EQ(header_of(submit[0], "Accept"), "application/json");
    std::vector<std::pair<std::string, std::string>> forwarded;
    for (auto const& header : submit[0]["headers"]) {
        if (header[0].get<std::string>().starts_with("X-") && header[0] != "X-Execution-ID")
            forwarded.emplace_back(header[0], header[1]);
    }
    EXPECT_EQ(forwarded, (std::vector<std::pair<std::string, std::string>>{{"X-Corvenath-User-Id", "u1"}, {"X-CORVENATH-COMPANY-ID", "c1"}}))
        << "in the argument object's order, names and values trimmed";

    EXPECT_EQ(answer_of(run, 1)["ok"], json::parse(R"({"file_id":"file-1"})"));
    auto upload = requests_of("f2");
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_FALSE(header_of(upload[0], "Accept").value_or("").contains("application/json"));
    ASSERT_EQ(upload[0]["parts"].size(), 2u);
    EXPECT_EQ(upload[0]["parts"][0]["name"], "file");
    EXPECT_EQ(upload[0]["parts"][0]["filename"], "shot.png");
    EXPECT_EQ(upload[0]["parts"][0]["contentType"], "image/png");
    EXPECT_EQ(upload[0]["parts"][1], json::parse(R"({"name":"is_public","data":"true"})"));
    auto plain = requests_of("f3");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0]["parts"][0]["contentType"], "application/octet-stream");
    EXPECT_EQ(plain[0]["parts"][1]["data"], "false");

    EXPECT_EQ(answer_of(run, 3)["error"], "set Corvenath feedback upload MIME failed: invalid media type: not a type");
    EXPECT_EQ(answer_of(run, 4)["error"], "Corvenath auth token is empty");
    EXPECT_EQ(answer_of(run, 5)["error"], "Corvenath feedback upload requires file name");
    EXPECT_EQ(answer_of(run, 6)["error"], "Corvenath feedback submit requires description");
    EXPECT_EQ(answer_of(run, 7)["error"], "Corvenath feedback submit request failed: network_unreachable");
    EXPECT_EQ(s_service->requests().size(), 3u);
}

TEST_F(AccountCommands, CurrentUserAnswersTheReplyWhole)
{
    script("GET", "/api/corvenath/auth/me",
           json::array({{{"body", R"({"z":1,"a":{"y":2,"b":3}})"}},
                        {{"status", 401}, {"bodyJson", {{"error", {{"message", " who? "}}}}}},
                        {{"status", 204}},
                        {{"body", "<html>captive portal</html>"}}}));
    script("GET", "/api/corvenath/auth/me/access", json::array({{{"status", 500}, {"bodyJson", {{"message", "x"}}}}}));
    std::vector<json> answers;
    std::string first_line;
    for (auto const& id : {"u1", "u2", "u3", "u4"}) { // one at a time: the fake answers in arrival order
        auto run = invoke({call("corvenath_current_user", {{"token", " tk "}, {"executionId", id}})});
        answers.push_back(answer_of(run));
        if (first_line.empty())
            first_line = run.lines.at(0);
    }
    EXPECT_NE(first_line.find(R"({"z":1,"a":{"y":2,"b":3}})"), std::string::npos)
        << "the reply's own key order reaches the interface: " << first_line;
    EXPECT_EQ(answers[1]["error"], "Corvenath current user request failed: who? (HTTP 401)");
    EXPECT_TRUE(answers[2]["ok"].is_null());
    EXPECT_EQ(answers[3]["error"], "Corvenath current user request failed: response is not valid JSON (HTTP 200)");
    auto sent = requests_of("u1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header_of(sent[0], "Accept"), "application/json");
    EXPECT_EQ(header_of(sent[0], "Authorization"), "Bearer tk");

    auto more = invoke({call("corvenath_current_user_access", {{"token", "tk"}}), call("corvenath_current_user", {{"token", "  "}})});
    EXPECT_EQ(answer_of(more, 0)["error"], "Corvenath current user access request failed: HTTP 500");
    EXPECT_EQ(answer_of(more, 1)["error"], "Corvenath auth token is empty");
    EXPECT_EQ(s_service->requests().size(), 5u);
    EXPECT_NE(more.err.find("[auth] Corvenath current user access endpoint="), std::string::npos) << more.err;
}

} // namespace
