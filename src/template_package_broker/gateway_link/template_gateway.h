// The Gateway as the template operations reach it from the application handle alone (the verifiers and the
// connector acceptance are handed to other subsystems bound to nothing but the handle): the registered
// GatewayRuntimeState, the handle's runtime for detached tasks and reply timers, and the reply limit of a request.
// The set-up links the state once, before the first command can run; the link holds it weakly, so an operation
// that outlives the application's states finds no Gateway instead of a freed one.
// Any thread; the link is one lock-guarded pointer, held for a copy only.
#pragma once

#include "template_package_broker/gateway_link/template_control.h"

#include <chrono>
#include <memory>

namespace gateway_runtime {
class GatewayRuntimeState;
}
namespace runtime {
class Runtime;
}
namespace shell {
class AppHandle;
}

namespace template_package_broker {

struct TemplateGateway {
    std::shared_ptr<gateway_runtime::GatewayRuntimeState> state; // null when none is registered
    runtime::Runtime* runtime = nullptr;
    std::chrono::milliseconds reply_limit = TEMPLATE_CONTROL_REPLY_LIMIT;

    // The control-request port over the same state; valid while this value lives.
    [[nodiscard]] TemplateControlPort control_port() const;
};

// Links the state the application registered; `reply_limit` is the 30 s limit as the set-up's wait seam makes it.
void link_template_gateway(
    std::weak_ptr<gateway_runtime::GatewayRuntimeState> state, std::chrono::milliseconds reply_limit);

// The linked Gateway with the handle's runtime (no state when nothing is linked or the state is gone).
[[nodiscard]] TemplateGateway template_gateway(shell::AppHandle& app);

} // namespace template_package_broker
