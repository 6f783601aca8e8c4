#include "platform/shell_open.h"

#include "platform/inherited_apps.h"

#include "support/process_threads.h"
#include "support/str_cat.h"

#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace platform_shell {

static constexpr std::string_view FAILURE_PREFIX = "failed to open path via xdg-open: ";

namespace {

// The opener's exit, handed from the thread that waits for it to the caller, which may stop waiting first.
struct ExitWait {
    std::mutex mutex;
    std::condition_variable changed;
    bool exited = false;
    int status = 0;
};

} // namespace

// Whether the child can be reaped now, waiting for its end or the program's end (then false).
static bool wait_exit_or_stop(pid_t pid)
{
    int const process_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        siginfo_t info{};
        int const checked = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((checked == 0 && info.si_pid == pid) || (checked != 0 && errno != EINTR))
            break;
        if (process_threads::stop_requested()) {
            if (process_fd >= 0)
                ::close(process_fd);
            return false;
        }
        // Without a process descriptor the exit is polled at a short interval.
        pollfd entries[2] = {{.fd = process_fd, .events = POLLIN, .revents = 0},
                             {.fd = process_threads::stop_fd(), .events = POLLIN, .revents = 0}};
        (void)::poll(entries, 2, process_fd >= 0 ? -1 : 50);
    }
    if (process_fd >= 0)
        ::close(process_fd);
    return true;
}

static void wait_for_exit(pid_t pid, std::shared_ptr<ExitWait> wait)
{
    int status = 0;
    pid_t reaped = -1;
    if (wait_exit_or_stop(pid)) {
        do {
            reaped = waitpid(pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
    }
    if (reaped == pid) {
        // What the opener started and left behind is the program's now.
        platform_process::forget_opener(pid);
        platform_process::look_for_inherited_apps();
    }
    std::lock_guard lock(wait->mutex);
    wait->exited = true;
    wait->status = reaped < 0 ? -1 : status;
    wait->changed.notify_all();
}

static std::string exit_description(int status)
{
    if (status < 0)
        return "its exit status could not be read";
    if (WIFEXITED(status))
        return str_cat("exit status ", WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return str_cat("killed by signal ", WTERMSIG(status));
    return "it ended abnormally";
}

namespace {

// What became of one run of the opener: it did not start (the start error), it was still running when the wait
// ended, or it exited with this wait status.
struct OpenerRun {
    std::optional<std::string> start_error;
    std::optional<int> status;
};

} // namespace

static OpenerRun run_xdg_open(std::string argument, std::chrono::milliseconds exit_wait)
{
    std::string program = "xdg-open";
    std::vector<char*> argv{program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    // The opener starts with no signal blocked, whatever this thread blocks (our pipe writers block SIGPIPE).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    int spawned = 0;
    {
        // The apps it starts carry the mark, so the program can reap the ones it inherits.
        platform_process::OpenerStart start;
        auto environment = platform_process::OpenerStart::marked_environment();
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        spawned = posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), envp.data());
        if (spawned == 0)
            start.started(pid);
    }
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return OpenerRun{.start_error = std::error_code(spawned, std::generic_category()).message(), .status = {}};

    auto wait = std::make_shared<ExitWait>();
    // The waiting thread owns its share, so it can outlive this call when the opener keeps running; without a
    // thread, wait here: the opener has been started either way.
    if (!process_threads::start("xdg-open-wait", [pid, wait] { wait_for_exit(pid, wait); }))
        wait_for_exit(pid, wait);
    std::unique_lock lock(wait->mutex);
    if (!wait->changed.wait_for(lock, exit_wait, [&] { return wait->exited; }))
        return {};
    return OpenerRun{.start_error = {}, .status = wait->status};
}

std::expected<void, std::string> open_path(std::filesystem::path const& path, std::chrono::milliseconds exit_wait)
{
    if (path.empty())
        return std::unexpected(std::string("path is required"));
    OpenerRun const run = run_xdg_open(path.native(), exit_wait);
    if (run.start_error)
        return std::unexpected(str_cat(FAILURE_PREFIX, *run.start_error));
    if (!run.status || (*run.status >= 0 && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0))
        return {};
    return std::unexpected(str_cat(FAILURE_PREFIX, exit_description(*run.status)));
}

int open_with_exit_code(std::string const& target, std::chrono::milliseconds exit_wait)
{
    OpenerRun const run = run_xdg_open(target, exit_wait);
    if (run.start_error)
        return -1;
    if (!run.status)
        return 0;
    if (*run.status >= 0 && WIFEXITED(*run.status))
        return WEXITSTATUS(*run.status);
    return -1;
}

} // namespace platform_shell
