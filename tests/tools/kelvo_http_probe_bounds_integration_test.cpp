// The identity-service transport's refusals end to end, through kelvo-http-probe: TLS servers it must not talk to
// (openssl s_server with certificates made here, one offering only TLS 1.0 under a lowered OpenSSL policy), and
// replies larger than its bound, streamed by the fake HTTP service without holding them.
#include "support/background_program.h"
#include "support/fake_http_service.h"
#include "support/json_lines.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

using nlohmann::json;
namespace fs = std::filesystem;

namespace probe_bounds_test {

// Sent as the Authorization header in the TLS test. The search of the server's output repeats its
// tail as a literal, so a change here must be made there too, or the control row fails.
constexpr char TOKEN[] = "Bearer tls-secret-token-42";

// What one probe process left behind: its standard output parsed line by line, the log records
// found under its home, and its peak memory in KiB.
struct ProbeRun {
    std::vector<json> answers;
    std::vector<json> records;
    long max_rss_kib = 0;
};

// Starts one probe process, feeds it a single JSON line and gathers what it left. Give each call a
// home of its own: the records are read back from that folder, so a shared one would mix the
// events of several runs and break the counts the tests make.
ProbeRun probe(fs::path const& home, json const& line, std::map<std::string, std::string> env = {})
{
    fs::create_directories(home);
    // Set after the caller's variables, so it replaces a HOME among them and the log is written
    // where it is read below.
    env["HOME"] = home.string();
    auto run = test_support::run_program({test_support::build_path("tools/kelvo-http-probe")},
                                         {.input = line.dump() + "\n", .env = env, .unset_env = {"KELVO_DEBUG"}});
    // A failed exit is noted but does not stop the helper, so callers check the number of answers
    // before they index them.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ProbeRun result;
    for (auto const& answer : test_support::lines_of(run.out))
        result.answers.push_back(json::parse(answer));
    result.records = test_support::read_log_records(home).records;
    result.max_rss_kib = run.max_rss_kib;
    return result;
}

// Picks the records of one event in log order. A record without an "event" field counts as having
// an empty one and is passed over.
std::vector<json> events(ProbeRun const& run, std::string const& event)
{
    std::vector<json> found;
    for (auto const& record : run.records) {
        if (record.value("event", "") == event)
            found.push_back(record);
    }
    return found;
}

// The arguments pass through a shell, so a caller must quote paths itself.
bool openssl(std::string const& arguments)
{
    return test_support::run_program({"/bin/sh", "-c", "exec /usr/bin/openssl " + arguments}).exit_code == 0;
}

// A server certificate signed by the test CA in `folder`: `name`.key and `name`.pem.
bool signed_certificate(fs::path const& folder, std::string const& name, std::string const& alt_names, int days)
{
    auto const at = [&](std::string const& file) { return "'" + (folder / file).string() + "'"; };
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl reads it.
    std::ofstream(folder / (name + ".ext")) << "subjectAltName=" << alt_names << "\nextendedKeyUsage=serverAuth\n";
    // The request must exist before it can be signed, so the second command runs only if the first
    // succeeded. It needs ca.pem and ca.key already in the folder. With days at -1 the end date
    // falls a day before now, which gives an expired certificate.
    return openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + at(name + ".key") + " -out " +
                   at(name + ".csr") + " -subj '/CN=" + name + "'") &&
           openssl("x509 -req -in " + at(name + ".csr") + " -CA " + at("ca.pem") + " -CAkey " + at("ca.key") +
                   " -CAcreateserial -out " + at(name + ".pem") + " -days " + std::to_string(days) + " -extfile " +
                   at(name + ".ext"));
}

// OpenSSL's system policy lowered so that it would agree to TLS 1.0, as some machines have it.
fs::path lowered_openssl_conf(fs::path const& folder)
{
    auto const path = folder / "lowered-openssl.cnf";
    // MinProtocol alone would not be enough: OpenSSL 3 refuses TLS 1.0 above security level 0,
    // hence the cipher string as well.
    std::ofstream(path) << "openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n[ssl_sect]\n"
                           "system_default = system_default_sect\n[system_default_sect]\nMinProtocol = TLSv1\n"
                           "CipherString = DEFAULT@SECLEVEL=0\n";
    return path;
}

// Each row starts its own s_server, runs one probe against it and checks three places: the probe's
// answer, its log records and what the server printed.
TEST(HttpProbeBounds, TlsServersItMustNotTrustGetNoRequest)
{
    test_support::TempDir dir{"kelvo-tls-refusals"};
    // Comes first because it leaves the CA that the two certificates below are signed with.
    ASSERT_TRUE(test_support::make_test_certificate(dir.path(), {})) << "openssl could not make the test certificates";
    ASSERT_TRUE(signed_certificate(dir.path(), "expired", "IP:127.0.0.1", -1));
    ASSERT_TRUE(signed_certificate(dir.path(), "other-host", "DNS:other.example", 2));
    auto const lowered = lowered_openssl_conf(dir.path());
    auto const ca = (dir / "ca.pem").string();

    struct Row {
        char const* name;
        char const* certificate; // the stem of its .pem and .key
        std::vector<std::string> server_flags;
        bool trust_test_ca;
        bool lowered_policy;
        char const* reason; // in the TLS refusal record, or nothing when the failure is no version matter
        bool request_arrives = false;
    };
    Row const rows[] = {
        // The control: a server it trusts gets the request and answers it.
        {"trusted server", "server", {}, true, false, nullptr, true},
        {"expired certificate", "expired", {}, true, false, nullptr},
        {"certificate for another host", "other-host", {}, true, false, nullptr},
        {"unknown CA", "server", {}, false, false, nullptr},
        {"TLS 1.0 only under a lowered policy", "server", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, true, true,
         "server offers only TLS 1.0"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Port 0 lets the system pick a free one; the number is read from the server's ACCEPT line
        // further down.
        std::vector<std::string> argv{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0",
                                      "-cert", (dir / (std::string(row.certificate) + ".pem")).string(),
                                      "-key", (dir / (std::string(row.certificate) + ".key")).string()};
        argv.insert(argv.end(), row.server_flags.begin(), row.server_flags.end());
        // Shared by the server and the probe: a lowered policy reaches both, while the CA file is
        // added only after the server has started.
        std::map<std::string, std::string> env;
        if (row.lowered_policy)
            env["OPENSSL_CONF"] = lowered.string();
        // The row's index keeps the outputs apart, since three rows use the "server" certificate:
        // server-0.out, server-3.out and server-4.out.
        auto const output = dir / (std::string(row.certificate) + "-" + std::to_string(&row - rows) + ".out");
        auto server = test_support::BackgroundProgram::start(argv, output, test_support::environment_with(env));
        ASSERT_TRUE(server);
        std::smatch found;
        std::string text;
        ASSERT_TRUE(server->wait_for_output([&](std::string const& now) {
            // The match holds iterators into the searched string, so the text is copied to a
            // variable that outlives this callback.
            text = now;
            return std::regex_search(text, found, std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"));
        })) << server->output();
        auto const port = found[1].str();
        // s_server sends what comes on its standard input once a client's handshake stood: the control's answer.
        if (row.request_arrives) {
            ASSERT_TRUE(server->write_input("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
        }

        if (row.trust_test_ca)
            env["KELVO_HTTP_CA_FILE"] = ca;
        json const line{{"method", "GET"}, {"base", "https://127.0.0.1:" + port}, {"path", "/api/corvenath/auth/me"},
                        {"headers", {{"Authorization", TOKEN}}}, {"timeoutMs", 1500}};
        auto run = probe(dir / ("home-" + std::to_string(&row - rows)), line, env);
        ASSERT_EQ(run.answers.size(), 1u);
        auto failed = events(run, "auth.network.request_failed");
        if (row.request_arrives) {
            EXPECT_EQ(run.answers[0], json::parse(R"({"body":"ok","status":200})"));
            EXPECT_TRUE(failed.empty());
        } else {
            // Every refusal gives the caller this same answer; only the log tells a version
            // refusal from the others.
            EXPECT_EQ(run.answers[0], json::parse(R"({"error":"probe request failed: network_unreachable"})"));
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0]["data"]["stage"], "connect_or_tls");
        }
        auto refusals = events(run, "auth.network.tls_refused");
        if (row.reason) {
            ASSERT_EQ(refusals.size(), 1u);
            EXPECT_NE(refusals[0]["message"].get<std::string>().find(row.reason), std::string::npos) << refusals[0].dump();
        } else {
            EXPECT_TRUE(refusals.empty());
        }
        server.reset();
        // s_server prints what a client sends it once the handshake stood.
        std::ifstream in(output, std::ios::binary);
        std::string const served(std::istreambuf_iterator<char>(in), {});
        // Compared both ways: the control row proves that s_server does print a request it
        // receives, which gives its absence in the other rows a meaning.
        EXPECT_EQ(served.find("GET /") != std::string::npos, row.request_arrives) << served;
        EXPECT_EQ(served.find("tls-secret-token-42") != std::string::npos, row.request_arrives) << served;
    }
}

TEST(HttpProbeBounds, AnEightHundredMegabyteReplyIsRefusedAtTheBoundWithoutGrowing)
{
    auto service = test_support::FakeHttpService::start();
    ASSERT_TRUE(service);
    test_support::TempDir dir{"kelvo-reply-bound"};
    // A tiny reply gives the probe's own peak memory, to be subtracted from the peak of the huge
    // ones.
    json const small{{"body", "{\"ok\":true}"}};
    service->script("GET", "/small", json::array({small}));
    auto const baseline = probe(dir / "home-small", {{"method", "GET"}, {"base", service->http_base()}, {"path", "/small"}});
    ASSERT_EQ(baseline.answers.size(), 1u);
    ASSERT_EQ(baseline.answers[0]["status"], 200);

    struct Row {
        char const* name;
        bool chunked;
    };
    // Both framings matter: a declared length reveals the size before the body, a chunked reply
    // only as its pieces are counted.
    for (auto const& row : {Row{"declared length", false}, Row{"chunked", true}}) {
        SCOPED_TRACE(row.name);
        // 800 MB made of 64 KiB pieces as the client reads them.
        json const huge{{"bodyRepeat", {{"text", std::string(65536, 'x')}, {"count", 12207}}}, {"chunked", row.chunked}};
        service->script("GET", "/huge", json::array({huge}));
        auto const run = probe(dir / (std::string("home-") + (row.chunked ? "chunked" : "declared")),
                               {{"method", "GET"}, {"base", service->http_base()}, {"path", "/huge"}});
        ASSERT_EQ(run.answers.size(), 1u);
        ASSERT_FALSE(run.answers[0].contains("body")) << "the whole reply came back";
        // The bound is 16 MiB, or 256 pieces of 65536 bytes, while the service offers 12207
        // pieces, 799,997,952 bytes.
        EXPECT_EQ(run.answers[0].value("error", ""),
                  "read Corvenath probe request response failed: response body larger than 16777216 bytes");
        auto failed = events(run, "auth.network.request_failed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0]["data"]["stage"], "read_body");
        // 64 MiB leaves room for a body buffered up to the bound, yet lies far below the 781,248
        // KiB that holding the whole reply would take.
        EXPECT_LT(run.max_rss_kib - baseline.max_rss_kib, 64 * 1024) << "peak growth in KiB";
    }
}

} // namespace probe_bounds_test
