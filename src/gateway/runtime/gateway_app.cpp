/*
 * Pairs the shell's address with that of the registered state, asking `contains` before `get` so
 * that a missing registration gives null.
 */
#include "gateway/runtime/gateway_app.h"

#include "core/bridge/shared_states.h"
#include "gateway/runtime/runtime_state.h"

namespace gateway_runtime {

GatewayApp gateway_app(shell::AppHandle& shell, SharedStates const& states)
{
    GatewayRuntimeState* state = nullptr;
    if (states.contains(GatewayRuntimeState::STATE_TYPE))
        state = &states.get<GatewayRuntimeState>();
    return GatewayApp{.shell = &shell, .state = state};
}

} // namespace gateway_runtime
