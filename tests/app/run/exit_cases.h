// The ways a run can be waiting when its input ends, as one table for kelvo-invoke headless and under --gtk: a
// sign-in whose browser never comes back, a sign-out's activation listener, an update worker inside a TLS
// download that drips, and an imported template's connector check the fake Gateway never answers. Each run must end with code 0 and no
// signal within its row's limit, and close the flow's loopback port. The browser is tests/fakes/fake_xdg_open.sh,
// which records the address and never visits it.
// The quit cases: a call still waiting on a service that never answers (or only trickles: a knowledge or a
// marketplace download) or on a keyring prompt
// nobody answers, ended by Quit (SIGTERM to kelvo-invoke) both at once and once the peer has the request. Each run
// must end with code 0 and no signal, the call answered with its failure.
#pragma once

#include "gateway/runtime/kelvo_invoke_process.h"
#include "support/fake_http_service.h"
#include "support/private_bus_launcher.h"
#include "support/file_text.h"
#include "support/package_corpus.h"
#include "support/sha256.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace exit_cases {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ExitCase {
    char const* name;
    char const* command;
    Json args;
    bool opens_port; // the flow's loopback listener, named in the opened address
    // What a run that hangs would pass: well below the sign-out listener's 75 s, the sign-in's endless wait and a
    // dripping download's minutes, and above the slow window teardown of a loaded machine. Each run's time is
    // recorded as a test property (COMMAND_exit_ms_RUN).
    std::chrono::milliseconds limit;
    // With a name, the row runs the fake Gateway signed in, imports a template with one connector (the command
    // is that import's commit), and ends the input once the Gateway read this control request, which it never
    // answers. Headless only: under --gtk the import's file dialog is a real one.
    char const* unanswered_control = nullptr;
};

// 8 MiB at 64 KiB every 200 ms: the download is still running when the input ends.
inline constexpr char const* DRIPPING_INSTALLER = "/installer/drip=65536x200,rangeDrip/8388608/kelvo-setup-3.15.0.exe";

inline std::vector<ExitCase> exit_case_rows()
{
    return {
        {"a sign-in the browser never completes", "start_login_flow", Json::object(), true, 6s},
        {"a sign-out's activation listener", "start_logout_flow", {{"logoutUrl", "https://127.0.0.1:9/logout"}}, true, 6s},
        {"a prefetch inside its download", "prefetch_update_artifact_async", Json::object(), false, 10s},
        {"an installation inside its download", "install_update_and_restart_async", Json::object(), false, 10s},
        {"a connector check the Gateway never answers", "template_package_broker_commit_import", Json::object(), false,
         6s, "template.connector.check"},
    };
}

inline bool port_accepts(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The loopback port in the last address the fake browser was asked to open (127.0.0.1%3A{port}, form-encoded).
inline std::uint16_t opened_port(fs::path const& record)
{
    std::ifstream in(record);
    std::string line, last;
    while (std::getline(in, line))
        last = line;
    std::smatch match;
    if (!std::regex_search(last, match, std::regex("127\\.0\\.0\\.1%3A([0-9]+)")))
        return 0;
    return static_cast<std::uint16_t>(std::stoi(match[1]));
}

// A template with one connector, as an import's file dialog picks it, and a Gateway that verifies and accepts the
// connector but answers no other control request.
inline void write_connector_import(fs::path const& home)
{
    std::string const package = "connector package";
    std::string const snapshot = R"({"schema_version":1,"config":{}})";
    std::string const id = "dep_connector_cal";
    auto const digest = [](std::string const& bytes) { return "sha256:" + sha256::sha256_hex(bytes); };
    Json const entry{{"id", id}, {"kind", "connector"}, {"display_name", "Calendar"}, {"package_digest", digest(package)},
                     {"config_snapshot_path", "dependencies/" + id + "/config.snapshot.json"},
                     {"config_snapshot_digest", digest(snapshot)}};
    std::map<std::string, std::string> const files{
        {"TEMPLATE.md", test_support::demo_template_md()},
        {"template-dependencies.json", Json{{"schema_version", 1}, {"dependencies", Json::array({entry})}}.dump()},
        {"dependencies/" + id + "/package.kelvo-connector", package},
        {"dependencies/" + id + "/config.snapshot.json", snapshot},
        {"dependencies/" + id + "/resource.metadata.json", R"({"schema_version":1,"description":"Reads."})"}};
    test_support::write_bytes(home / "connector.zip", test_support::build_zip(test_support::package_entries(files)));
    gateway_test::write_file(home / "answers.txt", (home / "connector.zip").string() + "\n");
    Json const consent{{"acceptUnverifiedPublisher", true}, {"acceptExecutableCode", false}, {"acceptInsecureHttp", false}};
    Json const verified{{"reply", {{"ok", true}, {"data", {{"ok", true}, {"packageDigest", "$sourceDigest"}}}}}};
    gateway_test::write_file(home / "script.json", Json{
        {"commands", {{"connector.package.verify", Json::array({verified})}}},
        {"controls", {{"template.connector.acceptance.preview",
                       {{{"reply", {{"ok", true}, {"packageDigest", "$sourceDigest"}, {"acceptancePlanId", "plan_1"},
                                    {"requiredConsent", consent}, {"accepted", false}}}}}},
                      {"template.connector.acceptance.commit", {{{"reply", {{"ok", true}, {"accepted", true}}}}}}}}}.dump());
}

// Runs every row `runs` times through kelvo-invoke with `args` ("--gtk" or none).
inline void run_exit_cases(std::vector<std::string> const& args, int runs)
{
    auto service = test_support::FakeHttpService::start_fake("fake_release_service.mjs", test_support::FakeHttpService::Tls::On);
    ASSERT_TRUE(service);
    service->script("GET", "/meta/update-meta-win.json",
                    Json::array({{{"bodyJson", {{"releaseVersion", "3.15.0"},
                                                {"artifacts", Json::array({{{"relativePath", DRIPPING_INSTALLER},
                                                                            {"size", 8388608},
                                                                            {"md5", std::string(32, 'a')},
                                                                            {"sha256", std::string(64, 'b')}}})}}},
                                  {"repeat", true}}}));
    for (auto const& row : exit_case_rows()) {
        if (row.unanswered_control && !args.empty())
            continue;
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(std::string(row.name) + ", run " + std::to_string(run + 1));
            gateway_test::TempDir home("exit-cases");
            fs::create_directories(home.path() / "bin");
            fs::create_symlink(fs::path(KELVO_SOURCE_DIR) / "tests" / "fakes" / "fake_xdg_open.sh", home.path() / "bin" / "xdg-open");
            auto const record = home.path() / "opened.txt";
            char const* path = std::getenv("PATH");
            std::vector<std::pair<std::string, std::string>> env{
                {"PATH", (home.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                {"FAKE_XDG_OPEN_RECORD", record.string()},
                {"KELVO_UPDATE_METADATA_URL", service->https_base() + "/meta/update-meta-win.json"},
                {"KELVO_HTTP_CA_FILE", service->ca_file()},
                {"TMPDIR", home.path().string()},
                {"LOCALAPPDATA", (home.path() / "local").string()}};
            if (row.unanswered_control) {
                write_connector_import(home.path());
                auto const gateway = gateway_test::scripted_gateway_env(
                    home.path(), {{"KELVO_INVOKE_DIALOG_ANSWERS", (home / "answers.txt").string()}});
                env.insert(env.end(), gateway.begin(), gateway.end());
            } else {
                env.emplace_back("KELVO_DISABLE_GATEWAY_RUNTIME", "1");
            }
            gateway_test::KelvoInvokeProcess invoke(home, std::move(env), {}, args);
            std::uint16_t port = 0;
            if (row.unanswered_control) {
                ASSERT_TRUE(invoke.read_event("gateway:ready"));
                Json const identity{{"cloudIdentityRevision", 1}, {"cloudAuthPhase", "authenticated"},
                                    {"cloudExternalUserId", "u1"}, {"cloudCompanyId", "c1"}};
                auto const signed_in = invoke.call("set_config_snapshot", {{"config", identity}});
                ASSERT_TRUE(signed_in && signed_in->contains("ok"));
                auto const begun = invoke.call("template_package_broker_begin_import", Json::object());
                ASSERT_TRUE(begun && begun->contains("ok")) << (begun ? begun->dump() : "no answer");
                auto const committed = invoke.call(row.command, {{"operationId", (*begun)["ok"].value("operationId", "")}});
                ASSERT_TRUE(committed && committed->contains("ok")) << (committed ? committed->dump() : "no answer");
                std::string const asked = std::string(R"(\"name\":\")") + row.unanswered_control + R"(\")";
                ASSERT_TRUE(test_support::wait_until([&] {
                    std::error_code error;
                    return fs::exists(home / "record.jsonl", error)
                        && test_support::file_text(home / "record.jsonl").find(asked) != std::string::npos;
                })) << "the fake Gateway read " << row.unanswered_control;
            } else {
                auto const answer = invoke.call(row.command, row.args, 120s);
                ASSERT_TRUE(answer);
                ASSERT_FALSE(answer->contains("error")) << *answer;
                port = row.opens_port ? opened_port(record) : 0;
                if (row.opens_port) {
                    ASSERT_NE(port, 0) << "the browser was asked to open the flow's page";
                    EXPECT_TRUE(port_accepts(port));
                } else {
                    // The worker is inside its download when the input ends.
                    auto const deadline = std::chrono::steady_clock::now() + 30s;
                    std::string phase;
                    while (phase != "downloading" && std::chrono::steady_clock::now() < deadline) {
                        auto const progress = invoke.call("get_update_download_progress", Json::object());
                        ASSERT_TRUE(progress);
                        phase = (*progress)["ok"].value("phase", "");
                    }
                    EXPECT_EQ(phase, "downloading");
                }
            }
            auto const started = std::chrono::steady_clock::now();
            auto const status = invoke.finish(row.limit + 10s);
            auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            ASSERT_TRUE(status) << "still running after " << (row.limit + 10s).count() << " ms";
            EXPECT_EQ(*status, (platform_process::ExitStatus{.code = 0, .signal = std::nullopt}));
            EXPECT_LE(took, row.limit);
            ::testing::Test::RecordProperty(std::string(row.command) + "_exit_ms_" + std::to_string(run + 1), std::to_string(took.count()));
            if (row.opens_port) {
                EXPECT_FALSE(port_accepts(port)) << "the port is closed";
            }
        }
    }
}

struct QuitCase {
    char const* name;
    char const* command;
    Json args;          // "$BASE" in a text stands for the silent service's HTTPS base, "$HOME" for the run's home
    char const* method; // the request the service takes and never finishes; none: the keyring prompt waits
    std::string path;
    Json reply;
};

inline std::vector<QuitCase> quit_case_rows()
{
    Json const silent{{"noReply", true}, {"repeat", true}};
    std::string const document = "/api/dravo/documents/0123abcd-4567-89ef-abcd-0123456789ab/content";
    Json const knowledge{{"gatewayBase", "$BASE"}, {"authorization", "Bearer tok"}};
    auto with = [&](Json extra) {
        extra.update(knowledge);
        return extra;
    };
    return {
        {"a pending identity call", "corvenath_current_user",
         {{"token", "tk"}, {"executionId", "quit"}, {"corvenathAuthBase", "$BASE"}}, "GET", "/api/corvenath/auth/me", silent},
        {"an update check", "check_for_update", {{"baseUrl", "$BASE"}}, "GET", "/api/v1/releases/kelvo-app/meta-info", silent},
        {"a knowledge query", "knowledge_dravo_json_request", with({{"method", "GET"}, {"path", "/api/dravo/document-access"}}),
         "GET", "/api/dravo/document-access", silent},
        {"a trickling knowledge download", "knowledge_dravo_download_to_file",
         with({{"method", "GET"}, {"path", document}, {"destinationPath", "$HOME/ws/r.pdf"}}), "GET", document,
         {{"body", std::string(100'000, 'p')}, {"trickleMs", 20}, {"repeat", true}}},
        {"a stalled chunk upload", "knowledge_object_storage_request",
         with({{"method", "put"}, {"path", "/api/dravo/v1/upload-sessions/s1/chunks?offset=0012"},
               {"binaryBody", Json::array({0, 1, 255})}, {"contentType", nullptr}, {"jsonBody", nullptr}}),
         "PUT", "/api/dravo/v1/upload-sessions/s1/chunks", silent},
        {"the settings test against a silent endpoint", "test_api",
         {{"apiKey", "k"}, {"baseUrl", "$BASE/silent"}, {"language", "en"}}, "POST", "/silent/chat/completions", silent},
        {"a trickling marketplace download", "corvenath_tovrel_template_bytes",
         {{"path", "/api/tovrel/template-icons"}, {"token", "tk"}, {"corvenathAuthBase", "$BASE"}}, "GET",
         "/api/tovrel/template-icons", {{"body", std::string(100'000, 'i')}, {"trickleMs", 20}, {"repeat", true}}},
        {"an unanswered keyring prompt", "get_api_key", Json::object(), nullptr, "", Json()},
    };
}

// The kelvo-invoke below `launcher` (itself when it was started without one), by the process table.
inline pid_t kelvo_invoke_below(pid_t launcher)
{
    auto parent_of = [](pid_t pid) -> std::pair<pid_t, std::string> {
        auto const stat = test_support::file_text("/proc/" + std::to_string(pid) + "/stat");
        auto const open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            return {0, ""};
        return {static_cast<pid_t>(std::atoi(stat.c_str() + close + 4)), stat.substr(open + 1, close - open - 1)};
    };
    for (auto const& entry : fs::directory_iterator("/proc")) {
        pid_t const pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0 || parent_of(pid).second != "kelvo-invoke")
            continue;
        for (pid_t up = pid; up > 1; up = parent_of(up).first)
            if (up == launcher)
                return pid;
    }
    return 0;
}

// `args` with its "$BASE" and "$HOME" texts filled in.
inline Json filled(Json args, std::string const& base, std::string const& home)
{
    for (auto& [key, value] : args.items()) {
        if (!value.is_string())
            continue;
        auto text = value.get<std::string>();
        for (auto const& [mark, by] : {std::pair<std::string, std::string>{"$BASE", base}, {"$HOME", home}})
            if (auto at = text.find(mark); at != std::string::npos)
                text.replace(at, mark.size(), by);
        value = text;
    }
    return args;
}

// Runs every quit row twice through kelvo-invoke with `args`: Quit right after the call, and Quit once the
// service (or the keyring) holds it.
inline void run_quit_cases(std::vector<std::string> const& args)
{
    auto service = test_support::FakeHttpService::start(test_support::FakeHttpService::Tls::On);
    ASSERT_TRUE(service);
    for (auto const& row : quit_case_rows()) {
        if (row.method)
            service->script(row.method, row.path, Json::array({row.reply}));
    }
    auto const script = (fs::path(KELVO_SOURCE_DIR) / "tests/fakes/fake_secret_service.py").string();
    for (auto const& row : quit_case_rows()) {
        for (bool const mid_transfer : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (mid_transfer ? ", mid-transfer" : ", at once"));
            gateway_test::TempDir home("quit-cases");
            fs::create_directories(home.path() / "ws");
            auto const record = (home.path() / "secret-calls.txt").string();
            std::vector<std::pair<std::string, std::string>> env{
                {"KELVO_UPDATE_METADATA_URL", service->https_base() + "/meta/update-meta-win.json"},
                {"KELVO_HTTP_CA_FILE", service->ca_file()},
                {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
                {"TMPDIR", home.path().string()},
                {"LOCALAPPDATA", (home.path() / "local").string()},
                {"FAKE_SECRET_PROMPT", "wait"}};
            std::vector<std::string> launcher;
            if (!row.method)
                launcher = test_support::private_bus_launcher("/usr/bin/python3 '" + script + "' '" + record + "' '" + record
                    + ".ready' >&2 & n=0; while [ ! -e '" + record + ".ready' ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done");
            gateway_test::KelvoInvokeProcess invoke(home, std::move(env), std::move(launcher), args);
            ASSERT_TRUE(invoke.call("renderer_fs_set_workspace_root", {{"path", (home.path() / "ws").string()}}));
            auto const before = row.method ? service->requests_to(row.path).size() : 0;
            invoke.send_lines({Json{{"cmd", row.command}, {"args", filled(row.args, service->https_base(), home.path().string())}}.dump()});
            if (mid_transfer) {
                ASSERT_TRUE(test_support::wait_until([&] {
                    if (row.method)
                        return service->requests_to(row.path).size() > before;
                    std::error_code error;
                    return fs::exists(record, error) && test_support::file_text(record).find("Prompt.Prompt") != std::string::npos;
                })) << "the peer holds the call";
            }
            auto const started = std::chrono::steady_clock::now();
            pid_t const target = kelvo_invoke_below(invoke.pid());
            ASSERT_GT(target, 0);
            ASSERT_EQ(::kill(target, SIGTERM), 0);
            auto const status = invoke.finish(10s);
            auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            ASSERT_TRUE(status) << "still running 10 s after Quit";
            EXPECT_EQ(*status, (platform_process::ExitStatus{.code = 0, .signal = std::nullopt}));
            ::testing::Test::RecordProperty(std::string(row.command) + (mid_transfer ? "_mid_ms" : "_at_once_ms"), std::to_string(took.count()));
            if (mid_transfer) {
                bool failed = false;
                for (auto const& line : invoke.lines())
                    failed = failed || (line.value("id", 0) == 2 && line.contains("error"));
                EXPECT_TRUE(failed) << "the call answered its failure";
            }
        }
    }
}

} // namespace exit_cases
