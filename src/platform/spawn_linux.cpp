/*
 * Starts child processes on memory shared with the parent, waits for them, and signals or counts
 * process groups and trees. spawn_process prepares the path, pipes, arguments and environment
 * before the child exists, because the child may not allocate. The child reports a failed step as
 * an errno over a close-on-exec pipe, and end of file without a report is taken as a successful
 * exec. The resulting ChildProcess owns the pid and our pipe ends; once m_status is set the child
 * is reaped and its pid must not be used again. The tree and group counts work on a listing of
 * /proc instead.
 */
#include "platform/spawn.h"

#include "platform/proc_stat.h"

#include "support/process_threads.h"
#include "support/str_cat.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform_process {

namespace {

// Searched only when PATH is not set at all.
constexpr std::string_view DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";
// How often a child is polled for its exit where the kernel offers no process descriptor to wait on.
constexpr std::chrono::milliseconds EXIT_POLL_INTERVAL{10};

// A descriptor owned while a spawn is being set up.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : m_fd(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        // The source is emptied before reset looks at m_fd, so moving onto itself keeps the
        // descriptor: with 7, m_fd becomes -1, nothing is closed, and 7 is stored again.
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~OwnedFd() { reset(); }

    [[nodiscard]] int get() const { return m_fd; }
    // Gives up ownership without closing; the caller must close the descriptor.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// The two descriptors the child gets for one stream (child side) and the one we keep (parent side).
struct StreamSetup {
    OwnedFd child_side;
    OwnedFd parent_side;
};

// Prepares one stream; `child_reads` is true for stdin and decides which pipe end goes to the
// child. Inherit leaves both sides at -1, which exec_child takes as a stream to leave alone and
// spawn_process as no pipe to keep.
std::expected<StreamSetup, SystemError> setup_stream(ChildStream mode, bool child_reads)
{
    StreamSetup setup;
    if (mode == ChildStream::Inherit)
        return setup;
    if (mode == ChildStream::Null) {
        // Opened for reading and writing, so the same code serves stdin and the two outputs.
        int const fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(SystemError{"open /dev/null", errno});
        setup.child_side.reset(fd);
        return setup;
    }
    int fds[2];
    // Both ends close on exec, so the child keeps only the copy placed on 0, 1 or 2. If it also
    // held the write end of its own stdin, it would never see end of file there.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(SystemError{"pipe2", errno});
    OwnedFd read_end(fds[0]);
    OwnedFd write_end(fds[1]);
    setup.child_side = child_reads ? std::move(read_end) : std::move(write_end);
    setup.parent_side = child_reads ? std::move(write_end) : std::move(read_end);
    return setup;
}

std::vector<std::string> child_environment(std::vector<std::pair<std::string, std::string>> const& overrides)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    // Applied in order, so a repeated name ends with its last value: A=1 followed by A=2 leaves
    // just A=2.
    for (auto const& [name, value] : overrides) {
        // The equals sign is part of the prefix, so setting HOME does not remove an entry such as
        // HOMEDIR.
        auto const prefix = str_cat(name, "=");
        std::erase_if(entries, [&](std::string const& entry) { return entry.starts_with(prefix); });
        entries.push_back(str_cat(prefix, value));
    }
    return entries;
}

// Builds the null-terminated array that execve expects. The pointers lead into `texts`, which must
// stay alive and unchanged until the child has exec'd.
std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::expected<std::string, SystemError> resolve_program(std::string const& program)
{
    // A path is not checked here; if it does not exist, execve fails in the child and the error
    // comes back through the pipe.
    if (program.find('/') != std::string::npos)
        return program;
    char const* path = std::getenv("PATH");
    if (auto found = find_in_path(program, path ? std::string_view(path) : DEFAULT_PATH))
        return *found;
    // The same error a missing path gives, but without starting a child.
    return std::unexpected(SystemError{"execve", ENOENT});
}

// Takes a status from a wait that reports only ended children. A child that exits with 3 gives
// code 3, one ended by SIGKILL gives signal 9, and just one of the two is set.
ExitStatus status_from_wait(int status)
{
    if (WIFSIGNALED(status))
        return ExitStatus{.code = std::nullopt, .signal = WTERMSIG(status)};
    return ExitStatus{.code = WEXITSTATUS(status), .signal = std::nullopt};
}

bool make_non_blocking(int fd)
{
    int const flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// In the child: hands errno to the parent through the close-on-exec pipe and ends.
[[noreturn]] void report_and_exit(int error_fd)
{
    // Saved first, because write may change errno.
    int const error = errno;
    ssize_t ignored = ::write(error_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

// Runs in the child, on memory it shares with the parent: only async-signal-safe calls until exec, and
// nothing written that the parent reads, save errno through the pipe.
[[noreturn]] void exec_child(SpawnRequest const& request, pid_t parent, int const (&streams)[3], int error_fd,
                             char const* program, char* const* argv, char* const* envp)
{
    if (request.group == ProcessGroup::Own)
        ::setpgid(0, 0);
    // setsid fails for a group leader; a newly cloned child is not one yet.
    if (request.group == ProcessGroup::NewSession)
        ::setsid();
    if (request.on_spawner_exit == OnSpawnerExit::Kill) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The spawner may already have gone before the death signal was armed.
        if (::getppid() != parent)
            ::_exit(127);
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, so they are reset for the new program. This comes
    // before the mask is opened, or a pending signal could run one of our handlers on the shared
    // memory. The child has its own table of handlers, so the parent's stay in place.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        ::sigaction(signal_number, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    for (int target = 0; target < 3; ++target) {
        int const source = streams[target];
        if (source < 0)
            continue;
        // dup2 onto the same number does nothing and would leave close-on-exec set, so that case
        // clears the flag instead. A real copy, say 5 onto 1, starts with the flag clear.
        int const moved = source == target ? ::fcntl(source, F_SETFD, 0) : ::dup2(source, target);
        if (moved < 0)
            report_and_exit(error_fd);
    }
    // Descriptors that other threads opened without close-on-exec must not leak into the child.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    // Must follow the marking above, which covers this descriptor too. Marking instead of closing
    // also keeps error_fd usable until exec succeeds.
    if (request.pass_fd > 2 && ::fcntl(request.pass_fd, F_SETFD, 0) < 0)
        report_and_exit(error_fd);
    ::execve(program, argv, envp);
    // Reached only when execve failed.
    report_and_exit(error_fd);
}

// Bundles the arguments because clone passes a single pointer. It refers to the parent's locals,
// which stay valid while the parent is held until exec.
struct ChildLaunch {
    SpawnRequest const& request;
    pid_t parent;
    int const (&streams)[3];
    int error_fd;
    char const* program;
    char* const* argv;
    char* const* envp;
};

// The entry point given to clone. It does not return, as exec_child ends in exec or _exit.
int run_child(void* launch_pointer)
{
    auto const& launch = *static_cast<ChildLaunch const*>(launch_pointer);
    exec_child(launch.request, launch.parent, launch.streams, launch.error_fd, launch.program, launch.argv,
               launch.envp);
}

// The child shares our memory until it execs (or fails to), and this thread waits that long, as posix_spawn
// does. A fork would copy the page tables of this whole process (the web engine's among them) and stall every
// other thread's page faults meanwhile, for each child started.
pid_t start_child(ChildLaunch& launch)
{
    // With shared memory the child needs a stack of its own, or it would overwrite the frames of
    // the waiting parent.
    constexpr std::size_t CHILD_STACK_BYTES = 64 * 1024;
    auto stack = std::make_unique<std::byte[]>(CHILD_STACK_BYTES);
    // The stack grows downwards, so the child gets the end of the block, 65,536 bytes above its
    // start. CLONE_VFORK holds this thread until the child execs or exits, so the block can be
    // freed on return. SIGCHLD lets plain waitpid collect the child.
    return ::clone(run_child, stack.get() + CHILD_STACK_BYTES, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
}

} // namespace

std::optional<std::string> find_in_path(std::string_view name, std::string_view path_variable)
{
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    while (true) {
        auto const colon = path_variable.find(':');
        // Without a colon this is the whole rest. For "/opt/bin:/bin" the first round tries
        // /opt/bin, the second /bin, and then the search ends. An empty entry, as in
        // "/bin::/usr/bin", stands for the current folder.
        auto folder = path_variable.substr(0, colon);
        auto candidate = str_cat(folder.empty() ? std::string_view(".") : folder, "/", name);
        struct stat info {};
        // Folders usually carry execute permission too, so access alone would accept one.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            return std::nullopt;
        path_variable.remove_prefix(colon + 1);
    }
}

std::expected<ChildProcess, SystemError> spawn_process(SpawnRequest const& request)
{
    // Looked up on this side because the search allocates, which the child must not do.
    auto program = resolve_program(request.program);
    if (!program)
        return std::unexpected(std::move(program.error()));

    auto in = setup_stream(request.stdin_stream, true);
    if (!in)
        return std::unexpected(std::move(in.error()));
    auto out = setup_stream(request.stdout_stream, false);
    if (!out)
        return std::unexpected(std::move(out.error()));
    auto err = setup_stream(request.stderr_stream, false);
    if (!err)
        return std::unexpected(std::move(err.error()));
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0)
        return std::unexpected(SystemError{"pipe2", errno});
    OwnedFd error_read(error_pipe[0]);
    OwnedFd error_write(error_pipe[1]);

    std::vector<std::string> arguments;
    // The program sees the name as requested, not the path it was resolved to.
    arguments.push_back(request.program);
    arguments.insert(arguments.end(), request.args.begin(), request.args.end());
    auto argv = pointers_to(arguments);
    auto environment = child_environment(request.env);
    auto envp = pointers_to(environment);
    int const streams[3] = {in->child_side.get(), out->child_side.get(), err->child_side.get()};

    // NB: Every signal stays blocked while the child starts, so no handler of ours runs in the child before exec.
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    ChildLaunch launch{
        .request = request,
        .parent = ::getpid(),
        .streams = streams,
        .error_fd = error_write.get(),
        .program = program->c_str(),
        .argv = argv.data(),
        .envp = envp.data(),
    };
    pid_t const pid = start_child(launch);
    // Means something only when pid is negative; after a successful clone the child may have
    // changed it, as it shares this thread's errno.
    int const start_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        return std::unexpected(SystemError{"clone", start_error});

    // Also set from this side, so the group exists whichever of the two runs first.
    if (request.group == ProcessGroup::Own)
        ::setpgid(pid, pid);
    // Our copy of the write end has to go before the read below, or that read would never reach
    // end of file. The same holds for the child's output ends: while we kept them, readers would
    // not notice that the child ended.
    error_write.reset();
    in->child_side.reset();
    out->child_side.reset();
    err->child_side.reset();

    int exec_error = 0;
    ssize_t got = 0;
    do {
        // A successful exec closes the pipe and gives 0 bytes; a failed step gives one int, for
        // example ENOENT.
        got = ::read(error_read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        int status = 0;
        // The failed child is exiting, so it is reaped here and leaves no zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(SystemError{"execve", exec_error});
    }

    // A new session's leader also leads a group numbered by its pid, so only Inherit gives 0.
    ChildProcess child(pid, request.group == ProcessGroup::Inherit ? 0 : pid);
    auto keep = [](OwnedFd& parent_side) -> std::optional<PipeEnd> {
        if (parent_side.get() < 0)
            return std::nullopt;
        // The two ends of a pipe have separate flags, so the child's end stays blocking.
        make_non_blocking(parent_side.get());
        return PipeEnd(parent_side.release());
    };
    child.m_stdin = keep(in->parent_side);
    child.m_stdout = keep(out->parent_side);
    child.m_stderr = keep(err->parent_side);
    return child;
}

// The source is left with pid 0, so its destructor neither kills nor reaps the child that moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, 0)),
      m_group(std::exchange(other.m_group, 0)),
      m_status(std::exchange(other.m_status, std::nullopt)),
      m_stdin(std::exchange(other.m_stdin, std::nullopt)),
      m_stdout(std::exchange(other.m_stdout, std::nullopt)),
      m_stderr(std::exchange(other.m_stderr, std::nullopt))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The child held so far is killed and reaped before the other is taken over. Without the
        // test for self-assignment this would kill the very child being kept.
        release();
        m_pid = std::exchange(other.m_pid, 0);
        m_group = std::exchange(other.m_group, 0);
        m_status = std::exchange(other.m_status, std::nullopt);
        m_stdin = std::exchange(other.m_stdin, std::nullopt);
        m_stdout = std::exchange(other.m_stdout, std::nullopt);
        m_stderr = std::exchange(other.m_stderr, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::detach()
{
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();
    // For a child already reaped or moved away, closing the pipes is all there is to do.
    if (m_pid <= 0 || m_status)
        return;
    // Taking the pid out of this object keeps its destructor from killing the child.
    auto reaper = std::make_shared<ChildProcess>(ChildProcess(std::exchange(m_pid, 0), m_group));
    // NB: Without a thread the child is reaped when we end; it runs on either way. At the program's end the
    // reaper gives up and leaves the child running, to be reaped by whoever inherits it.
    (void)process_threads::start("child-reaper", [reaper] {
        for (;;) {
            // The hour is no limit on the child: when it passes without an exit, the loop waits
            // again. The stop descriptor ends the wait early at the program's end.
            auto ended = reaper->wait_for(std::chrono::hours(1), process_threads::stop_fd());
            if (!ended || *ended || process_threads::stop_requested())
                break;
        }
        reaper->m_pid = 0; // not reaped is not killed: it was let go
    });
}

// Kills and reaps a child still held. It blocks until the child is gone, and does nothing when the
// child is reaped or was moved away.
void ChildProcess::release()
{
    if (m_pid <= 0 || m_status)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_status = status_from_wait(status);
}

std::expected<std::optional<ExitStatus>, SystemError> ChildProcess::try_wait()
{
    // The stored status is answered again, since a reaped pid cannot be waited for twice and may
    // already belong to another process.
    if (m_status)
        return m_status;
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(m_pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return std::unexpected(SystemError{"waitpid", errno});
    // Zero means the child is still running.
    if (got == 0)
        return std::optional<ExitStatus>();
    m_status = status_from_wait(status);
    return m_status;
}

std::expected<std::optional<ExitStatus>, SystemError> ChildProcess::wait_for(std::chrono::milliseconds limit,
                                                                             int wake_fd)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // This descriptor becomes readable when the child ends; it is negative where the kernel does
    // not offer it.
    OwnedFd process_fd(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    for (;;) {
        // Asked before the deadline is checked, so a limit of 0 still collects a child that has
        // ended.
        auto status = try_wait();
        if (!status || *status)
            return status;
        // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::optional<ExitStatus>();
        // Without a process descriptor the exit is polled at a short interval.
        WaitItem const items[] = {{.fd = process_fd.get(), .write = false}, {.fd = wake_fd, .write = false}};
        // Without the descriptor, 25 ms left are waited in steps of about 10, 10 and 5.
        auto const step = process_fd.get() >= 0 ? left : std::min(left, EXIT_POLL_INTERVAL);
        auto ready = wait_ready(items, step);
        if (!ready)
            return std::unexpected(std::move(ready.error()));
        // Entry 1 is wake_fd. The last try_wait reports a child that ended at the same moment;
        // when only the process descriptor is ready, the next round reaps it.
        if ((*ready)[1])
            return try_wait();
    }
}

// Sends the signal without reaping, so is_reaped stays false until a wait or the destructor
// collects the child. A child that can no longer be found counts as success.
std::expected<void, SystemError> ChildProcess::kill()
{
    if (m_status || m_pid <= 0)
        return {};
    if (::kill(m_pid, SIGKILL) != 0 && errno != ESRCH)
        return std::unexpected(SystemError{"kill", errno});
    return {};
}

static std::expected<void, SystemError> signal_process_group(std::int32_t group, int signal)
{
    // Negated below, 1 would address every process we may signal, and 0 our own group.
    if (group <= 1 || group == ::getpgrp())
        return std::unexpected(SystemError{str_cat("refusing to kill process group ", group), EINVAL});
    // A negative number addresses a group: 4321 is sent as -4321. ESRCH means that no member is
    // left.
    if (::kill(-group, signal) != 0 && errno != ESRCH)
        return std::unexpected(SystemError{"kill", errno});
    return {};
}

std::expected<void, SystemError> kill_process_group(std::int32_t group) { return signal_process_group(group, SIGKILL); }

std::expected<void, SystemError> stop_process_group(std::int32_t group) { return signal_process_group(group, SIGSTOP); }

namespace {

struct ProcessRow {
    pid_t pid = 0;
    ProcStat stat;
};

// Every live process (zombies left out), read from /proc.
std::expected<std::vector<ProcessRow>, SystemError> live_processes()
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return std::unexpected(SystemError{"opendir /proc", errno});
    std::vector<ProcessRow> rows;
    while (dirent const* entry = ::readdir(proc)) {
        std::string_view const name = entry->d_name;
        // Processes are the entries with purely numeric names; others, such as "meminfo", are
        // skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        // A process that ended since the listing has no stat any more and is simply not counted.
        pid_t pid = 0;
        std::from_chars(name.data(), name.data() + name.size(), pid);
        auto const row = read_proc_stat(pid);
        if (row && row->state != 'Z' && row->state != 'X')
            rows.push_back(ProcessRow{.pid = pid, .stat = *row});
    }
    ::closedir(proc);
    return rows;
}

// Marks the root's descendants in `rows`; the root itself is marked when it is alive.
std::vector<bool> mark_tree(std::vector<ProcessRow> const& rows, pid_t root)
{
    std::vector<bool> marked(rows.size(), false);
    // The root starts the search even when it has no live row of its own.
    std::vector<pid_t> frontier{root};
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].pid == root)
            marked[i] = true;
    while (!frontier.empty()) {
        pid_t const parent = frontier.back();
        frontier.pop_back();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (marked[i] || rows[i].stat.parent != parent || rows[i].pid == root)
                continue;
            // Marking before queueing lets a process enter the frontier only once, so the loop
            // ends whatever the parent links say. With root 100, process 120 under it and 130
            // under 120, the first round marks 120 and the second 130.
            marked[i] = true;
            frontier.push_back(rows[i].pid);
        }
    }
    return marked;
}

} // namespace

std::expected<std::uint32_t, SystemError> count_process_group(std::int32_t group)
{
    auto rows = live_processes();
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    return static_cast<std::uint32_t>(
        std::ranges::count_if(*rows, [&](ProcessRow const& row) { return row.stat.group == group; }));
}

std::expected<std::uint32_t, SystemError> count_process_tree(std::int32_t root, std::int32_t group)
{
    auto rows = live_processes();
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    // A root of 1 or below marks nothing, as nearly everything descends from init; the group alone
    // is counted then.
    auto const marked = root > 1 ? mark_tree(*rows, root) : std::vector<bool>(rows->size(), false);
    std::uint32_t alive = 0;
    // One test per row counts a process once even if it is in both the tree and the group. With
    // root 100 and group 100, a child 101 that moved to group 101 and an orphan 102 still in group
    // 100 make three.
    for (std::size_t i = 0; i < rows->size(); ++i)
        if (marked[i] || (group > 1 && (*rows)[i].stat.group == group))
            ++alive;
    return alive;
}

std::expected<void, SystemError> kill_descendants(std::int32_t root)
{
    if (root <= 1 || root == ::getpid())
        return std::unexpected(SystemError{str_cat("refusing to kill the descendants of ", root), EINVAL});
    auto rows = live_processes();
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    // The whole tree is marked before the first kill, because the children of a killed process get
    // a new parent and could no longer be traced to the root.
    auto const marked = mark_tree(*rows, root);
    // A process that has already ended is passed over; any other failure stops here and leaves the
    // later rows without a signal.
    for (std::size_t i = 0; i < rows->size(); ++i)
        if (marked[i] && (*rows)[i].pid != root && ::kill((*rows)[i].pid, SIGKILL) != 0 && errno != ESRCH)
            return std::unexpected(SystemError{"kill", errno});
    return {};
}

} // namespace platform_process
