#include "platform/process.h"
#include "platform/proc_stat.h"

#include "support/str_cat.h"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fstream>
#include <fcntl.h>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <signal.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace platform_process {

namespace {

// Rounds of stop-and-rescan before the tree is taken as complete; only a process forking faster than we can
// scan would use them all, and it is killed together with what was found.
constexpr int MAX_FREEZE_ROUNDS = 64;

using ChildrenByParent = std::multimap<pid_t, pid_t>;

std::optional<pid_t> parse_pid(std::string_view text)
{
    pid_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0)
        return std::nullopt;
    return value;
}

std::expected<ChildrenByParent, SystemError> read_process_table()
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return std::unexpected(SystemError { "opendir", errno });
    ChildrenByParent children;
    while (dirent const* entry = ::readdir(proc)) {
        auto const pid = parse_pid(entry->d_name);
        if (!pid)
            continue;
        // A process that ended since the listing has no stat any more and is simply left out.
        if (auto const row = read_proc_stat(*pid))
            children.emplace(row->parent, *pid);
    }
    ::closedir(proc);
    return children;
}

std::vector<pid_t> descendants_of(ChildrenByParent const& children, pid_t root)
{
    std::vector<pid_t> found;
    std::vector<pid_t> pending { root };
    std::set<pid_t> seen { root };
    while (!pending.empty()) {
        pid_t const parent = pending.back();
        pending.pop_back();
        auto const [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (!seen.insert(it->second).second)
                continue;
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

// Stops the root and then every descendant found, rescanning until a scan finds nobody new. A stopped process
// cannot fork, so once the scan is stable the tree is complete. Returns every descendant except ourselves.
std::expected<std::set<pid_t>, SystemError> freeze_tree(pid_t root)
{
    pid_t const self = ::getpid();
    std::set<pid_t> stopped;
    ::kill(root, SIGSTOP);
    for (int round = 0; round < MAX_FREEZE_ROUNDS; ++round) {
        auto table = read_process_table();
        if (!table)
            return std::unexpected(std::move(table.error()));
        bool found_new = false;
        for (pid_t const pid : descendants_of(*table, root)) {
            if (pid == self || !stopped.insert(pid).second)
                continue;
            ::kill(pid, SIGSTOP);
            found_new = true;
        }
        if (!found_new)
            break;
    }
    return stopped;
}

// The thread-group id of a process or thread id, from /proc/PID/status; none when it is gone or unreadable.
std::optional<pid_t> thread_group_of(pid_t pid)
{
    std::ifstream status(str_cat("/proc/", pid, "/status"));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Tgid:"))
            continue;
        auto const digits = line.find_first_not_of(" \t", 5);
        if (digits == std::string::npos)
            return std::nullopt;
        pid_t group = 0;
        auto const [end, error] = std::from_chars(line.data() + digits, line.data() + line.size(), group);
        if (error != std::errc())
            return std::nullopt;
        return group;
    }
    return std::nullopt;
}

std::expected<void, SystemError> refuse(std::int32_t pid)
{
    if (pid <= 1)
        return std::unexpected(SystemError { str_cat("refusing to kill pid ", pid), EINVAL });
    if (pid == ::getpid())
        return std::unexpected(SystemError { str_cat("refusing to kill our own process ", pid), EINVAL });
    // NB: A signal to one of our threads' ids reaches the whole process (a SIGSTOP would freeze it for good),
    // and a pool thread can take the id of a process that ended.
    if (thread_group_of(pid) == ::getpid())
        return std::unexpected(SystemError { str_cat("refusing to kill a thread of our own process ", pid), EINVAL });
    return {};
}

} // namespace

std::expected<void, SystemError> kill_process_tree(std::int32_t pid)
{
    if (auto refused = refuse(pid); !refused)
        return refused;
    if (::kill(pid, 0) != 0)
        return std::unexpected(SystemError { "kill", errno });

    auto const descendants = freeze_tree(pid);

    // NB: A group leader's group may hold processes that left the tree when their parent ended; our own group
    // is never signalled, because it holds us.
    if (::getpgid(pid) == pid && pid != ::getpgrp())
        ::kill(-pid, SIGKILL);
    int const killed = ::kill(pid, SIGKILL);
    int const kill_error = errno;
    if (descendants) {
        for (pid_t const descendant : *descendants)
            ::kill(descendant, SIGKILL);
    }

    // The root ending on its own between the check and the kill still leaves it gone.
    if (killed != 0 && kill_error != ESRCH)
        return std::unexpected(SystemError { "kill", kill_error });
    if (!descendants)
        return std::unexpected(descendants.error());
    return {};
}

} // namespace platform_process
