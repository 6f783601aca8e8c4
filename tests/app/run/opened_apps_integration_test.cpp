// The apps the log folder's opener starts outlive it and come to the program, a child subreaper while the Gateway
// runs: 40 opens whose apps then end by themselves leave no zombie behind, and no app is killed. The opener is
// tests/fakes/fake_xdg_open.sh, which starts one such app per call.
#include "gateway/runtime/kelvo_invoke_process.h"
#include "support/file_text.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The zombies whose parent is `parent`.
int zombies_of(pid_t parent)
{
    int count = 0;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const stat = test_support::file_text(entry.path() / "stat");
        auto const close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size())
            continue;
        if (stat[close + 2] == 'Z' && std::atoi(stat.c_str() + close + 4) == parent)
            ++count;
    }
    return count;
}

int lines_in(fs::path const& file)
{
    std::error_code error;
    if (!fs::exists(file, error))
        return 0;
    auto const text = test_support::file_text(file);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(OpenedApps, FortyAppsThatOutliveTheirOpenerAreReapedAndNeverKilled)
{
    gateway_test::TempDir home("opened-apps");
    fs::create_directories(home.path() / "bin");
    fs::create_symlink(fs::path(KELVO_SOURCE_DIR) / "tests" / "fakes" / "fake_xdg_open.sh", home.path() / "bin" / "xdg-open");
    gateway_test::write_file(home.path() / "script.json", "{}");
    auto const record = home.path() / "opened.txt";
    char const* path = std::getenv("PATH");
    auto env = gateway_test::scripted_gateway_env(home.path(), {
        {"PATH", (home.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"FAKE_XDG_OPEN_RECORD", record.string()},
        {"FAKE_XDG_OPEN_APP", "1"},
        {"LOCALAPPDATA", (home.path() / "local").string()}});
    gateway_test::KelvoInvokeProcess invoke(home, std::move(env));
    ASSERT_TRUE(invoke.read_event("gateway:ready"));
    constexpr int OPENS = 40;
    for (int open = 0; open < OPENS; ++open) {
        auto const answer = invoke.call("open_log_folder", Json::object());
        ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
    }
    ASSERT_EQ(lines_in(record), OPENS);
    gateway_test::write_file(record.string() + ".release", "");
    EXPECT_TRUE(test_support::wait_until([&] { return lines_in(record.string() + ".apps") == OPENS; }))
        << lines_in(record.string() + ".apps") << " apps ended by themselves";
    EXPECT_TRUE(test_support::wait_until([&] { return zombies_of(invoke.pid()) == 0; }))
        << zombies_of(invoke.pid()) << " zombies left under the program";
    auto const status = invoke.finish(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (platform_process::ExitStatus{.code = 0, .signal = std::nullopt}));
}

} // namespace
