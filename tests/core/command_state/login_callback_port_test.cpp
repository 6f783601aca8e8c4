#include "core/command_state/login_callback_port.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace command_state;

TEST(LoginCallbackPort, RemembersTheLastBoundPort)
{
    remember_login_callback_port(43117);
    EXPECT_EQ(remembered_login_callback_port(), 43117);
    // A later sign-in that had to take another port remembers that one instead.
    remember_login_callback_port(51002);
    EXPECT_EQ(remembered_login_callback_port(), 51002);
}

// NB: Both checks need a process of their own: one sees the port before anything set it, and poisoning is
// permanent. The threadsafe style runs the child as a fresh execution of this test alone.
TEST(LoginCallbackPortDeathTest, StartsEmptyAndABrokenLockReadsAsNoPortAndSkipsTheStore)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool empty_at_start = remembered_login_callback_port() == std::nullopt;
            remember_login_callback_port(43117);
            login_callback_port_state().poison_for_test();
            remember_login_callback_port(51002);
            bool broken_reads_empty = remembered_login_callback_port() == std::nullopt;
            std::exit(empty_at_start && broken_reads_empty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
