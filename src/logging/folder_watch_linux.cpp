#include "logging/folder_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace logging {

// Entries appearing, disappearing or being renamed, and the folder's own removal or move; not appends to files.
// Folders above are watched for the same, of which only their own removal or move and the entry on the path count.
static constexpr std::uint32_t WATCHED_EVENTS =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// How many notice signals the process has taken. Any watch's notice counts for every watch: a spare read costs
// less than telling them apart.
static std::atomic<unsigned long> s_notice_signals{0};
static_assert(std::atomic<unsigned long>::is_always_lock_free);

static void count_notice(int, siginfo_t*, void*) { s_notice_signals.fetch_add(1, std::memory_order_relaxed); }

static bool handler_is_ours()
{
    struct sigaction current {};
    return sigaction(SIGIO, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
           current.sa_sigaction == count_notice;
}

// Installs the counting handler unless the program already handles the signal itself.
static bool notice_handler_installed()
{
    static bool const installed = [] {
        struct sigaction ours {};
        ours.sa_sigaction = count_notice;
        ours.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&ours.sa_mask);
        struct sigaction before {};
        if (sigaction(SIGIO, &ours, &before) != 0)
            return false;
        bool const free = (before.sa_flags & SA_SIGINFO) == 0 && (before.sa_handler == SIG_DFL || before.sa_handler == SIG_IGN);
        if (!free)
            (void)sigaction(SIGIO, &before, nullptr);
        return free;
    }();
    return installed;
}

static bool signal_blocked_here()
{
    sigset_t mask;
    return pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGIO) == 1;
}

static int this_thread_id()
{
    thread_local int const id = static_cast<int>(gettid());
    return id;
}

// How many looks may trust the signal before the handler and the thread's mask are asked again: two system calls,
// each of which can cost nearly what a record's own write does.
static constexpr unsigned SIGNAL_CHECK_INTERVAL = 256;

bool FolderWatch::signal_reliable()
{
    int const thread = this_thread_id();
    if (m_signal_thread == thread) {
        if (++m_looks_since_check < SIGNAL_CHECK_INTERVAL)
            return true;
        // Now and then: another handler may have taken the signal over, or the thread may have blocked it since.
        m_looks_since_check = 0;
        if (handler_is_ours() && !signal_blocked_here())
            return true;
        m_signal_thread = -1; // from now on every look reads the queue
        return false;
    }
    // NB: A notice signalled to the thread that looked before may not have been taken yet, so this look reads
    // the queue; the signal goes to this thread from now on. The thread's mask is asked once per thread here.
    thread_local bool const thread_takes_signal = !signal_blocked_here();
    m_looks_since_check = 0;
    m_signal_thread = 0;
    if (notice_handler_installed() && thread_takes_signal) {
        f_owner_ex owner{F_OWNER_TID, thread};
        if (fcntl(m_notify_fd, F_SETOWN_EX, &owner) == 0)
            m_signal_thread = thread;
    }
    return false;
}

FolderWatch::~FolderWatch()
{
    if (m_notify_fd >= 0)
        close(m_notify_fd);
}

void FolderWatch::stop()
{
    if (m_notify_fd >= 0) {
        if (m_descriptor >= 0)
            inotify_rm_watch(m_notify_fd, m_descriptor);
        for (auto const& ancestor : m_ancestors)
            inotify_rm_watch(m_notify_fd, ancestor.descriptor);
    }
    m_descriptor = -1;
    m_ancestors.clear();
    m_follows_path = false;
}

bool FolderWatch::counts(int descriptor, std::uint32_t mask, std::string_view name) const
{
    constexpr std::uint32_t ALWAYS = IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF;
    if (descriptor == m_descriptor || (mask & ALWAYS) != 0)
        return true;
    // NB: Two folders on the path can be one (through a link); the system then gives both the same descriptor.
    for (auto const& ancestor : m_ancestors) {
        if (ancestor.descriptor == descriptor && name == ancestor.child)
            return true;
    }
    return false; // another entry of a folder above, or a watch dropped earlier
}

bool FolderWatch::drain(bool keep_count)
{
    int const fd = m_notify_fd;
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
        auto got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return any;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            std::string_view name(buffer + at + sizeof event, event.len);
            name = name.substr(0, name.find('\0'));
            if (keep_count && counts(event.wd, event.mask, name))
                any = true;
            at += sizeof event + event.len;
        }
    }
}

bool FolderWatch::watch(std::filesystem::path const& folder)
{
    stop();
    if (m_notify_fd < 0) {
        m_notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_notify_fd < 0)
            return false;
        // Every notice added to the queue raises the signal (in the thread signal_reliable() names).
        int const flags = fcntl(m_notify_fd, F_GETFL);
        if (flags < 0 || fcntl(m_notify_fd, F_SETSIG, SIGIO) != 0 || fcntl(m_notify_fd, F_SETFL, flags | O_ASYNC) != 0)
            m_signal_thread = -1; // never trusted
    }
    std::error_code no_absolute;
    auto const absolute = std::filesystem::absolute(folder, no_absolute).lexically_normal();
    bool follows = !no_absolute; // without it the caller checks the path itself
    // NB: The folders above are watched before the folder itself, and the caller lists after that, so nothing that
    // happens to the path after the listing goes unseen.
    for (auto child = absolute; follows && child.has_relative_path() && child != child.root_path(); child = child.parent_path()) {
        auto const parent = child.parent_path();
        auto name = child.filename().string();
        if (name.empty())
            continue; // a trailing separator
        int descriptor = inotify_add_watch(m_notify_fd, parent.c_str(), WATCHED_EVENTS);
        if (descriptor < 0) {
            follows = false;
            break;
        }
        m_ancestors.push_back(AncestorWatch{.descriptor = descriptor, .child = std::move(name)});
    }
    int descriptor = inotify_add_watch(m_notify_fd, folder.c_str(), WATCHED_EVENTS);
    if (descriptor < 0) {
        stop();
        return false;
    }
    // Notices so far belong to an older listing or to the watches just removed; the caller lists the folder next,
    // so it sees anything they announced.
    m_seen_signals = s_notice_signals.load(std::memory_order_acquire);
    (void)drain(false);
    m_descriptor = descriptor;
    m_follows_path = follows;
    return true;
}

bool FolderWatch::changed()
{
    if (m_descriptor < 0)
        return true;
    bool const trusted = m_signal_thread >= 0 && signal_reliable();
    auto const signals = s_notice_signals.load(std::memory_order_acquire);
    if (trusted && signals == m_seen_signals)
        return false;
    m_seen_signals = signals; // taken before the read: a notice after it raises the count again
    if (!drain(true))
        return false;
    stop();
    return true;
}

} // namespace logging
