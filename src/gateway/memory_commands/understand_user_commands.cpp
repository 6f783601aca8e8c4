#include "gateway/memory_commands/understand_user_commands.h"

#include "gateway/client/memory_frames.h"
#include "gateway/commands/gateway_command_shape.h"
#include "gateway/runtime/runtime_state.h"

#include <array>

namespace gateway_memory_commands {

using gateway_commands::fire_and_forget_command;
using gateway_commands::flag;
using gateway_commands::optional_text;
using gateway_commands::view_of;
using gateway_runtime::GatewayRuntimeState;

namespace {

CommandResult run_understand_user(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto const request_id = context.get<std::string>("requestId");
    Json profession = context.take("profession");
    auto const workspace = optional_text(context, "workspace");
    auto const scan_scope = context.get<std::string>("scanScope");
    bool const include_workspace = context.get<bool>("includeWorkspace");
    // NB: Refused before the identifier is made, so a refused call spends no sequence number.
    if (flag(context, "allowCopy"))
        return command_failure(std::string(COPY_NOT_SUPPORTED));
    return fire_and_forget_command(state, "desktop_understand_user_run", [&](std::string_view id) {
        return gateway_memory_client::build_understand_user_run_frame(request_id, std::move(profession), scan_scope,
                                                                      include_workspace, view_of(workspace), id);
    });
}

CommandResult cancel_understand_user(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto const request_id = context.get<std::string>("requestId");
    return fire_and_forget_command(state, "desktop_understand_user_cancel", [&](std::string_view id) {
        return gateway_memory_client::build_understand_user_cancel_frame(request_id, id);
    });
}

} // namespace

CommandBindings understand_user_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "run_understand_user", .body = run_understand_user},
        CommandBinding{.name = "cancel_understand_user", .body = cancel_understand_user},
    };
    return BINDINGS;
}

} // namespace gateway_memory_commands
