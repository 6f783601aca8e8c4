// The ways a run can be waiting when its input ends, as one table for kelvo-invoke headless and under --gtk: a
// sign-in whose browser never comes back, a sign-out's activation listener, and an update worker inside a TLS
// download that drips. Each run must end with code 0 and no signal within its row's limit, and close the flow's
// loopback port. The browser is tests/fakes/fake_xdg_open.sh, which records the address and never visits it.
#pragma once

#include "gateway/runtime/kelvo_invoke_process.h"
#include "support/fake_http_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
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
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(std::string(row.name) + ", run " + std::to_string(run + 1));
            gateway_test::TempDir home("exit-cases");
            fs::create_directories(home.path() / "bin");
            fs::create_symlink(fs::path(KELVO_SOURCE_DIR) / "tests" / "fakes" / "fake_xdg_open.sh", home.path() / "bin" / "xdg-open");
            auto const record = home.path() / "opened.txt";
            char const* path = std::getenv("PATH");
            gateway_test::KelvoInvokeProcess invoke(home,
                {{"PATH", (home.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"FAKE_XDG_OPEN_RECORD", record.string()},
                 {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
                 {"KELVO_UPDATE_METADATA_URL", service->https_base() + "/meta/update-meta-win.json"},
                 {"KELVO_HTTP_CA_FILE", service->ca_file()},
                 {"TMPDIR", home.path().string()},
                 {"LOCALAPPDATA", (home.path() / "local").string()}},
                {}, args);
            auto const answer = invoke.call(row.command, row.args, 120s);
            ASSERT_TRUE(answer);
            ASSERT_FALSE(answer->contains("error")) << *answer;
            std::uint16_t const port = row.opens_port ? opened_port(record) : 0;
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

} // namespace exit_cases
