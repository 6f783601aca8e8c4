#include "gateway/commands/chat_control.h"

#include "gateway/client/config_frames.h"
#include "gateway/commands/gateway_command_shape.h"
#include "gateway/runtime/runtime_state.h"

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

CommandResult switch_model(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto model = context.get<std::string>("model");
    return fire_and_forget_command(state, SWITCH_MODEL_PREFIX, [&](std::string_view id) {
        return gateway_client::build_config_set_frame("model", Json(std::move(model)), std::nullopt, id);
    });
}

CommandResult set_work_dir(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto path = context.get<std::string>("path");
    auto session_id = optional_text(context, "sessionId");
    // NB: Neither is trimmed: the Gateway compares the folder and the session identifier as the page holds them.
    Json value = {{"path", std::move(path)}, {"sessionId", session_id ? Json(std::move(*session_id)) : Json(nullptr)}};
    return fire_and_forget_command(state, SET_WORK_DIR_PREFIX, [&](std::string_view id) {
        return gateway_client::build_config_set_frame("workspace.current", std::move(value), std::nullopt, id);
    });
}

} // namespace gateway_commands
