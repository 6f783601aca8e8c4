/*
 * Checks that opening a path passes it to xdg-open as one argument, and that failures come back as
 * texts. A fake opener records its arguments or exits with a chosen status, and a changed PATH
 * makes the program missing or slow.
 */
#include "platform/shell_open.h"

#include "logging/fake_opener.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ShellOpen, PathIsOneArgumentNeverShellText)
{
    log_test::FakeOpener opener;
    std::filesystem::path tricky = "/tmp/a folder; $(touch /tmp/kelvo-pwned) 'x'";
    ASSERT_TRUE(platform_shell::open_path(tricky).has_value());
    // A path split at its spaces would show up as several lines.
    EXPECT_EQ(opener.arguments(), tricky.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists("/tmp/kelvo-pwned"));
}

TEST(ShellOpen, FailuresBecomeTexts)
{
    {
        log_test::FakeOpener opener(4);
        auto opened = platform_shell::open_path("/tmp/missing-folder");
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), "failed to open path via xdg-open: exit status 4");
    }
    {
        log_test::ScopedEnv env;
        env.set("PATH", "/nonexistent-bin");
        auto opened = platform_shell::open_path("/tmp");
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), "failed to open path via xdg-open: No such file or directory");
    }
    auto empty = platform_shell::open_path("");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "path is required");
}

TEST(ShellOpen, OpenerStillRunningCountsAsStarted)
{
    log_test::TempDir dir;
    log_test::write_file(dir.path() / "xdg-open", "#!/bin/sh\nsleep 2\nexit 9\n");
    chmod((dir.path() / "xdg-open").c_str(), 0755);
    log_test::ScopedEnv env;
    env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
    // The script runs for 2 s and then fails, but the wait ends after 100 ms and reports success.
    // The 1.5 s limit shows that the call did not wait for the script's exit.
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform_shell::open_path("/tmp", 100ms).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

} // namespace
