#include "gateway/commands/suggestions.h"

#include "gateway/client/suggestions_frame.h"
#include "gateway/commands/gateway_command_shape.h"
#include "gateway/runtime/runtime_state.h"

#include <cstdint>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

CommandResult suggest_actions(CommandContext& context)
{
    auto const workspace = optional_text(context, "workspace");
    Json profession = context.value("profession");
    auto const lang = context.get<std::string>("lang");
    auto const count = context.get<std::uint32_t>("count");
    auto const request_id = context.get<std::string>("requestId");
    bool const force = context.get<bool>("force");
    auto const mode = optional_text(context, "mode");
    auto const session_id = optional_text(context, "sessionId");
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_suggest_actions",
                                   [&](std::string_view id) {
                                       return gateway_client::build_workspace_suggestions_generate_frame(
                                           view_of(workspace), std::move(profession), std::string_view(lang), count,
                                           std::string_view(request_id), force, view_of(mode), view_of(session_id),
                                           id);
                                   });
}

} // namespace gateway_commands
