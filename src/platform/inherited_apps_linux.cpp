#include "platform/inherited_apps.h"

#include "platform/proc_stat.h"
#include "support/process_threads.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

extern char** environ;

namespace platform_process {

namespace {

struct Reaper {
    std::mutex mutex;
    std::set<pid_t> openers;        // started by us and waited for by their starter
    std::map<pid_t, int> watched;   // marked and alive when last seen: pid -> process descriptor
    std::map<pid_t, int> ended;     // marked, ended, but the child of someone else when it ended
    bool running = false;
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

Reaper& reaper()
{
    static auto* const shared = new Reaper; // never destroyed: the reaper thread may still look at it
    return *shared;
}

// Reaps the process behind `fd` when it has ended as our child. Ended: true; still running: false; ended as
// someone else's child (or gone): nothing.
std::optional<bool> try_reap(int fd)
{
    siginfo_t info{};
    int checked = 0;
    do {
        checked = ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
    } while (checked != 0 && errno == EINTR);
    if (checked != 0)
        return std::nullopt;
    return info.si_pid != 0;
}

// One look: reaps what has ended and is ours, and watches every marked process not seen yet. The lock is held.
void look(Reaper& shared)
{
    pid_t const self = ::getpid();
    for (auto entry = shared.ended.begin(); entry != shared.ended.end();) {
        auto const reaped = try_reap(entry->second);
        if (reaped && !*reaped) {
            ++entry;
            continue;
        }
        // Reaped, or not ours: kept only while it is a zombie whose parent may still leave it to us.
        auto const stat = read_proc_stat(entry->first);
        if (reaped || !stat || stat->parent == self) {
            ::close(entry->second);
            entry = shared.ended.erase(entry);
        } else {
            ++entry;
        }
    }
    std::erase_if(shared.openers, [](pid_t pid) { return !read_proc_stat(pid); });
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return;
    while (dirent const* item = ::readdir(proc)) {
        std::string_view const name = item->d_name;
        pid_t pid = 0;
        auto const [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size() || pid <= 1 || pid == self)
            continue;
        if (shared.openers.contains(pid) || shared.watched.contains(pid) || shared.ended.contains(pid))
            continue;
        // NB: The descriptor first, the mark then: the mark read is then surely the descriptor's process's.
        int const fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0)
            continue;
        if (!environment_holds(pid, OPENED_APP_MARK)) {
            ::close(fd);
            continue;
        }
        shared.watched.emplace(pid, fd);
    }
    ::closedir(proc);
}

void run_reaper(Reaper& shared)
{
    std::vector<pollfd> entries;
    std::vector<pid_t> pids;
    for (;;) {
        entries.clear();
        pids.clear();
        entries.push_back({.fd = process_threads::stop_fd(), .events = POLLIN, .revents = 0});
        entries.push_back({.fd = shared.wake, .events = POLLIN, .revents = 0});
        {
            std::lock_guard lock(shared.mutex);
            for (auto const& [pid, fd] : shared.watched) {
                entries.push_back({.fd = fd, .events = POLLIN, .revents = 0});
                pids.push_back(pid);
            }
        }
        if (::poll(entries.data(), entries.size(), -1) < 0 && errno != EINTR)
            return;
        if (process_threads::stop_requested())
            return;
        std::uint64_t count = 0;
        (void)!::read(shared.wake, &count, sizeof count);
        std::lock_guard lock(shared.mutex);
        for (std::size_t index = 0; index < pids.size(); ++index) {
            if (!(entries[index + 2].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            auto const found = shared.watched.find(pids[index]);
            if (found == shared.watched.end())
                continue;
            auto const reaped = try_reap(found->second);
            if (reaped && !*reaped)
                continue; // a thread of it ended, not the process
            if (reaped)
                ::close(found->second);
            else
                shared.ended.emplace(found->first, found->second);
            shared.watched.erase(found);
        }
        look(shared);
    }
}

} // namespace

OpenerStart::OpenerStart() { reaper().mutex.lock(); }

OpenerStart::~OpenerStart() { reaper().mutex.unlock(); }

std::vector<std::string> OpenerStart::marked_environment()
{
    std::vector<std::string> entries;
    std::string_view const mark(OPENED_APP_MARK);
    auto const name = mark.substr(0, mark.find('=') + 1);
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!std::string_view(*entry).starts_with(name))
            entries.emplace_back(*entry);
    }
    entries.emplace_back(mark);
    return entries;
}

void OpenerStart::started(pid_t opener) { reaper().openers.insert(opener); }

void forget_opener(pid_t opener)
{
    auto& shared = reaper();
    std::lock_guard lock(shared.mutex);
    shared.openers.erase(opener);
}

void watch_launched_app(pid_t app)
{
    auto& shared = reaper();
    {
        std::lock_guard lock(shared.mutex);
        if (app > 1 && !shared.watched.contains(app) && !shared.ended.contains(app)) {
            int const fd = static_cast<int>(::syscall(SYS_pidfd_open, app, 0));
            if (fd >= 0)
                shared.watched.emplace(app, fd);
        }
    }
    look_for_inherited_apps();
}

void look_for_inherited_apps()
{
    auto& shared = reaper();
    {
        // The look is made here, not left to the reaper's thread: an app that ends soon after its opener returned
        // is then already watched.
        std::lock_guard lock(shared.mutex);
        if (!shared.running)
            shared.running = process_threads::start("app-reaper", [&shared] { run_reaper(shared); });
        look(shared);
    }
    std::uint64_t one = 1;
    (void)!::write(shared.wake, &one, sizeof one);
}

} // namespace platform_process
