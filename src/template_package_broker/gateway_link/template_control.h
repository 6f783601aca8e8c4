// The one way the backend asks the Gateway a template question (maintenance begin, finish, list and check,
// authoring validation, connector checks, skill references): one control frame
// {"name","params","requestId","type":"control"} through the Gateway command queue, and a wait for the one
// "template.maintenance.result" frame with the same `requestId`, which the frame router hands to WAITERS.
// Every failure of the request itself (no Gateway, queue full or closed, no reply in time) is
// "template.package.maintenance_recovery_required"; a Gateway failure reply arrives as the router words it.
// The waiter is in the registry before the frame is queued, so no reply can come before it, and it leaves the
// registry on every way out. The registry lock is held for one insertion or removal, never across a wait.
// Inside a cancellation scope (a Gateway execution) a cancel ends the wait at once with "template.package.cancelled".
// request_template_control blocks (inside a BlockingScope): call it from a pool or blocking task.
#pragma once

#include "gateway/runtime/control_handlers.h"
#include "runtime/reply_slot.h"
#include "support/json.h"
#include "template_package_broker/gateway_link/waiter_registry.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace gateway_runtime {
class GatewayRuntimeState;
}
namespace runtime {
class TimerService;
}

namespace template_package_broker {

inline constexpr std::chrono::milliseconds TEMPLATE_CONTROL_REPLY_LIMIT { 30'000 };
inline constexpr std::string_view TEMPLATE_CONTROL_REQUEST_PREFIX = "native_template_maintenance";

namespace gateway_link::maintenance_waiters {

// A reply's value, or the error text the router made of a failure reply.
using Outcome = std::expected<Json, std::string>;
using Registry = WaiterRegistry<Outcome>;

// The waiting control requests by request identifier, for the whole process.
inline Registry WAITERS;

// The router's delivery: removes the waiter of `request_id` and hands it the outcome. A reply nobody waits for
// (timed out, dropped, never ours) or a poisoned registry drops it without a trace.
void deliver(std::string const& request_id, Outcome outcome);

// How many requests wait now (0 when the registry is poisoned).
[[nodiscard]] std::size_t waiting_count();

} // namespace gateway_link::maintenance_waiters

// What a control request needs: the Gateway's state (null when it is not registered), the timer that ends a wait,
// and how long to wait for the reply, counted from the moment the frame is queued.
struct TemplateControlPort {
    gateway_runtime::GatewayRuntimeState* gateway = nullptr;
    runtime::TimerService* timers = nullptr;
    std::chrono::milliseconds reply_limit = TEMPLATE_CONTROL_REPLY_LIMIT;
};

// Sends the control request `name` with `params` and waits for its reply.
[[nodiscard]] std::expected<Json, std::string> request_template_control(
    TemplateControlPort const& port, std::string_view name, Json params);

// Fills the handler slot through which the frame router reaches WAITERS; the set-up calls it once before the
// Gateway starts.
void install_template_control_handlers(gateway_runtime::GatewayControlHandlers& handlers);

} // namespace template_package_broker
