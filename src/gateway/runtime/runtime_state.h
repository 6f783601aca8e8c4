// The one application-wide record of the Gateway child: its diagnostics, the sending ends of the command and
// restart queues of the running child, the send-acceptance waiters, the process id that the exit path kills, the
// handlers of control frames, the durations of the runtime and the supervisor's stop control. Registered once as shared state and kept until exit.
// Thread-safe. Each member has its own mutex, held only for a copy or a change, never two at once. A lock is
// never refused: every change is a whole assignment, so the data stays coherent whatever happened before.
#pragma once

#include "core/bridge/command_spec.h"
#include "gateway/runtime/channel.h"
#include "gateway/runtime/control_handlers.h"
#include "gateway/runtime/diagnostics_snapshot.h"
#include "gateway/runtime/gateway_app.h"
#include "gateway/runtime/send_acceptance.h"
#include "gateway/runtime/stdin_lane.h"
#include "gateway/runtime/supervisor_lifetime.h"
#include "gateway/runtime/timings.h"
#include "support/json.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {

// One serialised command frame (compact JSON, no line feed) per item; 64 items.
using CommandSender = ChannelSender<std::string>;
// One restart reason per item; 4 items.
using RestartSender = ChannelSender<std::string>;

inline constexpr std::size_t COMMAND_QUEUE_CAPACITY = 64;
inline constexpr std::size_t RESTART_QUEUE_CAPACITY = 4;

class GatewayRuntimeState {
public:
    static constexpr StateType STATE_TYPE = StateType::GatewayRuntimeState;

    // No senders, no process id, diagnostics "initializing" stamped now.
    explicit GatewayRuntimeState(GatewayRuntimeTimings timings = {});
    GatewayRuntimeState(GatewayRuntimeState const&) = delete;
    GatewayRuntimeState& operator=(GatewayRuntimeState const&) = delete;

    [[nodiscard]] GatewayDiagnosticsSnapshot snapshot() const;

    // Copies of the senders; none between runs.
    [[nodiscard]] std::optional<CommandSender> command_tx() const;
    [[nodiscard]] std::optional<RestartSender> restart_tx() const;
    // The running child's standard input for senders that write their frame themselves; none between runs and
    // while the command sender is withdrawn.
    [[nodiscard]] std::shared_ptr<StdinLane> stdin_lane() const;
    // The old sender is dropped first, under the lock; dropping the last copy closes its queue for the loop. The
    // lane goes and comes with the sender.
    void set_command_tx(std::optional<CommandSender> sender, std::shared_ptr<StdinLane> lane = nullptr);
    void set_restart_tx(std::optional<RestartSender> sender);

    // The process id of the spawned child (distinct from the diagnostics pid, which is set only while ready).
    void set_pid(std::optional<std::uint32_t> pid);
    // Takes the id out, leaving the slot empty (the exit path kills that tree).
    [[nodiscard]] std::optional<std::uint32_t> take_pid();
    // The keeper's process id while a keeper runs the Gateway: stop_process refuses it, because ending it would
    // leave the Gateway's tree without the one that reaps it.
    void set_keeper_pid(std::optional<std::uint32_t> pid);
    [[nodiscard]] std::optional<std::uint32_t> keeper_pid() const;

    // Succeeds only while the run of exactly this instance still has its command channel open (not restarting or
    // exited); else "runtime-gateway.turn_recovery.instance_changed".
    [[nodiscard]] std::expected<void, std::string> require_runtime_instance(std::string_view instance_id) const;

    // Applies the change to the record and stamps it, as one step under the record's lock.
    template <class Change>
    void with_diagnostics_mut(Change&& change)
    {
        std::lock_guard lock(m_diagnostics_mutex);
        change(m_diagnostics);
        m_diagnostics.updated_at_ms = unix_millis_now();
    }

    // Stores a handshake reply's data under its command name; another name only stamps the record.
    void mark_control_plane_data(std::string_view command, Json data);
    // A failed send asked for a restart: no more commands for this child; the restart sender stays for the reason.
    void mark_send_restarting(std::string reason);

    // The supervisor's phase changes.
    void mark_starting(std::uint32_t attempt);
    void mark_ready(std::uint32_t pid, std::string node_binary, std::string gateway_path);
    void mark_exited(std::uint32_t attempt, std::string reason);
    void mark_failed(std::uint32_t attempt, std::string error);
    void mark_restarting(std::uint32_t attempt, std::uint64_t delay_ms);
    void mark_disabled();
    // A failure of the running child (stdin, stdout, an error frame): the attempt stays as it is.
    void mark_unavailable(std::string message);
    // The stream of a run ended: both senders go, and every acceptance waiter fails with the retryable
    // "runtime-gateway.send.process_restarting"; the process id stays until the child is reaped.
    void mark_process_stopped();

    // Acceptance waiters of turn sends and identity commits.
    [[nodiscard]] send_acceptance::AcceptanceReceiver register_send_acceptance(std::string_view command_id);
    void cancel_send_acceptance(std::string_view command_id);
    [[nodiscard]] send_acceptance::GatewaySendAcceptanceRegistry& send_acceptance_registry()
    {
        return m_send_acceptance;
    }

    // Installed by the template subsystems at setup; empty slots until then.
    void set_control_handlers(GatewayControlHandlers handlers);
    [[nodiscard]] std::shared_ptr<GatewayControlHandlers const> control_handlers() const;

    [[nodiscard]] GatewayRuntimeTimings const& timings() const { return m_timings; }
    [[nodiscard]] SupervisorLifetime& supervisor() { return m_supervisor; }

private:
    // Empties the process-id slot, then both senders, each under its own lock.
    void clear_slot_and_senders();

    mutable std::mutex m_diagnostics_mutex;
    GatewayDiagnosticsSnapshot m_diagnostics;
    mutable std::mutex m_command_mutex;
    std::optional<CommandSender> m_command_tx;
    std::shared_ptr<StdinLane> m_stdin_lane;
    mutable std::mutex m_restart_mutex;
    std::optional<RestartSender> m_restart_tx;
    mutable std::mutex m_pid_mutex;
    std::optional<std::uint32_t> m_pid;
    std::optional<std::uint32_t> m_keeper_pid;
    send_acceptance::GatewaySendAcceptanceRegistry m_send_acceptance;
    mutable std::mutex m_handlers_mutex;
    std::shared_ptr<GatewayControlHandlers const> m_handlers = std::make_shared<GatewayControlHandlers const>();

    GatewayRuntimeTimings const m_timings;
    SupervisorLifetime m_supervisor;
};

// Applies the change to the registered state; nothing when none is registered.
template <class Change>
void update_gateway_state(GatewayApp const& app, Change&& change)
{
    if (app.state)
        change(*app.state);
}

// Writes the process-id slot; nothing when no state is registered.
void set_gateway_pid(GatewayApp const& app, std::optional<std::uint32_t> pid, std::optional<std::uint32_t> keeper = std::nullopt);

// A command's fixed wait for a Gateway reply, shortened by the timings' reply_wait_scale (tests only).
[[nodiscard]] std::chrono::milliseconds reply_wait(GatewayRuntimeState const& state, std::chrono::milliseconds fixed);

// The registered state's durations (the product's defaults when none is registered).
[[nodiscard]] GatewayRuntimeTimings const& gateway_timings(GatewayApp const& app);
// Whether the application asked the supervisor to stop, and the descriptor its waits include (-1: none).
[[nodiscard]] bool gateway_stop_requested(GatewayApp const& app);
[[nodiscard]] int gateway_stop_fd(GatewayApp const& app);

// The snapshot the interface command answers.
[[nodiscard]] GatewayDiagnosticsSnapshot get_gateway_diagnostics(GatewayRuntimeState const& state);

// "{our pid}-{Unix time in nanoseconds}-{n}", n counting the start attempts of this process from 0.
[[nodiscard]] std::string next_runtime_instance_id();

} // namespace gateway_runtime
