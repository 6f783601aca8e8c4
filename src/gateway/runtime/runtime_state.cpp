/*
 * Records how far the Gateway child has got and hands out the means to reach it. One run passes
 * through mark_starting, which gives it an instance id, mark_ready, mark_process_stopped and then
 * mark_exited or mark_failed; mark_restarting notes the delay before the next start. Where a phase
 * change also withdraws senders, it does so before it writes the status, so a reader who sees the
 * new status doesn't find the old run's channel. Readers get copies taken under short separate
 * locks, so two getters called in a row may describe two different moments.
 */
#include "gateway/runtime/runtime_state.h"

#include "support/scaled_wait.h"
#include "support/str_cat.h"

#include <atomic>
#include <chrono>
#include <unistd.h>

namespace gateway_runtime {

std::string next_runtime_instance_id()
{
    // The counter keeps two ids apart even when the clock gives both the same time. With pid 4120
    // and a clock at 1700000000000000000 ns, the first two calls end in "-0" and "-1" after an
    // equal beginning.
    static std::atomic<std::uint64_t> NEXT_INSTANCE{0};
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto const nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    std::uint64_t const sequence = NEXT_INSTANCE.fetch_add(1);
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number; it is written as 0 instead.
    return str_cat(static_cast<std::int64_t>(::getpid()), "-", nanos < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(nanos),
                   "-", sequence);
}

GatewayRuntimeState::GatewayRuntimeState(GatewayRuntimeTimings timings) : m_timings(timings)
{
    // Written without the lock, since no other thread can reach the object during construction.
    m_diagnostics.updated_at_ms = unix_millis_now();
}

GatewayDiagnosticsSnapshot GatewayRuntimeState::snapshot() const
{
    // The whole record is copied under the lock, handshake data included, so its status, pid and
    // errors belong together.
    std::lock_guard lock(m_diagnostics_mutex);
    return m_diagnostics;
}

// A copy that a caller keeps holds the queue open even after set_command_tx has withdrawn the
// stored sender, so keep it no longer than the send needs.
std::optional<CommandSender> GatewayRuntimeState::command_tx() const
{
    std::lock_guard lock(m_command_mutex);
    return m_command_tx;
}

std::optional<RestartSender> GatewayRuntimeState::restart_tx() const
{
    std::lock_guard lock(m_restart_mutex);
    return m_restart_tx;
}

std::shared_ptr<StdinLane> GatewayRuntimeState::stdin_lane() const
{
    std::lock_guard lock(m_command_mutex);
    return m_stdin_lane;
}

// Passing no sender and leaving out the lane clears both, which is how the phase changes withdraw
// them. Both change under one lock, so neither getter can see a half-finished change.
void GatewayRuntimeState::set_command_tx(std::optional<CommandSender> sender, std::shared_ptr<StdinLane> lane)
{
    std::lock_guard lock(m_command_mutex);
    m_command_tx.reset();
    m_command_tx = std::move(sender);
    m_stdin_lane = std::move(lane);
}

void GatewayRuntimeState::set_restart_tx(std::optional<RestartSender> sender)
{
    std::lock_guard lock(m_restart_mutex);
    m_restart_tx.reset();
    m_restart_tx = std::move(sender);
}

void GatewayRuntimeState::set_pid(std::optional<std::uint32_t> pid)
{
    std::lock_guard lock(m_pid_mutex);
    m_pid = pid;
}

std::optional<std::uint32_t> GatewayRuntimeState::take_pid()
{
    std::lock_guard lock(m_pid_mutex);
    // Reading and emptying are one step, so of two threads that call this together one gets the id
    // and the other gets nothing.
    return std::exchange(m_pid, std::nullopt);
}

void GatewayRuntimeState::set_keeper_pid(std::optional<std::uint32_t> pid)
{
    std::lock_guard lock(m_pid_mutex);
    m_keeper_pid = pid;
}

std::optional<std::uint32_t> GatewayRuntimeState::keeper_pid() const
{
    std::lock_guard lock(m_pid_mutex);
    return m_keeper_pid;
}

std::expected<void, std::string> GatewayRuntimeState::require_runtime_instance(std::string_view instance_id) const
{
    // The channel is read before the snapshot: a run that ended in between has its new instance in the snapshot,
    // never an old identifier beside a new run's channel. The status alone is not enough, since a rejected command
    // or a failure the child reported leaves the run and its channel in place.
    auto const channel = command_tx();
    auto const current = snapshot();
    // Catches a run whose stream has ended: mark_process_stopped takes the sender away but leaves
    // the status at, say, "ready". An "unavailable" status with an open channel still passes.
    bool const channel_open = channel && channel->is_open();
    bool const stopped = current.status == "restarting" || current.status == "exited";
    if (channel_open && !stopped && current.runtime_instance_id && *current.runtime_instance_id == instance_id)
        return {};
    return std::unexpected(std::string("runtime-gateway.turn_recovery.instance_changed"));
}

void GatewayRuntimeState::mark_control_plane_data(std::string_view command, Json data)
{
    // The change runs with the diagnostics mutex held, and that mutex is not recursive: a change
    // passed here must not call snapshot() or another method that locks the record.
    with_diagnostics_mut([&](GatewayDiagnosticsSnapshot& record) {
        if (command == "runtime.version.get")
            record.version = std::move(data);
        else if (command == "runtime.schema.get")
            record.schema = std::move(data);
        else if (command == "runtime.health.get")
            record.health = std::move(data);
        else if (command == "capability.list")
            record.capability = std::move(data);
    });
}

void GatewayRuntimeState::mark_send_restarting(std::string reason)
{
    // Between the two steps a reader may see the old status without a sender;
    // require_runtime_instance refuses in that state as well as in the next.
    set_command_tx(std::nullopt);
    with_diagnostics_mut([&](GatewayDiagnosticsSnapshot& record) {
        record.status = "restarting";
        record.last_error = std::move(reason);
    });
}

// The new id makes require_runtime_instance refuse ids remembered from earlier runs. Members not
// assigned here, such as version and node_binary, keep their last values until a later call
// replaces them.
void GatewayRuntimeState::mark_starting(std::uint32_t attempt)
{
    auto instance_id = next_runtime_instance_id();
    with_diagnostics_mut([&](GatewayDiagnosticsSnapshot& record) {
        record.status = "starting";
        record.runtime_instance_id = std::move(instance_id);
        record.attempt = attempt;
        record.disabled = false;
        record.retry_delay_ms.reset();
        record.last_error.reset();
        record.last_exit_reason.reset();
    });
}

// Leaves attempt and the instance id as mark_starting set them, so an id handed out during the
// start stays valid once the child is ready.
void GatewayRuntimeState::mark_ready(std::uint32_t pid, std::string node_binary, std::string gateway_path)
{
    with_diagnostics_mut([&](GatewayDiagnosticsSnapshot& record) {
        record.status = "ready";
        record.pid = pid;
        record.node_binary = std::move(node_binary);
        record.gateway_path = std::move(gateway_path);
        record.disabled = false;
        record.retry_delay_ms.reset();
        record.last_error.reset();
        record.last_exit_reason.reset();
    });
}

// Each setter locks for itself, so call this with none of those mutexes held. The stdin lane goes
// too, through set_command_tx's default argument.
void GatewayRuntimeState::clear_slot_and_senders()
{
    set_pid(std::nullopt);
    set_keeper_pid(std::nullopt);
    set_command_tx(std::nullopt);
    set_restart_tx(std::nullopt);
}

// last_error is left alone, so a failure reported earlier in the run can be read beside the exit
// reason; mark_starting clears both.
void GatewayRuntimeState::mark_exited(std::uint32_t attempt, std::string reason)
{
    clear_slot_and_senders();
    with_diagnostics_mut([&](GatewayDiagnosticsSnapshot& record) {
        record.status = "exited";
        record.pid.reset();
        record.attempt = attempt;
        record.retry_delay_ms.reset();
        record.last_exit_reason = std::move(reason);
    });
}

// Mirrors mark_exited, but writes last_error and leaves last_exit_reason as it was.
void GatewayRuntimeState::mark_failed(std::uint32_t attempt, std::string error)
{
    clear_slot_and_senders();
    with_diagnostics_mut([&](GatewayDiagnosticsSnapshot& record) {
        record.status = "unavailable";
        record.pid.reset();
        record.attempt = attempt;
        record.retry_delay_ms.reset();
        record.last_error = std::move(error);
    });
}

// Keeps last_error and last_exit_reason, so the cause stays readable during the wait. With attempt
// 2 and a delay of 5000, the record shows both numbers until mark_starting resets the delay.
void GatewayRuntimeState::mark_restarting(std::uint32_t attempt, std::uint64_t delay_ms)
{
    with_diagnostics_mut([&](GatewayDiagnosticsSnapshot& record) {
        record.status = "restarting";
        record.attempt = attempt;
        record.retry_delay_ms = delay_ms;
    });
}

void GatewayRuntimeState::mark_disabled()
{
    clear_slot_and_senders();
    with_diagnostics_mut([&](GatewayDiagnosticsSnapshot& record) {
        record.status = "disabled";
        record.pid.reset();
        // Stays set until mark_starting or mark_ready clears it; the other phase changes don't
        // touch it.
        record.disabled = true;
        record.retry_delay_ms.reset();
        record.last_error.reset();
        record.last_exit_reason.reset();
    });
}

// The senders and both process ids stay, so commands can still reach the child and its instance id
// still passes require_runtime_instance.
void GatewayRuntimeState::mark_unavailable(std::string message)
{
    with_diagnostics_mut([&](GatewayDiagnosticsSnapshot& record) {
        record.status = "unavailable";
        record.retry_delay_ms.reset();
        record.last_error = std::move(message);
    });
}

void GatewayRuntimeState::mark_process_stopped()
{
    // The sender goes before the waiters are failed: a caller that registers after fail_all and
    // then asks for the sender finds none, rather than waiting on the ended run.
    set_command_tx(std::nullopt);
    set_restart_tx(std::nullopt);
    m_send_acceptance.fail_all(send_acceptance::GatewaySendFailure::retryable_failure(
        send_acceptance::PROCESS_RESTARTING_CODE, std::string(send_acceptance::PROCESS_RESTARTING_MESSAGE)));
}

send_acceptance::AcceptanceReceiver GatewayRuntimeState::register_send_acceptance(std::string_view command_id)
{
    return m_send_acceptance.register_waiter(command_id);
}

void GatewayRuntimeState::cancel_send_acceptance(std::string_view command_id) { m_send_acceptance.cancel(command_id); }

void GatewayRuntimeState::set_control_handlers(GatewayControlHandlers handlers)
{
    // Declared before the lock, so after the swap it holds the old handlers and releases them once
    // the mutex is free. A thread still using the old set keeps it alive through its own pointer.
    auto fresh = std::make_shared<GatewayControlHandlers const>(std::move(handlers));
    std::lock_guard lock(m_handlers_mutex);
    m_handlers.swap(fresh);
}

// The pointer is never null, since the member starts with an empty set and is swapped only with a
// newly made one; the slots inside may be empty.
std::shared_ptr<GatewayControlHandlers const> GatewayRuntimeState::control_handlers() const
{
    std::lock_guard lock(m_handlers_mutex);
    return m_handlers;
}

// Leaving out the keeper clears its slot, so a call with an empty pid empties both. The slots are
// written under two separate locks, and a reader may briefly see the new pid beside the old
// keeper.
void set_gateway_pid(GatewayApp const& app, std::optional<std::uint32_t> pid, std::optional<std::uint32_t> keeper)
{
    update_gateway_state(app, [&](GatewayRuntimeState& state) {
        state.set_pid(pid);
        state.set_keeper_pid(keeper);
    });
}

std::chrono::milliseconds reply_wait(GatewayRuntimeState const& state, std::chrono::milliseconds fixed)
{
    return scaled_wait(fixed, state.timings().reply_wait_scale);
}

GatewayRuntimeTimings const& gateway_timings(GatewayApp const& app)
{
    // Static because the function returns a reference, which must outlive the call when no state
    // is registered.
    static GatewayRuntimeTimings const DEFAULTS{};
    return app.state ? app.state->timings() : DEFAULTS;
}

bool gateway_stop_requested(GatewayApp const& app) { return app.state && app.state->supervisor().stop_requested(); }

// poll ignores a negative descriptor, so -1 can stand in a poll set without a special case.
int gateway_stop_fd(GatewayApp const& app) { return app.state ? app.state->supervisor().stop_fd() : -1; }

GatewayDiagnosticsSnapshot get_gateway_diagnostics(GatewayRuntimeState const& state) { return state.snapshot(); }

} // namespace gateway_runtime
