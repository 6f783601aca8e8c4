/*
 * Runs the process functions against real children: shells with sleeping descendants are started,
 * killed as a tree and then checked for the signal and for leftovers. The tests wait until a tree
 * has its full size and note its members before the kill, because parent links are lost once the
 * root dies. Other tests cover the pids that must be refused, a caller that sits inside its own
 * target, and a detached child in a session of its own.
 */
#include "platform/process.h"
#include "platform/spawn.h"

#include "child_processes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <unistd.h>

namespace {

using namespace child_processes;

struct TreeCase {
    char const* name;
    char const* script;
    // How many processes named "sleep" the script has running once it is fully started; the test
    // waits for exactly this number before it kills.
    std::size_t sleepers;
};

// GoogleTest finds this by argument lookup and prints the row's name instead of the struct's raw
// bytes.
void PrintTo(TreeCase const& row, std::ostream* out) { *out << row.name; }

class KillProcessTree : public testing::TestWithParam<TreeCase> {};

TEST_P(KillProcessTree, KillsTheRootAndEveryDescendant)
{
    auto const& row = GetParam();
    // Without a group of its own the root stays in the test's group, so its descendants have to be
    // found through their parent links.
    pid_t const root = spawn_shell(row.script, NewGroup::No);
    ASSERT_GT(root, 0);
    ASSERT_TRUE(wait_until([&] { return count_named(tree_of(root), "sleep") == row.sleepers; }))
        << "the tree never reached its full size";
    auto const tree = tree_of(root);

    auto const killed = platform_process::kill_process_tree(root);
    ASSERT_TRUE(killed.has_value()) << killed.error().message();

    // The root is the test's own child and has to be reaped here. The descendants are not, so
    // their end can only be polled for.
    EXPECT_EQ(reap_signal(root), SIGKILL);
    for (auto const& process : tree) {
        SCOPED_TRACE(process.comm + " " + std::to_string(process.pid));
        EXPECT_TRUE(wait_until([&] { return is_gone(process.pid); }));
    }
}

// In the nested row the inner shell runs two sleeps and the outer one a third. The closing ":"
// leaves each shell something to do, so it cannot replace itself with its last sleep.
INSTANTIATE_TEST_SUITE_P(Rows, KillProcessTree,
    testing::Values(TreeCase { "background_and_foreground_sleep", "sleep 60 & sleep 60", 2 },
        TreeCase { "nested_shells", "sh -c 'sleep 60 & sleep 60; :' & sleep 60; :", 3 }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(KillProcessTreeGroup, ReachesGroupMembersWhoseParentAlreadyEnded)
{
    // The subshell starts a sleeper and ends at once, so that sleeper is no longer a descendant of the root;
    // only the process group still ties it to the tree.
    pid_t const root = spawn_shell("(sleep 60 &); sleep 60; :", NewGroup::Yes);
    ASSERT_GT(root, 0);
    // Counted through the group, because the orphaned sleeper no longer appears below the root.
    ASSERT_TRUE(wait_until([&] { return count_named(group_of(root), "sleep") == 2; }));
    auto const group = group_of(root);

    auto const killed = platform_process::kill_process_tree(root);
    ASSERT_TRUE(killed.has_value()) << killed.error().message();

    EXPECT_EQ(reap_signal(root), SIGKILL);
    for (auto const& process : group) {
        SCOPED_TRACE(process.comm + " " + std::to_string(process.pid));
        EXPECT_TRUE(wait_until([&] { return is_gone(process.pid); }));
    }
}

TEST(KillProcessTreeRefusal, NeverSignalsInitEverythingOrOurselves)
{
    // For kill(), 0 means the caller's group, -1 every process it may signal and other negatives a
    // whole group; 1 is init. INT32_MIN also has no positive counterpart.
    std::int32_t const refused[] = { 0, 1, -1, -2, INT32_MIN, static_cast<std::int32_t>(::getpid()) };
    for (auto const pid : refused) {
        SCOPED_TRACE(pid);
        auto const killed = platform_process::kill_process_tree(pid);
        ASSERT_FALSE(killed.has_value());
        EXPECT_EQ(killed.error().error_number, EINVAL);
        EXPECT_NE(killed.error().message().find("refusing to kill"), std::string::npos) << killed.error().message();
    }
}

TEST(KillProcessTreeRefusal, EndedProcessIsAnError)
{
    pid_t const child = ::fork();
    if (child == 0)
        ::_exit(0);
    // Reaping frees the pid, so the later kill finds no such process; an unreaped child would
    // still accept signals.
    ASSERT_EQ(reap_signal(child), 0);

    auto const killed = platform_process::kill_process_tree(child);
    ASSERT_FALSE(killed.has_value());
    EXPECT_EQ(killed.error().call, "kill");
    EXPECT_EQ(killed.error().error_number, ESRCH);
}

TEST(KillProcessTreeRefusal, SparesTheCallerAndItsGroupInsideTheTree)
{
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t const leader = ::fork();
    if (leader == 0) {
        ::setpgid(0, 0);
        // Forked after the leader has made its own group, so the caller belongs to that group as
        // well as to the tree.
        pid_t const caller = ::fork();
        if (caller == 0) {
            // A descendant of the target and a member of its group asks to kill the target.
            ::close(report[0]);
            // The parent is the leader, which keeps its pid when it turns into sleep.
            auto const killed = platform_process::kill_process_tree(::getppid());
            char const outcome = killed ? 'K' : 'E';
            (void)!::write(report[1], &outcome, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(report[1]);

    char outcome = '?';
    // With the other write ends closed, a caller killed before it wrote makes this return 0
    // instead of blocking.
    ssize_t const got = ::read(report[0], &outcome, 1);
    ::close(report[0]);
    EXPECT_EQ(got, 1) << "the caller was killed by its own request";
    EXPECT_EQ(outcome, 'K');
    EXPECT_EQ(reap_signal(leader), SIGKILL);
}

// The session id: the sixth field of /proc/PID/stat (after the name in parentheses).
pid_t session_of_process(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The name may itself hold blanks or parentheses, so reading starts two characters after the
    // last ")". For "12 (a) b) S 1 12 12" that leaves "S 1 12 12", and the session is 12.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t parent = 0, group = 0, session = 0;
    rest >> state >> parent >> group >> session;
    return session;
}

TEST(SpawnNewSession, TheChildLeadsItsSessionAndADetachedOneRunsOnUntilItEnds)
{
    // Kept outside the block because the child has to be checked after its handle is gone.
    pid_t pid = 0;
    {
        auto child = platform_process::spawn_process({.program = "/bin/sleep", .args = {"60"},
                                                      .stdin_stream = platform_process::ChildStream::Null,
                                                      .stdout_stream = platform_process::ChildStream::Null,
                                                      .stderr_stream = platform_process::ChildStream::Null,
                                                      .group = platform_process::ProcessGroup::NewSession,
                                                      .on_spawner_exit = platform_process::OnSpawnerExit::Live});
        ASSERT_TRUE(child) << child.error().message();
        pid = child->pid();
        // A session's id is the pid of the process that created it, so equality means the child
        // leads it.
        EXPECT_EQ(session_of_process(pid), pid);
        EXPECT_EQ(child->process_group(), pid);
        child->detach();
    }
    EXPECT_EQ(::kill(pid, 0), 0) << "the handle going does not end a detached child";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // An ended but unreaped child still answers signal 0, so this wait ends only when the child
    // has been reaped as well.
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; })) << "the detached child is reaped once it ends";
}

} // namespace
