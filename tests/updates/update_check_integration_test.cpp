// The update check against the fake release service over real HTTP and HTTPS on loopback, and its PowerShell
// fallback against the fake pwsh.
#include "support/fake_http_service.h"
#include "support/file_text.h"
#include "support/json_lines.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"
#include "updates/download_progress.h"
#include "updates/fetch_remote_text.h"
#include "updates/metadata_location.h"
#include "updates/update_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace std::chrono;
using test_support::FakeHttpService;

constexpr char const* CHECK_RESOLVER_PATH = "/api/v1/releases/kelvo-app/meta-info";

class UpdateCheck : public testing::Test {
protected:
    void SetUp() override
    {
        m_service = FakeHttpService::start_fake("fake_release_service.mjs", FakeHttpService::Tls::On);
        ASSERT_TRUE(m_service);
        ::setenv("KELVO_HTTP_CA_FILE", m_service->ca_file().c_str(), 1);
        updates::set_resolved_update_source(std::nullopt);
    }
    void TearDown() override { ::unsetenv("KELVO_HTTP_CA_FILE"); }

    std::string meta_path(std::string const& flavor = "personal") const
    {
        return "/kelvo-app/desktop/v3/" + flavor + "/update-meta-win.json";
    }
    std::string meta_url(std::string const& flavor = "personal") const { return m_service->https_base() + meta_path(flavor); }

    Json decision(std::string const& flavor = "personal") const
    {
        return Json{{"schemaVersion", "1"}, {"decisionId", " d-7 "}, {"releaseId", "r"}, {"channel", "stable"},
                    {"version", " 2.0.0 "}, {"flavor", flavor}, {"platform", "windows"}, {"arch", "x86_64"},
                    {"updateAvailable", false}, {"mandatory", true}, {"metaUrl", meta_url(flavor)},
                    {"expiresAt", "2999-01-01T00:00:00Z"}};
    }

    void script_decision(Json const& answer) { m_service->script("GET", CHECK_RESOLVER_PATH, Json::array({{{"bodyJson", answer}}})); }

    std::expected<updates::UpdateCheckPayload, std::string> check(std::string const& flavor = "personal",
                                                                  milliseconds retry_unit = milliseconds(1))
    {
        updates::ResolverSeams seams{.timing = {.retry_unit = retry_unit}};
        return updates::check_for_update(std::string_view(m_service->http_base()), std::string_view(flavor),
                                         std::nullopt, std::nullopt, seams);
    }

    std::unique_ptr<FakeHttpService> m_service;
};

TEST_F(UpdateCheck, AsksTheResolverThenReadsTheDocumentOverHttps)
{
    auto answer = decision("enterprise");
    answer.update({{"publishedAt", "2026-01-01T00:00:00Z"}, {"artifactSha256", std::string(64, 'A')}, {"artifactSize", 7},
                   {"releasePageUrl", " https://r.example/notes "}, {"minSupportedVersion", " "}});
    script_decision(answer);
    m_service->script("GET", meta_path("enterprise"),
                      Json::array({{{"bodyJson", {{"releaseVersion", " 2.0.0 "}, {"notes", " "}, {"releaseNotes", " New. "},
                                                  {"publishedAt", ""}, {"buildVersion", "9"},
                                                  {"artifacts", {{{"relativePath", "a/setup.exe"}, {"sha256", std::string(64, 'a')}, {"size", 7}}}}}}}}));
    updates::ResolverSeams seams{.timing = {.retry_unit = milliseconds(1)}};
    auto const payload = updates::check_for_update(std::string_view(m_service->http_base() + "/x?y=1"),
                                                   std::string_view(" Enterprise "), std::string_view(" tok "),
                                                   std::string_view("1.0.0 b+1"), seams);
    ASSERT_TRUE(payload) << payload.error();

    auto const requests = m_service->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["scheme"], "http");
    EXPECT_EQ(requests[0]["target"], std::string(CHECK_RESOLVER_PATH)
                                         + "?flavor=enterprise&platform=windows&arch=x86_64&currentVersion=1.0.0+b%2B1");
    EXPECT_EQ(test_support::recorded_header(requests[0], "Authorization"), "Bearer tok");
    EXPECT_EQ(requests[1]["scheme"], "https");
    EXPECT_EQ(requests[1]["path"], meta_path("enterprise"));
    EXPECT_EQ(test_support::recorded_header(requests[1], "Authorization"), std::nullopt) << "the token is the resolver's";

    EXPECT_EQ(updates::to_json(*payload).dump(),
              OrderedJson({{"version", "2.0.0"}, {"notes", "New."}, {"baseVersion", "2.0.0"}, {"buildVersion", 9},
                           {"publishedAt", "2026-01-01T00:00:00Z"}, {"artifactPath", "a/setup.exe"}, {"decisionId", "d-7"},
                           {"channel", "stable"}, {"downloadPageUrl", nullptr}, {"releasePageUrl", "https://r.example/notes"},
                           {"websiteUrl", nullptr}, {"documentationUrl", nullptr}, {"updateAvailable", false},
                           {"mandatory", true}, {"minSupportedVersion", nullptr}})
                  .dump());
    EXPECT_EQ(updates::active_update_metadata_url(), meta_url("enterprise")) << "updateAvailable false is stored too";
}

TEST_F(UpdateCheck, RetriesTheResolverOnlyForPassingFailures)
{
    m_service->script("GET", CHECK_RESOLVER_PATH, Json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 503}}}));
    testing::internal::CaptureStderr();
    auto const failed = check("personal", milliseconds(500)); // the product's own waits, once
    auto const log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "check_for_update resolver error: update resolver request failed from " + m_service->http_base()
                                  + CHECK_RESOLVER_PATH + "?flavor=personal&platform=windows&arch=x86_64 with status 503 Service Unavailable");
    auto const tries = m_service->requests_to(CHECK_RESOLVER_PATH);
    ASSERT_EQ(tries.size(), 3u);
    EXPECT_GE(tries[1]["at"].get<std::int64_t>() - tries[0]["at"].get<std::int64_t>(), 500);
    EXPECT_GE(tries[2]["at"].get<std::int64_t>() - tries[1]["at"].get<std::int64_t>(), 1000);
    EXPECT_NE(log.find("update http retry stage=resolver attempt=1/3 retry_in_ms=500 error="), std::string::npos) << log;
    EXPECT_NE(log.find("update http retry stage=resolver attempt=2/3 retry_in_ms=1000 error="), std::string::npos) << log;
    EXPECT_NE(log.find("update http retry exhausted stage=resolver attempt=3/3 error="), std::string::npos) << log;

    m_service->clear();
    m_service->script("GET", CHECK_RESOLVER_PATH, Json::array({{{"status", 404}}}));
    auto const missing = check();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().ends_with("with status 404 Not Found")) << missing.error();
    EXPECT_EQ(m_service->requests_to(CHECK_RESOLVER_PATH).size(), 1u);

    m_service->clear();
    m_service->script("GET", CHECK_RESOLVER_PATH, Json::array({{{"body", ""}}}));
    auto const empty = check();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "check_for_update resolver error: update resolver response is invalid: EOF while parsing a "
                             "value at line 1 column 0");
    EXPECT_EQ(m_service->requests_to(CHECK_RESOLVER_PATH).size(), 1u) << "a bad answer is not retried";
}

TEST_F(UpdateCheck, RefusesAnswersThatDoNotAgree)
{
    struct Row {
        char const* name;
        Json decision_changes;
        Json reply; // the metadata route's reply
        std::string error;
    };
    auto const bad = std::string(300, 'x');
    Row const rows[] = {
        {"bad_answer", {{"schemaVersion", "9"}}, Json::object(), "check_for_update resolver error: unsupported update resolver schemaVersion"},
        {"not_json", Json::object(), {{"body", "{"}}, "check_for_update parse failed: "},
        {"no_version", Json::object(), {{"bodyJson", Json::object()}}, "check_for_update parse failed: version is empty"},
        {"version", Json::object(), {{"bodyJson", {{"baseVersion", "2.0.1"}}}}, "check_for_update resolver/meta version mismatch"},
        {"base_version_agrees", Json::object(), {{"bodyJson", {{"baseVersion", "2.0.0"}}}}, ""},
        {"sha_without_artifact", {{"artifactSha256", std::string(64, 'b')}}, {{"bodyJson", {{"releaseVersion", "2.0.0"}}}},
         "check_for_update resolver/meta artifact sha256 mismatch"},
        {"size", {{"artifactSize", 8}}, {{"bodyJson", {{"releaseVersion", "2.0.0"}, {"artifacts", {{{"size", "7"}}}}}}},
         "check_for_update resolver/meta artifact size mismatch"},
        {"metadata_404", Json::object(), {{"status", 404}, {"body", "  " + std::string(299, 'e') + "\xC3\xA9" + "tail  "}},
         "check_for_update fetch failed: fetch metadata failed from URL (status: 404 Not Found): " + std::string(299, 'e') + "\xC3\xA9"},
        {"metadata_404_empty", Json::object(), {{"status", 404}}, "check_for_update fetch failed: fetch metadata failed from URL (status: 404 Not Found)"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        m_service->clear();
        auto answer = decision();
        answer.update(row.decision_changes);
        script_decision(answer);
        m_service->script("GET", meta_path(), Json::array({row.reply}));
        auto const checked = check();
        if (row.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
            continue;
        }
        ASSERT_FALSE(checked);
        auto expected = row.error;
        if (auto at = expected.find("URL"); at != std::string::npos)
            expected.replace(at, 3, meta_url());
        EXPECT_TRUE(checked.error().starts_with(expected)) << checked.error();
        if (expected.ends_with("\xC3\xA9")) {
            EXPECT_EQ(checked.error(), expected) << "the excerpt is 300 characters";
        }
        EXPECT_EQ(updates::active_update_metadata_url(), updates::update_metadata_url()) << "nothing stored";
        EXPECT_LE(m_service->requests_to(meta_path()).size(), 1u);
    }
}

TEST_F(UpdateCheck, FallsBackToPowerShellAfterThreeFailures)
{
    test_support::TempDir bin("kelvo-update-pwsh");
    std::filesystem::copy_file(std::string(KELVO_SOURCE_DIR) + "/tests/fakes/fake_pwsh.sh", bin / "pwsh");
    std::filesystem::permissions(bin / "pwsh", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    std::string const old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    auto const signed_url = meta_url() + "?sig=a'b";
    auto run = [&](std::string const& path) {
        m_service->clear();
        m_service->script("GET", meta_path(), Json::array({{{"status", 503}}, {{"status", 500}}, {{"status", 429}}}));
        ::setenv("PATH", path.c_str(), 1);
        auto fetched = updates::fetch_remote_text(signed_url, {.retry_unit = milliseconds(1)});
        ::setenv("PATH", old_path.c_str(), 1);
        EXPECT_EQ(m_service->requests_to(meta_path()).size(), 3u);
        return fetched;
    };
    auto const shown = meta_url() + "?query=redacted";

    ::setenv("FAKE_PWSH_LOG", (bin / "args").c_str(), 1);
    ::setenv("FAKE_PWSH_SCRIPT", (bin / "script").c_str(), 1);
    ::setenv("FAKE_PWSH_STDERR", " Invoke-WebRequest: 503 \n", 1);
    ::setenv("FAKE_PWSH_EXIT", "1", 1);
    auto const failed = run(bin.path().string() + ":" + old_path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "powershell fetch metadata failed from " + shown + ": Invoke-WebRequest: 503");
    EXPECT_EQ(test_support::file_text(bin / "script"),
              "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[System.Text.Encoding]::UTF8; "
              "(Invoke-WebRequest -UseBasicParsing -Uri '" + meta_url() + "?sig=a''b' -TimeoutSec 20).Content");
    EXPECT_TRUE(test_support::file_text(bin / "args").starts_with("-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-Command\n"));

    ::unsetenv("FAKE_PWSH_STDERR");
    ::setenv("FAKE_PWSH_EXIT", "3", 1);
    EXPECT_EQ(run(bin.path().string()).error(), "powershell fetch metadata failed from " + shown + " (status: exit code: 3)");

    ::setenv("FAKE_PWSH_EXIT", "0", 1);
    ::setenv("FAKE_PWSH_STDOUT", "{\"releaseVersion\":\"2.0.0\"}\n", 1);
    EXPECT_EQ(run(bin.path().string()), "{\"releaseVersion\":\"2.0.0\"}\n");
    ::setenv("FAKE_PWSH_STDOUT", "\xff", 1);
    EXPECT_TRUE(run(bin.path().string()).error().starts_with("powershell metadata is not valid utf8: "));
    for (char const* name : {"FAKE_PWSH_LOG", "FAKE_PWSH_SCRIPT", "FAKE_PWSH_EXIT", "FAKE_PWSH_STDOUT"})
        ::unsetenv(name);

    // Without PowerShell the fallback was never tried: the direct fetch's own failure is the answer.
    test_support::TempDir empty("kelvo-update-no-pwsh");
    EXPECT_EQ(run(empty.path().string()).error(), "fetch metadata failed from " + shown + " (status: 429 Too Many Requests)");
}

TEST_F(UpdateCheck, FetchesOnlyHttpsOrLoopbackHttp)
{
    auto const refused = updates::fetch_remote_text("http://10.0.0.5/meta.json?sig=secret");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "fetch metadata failed from http://10.0.0.5/meta.json?query=redacted: metadata URL must use "
                               "HTTPS unless it is loopback HTTP");
    m_service->script("GET", "/plain.json", Json::array({{{"body", "{}"}}}));
    EXPECT_EQ(updates::fetch_remote_text(m_service->http_base() + "/plain.json"), "{}");
    EXPECT_EQ(updates::to_json(updates::get_update_download_progress())["phase"], "idle");
}

TEST_F(UpdateCheck, AnEightHundredMegabyteMetadataReplyIsRefusedAtTheBound)
{
    // Streamed by the fake, read by the client only up to its bound on each of the three attempts.
    Json const huge{{"bodyRepeat", {{"text", std::string(65536, '{')}, {"count", 12207}}}, {"chunked", true}, {"repeat", true}};
    m_service->script("GET", "/huge.json", Json::array({huge}));
    test_support::TempDir no_pwsh("kelvo-update-no-pwsh");
    std::string const old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", no_pwsh.path().c_str(), 1);
    auto const fetched = updates::fetch_remote_text(m_service->http_base() + "/huge.json", {.retry_unit = milliseconds(1)});
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().substr(0, 400), "read metadata response failed from " + m_service->http_base() +
                                                  "/huge.json: response body larger than 16777216 bytes");
    EXPECT_EQ(m_service->requests_to("/huge.json").size(), 3u);
}

TEST_F(UpdateCheck, TheProgramAnswersBothCommands)
{
    test_support::TempDir home("kelvo-update-invoke");
    auto const call = [](std::string const& command, Json args) { return Json{{"cmd", command}, {"args", std::move(args)}}; };
    auto const run = test_support::run_kelvo_invoke(
        {call("get_update_download_progress", Json::object()), call("check_for_update", Json::object()),
         call("check_for_update", {{"baseUrl", m_service->http_base()}, {"flavor", " Enterprise "}})},
        {.env = {{"HOME", home.path().string()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
                 {"KELVO_HTTP_CA_FILE", m_service->ca_file()}}});
    ASSERT_EQ(run.answers.size(), 3u) << run.err;
    EXPECT_EQ(run.answers[0]["ok"],
              Json({{"phase", "idle"}, {"percent", nullptr}, {"downloadedBytes", 0}, {"totalBytes", nullptr}, {"attempt", 0}}));
    EXPECT_EQ(run.answers[1]["error"], "check_for_update resolver error: update resolver base URL is invalid: \"\"");
    EXPECT_EQ(run.answers[2]["ok"]["version"], "3.15.0") << run.answers[2].dump();
    EXPECT_EQ(run.answers[2]["ok"]["notes"], "Faster start-up and a new Updates panel.");
    EXPECT_TRUE(run.lines[2].find(R"("version":"3.15.0","notes":)") != std::string::npos) << "the payload keeps its order";
    auto const logs = test_support::read_log_records(home.path());
    EXPECT_NE(logs.text.find("check_for_update found version=3.15.0 buildVersion=315 artifactPath=kelvo-setup-3.15.0.exe "
                             "decisionId=decision-1 channel=stable"),
              std::string::npos);
    EXPECT_NE(logs.text.find("\"component\":\"updater\""), std::string::npos);
}

TEST_F(UpdateCheck, NoSecretOfARejectedAddressReachesTheAnswerTheLogOrStandardError)
{
    test_support::TempDir home("kelvo-update-secrets");
    auto answer = decision();
    answer["downloadPageUrl"] = "http://u:S3CR3T@h/p?t=S3CR3T";
    script_decision(answer);
    auto const call = [](std::string base) { return Json{{"cmd", "check_for_update"}, {"args", {{"baseUrl", std::move(base)}}}}; };
    auto const run = test_support::run_kelvo_invoke(
        {call("nota url S3CR3T"), call("http://u:S3CR3T@10.0.0.5:1/x?t=S3CR3T"), call("http://10.0.0.5/" + std::string(300'000, 'p')),
         call(m_service->http_base())},
        {.env = {{"HOME", home.path().string()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
                 {"KELVO_HTTP_CA_FILE", m_service->ca_file()}}});
    ASSERT_EQ(run.answers.size(), 4u) << run.err;
    std::string const refused = "check_for_update resolver error: update resolver base URL ";
    EXPECT_EQ(run.answers[0]["error"], refused + "is invalid: \"[redacted]\"");
    EXPECT_EQ(run.answers[1]["error"], refused + "must use HTTPS unless it is loopback HTTP: http://10.0.0.5:1/x?query=redacted");
    EXPECT_TRUE(run.answers[2]["error"].get<std::string>().starts_with(refused + "must use HTTPS"));
    EXPECT_EQ(run.answers[3]["error"], "check_for_update resolver error: downloadPageUrl must use HTTPS: http://h/p?query=redacted");

    auto const logs = test_support::read_log_records(home.path());
    for (auto const& line : run.lines)
        EXPECT_EQ(line.find("S3CR3T"), std::string::npos) << line.substr(0, 200);
    EXPECT_EQ(logs.text.find("S3CR3T"), std::string::npos);
    EXPECT_EQ(run.err.find("S3CR3T"), std::string::npos);
    std::string_view const mark = "\u2026 [truncated]";
    bool cut = false;
    for (auto const& line : test_support::lines_of(run.err)) {
        EXPECT_LE(line.size(), 4096 + mark.size()) << line.substr(0, 200);
        cut = cut || line.ends_with(mark);
    }
    EXPECT_TRUE(cut) << "the long refusal reaches standard error, cut";
}

TEST_F(UpdateCheck, AResolverAnswerWithANulAfterItIsRefused)
{
    m_service->script("GET", CHECK_RESOLVER_PATH, Json::array({{{"body", decision().dump() + std::string(1, '\0') + "{}"}}}));
    auto const checked = check();
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("check_for_update resolver error: update resolver response is invalid: trailing "
                                            "characters at line 1 column "))
        << checked.error();
}

} // namespace
