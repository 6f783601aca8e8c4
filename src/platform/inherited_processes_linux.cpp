#include "platform/inherited_processes.h"

#include "platform/proc_stat.h"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <signal.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace platform_process {

std::expected<void, SystemError> become_child_subreaper()
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return std::unexpected(SystemError{"prctl", errno});
    return {};
}

namespace {

struct Row {
    pid_t pid = 0;
    ProcStat stat;
};

std::expected<std::vector<Row>, SystemError> process_table()
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return std::unexpected(SystemError{"opendir /proc", errno});
    std::vector<Row> rows;
    while (dirent const* entry = ::readdir(proc)) {
        std::string_view const name = entry->d_name;
        pid_t pid = 0;
        auto const [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size() || pid <= 0)
            continue;
        // A process that ended since the listing has no stat any more and is left out.
        if (auto const stat = read_proc_stat(pid))
            rows.push_back(Row{.pid = pid, .stat = *stat});
    }
    ::closedir(proc);
    return rows;
}

bool is_ended(ProcStat const& stat) { return stat.state == 'Z' || stat.state == 'X'; }

} // namespace

std::expected<std::uint32_t, SystemError> InheritedTreeSweep::step()
{
    auto rows = process_table();
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    pid_t const self = ::getpid();
    std::vector<pid_t> roots;
    std::vector<pid_t> ended;
    for (auto const& row : *rows) {
        if (row.stat.parent != self)
            continue;
        bool const ours = (m_tree.group > 1 && row.stat.group == m_tree.group) || m_killed.contains(row.pid) ||
                          (!is_ended(row.stat) && environment_holds(row.pid, m_tree.mark));
        if (!ours)
            continue;
        (is_ended(row.stat) ? ended : roots).push_back(row.pid);
    }

    // NB: Everything below a root is killed in the same sweep, not one generation at a time, so a forking process
    // has no time to replace what was killed; the descendants come to us as their parents end and are reaped then.
    std::vector<pid_t> marked = roots;
    for (std::size_t next = 0; next < marked.size(); ++next) {
        for (auto const& row : *rows)
            if (row.stat.parent == marked[next] && row.pid != self && !is_ended(row.stat))
                marked.push_back(row.pid);
    }
    for (pid_t const pid : marked) {
        if (::kill(pid, SIGKILL) == 0 || errno == ESRCH)
            m_killed.insert(pid);
    }

    // A killed descendant whose parent has not ended yet is not ours yet, but it still counts.
    std::uint32_t left = 0;
    for (auto const& row : *rows)
        if (!is_ended(row.stat) && m_killed.contains(row.pid))
            ++left;
    for (pid_t const pid : ended) {
        int status = 0;
        pid_t got = 0;
        do {
            got = ::waitpid(pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == 0)
            ++left;
        else
            m_killed.erase(pid);
    }
    return left;
}

} // namespace platform_process
