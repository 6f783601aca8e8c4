#include "gateway/runtime/commands.h"

#include "gateway/runtime/runtime_state.h"

#include <array>

namespace gateway_runtime {

static CommandResult get_gateway_diagnostics_body(CommandContext& context)
{
    return to_ordered_json(get_gateway_diagnostics(context.state<GatewayRuntimeState>()));
}

CommandBindings command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "get_gateway_diagnostics", .body = get_gateway_diagnostics_body, .run_on = RunOn::Caller},
    };
    return BINDINGS;
}

} // namespace gateway_runtime
