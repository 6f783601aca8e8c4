// What the Gateway runtime needs of the application: the shell, to emit interface events and reach the runtime,
// and the registered GatewayRuntimeState. Cheap to copy. Both outlive every Gateway task: the application stops
// the supervisor (stop_gateway_runtime_supervisor) before it lets either go.
#pragma once

class SharedStates;

namespace shell {
class AppHandle;
}

namespace gateway_runtime {

class GatewayRuntimeState;

struct GatewayApp {
    shell::AppHandle* shell = nullptr;
    GatewayRuntimeState* state = nullptr; // null when no state is registered: state changes are then skipped
};

// The application's handle and the GatewayRuntimeState registered in `states` with manage(), or a null state
// when none is.
[[nodiscard]] GatewayApp gateway_app(shell::AppHandle& shell, SharedStates const& states);

} // namespace gateway_runtime
