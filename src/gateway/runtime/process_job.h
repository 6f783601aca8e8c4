// The kill-on-close job of a Gateway child: the child's own process group, which it joined before it ran any
// code, and everything descending from the child, so the child and all it starts can be ended together.
// Releasing the job ends whatever is still in it. Used by the run that owns the child, one thread at a time.
//
// A child that is the Gateway keeper (it reaps the tree below it) gets the write end of its control channel: the
// job is ended by a byte on it, and at the latest when the channel closes, with the backend or with the job.
// A keeper that is killed cannot end its tree; what the tree leaves comes to us (the backend is a child
// subreaper), and emptying the job kills and reaps it too.
//
// The group's leader is held by a process handle from the moment the job is assigned. The leader's number reaches
// its descendants (and names the group) only while the handle says the leader still exists; once it has been
// reaped, the number may belong to another process, and only the group's remaining members are signalled.
#pragma once

#include "platform/inherited_processes.h"
#include "platform/process_handle.h"
#include "platform/spawn.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {

class GatewayJob {
public:
    // Takes the child's group as its job. Fails with "Gateway process handle is unavailable" for a child already
    // reaped, and with "assign Gateway process to Job Object failed: ..." for a child outside a group of its own.
    [[nodiscard]] static std::expected<GatewayJob, std::string> assign(platform_process::ChildProcess const& child);
    // The same for a keeper child holding the other end of `control`; `tree` tells its tree's processes apart
    // once they are ours.
    [[nodiscard]] static std::expected<GatewayJob, std::string> assign_keeper(platform_process::ChildProcess const& child,
                                                                              platform_process::PipeEnd control,
                                                                              platform_process::InheritedTree tree);

    GatewayJob(GatewayJob&& other) noexcept
        : m_group(std::exchange(other.m_group, 0)), m_leader(std::move(other.m_leader)),
          m_control(std::move(other.m_control)), m_inherited(std::move(other.m_inherited))
    {
    }
    GatewayJob& operator=(GatewayJob&&) = delete;
    GatewayJob(GatewayJob const&) = delete;
    GatewayJob& operator=(GatewayJob const&) = delete;
    // Kills every process still in the group.
    ~GatewayJob();

    // SIGKILL to every process of the job; "terminate Gateway Job Object failed: ...".
    [[nodiscard]] std::expected<void, std::string> terminate_job() const;
    // Live processes in the job; "query Gateway Job Object failed: ...".
    [[nodiscard]] std::expected<std::uint32_t, std::string> active_processes() const;
    // Polls until the job is empty, and for a keeper's job until nothing its tree left to us is left; "Gateway Job
    // Object process cleanup timed out" at the limit.
    [[nodiscard]] std::expected<void, std::string> wait_until_empty(std::chrono::milliseconds limit,
                                                                    std::chrono::milliseconds poll) const;

    [[nodiscard]] std::int32_t group() const { return m_group; }

    // The job of `group` with `leader` as its leader's handle, as assign makes it. Tests pair a group with the
    // handle of a process that has ended to stand for a leader whose number was handed out again.
    [[nodiscard]] static GatewayJob of_group(std::int32_t group, platform_process::ProcessHandle leader)
    {
        return GatewayJob(group, std::move(leader), platform_process::PipeEnd());
    }

private:
    GatewayJob(std::int32_t group, platform_process::ProcessHandle leader, platform_process::PipeEnd control)
        : m_group(group), m_leader(std::move(leader)), m_control(std::move(control))
    {
    }
    // The leader's number may still be used for its tree: it has not been reaped.
    [[nodiscard]] std::expected<bool, std::string> leader_exists(std::string_view failed) const;

    std::int32_t m_group = 0;
    platform_process::ProcessHandle m_leader;
    platform_process::PipeEnd m_control;
    std::optional<platform_process::InheritedTree> m_inherited;
};

} // namespace gateway_runtime
