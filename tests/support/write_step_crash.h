// Kill-anywhere help for crash tests: the mutating file calls of a piece of work counted through the file-system
// layer's write-step hook, and the same work run in a forked child that ends itself with _exit just before its
// n-th such call, as a power cut or a killed process would leave the disk.
// NB: Fork only while no other thread of the test holds a lock the child needs (no Gateway or timer threads).
#pragma once

#include "file_system/file_system.h"

#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace test_support {

inline constexpr int WRITE_STEP_CRASH_EXIT_CODE = 86;

enum class CrashChildEnd {
    Stopped,  // ended itself just before the chosen call
    Finished, // did all its work first
    Failed,   // the work failed, or the child did not end normally
};

using WriteSteps = std::vector<std::pair<file_system::WriteStep, std::filesystem::path>>;

// Runs the work here with every mutating call recorded.
inline WriteSteps record_write_steps(std::function<void()> const& work)
{
    WriteSteps steps;
    file_system::set_write_step_hook([&](file_system::WriteStep step, std::filesystem::path const& path) {
        steps.emplace_back(step, path);
        return true;
    });
    work();
    file_system::set_write_step_hook({});
    return steps;
}

// Runs the work in a child that _exits just before its `stop_at`-th mutating call (1-based).
inline CrashChildEnd run_until_write_step(int stop_at, std::function<bool()> const& work)
{
    pid_t const child = ::fork();
    if (child == 0) {
        int calls = 0;
        file_system::set_write_step_hook([&](file_system::WriteStep, std::filesystem::path const&) {
            if (++calls == stop_at)
                ::_exit(WRITE_STEP_CRASH_EXIT_CODE);
            return true;
        });
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return CrashChildEnd::Failed;
    if (WEXITSTATUS(status) == WRITE_STEP_CRASH_EXIT_CODE)
        return CrashChildEnd::Stopped;
    return WEXITSTATUS(status) == 0 ? CrashChildEnd::Finished : CrashChildEnd::Failed;
}

} // namespace test_support
