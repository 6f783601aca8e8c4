#include "gateway/runtime/commands.h"

#include "gateway/runtime/runtime_state.h"

#include <array>

namespace gateway_runtime {

// NB: a command answer is a Json, whose objects keep their keys sorted, so the declared member order of the
// snapshot is lost until the bridge carries ordered answers.
static CommandResult get_gateway_diagnostics_body(CommandContext& context)
{
    return Json(to_ordered_json(get_gateway_diagnostics(context.state<GatewayRuntimeState>())));
}

CommandBindings command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "get_gateway_diagnostics", .body = get_gateway_diagnostics_body, .run_on = RunOn::Caller},
    };
    return BINDINGS;
}

} // namespace gateway_runtime
