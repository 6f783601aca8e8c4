/*
 * Keeps one process-wide link to the Gateway's state and turns it into the port a control request
 * needs. link_template_gateway stores the weak pointer under the lock; template_gateway copies it
 * out, promotes it and adds the handle's runtime; control_port lends the result as raw pointers.
 */
#include "template_package_broker/gateway_link/template_gateway.h"

#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "support/poisonable_mutex.h"

#include <utility>

namespace template_package_broker {

namespace {

struct TemplateGatewayLink {
    std::weak_ptr<gateway_runtime::GatewayRuntimeState> state;
    std::chrono::milliseconds reply_limit = TEMPLATE_CONTROL_REPLY_LIMIT;
};

PoisonableMutex<TemplateGatewayLink>& template_gateway_link()
{
    static PoisonableMutex<TemplateGatewayLink> link;
    return link;
}

} // namespace

TemplateControlPort TemplateGateway::control_port() const
{
    return { state.get(), runtime ? &runtime->timers() : nullptr, reply_limit };
}

void link_template_gateway(
    std::weak_ptr<gateway_runtime::GatewayRuntimeState> state, std::chrono::milliseconds reply_limit)
{
    (void)template_gateway_link().with_locked([&](TemplateGatewayLink& link) {
        link = { std::move(state), reply_limit };
    }); // a poisoned link leaves the operations without a Gateway, which they report
}

TemplateGateway template_gateway(shell::AppHandle& app)
{
    // The lambda returns the link by value, so the promotion below runs on a copy, after the lock
    // is released.
    auto linked = template_gateway_link().with_locked([](TemplateGatewayLink const& link) { return link; });
    if (!linked)
        return { nullptr, &app.runtime(), TEMPLATE_CONTROL_REPLY_LIMIT };
    return { linked->state.lock(), &app.runtime(), linked->reply_limit };
}

} // namespace template_package_broker
