#include "gateway/runtime/process_job.h"

#include "runtime/blocking_scope.h"
#include "support/str_cat.h"
#include "support/system_error.h"

#include <cerrno>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace gateway_runtime {

std::expected<GatewayJob, std::string> GatewayJob::assign(platform_process::ChildProcess const& child)
{
    if (child.is_reaped() || child.pid() <= 0)
        return std::unexpected(std::string("Gateway process handle is unavailable"));
    if (child.process_group() != child.pid() || ::getpgid(child.pid()) != child.pid())
        return std::unexpected(str_cat("assign Gateway process to Job Object failed: pid ", child.pid(),
                                       " does not lead its own process group"));
    // NB: The child is ours and not reaped, so its number is still its own while the handle is opened.
    auto leader = platform_process::ProcessHandle::open(child.pid());
    if (!leader)
        return std::unexpected(str_cat("assign Gateway process to Job Object failed: ", leader.error().message()));
    return of_group(child.process_group(), std::move(*leader));
}

std::expected<bool, std::string> GatewayJob::leader_exists(std::string_view failed) const
{
    auto exists = m_leader.exists();
    if (!exists)
        return std::unexpected(str_cat(failed, exists.error().message()));
    return *exists;
}

std::expected<GatewayJob, std::string> GatewayJob::assign_keeper(platform_process::ChildProcess const& child,
                                                                 platform_process::PipeEnd control,
                                                                 platform_process::InheritedTree tree)
{
    auto job = assign(child);
    if (!job)
        return job;
    job->m_control = std::move(control);
    job->m_inherited = std::move(tree);
    return job;
}

GatewayJob::~GatewayJob()
{
    if (m_group <= 0)
        return;
    // The keeper ends the tree when its channel closes; it needs no more from us.
    if (m_control.is_open()) {
        m_control.close();
        return;
    }
    // NB: Only a group that still has members is signalled, so a group id that the system handed out again after
    // everything in it ended is left alone.
    auto left = active_processes();
    if (left && *left == 0)
        return;
    (void)terminate_job(); // nothing more can be done for a job being released
}

std::expected<void, std::string> GatewayJob::terminate_job() const
{
    if (m_control.is_open()) {
        // A keeper that is gone already has ended its tree, so a closed channel is no failure.
        char const end = 'k';
        if (::send(m_control.fd(), &end, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EPIPE && errno != ECONNRESET &&
            errno != EAGAIN)
            return std::unexpected(str_cat("terminate Gateway Job Object failed: send: ", system_error_text(errno)));
        return {};
    }
    auto leader = leader_exists("terminate Gateway Job Object failed: ");
    if (!leader)
        return std::unexpected(std::move(leader.error()));
    if (!*leader) {
        // NB: The leader has been reaped. While members of its group live, the number is reserved for them and no
        // process can be given it; a process that has it now got it after the group emptied, and it and its
        // group are not ours.
        if (platform_process::process_number_in_use(m_group))
            return {};
        auto members = platform_process::count_process_group(m_group);
        if (!members)
            return std::unexpected(str_cat("terminate Gateway Job Object failed: ", members.error().message()));
        if (*members == 0)
            return {};
        auto killed = platform_process::kill_process_group(m_group);
        if (!killed)
            return std::unexpected(str_cat("terminate Gateway Job Object failed: ", killed.error().message()));
        return {};
    }
    // Descendants first: a daemon that left the group is still below the child while the child lives. The group
    // is stopped before, so the child cannot see its descendants end and exit on its own before its SIGKILL; the
    // group is killed whatever else failed, so nothing is left stopped. NB: The leader is not reaped until its
    // run reaps it, on this same thread, so its number stays its own through these calls.
    auto stopped = platform_process::stop_process_group(m_group);
    auto below = stopped ? platform_process::kill_descendants(m_group) : std::expected<void, SystemError>{};
    auto killed = platform_process::kill_process_group(m_group);
    for (auto const* step : {&stopped, &below, &killed}) {
        if (!*step)
            return std::unexpected(str_cat("terminate Gateway Job Object failed: ", step->error().message()));
    }
    return {};
}

std::expected<std::uint32_t, std::string> GatewayJob::active_processes() const
{
    auto leader = leader_exists("query Gateway Job Object failed: ");
    if (!leader)
        return std::unexpected(std::move(leader.error()));
    // A leader that is gone has no descendants of its own any more, and a number handed out again names none of
    // ours: only the group's remaining members count, as long as the number is theirs.
    if (!*leader && platform_process::process_number_in_use(m_group))
        return 0u;
    auto count = platform_process::count_process_tree(*leader ? m_group : 0, m_group);
    if (!count)
        return std::unexpected(str_cat("query Gateway Job Object failed: ", count.error().message()));
    return *count;
}

std::expected<void, std::string> GatewayJob::wait_until_empty(std::chrono::milliseconds limit,
                                                              std::chrono::milliseconds poll) const
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::optional<platform_process::InheritedTreeSweep> sweep;
    if (m_inherited)
        sweep.emplace(*m_inherited);
    for (;;) {
        auto active = active_processes();
        if (!active)
            return std::unexpected(std::move(active.error()));
        // NB: Only once the keeper is gone can its tree be ours; a keeper that ended it leaves nothing to find.
        if (*active == 0 && sweep) {
            auto inherited = sweep->step();
            if (!inherited)
                return std::unexpected(str_cat("query Gateway Job Object failed: ", inherited.error().message()));
            *active = *inherited;
        }
        if (*active == 0)
            return {};
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::string("Gateway Job Object process cleanup timed out"));
        runtime::BlockingScope waiting;
        std::this_thread::sleep_for(poll);
    }
}

} // namespace gateway_runtime
