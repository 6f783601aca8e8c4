#include "template_package_broker/gateway_link/template_control.h"

#include "gateway/runtime/command_dispatch.h"
#include "runtime/timer_service.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/execution_cancel.h"
#include "template_package_broker/foundation/package_errors.h"

#include <optional>
#include <utility>

namespace template_package_broker {

namespace gateway_link::maintenance_waiters {

void deliver(std::string const& request_id, Outcome outcome)
{
    deliver_to_waiter(WAITERS, request_id, std::move(outcome));
}

std::size_t waiting_count() { return waiter_count(WAITERS); }

} // namespace gateway_link::maintenance_waiters

namespace {

// Removes the request's waiter on every way out; dropping the sender closes the slot if it is still open.
class MaintenanceRequestCleanup {
public:
    explicit MaintenanceRequestCleanup(std::string request_id)
        : m_request_id(std::move(request_id))
    {
    }
    ~MaintenanceRequestCleanup() { (void)take_waiter(gateway_link::maintenance_waiters::WAITERS, m_request_id); }
    MaintenanceRequestCleanup(MaintenanceRequestCleanup const&) = delete;
    MaintenanceRequestCleanup& operator=(MaintenanceRequestCleanup const&) = delete;

private:
    std::string m_request_id;
};

// A pending timer cancelled when the wait ends first.
class ControlReplyTimer {
public:
    ControlReplyTimer(runtime::TimerService& timers, runtime::TimerId id)
        : m_timers(timers)
        , m_id(id)
    {
    }
    ~ControlReplyTimer() { (void)m_timers.cancel(m_id); }
    ControlReplyTimer(ControlReplyTimer const&) = delete;
    ControlReplyTimer& operator=(ControlReplyTimer const&) = delete;

private:
    runtime::TimerService& m_timers;
    runtime::TimerId m_id;
};

std::string control_request_failed() { return std::string(MAINTENANCE_RECOVERY_REQUIRED); }

} // namespace

std::expected<Json, std::string> request_template_control(
    TemplateControlPort const& port, std::string_view name, Json params)
{
    auto const request_id = opaque_ref(TEMPLATE_CONTROL_REQUEST_PREFIX);
    MaintenanceRequestCleanup const cleanup(request_id);
    auto slot = runtime::make_reply_slot<gateway_link::maintenance_waiters::Outcome>();
    auto inserted = gateway_link::maintenance_waiters::WAITERS.with_locked([&](auto& waiters) {
        // A stale entry under the same identifier is replaced, which closes its slot.
        waiters.insert_or_assign(request_id, std::move(slot.sender));
    });
    if (!inserted || !port.gateway || !port.timers)
        return std::unexpected(control_request_failed());

    Json frame { { "type", "control" }, { "name", std::string(name) }, { "requestId", request_id },
        { "params", std::move(params) } };
    // The queue's own text is not passed on: to the caller every undelivered request is the same doubt.
    if (!gateway_runtime::dispatch_gateway_frame(*port.gateway, std::move(frame)))
        return std::unexpected(control_request_failed());

    // When the limit passes, the timer takes the waiter away, which closes the slot and wakes the wait.
    ControlReplyTimer const timer(*port.timers,
        port.timers->schedule_after(
            port.reply_limit, [request_id] { (void)take_waiter(gateway_link::maintenance_waiters::WAITERS, request_id); }));
    // NB: Inside a Gateway execution a cancel ends the wait too: its requester (or the child it came from) is gone,
    // and waiting out the limit would only hold the worker, and the shutdown behind it, for nothing. A reply's own
    // outcome passes through unchanged.
    return foundation::execution_cancel::wait(slot.receiver, MAINTENANCE_RECOVERY_REQUIRED);
}

void install_template_control_handlers(gateway_runtime::GatewayControlHandlers& handlers)
{
    handlers.maintenance_result = [](std::string const& request_id, gateway_link::maintenance_waiters::Outcome outcome) {
        gateway_link::maintenance_waiters::deliver(request_id, std::move(outcome));
    };
    handlers.control_replies_lost = [] { close_all_waiters(gateway_link::maintenance_waiters::WAITERS); };
}

} // namespace template_package_broker
