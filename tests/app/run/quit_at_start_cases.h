// The programs that handle SIGTERM, each sent one right after its start: the signal is left pending from before
// the program's first instruction (the test starts it with SIGTERM blocked, as a launcher may), so it lands
// wherever the start is, before any thread and while they start. Each must end by its own handling, with the
// exit status it documents, never by the signal's default action, within a generous limit that only a hung run
// reaches. A few tries of each.
#pragma once

#include "support/program_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quit_at_start {

struct Ending {
    std::optional<int> code;
    std::optional<int> signal;
    bool operator==(Ending const&) const = default;
};

struct QuitCase {
    char const* name;
    std::vector<std::string> program; // a build-tree path, then its arguments; "$CONTROL" is descriptor 3
    Ending expected;
};

inline std::vector<QuitCase> const& quit_cases()
{
    static std::vector<QuitCase> const rows = {
        // The tray's Quit of a run without a tray.
        {"kelvo-invoke", {"tools/kelvo-invoke"}, {.code = 0, .signal = std::nullopt}},
        {"kelvo-invoke --gtk", {"tools/kelvo-invoke", "--gtk"}, {.code = 0, .signal = std::nullopt}},
        // The keeper ends its program's tree and then ends as the program did: killed by the sweep's SIGKILL.
        {"kelvo-gateway-keeper", {"kelvo-gateway-keeper", "3", "/bin/sleep", "600"}, {.code = std::nullopt, .signal = SIGKILL}},
    };
    return rows;
}

constexpr int TRIES = 3;
constexpr std::chrono::seconds LIMIT{60};

// Starts the program with SIGTERM blocked (so it is pending from the first instruction on), sends it at once and
// waits for the end. Nothing when the program was still running at the limit (it is killed then).
inline std::optional<Ending> quit_right_after_start(QuitCase const& row, test_support::TempDir const& home)
{
    int control[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
    int input[2] = {-1, -1};
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0); // held open: the run must end by the signal, not by its input
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, control[1], 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv = row.program;
    argv[0] = test_support::build_path(argv[0]);
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    auto environment = test_support::environment_with({{"HOME", home.path().string()},
        {"TMPDIR", home.path().string()}, {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}});
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int const spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(control[1]);
    EXPECT_EQ(spawned, 0) << argv[0];
    std::optional<Ending> ending;
    if (spawned == 0) {
        EXPECT_EQ(::kill(pid, SIGTERM), 0);
        int const process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        pollfd exited{.fd = process, .events = POLLIN, .revents = 0};
        bool const ended = process >= 0 && ::poll(&exited, 1, static_cast<int>(std::chrono::milliseconds(LIMIT).count())) == 1;
        if (!ended)
            ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (process >= 0)
            ::close(process);
        if (ended)
            ending = WIFEXITED(status) ? Ending{.code = WEXITSTATUS(status), .signal = std::nullopt}
                                       : Ending{.code = std::nullopt, .signal = WTERMSIG(status)};
    }
    ::close(input[1]);
    ::close(control[0]);
    return ending;
}

// Runs the rows whose name `wanted` accepts.
template<typename Wanted> void run_quit_cases(Wanted const& wanted)
{
    for (auto const& row : quit_cases()) {
        if (!wanted(std::string(row.name)))
            continue;
        for (int attempt = 1; attempt <= TRIES; ++attempt) {
            SCOPED_TRACE(std::string(row.name) + ", try " + std::to_string(attempt));
            test_support::TempDir home("quit-at-start");
            auto const ending = quit_right_after_start(row, home);
            ASSERT_TRUE(ending) << "still running " << LIMIT.count() << " s after SIGTERM";
            EXPECT_EQ(ending->code, row.expected.code);
            EXPECT_EQ(ending->signal, row.expected.signal);
        }
    }
}

} // namespace quit_at_start
