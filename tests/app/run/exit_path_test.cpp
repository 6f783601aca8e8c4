/*
 * Exercises the exit cleanup, the quit and the main window's close decision by calling them
 * directly. The cleanup gets a real process tree, and its effect is read from captured stderr, the
 * signal that ended the root and the logs under a temporary home. Quit and close meet only in an
 * AppExitFlag: quit_application sets it before calling the exit callback, and
 * main_window_close_allowed reads it. With a poisoned or null flag, quit still exits while the
 * close stays refused.
 */
#include "app/run/exit_path.h"

#include "gateway/runtime/runtime_state.h"
#include "platform/child_processes.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace child_processes;

TEST(ExitCleanup, KillsTheGatewayTreeAfterShuttingNotificationsDown)
{
    TempHome home;
    // The closing ":" keeps the shell from replacing itself with the second sleep, so the root
    // stays a shell with two children.
    pid_t const root = spawn_shell("sleep 60 & sleep 60; :", NewGroup::Yes);
    ASSERT_GT(root, 0);
    ASSERT_TRUE(wait_until([&] { return count_named(tree_of(root), "sleep") == 2; }));
    // Taken while the root still lives, because its descendants can't be found through it after
    // the kill.
    auto const tree = tree_of(root);

    gateway_runtime::GatewayRuntimeState state;
    state.set_pid(static_cast<std::uint32_t>(root));
    // Stays empty if the hook never runs, so the comparison with true fails for a skipped hook as
    // well as for a late one.
    std::optional<bool> alive_at_notifications;
    testing::internal::CaptureStderr();
    exit_path::run_exit_cleanup(&state, [&] { alive_at_notifications = !is_gone(root); });
    std::string const pid = std::to_string(root);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "App exiting \u2014 killing Gateway runtime PID " + pid + "\nKilled PID " + pid + "\n");
    EXPECT_EQ(alive_at_notifications, true) << "notifications are shut down before the kill";

    // The root is this test's own child, so it is reaped here, which also yields the signal; the
    // sleeps are not, so their end is polled for.
    EXPECT_EQ(reap_signal(root), SIGKILL);
    for (auto const& process : tree)
        EXPECT_TRUE(wait_until([&] { return is_gone(process.pid); })) << process.pid;
    EXPECT_EQ(state.take_pid(), std::nullopt) << "the slot is left empty";
    auto const logs = home.all_logs();
    EXPECT_NE(logs.find("app.exit.kill_gateway_runtime"), std::string::npos) << logs;
    EXPECT_NE(logs.find("killing Gateway runtime PID " + pid), std::string::npos) << logs;
}

TEST(ExitCleanup, WithoutAGatewayProcessNothingIsKilledOrWritten)
{
    TempHome home;
    gateway_runtime::GatewayRuntimeState idle;
    struct Row {
        char const* name;
        gateway_runtime::GatewayRuntimeState* state;
    };
    Row const rows[] = {{"no child id", &idle}, {"state not registered", nullptr}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        int notifications = 0;
        testing::internal::CaptureStderr();
        exit_path::run_exit_cleanup(row.state, [&] { ++notifications; });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(notifications, 1);
    }
    exit_path::run_exit_cleanup(nullptr, {}); // an empty notifications hook is allowed
    EXPECT_EQ(home.all_logs(), "");
}

TEST(QuitApplication, SetsTheFlagBeforeTheExitAndExitsEvenWhenItCannot)
{
    AppExitFlag flag;
    std::vector<int> exits;
    bool flag_seen_at_exit = false;
    exit_path::quit_application(&flag, [&](int code) {
        exits.push_back(code);
        // Read inside the callback, since after quit_application returns either order would look
        // the same.
        flag_seen_at_exit = exit_path::main_window_close_allowed(&flag);
    });
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(flag_seen_at_exit) << "the closes of the exit must already be let through";

    AppExitFlag poisoned;
    poisoned.exiting().poison_for_test();
    exit_path::quit_application(&poisoned, [&](int code) { exits.push_back(code); });
    exit_path::quit_application(nullptr, [&](int code) { exits.push_back(code); });
    // The list still holds the first quit's 0; the poisoned and the null flag each add one more.
    EXPECT_EQ(exits, (std::vector<int>{0, 0, 0}));
}

TEST(MainWindowClose, GoesThroughOnlyOnceQuitHasSetTheFlag)
{
    AppExitFlag running;
    AppExitFlag quitting;
    exit_path::quit_application(&quitting, [](int) {});
    AppExitFlag poisoned;
    exit_path::quit_application(&poisoned, [](int) {});
    // Poisoned after the quit, so the refusal comes from the lock's state and not from a flag that
    // was never set.
    poisoned.exiting().poison_for_test();
    struct Row {
        char const* name;
        AppExitFlag* flag;
        bool allowed;
    };
    Row const rows[] = {
        {"running", &running, false},
        {"after quit", &quitting, true},
        {"poisoned lock", &poisoned, false},
        {"no flag registered", nullptr, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(exit_path::main_window_close_allowed(row.flag), row.allowed);
    }
}

} // namespace
