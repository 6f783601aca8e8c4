#include "platform/kill_pid.h"

#include "child_processes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

using namespace child_processes;

TEST(KillPid, ReportsAKilledTree)
{
    pid_t const root = spawn_shell("sleep 60 & sleep 60; :", NewGroup::No);
    ASSERT_GT(root, 0);
    ASSERT_TRUE(wait_until([&] { return count_named(tree_of(root), "sleep") == 2; }));
    auto const tree = tree_of(root);

    testing::internal::CaptureStderr();
    auto const outcome = platform_process::kill_pid(static_cast<std::uint32_t>(root));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Killed PID " + std::to_string(root) + "\n");
    EXPECT_TRUE(outcome.has_value());

    EXPECT_EQ(reap_signal(root), SIGKILL);
    for (auto const& process : tree)
        EXPECT_TRUE(wait_until([&] { return is_gone(process.pid); })) << process.pid;

    // Reaped, the root is gone for good: stopping it again has nothing left to do.
    testing::internal::CaptureStderr();
    auto const again = platform_process::kill_pid(static_cast<std::uint32_t>(root));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Killed PID " + std::to_string(root) + "\n");
    EXPECT_TRUE(again.has_value());
}

TEST(KillPid, ReportsARefusedOrFailedKill)
{
    struct Row {
        char const* name;
        std::uint32_t pid;
        std::string expected;
    };
    Row const rows[] = {
        { "zero", 0, "Failed to kill PID 0: refusing to kill pid 0: Invalid argument\n" },
        { "init", 1, "Failed to kill PID 1: refusing to kill pid 1: Invalid argument\n" },
        { "all_ones", 4294967295u, "Failed to kill PID 4294967295: refusing to kill pid -1: Invalid argument\n" },
        { "ourselves", static_cast<std::uint32_t>(::getpid()),
            "Failed to kill PID " + std::to_string(::getpid()) + ": refusing to kill our own process "
                + std::to_string(::getpid()) + ": Invalid argument\n" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStderr();
        auto const outcome = platform_process::kill_pid(row.pid);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.expected);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error() + "\n", row.expected);
    }
}

} // namespace
