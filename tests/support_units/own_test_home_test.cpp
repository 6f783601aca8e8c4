// A test program started outside scripts/run-tests (here: this one, run again by its own test) works in a HOME
// and a temporary folder of its own below the temporary folder it was given, and leaves nothing there when it
// ends, not even through a child process a test left running.
#include "support/program_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char const* STRAGGLER_RECORD = "KELVO_TEST_STRAGGLER_RECORD";

// Gone, or ended and waiting to be reaped by whoever inherited it.
bool has_ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    auto const state = text.find(") ");
    return state != std::string::npos && state + 2 < text.size() && text[state + 2] == 'Z';
}

// The program run again by the test: reports where it runs and leaves a child running.
void leave_a_child_running(char const* record)
{
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) // none of the parent's pipes, so only its own end could end the child
        ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {sleep_path, seconds, nullptr};
    pid_t child = 0;
    int const spawned = ::posix_spawn(&child, sleep_path, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    std::ofstream(record) << child << "\n" << std::getenv("HOME") << "\n" << std::getenv("TMPDIR") << "\n"
                          << std::getenv("TEST_TMPDIR") << "\n" << ::testing::TempDir() << "\n";
}

TEST(OwnTestHome, AProgramRunOutsideTheTestRunLeavesNothingBehind)
{
    if (char const* record = std::getenv(STRAGGLER_RECORD))
        return leave_a_child_running(record);
    test_support::TempDir const root("own-test-home");
    fs::path const temporary = root / "tmp";
    fs::path const record = root / "straggler.txt";
    fs::create_directories(temporary);
    auto const run = test_support::run_program(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=OwnTestHome.AProgramRunOutsideTheTestRunLeavesNothingBehind"},
        {.env = {{"HOME", (root / "home").string()}, {"TMPDIR", temporary.string()}, {STRAGGLER_RECORD, record.string()}},
         .unset_env = {"TEST_TMPDIR"}});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    std::ifstream lines(record);
    pid_t child = 0;
    std::string home, tmpdir, test_tmpdir, gtest_temp;
    lines >> child >> home >> tmpdir >> test_tmpdir >> gtest_temp;
    ASSERT_GT(child, 0);
    EXPECT_EQ(fs::path(home).parent_path(), temporary);
    EXPECT_TRUE(fs::path(home).filename().string().starts_with("kelvo-test-home.")) << home;
    EXPECT_EQ(fs::path(tmpdir).parent_path(), temporary);
    EXPECT_TRUE(fs::path(tmpdir).filename().string().starts_with("kelvo-test-temp.")) << tmpdir;
    EXPECT_EQ(test_tmpdir, tmpdir);
    EXPECT_EQ(gtest_temp, tmpdir + "/");

    EXPECT_TRUE(has_ended(child)) << "the child it left running ended with it";
    if (!has_ended(child))
        ::kill(child, SIGKILL); // not left behind when the test fails
    EXPECT_TRUE(fs::is_empty(temporary)) << "its HOME and its temporary folder are gone";
}

} // namespace
