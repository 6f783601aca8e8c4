#include "gateway/commands/steer.h"

#include "core/command_state/pending_response_registries.h"
#include "core/command_state/wait_for_pending_response.h"
#include "gateway/client/turn_frames.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"
#include "support/unicode_trim.h"

#include <string>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

CommandResult steer_turn(GatewayRuntimeState& state, std::string_view message, std::string_view mode,
                         std::optional<std::string_view> session_id, std::chrono::milliseconds wait)
{
    auto const trimmed_mode = string_utils::trim_white_space(mode);
    if (trimmed_mode == "cua")
        return command_failure(std::string(STEER_CUA_REFUSAL));
    if (trimmed_mode != "chat" && trimmed_mode != "code" && trimmed_mode != "cowork")
        return command_failure(std::string(STEER_MODE_REFUSAL) + std::string(mode));
    return run_gateway_command(
        "desktop_steer",
        [&](std::string_view id) -> std::expected<Json, std::string> {
            return gateway_client::build_turn_steer_frame(message, session_id, id);
        },
        [&](std::string id, Json frame) {
            return answer_outcome(command_state::wait_for_pending_response(
                command_state::pending_managed_skill_response_state(), id, command_state::STEER_FAMILY, wait,
                [&] { return gateway_runtime::dispatch_gateway_frame(state, std::move(frame)); }));
        });
}

CommandResult steer(CommandContext& context)
{
    auto const message = context.get<std::string>("message");
    auto const mode = context.get<std::string>("mode");
    auto const session_id = optional_text(context, "sessionId");
    auto& state = context.state<GatewayRuntimeState>();
    return steer_turn(state, message, mode, view_of(session_id),
                      gateway_runtime::reply_wait(state, command_state::STEER_FAMILY.timeout));
}

} // namespace gateway_commands
