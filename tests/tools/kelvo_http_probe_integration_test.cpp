// The identity-service transport end to end: kelvo-http-probe against the fake HTTP service, with its log records,
// standard error and the requests the fake saw.
#include "support/fake_http_service.h"
#include "support/json_lines.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using nlohmann::json;
using test_support::FakeHttpService;
namespace fs = std::filesystem;

namespace {

// Runs the probe program as a child process with one JSON request per input line, then checks what
// came out of it: the answers, the log records under its home folder, its standard error, and the
// requests the fake service received. The fixture's probe() does the run and gathers the first
// three; events(), requests_to() and header_values() pick out the parts a test compares. One fake
// service is shared by the whole suite, so a test scripts the replies for its own paths before it
// calls probe(). Request identifiers, reused connections and the limit on DNS snapshots belong to
// one process, so requests that must share them go into one probe() call.
struct ProbeRun {
    std::vector<json> answers;
    std::vector<json> records; // every log record the run wrote
    std::string err;
    std::string logs_text;
};

// The service outlives a single test and nothing here clears its scripts or its list of requests
// between tests. Exact request counts therefore depend on paths that no other test in the suite
// uses; keep that up when adding a test.
class HttpProbe : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The suite holds a raw pointer taken out of its owner with release(), so the delete in
        // TearDownTestSuite is what ends the service. If the start gives null, the assertion fails
        // the set-up, and deleting null does nothing.
        s_service = FakeHttpService::start(FakeHttpService::Tls::On).release();
        ASSERT_NE(s_service, nullptr);
    }
    static void TearDownTestSuite() { delete s_service; }

    // Starts one process for the whole list of lines and returns its output as parsed values. The
    // environment is taken by value because HOME is put into it, replacing a HOME the caller may
    // have passed, so that the run's logs land in a fresh folder.
    static ProbeRun probe(std::vector<json> const& lines, std::map<std::string, std::string> env = {})
    {
        test_support::TempDir const temp("probe-home");
        auto const& home = temp.path();
        env["HOME"] = home.string();
        std::string input;
        for (auto const& line : lines)
            input += line.dump() + "\n";
        // Both variables are removed so that a developer's own settings cannot change the result.
        // The TLS and log tests pass one of the same names in env, so they depend on the runner
        // letting env win over the removal.
        auto run = test_support::run_program({test_support::build_path("tools/kelvo-http-probe")},
                                             {.input = input, .env = env, .unset_env = {"KELVO_DEBUG", "KELVO_HTTP_CA_FILE"}});
        // ASSERT_EQ cannot be used in a function that returns a value. After a bad exit code the
        // answers that did arrive are still collected, and the caller's size check stops the test
        // if some are missing.
        EXPECT_EQ(run.exit_code, 0) << run.err;
        ProbeRun result;
        result.err = run.err;
        // A line that is not JSON makes parse throw and fails the test, so standard output has to
        // carry answers and nothing else.
        for (auto const& line : test_support::lines_of(run.out))
            result.answers.push_back(json::parse(line));
        auto logs = test_support::read_log_records(home);
        result.records = std::move(logs.records);
        result.logs_text = std::move(logs.text);
        return result;
    }

    // Keeps the order of the log, so index 0 is the first matching record of the run. A record
    // without an "event" key counts as having an empty one and is passed over.
    static std::vector<json> events(ProbeRun const& run, std::string const& event)
    {
        std::vector<json> found;
        for (auto const& record : run.records) {
            if (record.value("event", "") == event)
                found.push_back(record);
        }
        return found;
    }

    static std::vector<json> requests_to(std::string const& path) { return s_service->requests_to(path); }

    // Headers arrive as [name, value] pairs. The name is lower-cased before the comparison, so
    // callers must pass theirs in lower case. Every match is returned, which lets a test notice a
    // header that was sent twice.
    static std::vector<std::string> header_values(json const& request, std::string const& name)
    {
        std::vector<std::string> values;
        for (auto const& header : request["headers"]) {
            auto key = header[0].get<std::string>();
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            if (key == name)
                values.push_back(header[1].get<std::string>());
        }
        return values;
    }

    static json get(std::string const& path, json extra = json::object())
    {
        json line{{"method", "GET"}, {"base", s_service->http_base()}, {"path", path}};
        // Keys in extra replace the defaults of the same name, so a caller can override even the
        // method or the base.
        line.update(extra);
        return line;
    }

    static inline FakeHttpService* s_service = nullptr;
};

TEST_F(HttpProbe, ServiceUnavailableWithRetryAfterIsRetriedOnceWithTheSameId)
{
    // The replies are used in order: the first request gets the 503, the second the 200. The
    // probe's single answer shows just the outcome of the second, so the retry has to be proven
    // from the service's requests and the log.
    s_service->script("GET", "/retry503", json::array({{{"status", 503}, {"headers", {{"Retry-After", "1"}}}, {"body", "busy"}},
                                                       {{"status", 200}, {"body", "{\"ok\":true}"}}}));
    auto run = probe({get("/retry503", {{"retry", true}})});
    ASSERT_EQ(run.answers.size(), 1u);
    EXPECT_EQ(run.answers[0], json::parse(R"({"status":200,"body":"{\"ok\":true}"})"));

    auto seen = requests_to("/retry503");
    ASSERT_EQ(seen.size(), 2u);
    // Retry-After counts in seconds, so a value of 1 asks for a pause of 1000 ms. The lower bound
    // leaves 50 ms for clock and scheduling differences, the upper one leaves room for a slow
    // machine.
    auto const gap = seen[1]["at"].get<std::int64_t>() - seen[0]["at"].get<std::int64_t>();
    EXPECT_GE(gap, 950);
    EXPECT_LT(gap, 2500);
    auto first_ids = header_values(seen[0], "x-execution-id");
    ASSERT_EQ(first_ids.size(), 1u);
    // Both attempts must carry one identifier, and the log records use it too, so that the
    // attempts of one request can be matched across client and server.
    EXPECT_EQ(header_values(seen[1], "x-execution-id"), first_ids);
    EXPECT_TRUE(first_ids[0].ends_with("-1")) << "the first generated identifier of a run ends in -1: " << first_ids[0];

    auto retries = events(run, "auth.network.request_retry");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0]["data"]["retryDelayMs"], 1000);
    EXPECT_EQ(retries[0]["data"]["retryDelaySource"], "retry-after");
    EXPECT_EQ(retries[0]["data"]["reason"], "http_503");
    EXPECT_EQ(retries[0]["requestId"], first_ids[0]);
    EXPECT_EQ(retries[0]["category"], "network");
    auto complete = events(run, "auth.network.request_complete");
    // The two attempts give one completion record, marked attempt 2 of 2. The 503 that led to the
    // retry shows up as a retry record instead.
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["data"]["attempt"], 2);
    EXPECT_EQ(complete[0]["data"]["maxAttempts"], 2);
    EXPECT_EQ(complete[0]["data"]["edgeIp"], "127.0.0.1");
    EXPECT_EQ(complete[0]["message"], "Corvenath probe request response body read completed");
}

// Three requests ask for a retry and none gets one: the requested pause does not fit the time
// budget, the method is POST, or the reply timed out. Each path must have been requested exactly
// once.
TEST_F(HttpProbe, RetriesThatCannotHappen)
{
    s_service->script("GET", "/retry429", json::array({{{"status", 429}, {"headers", {{"Retry-After", "30"}}}, {"body", "{\"message\":\"slow down\"}"}}}));
    // The second reply is bait. If the POST were repeated, it would get the 200 and the answer
    // would no longer be the 503 expected below.
    s_service->script("POST", "/post503", json::array({{{"status", 503}, {"body", "{}"}}, {{"status", 200}}}));
    s_service->script("GET", "/silent", json::array({{{"noReply", true}}, {{"noReply", true}}}));
    auto run = probe({get("/retry429", {{"retry", true}}),
                      {{"method", "POST"}, {"base", s_service->http_base()}, {"path", "/post503"}, {"retry", true}, {"body", "{}"}},
                      get("/silent", {{"retry", true}, {"timeoutMs", 400}})});
    ASSERT_EQ(run.answers.size(), 3u);
    EXPECT_EQ(run.answers[0]["status"], 429);
    EXPECT_EQ(run.answers[0]["error"], "Corvenath probe request failed: slow down (HTTP 429)");
    EXPECT_EQ(run.answers[1]["status"], 503);
    EXPECT_EQ(run.answers[1]["error"], "Corvenath probe request failed: HTTP 503");
    EXPECT_EQ(run.answers[2], json::parse(R"({"error":"probe request failed: network_timeout"})"));
    EXPECT_EQ(requests_to("/retry429").size(), 1u);
    EXPECT_EQ(requests_to("/post503").size(), 1u);
    EXPECT_EQ(requests_to("/silent").size(), 1u);

    // Just the 429 counts as a skipped retry. Its 30 seconds are logged as 30000 ms although
    // nobody waits for them, while the POST and the timeout leave no such record.
    auto skipped = events(run, "auth.network.request_retry_skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["data"]["reason"], "deadline_budget_exhausted");
    EXPECT_EQ(skipped[0]["data"]["retryDelayMs"], 30000);
    EXPECT_EQ(events(run, "auth.network.request_retry").size(), 0u);
    // The skipped 429 is read without a completion record; the POST's 503 has one.
    EXPECT_EQ(events(run, "auth.network.request_complete").size(), 1u);
    auto failed = events(run, "auth.network.request_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["data"]["stage"], "wait_response_timeout");
    // This holds for a null value and also for an absent key, because operator[] on a non-const
    // JSON object adds a missing key as null.
    EXPECT_TRUE(failed[0]["data"]["retryDelayMs"].is_null());
}

TEST_F(HttpProbe, ClosedPortRetriesOnceThenSnapshotsDnsOnce)
{
    // The test relies on nothing listening on port 1 of the loopback address, so the connection is
    // refused at once. The same line is sent twice in one process to show what is repeated per
    // request and what is not.
    json closed{{"method", "GET"}, {"base", "http://127.0.0.1:1"}, {"path", "/x"}, {"retry", true}};
    auto run = probe({closed, closed});
    ASSERT_EQ(run.answers.size(), 2u);
    for (auto const& answer : run.answers)
        EXPECT_EQ(answer, json::parse(R"({"error":"probe request failed: network_unreachable"})"));
    auto retries = events(run, "auth.network.request_retry");
    // Two requests with one retry each give two retry records and two final failures. A failed
    // connection has no Retry-After to follow, so the pause comes from the client's own range, 150
    // to 187 ms with both ends allowed.
    ASSERT_EQ(retries.size(), 2u);
    for (auto const& retry : retries) {
        EXPECT_EQ(retry["data"]["stage"], "connect_or_tls");
        EXPECT_EQ(retry["data"]["retryDelaySource"], "connect-policy-jitter");
        EXPECT_GE(retry["data"]["retryDelayMs"].get<int>(), 150);
        EXPECT_LE(retry["data"]["retryDelayMs"].get<int>(), 187);
    }
    auto failed = events(run, "auth.network.request_failed");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0]["data"]["attempt"], 2);
    // The second attempt came after the delay.
    EXPECT_GE(failed[0]["data"]["elapsedMs"].get<int>(), retries[0]["data"]["retryDelayMs"].get<int>());
    auto snapshots = events(run, "auth.network.dns_snapshot");
    ASSERT_EQ(snapshots.size(), 1u) << "one snapshot per 30 seconds";
    EXPECT_EQ(snapshots[0]["data"], json::parse(R"({"host":"127.0.0.1","answers":["127.0.0.1"]})"));
    // The snapshot belongs to the first request that failed. The second failure comes well within
    // the interval and adds none.
    EXPECT_EQ(snapshots[0]["requestId"], failed[0]["requestId"]);
    EXPECT_NE(run.err.find("probe request failed code=network_unreachable timeout=false connect=true"), std::string::npos) << run.err;

    // The .invalid domain is reserved and does not resolve. This is a new process, so the snapshot
    // made above cannot hold back the one attempted here, which fails because the name has no
    // address.
    auto unresolvable = probe({{{"method", "GET"}, {"base", "http://no-such-host.invalid"}, {"path", "/x"}}});
    ASSERT_EQ(unresolvable.answers.size(), 1u);
    EXPECT_EQ(unresolvable.answers[0]["error"], "probe request failed: network_unreachable");
    EXPECT_EQ(events(unresolvable, "auth.network.dns_snapshot_failed").size(), 1u);
}

TEST_F(HttpProbe, BodiesAreReadAsTextOrFailAsReadErrors)
{
    // The body has 200 bytes and is cut at 20. The probe has to report a read error and not pass
    // the shorter text off as a complete body.
    s_service->script("GET", "/cut", json::array({{{"body", std::string(200, 'b')}, {"truncateAt", 20}}}));
    s_service->script("GET", "/bytes", json::array({{{"bodyBase64", "//4="}}}));
    // The last three lines are refused before a request is made: a path without a leading slash, a
    // base that is no valid URL, and a line that is not an object. They still get answers in their
    // places, so the answer indexes match the input.
    auto run = probe({get("/cut"), get("/bytes"), get("no-slash"), {{"method", "GET"}, {"base", "http://bad host"}, {"path", "/x"}}, json::array()});
    ASSERT_EQ(run.answers.size(), 5u);
    auto const cut = run.answers[0]["error"].get<std::string>();
    EXPECT_TRUE(cut.starts_with("read Corvenath probe request response failed: ")) << cut;
    EXPECT_EQ(run.answers[1]["body"], "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(run.answers[2]["error"], "invalid Corvenath path: no-slash");
    EXPECT_TRUE(run.answers[3]["error"].get<std::string>().starts_with("invalid Corvenath auth base: "));
    EXPECT_EQ(run.answers[4]["error"], "request line must be a JSON object");
    auto failed = events(run, "auth.network.request_failed");
    // Only the cut body leaves a failure record. The three refused lines are answered without one,
    // since they did not reach the network.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["data"]["stage"], "read_body");
    EXPECT_TRUE(failed[0]["data"]["response"]["bodyBytes"].is_null());
    auto complete = events(run, "auth.network.request_complete");
    ASSERT_EQ(complete.size(), 1u);
    // The size is that of the text after replacement, not of the bytes received: two replacement
    // characters of three UTF-8 bytes each make 6.
    EXPECT_EQ(complete[0]["data"]["bodyBytes"], 6);
}

TEST_F(HttpProbe, HttpsTrustsTheTestCaAndEqualTimeoutsShareAConnection)
{
    s_service->script("GET", "/tls", json::array({{{"body", "secure"}, {"repeat", true}}}));
    auto const https = json{{"method", "GET"}, {"base", s_service->https_base()}, {"path", "/tls"}};
    auto trusted = probe({https, https}, {{"KELVO_HTTP_CA_FILE", s_service->ca_file()}});
    ASSERT_EQ(trusted.answers.size(), 2u);
    EXPECT_EQ(trusted.answers[0], json::parse(R"({"status":200,"body":"secure"})"));
    EXPECT_EQ(trusted.answers[1], trusted.answers[0]);
    auto seen = requests_to("/tls");
    ASSERT_EQ(seen.size(), 2u);
    // An equal client port on the service's side means that both requests came over the same TCP
    // connection. The requests must therefore share a process and a timeout.
    EXPECT_EQ(seen[0]["clientPort"], seen[1]["clientPort"]);

    // Without the CA file the same address fails during the handshake. The caller sees the same
    // code as for a closed port, so the answer alone does not tell the two apart.
    auto untrusted = probe({https});
    ASSERT_EQ(untrusted.answers.size(), 1u);
    EXPECT_EQ(untrusted.answers[0]["error"], "probe request failed: network_unreachable");
}

TEST_F(HttpProbe, SecretsStayOutOfLogsAndStandardError)
{
    s_service->script("POST", "/secret", json::array({{{"status", 400}, {"body", "{\"error\":{\"message\":\"nope\"}}"}}}));
    // One marker each goes into the query, a header and the body, so a leak can be traced to its
    // place. The identifier has spaces around it to show that it is trimmed before use.
    json line{{"method", "POST"}, {"base", s_service->http_base()}, {"path", "/secret?gtoken=query-secret-1"},
              {"headers", {{"Authorization", "Bearer token-secret-2"}}}, {"body", "body-secret-3"}, {"executionId", "  my-id  "}};
    // Debug output is switched on because it makes standard error carry the log events, which is
    // where a leak would show. The second request has no scripted reply and puts the query marker
    // through that path as well.
    auto run = probe({line, get("/nothing-here?gtoken=query-secret-1")}, {{"KELVO_DEBUG", "1"}});
    ASSERT_EQ(run.answers.size(), 2u);
    EXPECT_EQ(run.answers[0]["error"], "Corvenath probe request failed: nope (HTTP 400)");
    for (auto const* secret : {"query-secret-1", "token-secret-2", "body-secret-3"}) {
        EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << " in stderr:\n" << run.err;
        EXPECT_EQ(run.logs_text.find(secret), std::string::npos) << secret << " in logs";
    }
    EXPECT_NE(run.err.find("[corvenath-auth] auth.network.request_complete request_id=my-id Corvenath probe request response body read completed"),
              std::string::npos) << run.err;
    EXPECT_NE(run.err.find("/secret?query=redacted"), std::string::npos) << run.err;
    auto seen = requests_to("/secret");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(header_values(seen[0], "x-execution-id"), std::vector<std::string>{"my-id"});
    // Redaction applies to what is written down. The request itself must still reach the service
    // with its query unchanged.
    EXPECT_EQ(seen[0]["target"], "/secret?gtoken=query-secret-1");
}

} // namespace
