// The usage-service commands through kelvo-invoke (the real dispatcher) against the usage-service fake: what the
// service receives, what the interface is answered, and that no token, key or query value reaches a log or
// standard error.
#include "support/base64.h"
#include "support/fake_http_service.h"
#include "support/json_lines.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace tovrel_commands_test {

using nlohmann::json;
using test_support::FakeHttpService;
using test_support::recorded_header;
namespace fs = std::filesystem;

// What one kelvo-invoke run left behind. The tests read answers by index, so answers.at(i) belongs
// to the i-th call passed to invoke.
struct TovrelRun {
    std::vector<json> answers;
    std::string err;
    std::string logs_text;
};

// Searched for by expect_kept_out after each test, so it has to be a text that would not turn up
// in the output by chance.
constexpr char const* SECRET_TOKEN = "tok-very-secret";

class TovrelCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The suite shares one fake through a raw static pointer, so ownership is released here
        // and ended by the delete in TearDownTestSuite.
        s_service = FakeHttpService::start_fake("fake_marketplace.mjs").release();
        ASSERT_NE(s_service, nullptr);
    }
    static void TearDownTestSuite() { delete s_service; }
    // The tests count requests per path, so what an earlier test recorded must not carry over into
    // the next one.
    void SetUp() override { s_service->clear(); }

    // Builds one command entry. The base address and token are filled in only when the test left
    // them out, which lets a case pass its own base with a path and query, a closed port, or a
    // blank token.
    static json call(std::string const& command, json args)
    {
        if (!args.contains("corvenathAuthBase"))
            args["corvenathAuthBase"] = s_service->http_base();
        // The padding is deliberate: the Authorization check expects "Bearer " followed by the
        // bare token, so a command that stopped trimming would fail there.
        if (!args.contains("token"))
            args["token"] = std::string(" ") + SECRET_TOKEN + " ";
        return {{"cmd", command}, {"args", std::move(args)}};
    }

    static TovrelRun invoke(std::vector<json> const& calls)
    {
        // Must outlive the run and the log reading below, since the program's HOME, and with it
        // the logs, lie inside this directory.
        test_support::TempDir const temp("tovrel-home");
        auto const& home = temp.path();
        auto run = test_support::run_kelvo_invoke(
            calls, {.env = {{"HOME", home.string()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}}, .unset_env = {"KELVO_DEBUG"}});
        auto logs = test_support::read_log_records(home);
        return {.answers = std::move(run.answers), .err = std::move(run.err), .logs_text = std::move(logs.text)};
    }

    // Neither the token nor the given texts appear in what the program wrote.
    static void expect_kept_out(TovrelRun const& run, std::vector<std::string> secrets)
    {
        // The list is taken by value so the token can be added here; a caller passing an empty
        // list still gets the token check.
        secrets.emplace_back(SECRET_TOKEN);
        for (auto const& text : {run.err, run.logs_text}) {
            for (auto const& secret : secrets)
                EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
        }
    }

    static inline FakeHttpService* s_service = nullptr;
};

json ok(json value) { return {{"ok", std::move(value)}}; }

TEST_F(TovrelCommands, SummaryListingAndBytes)
{
    // Every byte value, many times over: the answer text is written straight from the reply.
    std::string every_byte;
    // XOR with the round number reorders the 256 values without losing one: round 0 starts 0, 1,
    // 2, 3 and round 1 starts 1, 0, 3, 2. The result is 256 * 256 = 65,536 bytes, with each value
    // present 256 times and no two rounds alike, so a dropped or swapped block shows up.
    for (int round = 0; round < 256; ++round)
        for (int value = 0; value < 256; ++value)
            every_byte.push_back(static_cast<char>(value ^ round));
    s_service->script("GET", "/api/tovrel/template-assets/every-byte",
                      json::array({{{"bodyBase64", base64::encode(every_byte)}}}));
    json every_byte_list = json::array();
    // Plain char may be signed; without the cast byte 200 could enter the list as -56 and not
    // match the number in the answer.
    for (char const c : every_byte)
        every_byte_list.push_back(static_cast<unsigned char>(c));
    auto run = invoke({
        call("corvenath_tovrel_summary", {{"companyId", " a&b "}, {"userId", "  "},
                                          {"corvenathAuthBase", s_service->http_base() + "/base/path?x=1#f"}}),
        call("corvenath_tovrel_template_marketplace", json::object()),
        call("corvenath_tovrel_template_bytes", {{"path", " /api/tovrel/template-icons "}}),
        call("corvenath_tovrel_template_bytes", {{"path", "/api/other"}}),
        call("corvenath_tovrel_summary", {{"companyId", " "}}),
        call("corvenath_tovrel_template_bytes", {{"path", "/api/tovrel/template-assets/every-byte"}}),
    });
    // The padded company id arrives trimmed, and the blank user id counts as absent, so it comes
    // back as null instead of failing the call.
    EXPECT_EQ(run.answers.at(0), ok({{"company_id", "a&b"}, {"user_id", nullptr}, {"used_tokens", 42}}));
    EXPECT_EQ(run.answers.at(1)["ok"]["data"]["templates"][0]["id"], "template-1") << "answered whole, data included";
    EXPECT_EQ(run.answers.at(2), ok(json::array({0, 255, 10})));
    EXPECT_EQ(run.answers.at(3)["error"], "unsupported Tovrel template bytes path: /api/other");
    // Unlike the user id, the company id is required: one that is blank after trimming is an
    // error.
    EXPECT_EQ(run.answers.at(4)["error"], "Tovrel company id is empty");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both lists of 65,536 numbers on a
    // mismatch.
    EXPECT_TRUE(run.answers.at(5) == ok(every_byte_list)) << "the 65,536 bytes in order";
    auto summary = s_service->requests_to("/api/tovrel/usage/summary");
    // Two summary calls were made but only one request arrived, so the blank company id was
    // refused before anything was sent.
    ASSERT_EQ(summary.size(), 1u);
    // The path, query and fragment of the given base are dropped, leaving only its host and port
    // in use. The ampersand must be escaped, or "a&b" would split into two parameters.
    EXPECT_EQ(summary[0]["target"], "/api/tovrel/usage/summary?company_id=a%26b");
    EXPECT_EQ(recorded_header(summary[0], "Accept"), "application/json");
    auto icons = s_service->requests_to("/api/tovrel/template-icons");
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_NE(recorded_header(icons[0], "Accept"), "application/json");
    EXPECT_EQ(recorded_header(icons[0], "Authorization"), std::string("Bearer ") + SECRET_TOKEN);
    expect_kept_out(run, {"a%26b", "company_id="});
}

TEST_F(TovrelCommands, ApiKeyRequests)
{
    // A port that was just free: nothing listens there.
    int const probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 makes the system pick a free port, which getsockname then reads back.
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {.s_addr = htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    auto const closed_base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // This redirect is expected to be followed: the POST is answered with 302 and the key is then
    // fetched with a GET from the new location.
    s_service->script("POST", "/api/tovrel/membership/api-key/ensure",
                      json::array({{{"status", 302}, {"headers", {{"Location", "/api/tovrel/membership/api-key/ensured"}}}}}));
    s_service->script("GET", "/api/tovrel/membership/api-key/ensured",
                      json::array({{{"bodyJson", {{"data", {{"api_key", "sk-returned-personal"}}}}}}}));
    // One scripted reply, used up by the first company call; the later one that reaches the
    // service gets the fake's ordinary answer with a key.
    s_service->script("POST", "/api/tovrel/enterprise/users/api-key/ensure",
                      json::array({{{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}}}));
    // Calls of one run may go at once, so the two that share the scripted route run first, on their own.
    auto run = invoke({
        call("corvenath_tovrel_personal_api_key_ensure", {{"userId", " u 1 "}}),
        call("corvenath_tovrel_company_api_key_ensure", {{"companyId", " c1 "}, {"enterpriseUserId", " e1 "}}),
    });
    auto later = invoke({
        call("corvenath_tovrel_company_api_key_ensure",
             {{"companyId", "c1"}, {"enterpriseUserId", "e1"}, {"corvenathAuthBase", closed_base}}),
        call("corvenath_tovrel_company_api_key_ensure", {{"companyId", "c1"}, {"enterpriseUserId", "e1"},
                                                         {"companyName", " Acme "}, {"periodKey", "2026-01"}}),
        call("corvenath_tovrel_personal_api_key_ensure", {{"userId", " "}, {"token", " "}}),
    });
    // Appended after the first run's two answers, so indexes 2 to 4 below are the later calls.
    for (auto& answer : later.answers)
        run.answers.push_back(std::move(answer));
    // Joined so that the final secrecy check covers the output of both runs.
    run.err += later.err;
    run.logs_text += later.logs_text;
    EXPECT_EQ(run.answers.at(0), ok({{"data", {{"api_key", "sk-returned-personal"}}}}));
    EXPECT_EQ(run.answers.at(1)["error"], "Corvenath Tovrel enterprise user API key request failed: HTTP 302");
    EXPECT_EQ(run.answers.at(2)["error"],
              "Tovrel enterprise user API key request failed: network_unreachable preconnect_failure");
    EXPECT_EQ(run.answers.at(3), ok({{"data", {{"api_key", "fake-company-api-key"}}}}));
    // Both the user id and the token are blank here, so this also fixes the order of the checks:
    // the token is reported first.
    EXPECT_EQ(run.answers.at(4)["error"], "Corvenath auth token is empty");

    auto personal = s_service->requests_to("/api/tovrel/membership/api-key/ensure");
    ASSERT_EQ(personal.size(), 1u);
    // The trimmed id "u 1" is form-encoded in the query, its space becoming a plus, while the
    // header carries it unencoded.
    EXPECT_EQ(personal[0]["target"], "/api/tovrel/membership/api-key/ensure?user_id=u+1");
    EXPECT_EQ(recorded_header(personal[0], "X-Corvenath-User-Id"), "u 1");
    EXPECT_EQ(personal[0]["body"], "");
    EXPECT_EQ(s_service->requests_to("/api/tovrel/membership/api-key/ensured").size(), 1u);
    auto company = s_service->requests_to("/api/tovrel/enterprise/users/api-key/ensure");
    // Three company calls, two requests: the one aimed at the closed port never got here.
    ASSERT_EQ(company.size(), 2u);
    // Optional fields that were not given are sent as empty strings, not left out. The body is
    // compared as text, so key order matters too.
    EXPECT_EQ(company[0]["body"], R"({"company_id":"c1","company_name":"","enterprise_code":"","enterprise_user_id":"e1","enterprise_user_name":"","period_key":""})");
    EXPECT_EQ(company[1]["body"], R"({"company_id":"c1","company_name":"Acme","enterprise_code":"","enterprise_user_id":"e1","enterprise_user_name":"","period_key":"2026-01"})");
    // The company redirect was reported as HTTP 302 and its target was never requested.
    EXPECT_TRUE(s_service->requests_to("/elsewhere").empty());
    // The keys may appear in the answers, which go back to the caller, but not in standard error
    // or the logs.
    expect_kept_out(run, {"sk-returned-personal", "fake-company-api-key", "user_id=u"});
}

TEST_F(TovrelCommands, ConnectorJsonAndUploads)
{
    auto run = invoke({
        call("corvenath_tovrel_connector_json", {{"method", " put "}, {"path", "/api/tovrel/connector-packages"}}),
        call("corvenath_tovrel_connector_json", {{"method", "post"}, {"path", "/api/tovrel/connector-packages"},
                                                 {"body", {{"title", "t"}}}}),
        call("corvenath_tovrel_template_chunk", {{"path", " /api/tovrel/templates/t1/chunks "}, {"bytes", {1, 2, 3}},
                                                 {"headers", {{"Content-Range", "bytes 0-2/3"}}}}),
        call("corvenath_tovrel_template_chunk", {{"path", "/api/tovrel/templates/t1/chunks"}, {"bytes", json::array()}}),
        call("corvenath_tovrel_template_chunk", {{"path", "/api/tovrel/templates/t1/chunks"}, {"bytes", {1}},
                                                 {"operationId", "operation-0123456789"}}),
        call("corvenath_tovrel_template_asset_upload", {{"templateId", " a b/c "}, {"name", " icon.png "},
                                                        {"mimeType", " image/png "}, {"description", " "},
                                                        {"bytes", {137, 80}}}),
    });
    // The method is trimmed and upper-cased before it is checked, so " put " is reported as PUT.
    EXPECT_EQ(run.answers.at(0)["error"], "unsupported Tovrel connector path or method: PUT /api/tovrel/connector-packages");
    EXPECT_EQ(run.answers.at(1), ok({{"resource_id", "connector-1"}}));
    EXPECT_EQ(run.answers.at(2), ok({{"contentRange", "bytes 0-2/3"}, {"received", 3}}));
    // An empty chunk is refused; the upper limit is 8 * 1024 * 1024 bytes.
    EXPECT_EQ(run.answers.at(3)["error"], "Tovrel template chunk must be between 1 and 8388608 bytes");
    // The path and bytes are acceptable, so the refusal comes from the operation id alone.
    EXPECT_EQ(run.answers.at(4)["error"], "template upload operation is unavailable");
    // The blank description is left out of the form, so the service sees three parts rather than
    // four.
    EXPECT_EQ(run.answers.at(5), ok({{"asset_id", "asset-1"}, {"parts", {"file", "name", "mime_type"}}}));

    auto chunks = s_service->requests_to("/api/tovrel/templates/t1/chunks");
    // Of the three chunk calls only the first was sent; the empty one and the one with the
    // operation id stopped before the network.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]["method"], "PUT");
    EXPECT_EQ(recorded_header(chunks[0], "Content-Type"), "application/octet-stream");
    EXPECT_EQ(recorded_header(chunks[0], "Accept"), "application/json");
    // Base64 of the bytes 1, 2, 3, so the chunk travels raw and not as a JSON list.
    EXPECT_EQ(chunks[0]["bodyBase64"], "AQID");
    // The id form-encoded, its escapes sent as the encoder wrote them.
    auto assets = s_service->requests_to("/api/tovrel/templates/a+b%2Fc/assets");
    ASSERT_EQ(assets.size(), 1u);
    auto const& parts = assets[0]["parts"];
    ASSERT_EQ(parts.size(), 3u);
    // The trimmed name is used twice, as the file part's filename and as the value of the name
    // field.
    EXPECT_EQ(parts[0]["filename"], "icon.png");
    EXPECT_EQ(parts[0]["contentType"], "image/png");
    EXPECT_EQ(parts[1]["data"], "icon.png");
    EXPECT_EQ(parts[2]["data"], "image/png");
    auto posted = s_service->requests_to("/api/tovrel/connector-packages");
    // Only the post got through; the refused PUT left no request.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["body"], R"({"title":"t"})");
    expect_kept_out(run, {});
}

} // namespace tovrel_commands_test
