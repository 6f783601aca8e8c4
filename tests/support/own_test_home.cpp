// Every test program runs with a HOME and a temporary folder of its own. scripts/run-tests gives the whole run
// both; a test program started any other way (a developer's ctest, a program run by hand or under a sanitizer)
// would still see the developer's HOME and the shared temporary folder, and a test that writes below the app home
// (a log record, the journal of temporaries) or makes a temporary file would write there. So before main, a HOME
// that is not a test home is replaced by a fresh private folder, TMPDIR (and TEST_TMPDIR, which GoogleTest's
// TempDir() reads first) by another beside it, both removed at exit, and the XDG folders follow HOME as
// scripts/run-tests lets them. A child process the program left running (a WebKit helper of an in-process window
// above all, which writes its storage when its parent has gone) would write into them after the removal, so it is
// ended first.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The parent of `pid` as the kernel has it now, or -1.
pid_t parent_of(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("PPid:"))
            return static_cast<pid_t>(std::atoi(line.c_str() + 5));
    }
    return -1;
}

// Kills every child process still running and waits until each has ended.
void end_child_processes()
{
    std::vector<pid_t> children;
    std::error_code ignored;
    for (auto const& task : fs::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid = 0; list >> pid;)
            children.push_back(pid);
    }
    for (pid_t const pid : children) {
        // NB: Through syscall(), since this C library's <sys/pidfd.h> declares its wrappers without C linkage.
        int const handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (handle < 0)
            continue; // reaped meanwhile
        // NB: Only through the handle, and only while the process behind it is still ours: a number reaped by
        // another thread meanwhile may already name a stranger.
        if (parent_of(pid) == ::getpid() && ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0) {
            pollfd ended{.fd = handle, .events = POLLIN, .revents = 0};
            (void)::poll(&ended, 1, 10'000);
        }
        ::close(handle);
    }
}

// scripts/run-tests makes its folders with these prefixes.
constexpr std::string_view TEST_HOME_PREFIX = "kelvo-test-home.";
constexpr std::string_view TEST_TEMP_PREFIX = "kelvo-test-temp.";

class OwnTestHome {
public:
    OwnTestHome()
    {
        char const* home = std::getenv("HOME");
        if (home && fs::path(home).filename().string().starts_with(TEST_HOME_PREFIX))
            return;
        char const* temporary = std::getenv("TMPDIR");
        std::string const parent = temporary && *temporary ? temporary : "/tmp";
        m_owner = ::getpid();
        // NB: Short names right below the temporary folder, since the tests make Unix sockets below them.
        m_home = private_folder(parent, TEST_HOME_PREFIX);
        m_temp = private_folder(parent, TEST_TEMP_PREFIX);
        ::setenv("HOME", m_home.c_str(), 1);
        ::setenv("TMPDIR", m_temp.c_str(), 1);
        ::setenv("TEST_TMPDIR", m_temp.c_str(), 1);
        for (char const* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            ::unsetenv(name);
    }
    OwnTestHome(OwnTestHome const&) = delete;
    OwnTestHome& operator=(OwnTestHome const&) = delete;
    ~OwnTestHome()
    {
        // NB: A forked child that exits through the static destructors must leave its parent's folders alone.
        if (m_home.empty() || ::getpid() != m_owner)
            return;
        end_child_processes();
        std::error_code ignored;
        for (auto const& folder : {m_home, m_temp})
            fs::remove_all(folder, ignored);
    }

private:
    static std::string private_folder(std::string const& parent, std::string_view prefix)
    {
        std::string pattern = parent + "/" + std::string(prefix) + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort(); // no test may run in the real home or the shared temporary folder
        return pattern;
    }

    pid_t m_owner = 0;
    std::string m_home;
    std::string m_temp;
};

OwnTestHome const own_test_home;

} // namespace
