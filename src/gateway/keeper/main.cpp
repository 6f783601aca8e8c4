// kelvo-gateway-keeper: stands between the backend and the Gateway's Node.js process so that the Gateway's whole
// process tree ends with the backend, however the backend ends (even SIGKILL, when it can run no code).
//
//   kelvo-gateway-keeper CONTROL_FD PROGRAM [ARG...]
//
// It becomes a child subreaper, so every process the Gateway starts and abandons (a daemon that called setsid
// too) is re-parented to it rather than to init. PROGRAM runs in a process group of its own with the keeper's
// standard streams; the keeper then gives its own copies up, so the streams end when the Gateway's do.
// CONTROL_FD is a socket to the backend: the keeper writes PROGRAM's process id on it once PROGRAM runs, and only
// the backend writes otherwise. End of file (the backend is gone), any byte (the
// backend ends the job), SIGTERM or SIGHUP (the starting thread ended) or the end of PROGRAM make the keeper kill
// PROGRAM's group and every descendant left, reap them all, and exit as PROGRAM did.
//
// Only the C library is used: it starts for every Gateway run and must stay small.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int MAX_SCANNED = 32768;

// The system's text for an errno value. The keeper stands on the C library alone, so it asks it directly;
// strerror_r, as strerror's one buffer is shared by every thread.
struct ErrorText {
    char buffer[256] {};
    char const* text;
    explicit ErrorText(int error_number)
        : text(strerror_r(error_number, buffer, sizeof buffer))
    {
    }
};

// The parent of a process from /proc/PID/stat, or -1 when it is gone or a zombie (nothing left to kill).
pid_t live_parent_of(char const* pid_text)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
    int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buffer[512];
    ssize_t const got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0)
        return -1;
    buffer[got] = '\0';
    // "PID (COMM) STATE PPID ...": COMM may hold blanks and parentheses, so the last ')' ends it.
    char const* end_of_name = std::strrchr(buffer, ')');
    if (!end_of_name || end_of_name[1] != ' ' || end_of_name[2] == '\0' || end_of_name[3] != ' ')
        return -1;
    char const state = end_of_name[2];
    if (state == 'Z' || state == 'X')
        return -1;
    return static_cast<pid_t>(std::strtol(end_of_name + 4, nullptr, 10));
}

// SIGKILL to every live descendant of this process, found through the parent links in /proc. Killing them all
// in one sweep, not one generation at a time, leaves a forking process no time to replace what was killed.
void kill_descendants()
{
    static pid_t pids[MAX_SCANNED];
    static pid_t parents[MAX_SCANNED];
    static bool marked[MAX_SCANNED];
    int count = 0;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent const* entry = ::readdir(proc)) {
            if (count == MAX_SCANNED)
                break;
            char const* name = entry->d_name;
            if (name[0] < '0' || name[0] > '9')
                continue;
            pid_t const parent = live_parent_of(name);
            if (parent < 0)
                continue;
            pids[count] = static_cast<pid_t>(std::strtol(name, nullptr, 10));
            parents[count] = parent;
            marked[count] = false;
            ++count;
        }
        ::closedir(proc);
    }
    pid_t const self = ::getpid();
    for (bool grew = true; grew;) {
        grew = false;
        for (int i = 0; i < count; ++i) {
            if (marked[i])
                continue;
            bool below = parents[i] == self;
            for (int j = 0; !below && j < count; ++j)
                below = marked[j] && pids[j] == parents[i];
            if (below) {
                marked[i] = true;
                grew = true;
            }
        }
    }
    for (int i = 0; i < count; ++i)
        if (marked[i])
            ::kill(pids[i], SIGKILL);
}

// Kills the program's group and every descendant until none is left, reaping each; returns the program's status
// when it was reaped here.
bool sweep(pid_t program, int& program_status)
{
    bool reaped_program = false;
    ::kill(-program, SIGKILL);
    for (;;) {
        kill_descendants();
        int status = 0;
        pid_t const got = ::waitpid(-1, &status, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return reaped_program;
        if (got == program) {
            program_status = status;
            reaped_program = true;
        }
    }
}

[[noreturn]] void exit_as(int status)
{
    if (WIFSIGNALED(status)) {
        int const signal_number = WTERMSIG(status);
        ::signal(signal_number, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal_number);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), signal_number);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

[[noreturn]] void run_program(int control, int error_fd, pid_t keeper, char** argv)
{
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper)
        ::_exit(127);
    ::close(control);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], argv);
    int const error = errno;
    ssize_t ignored = ::write(error_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

} // namespace

int main(int argc, char** argv)
{
    char* end = nullptr;
    long const control_number = argc >= 3 ? std::strtol(argv[1], &end, 10) : -1;
    if (argc < 3 || !end || *end != '\0' || control_number < 0 || ::fcntl(static_cast<int>(control_number), F_GETFD) < 0) {
        std::fprintf(stderr, "usage: kelvo-gateway-keeper CONTROL_FD PROGRAM [ARG...]\n");
        return 2;
    }
    int const control = static_cast<int>(control_number);
    ::fcntl(control, F_SETFD, FD_CLOEXEC);

    sigset_t watched;
    sigemptyset(&watched);
    int const watched_signals[] = {SIGCHLD, SIGTERM, SIGHUP, SIGINT};
    for (int signal_number : watched_signals)
        sigaddset(&watched, signal_number);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    int const signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    // The death signal armed for the starting thread becomes one that can be handled: a SIGKILL here would
    // orphan the tree instead of ending it.
    if (signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        std::fprintf(stderr, "kelvo-gateway-keeper: setup failed: %s\n", ErrorText(errno).text);
        return 126;
    }

    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "kelvo-gateway-keeper: pipe2: %s\n", ErrorText(errno).text);
        return 126;
    }
    pid_t const keeper = ::getpid();
    pid_t const program = ::fork();
    if (program == 0)
        run_program(control, error_pipe[1], keeper, argv + 2);
    if (program < 0) {
        std::fprintf(stderr, "kelvo-gateway-keeper: fork: %s\n", ErrorText(errno).text);
        return 126;
    }
    ::setpgid(program, program);
    ::close(error_pipe[1]);
    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(error_pipe[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    ::close(error_pipe[0]);
    if (got > 0) {
        std::fprintf(stderr, "kelvo-gateway-keeper: cannot run %s: %s\n", argv[2], ErrorText(exec_error).text);
        int ignored = 0;
        sweep(program, ignored);
        return 127;
    }

    // The backend reports the Gateway by the program's own process id.
    ssize_t told = 0;
    do {
        told = ::write(control, &program, sizeof program);
    } while (told < 0 && errno == EINTR);

    // Only the program holds the streams now, so the backend sees their end when the program's tree closes them.
    int const null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int stream = 0; stream < 3 && null >= 0; ++stream)
        ::dup2(null, stream);

    int program_status = 0;
    bool program_ended = false;
    bool ending = false;
    while (!program_ended && !ending) {
        pollfd items[] = {{.fd = control, .events = POLLIN, .revents = 0}, {.fd = signals, .events = POLLIN, .revents = 0}};
        if (::poll(items, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            ending = true;
            break;
        }
        if (items[0].revents != 0)
            ending = true; // a byte, end of file or an error: the backend ends the job or is gone
        signalfd_siginfo info{};
        while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            if (info.ssi_signo != SIGCHLD)
                ending = true;
        for (;;) {
            int status = 0;
            pid_t const reaped = ::waitpid(-1, &status, WNOHANG);
            if (reaped <= 0)
                break;
            if (reaped == program) {
                program_status = status;
                program_ended = true;
            }
        }
    }
    int swept_status = 0;
    if (sweep(program, swept_status))
        program_status = swept_status;
    else if (!program_ended)
        program_status = SIGKILL; // not reaped by anyone: report it as killed
    exit_as(program_status);
}
