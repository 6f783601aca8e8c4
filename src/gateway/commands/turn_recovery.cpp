#include "gateway/commands/turn_recovery.h"

#include "core/command_state/response_families.h"
#include "gateway/client/session_frames.h"
#include "gateway/client/turn_frames.h"
#include "gateway/commands/gateway_command_shape.h"
#include "gateway/commands/workspace_query.h"
#include "gateway/runtime/runtime_state.h"
#include "support/unicode_trim.h"

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

namespace {

bool is_recovery_policy(std::string_view policy) { return policy == "no_tools" || policy == "verified_tools"; }

} // namespace

CommandResult abort_turn(GatewayRuntimeState& state, AbortRequest const& request, std::chrono::milliseconds wait)
{
    if (!request.session_id || string_utils::trim_white_space(*request.session_id).empty())
        return command_failure(std::string(ABORT_SESSION_REQUIRED));
    if (request.recovery_policy) {
        if (!request.recover_interrupted || !is_recovery_policy(*request.recovery_policy))
            return command_failure(std::string(INVALID_RECOVERY_POLICY));
        auto current = state.require_runtime_instance(request.runtime_instance_id.value_or(""));
        if (!current)
            return command_failure(std::move(current.error()));
    }
    auto const build = [&](std::string_view id) -> std::expected<Json, std::string> {
        return gateway_client::build_turn_abort_frame(view_of(request.session_id), view_of(request.turn_id), id);
    };
    if (!request.recover_interrupted)
        return fire_and_forget_command(state, "desktop_abort", build);
    return run_gateway_command("desktop_workspace_turn_recovery", build, [&](std::string id, Json frame) {
        Json& params = frame["payload"]["params"];
        params["recoverInterrupted"] = true;
        if (request.recovery_policy) {
            params["recoveryPolicy"] = *request.recovery_policy;
            params["recoveryToken"] = request.recovery_token.value_or("");
        }
        auto reply = dispatch_workspace_query(state, std::move(id), std::move(frame), wait);
        if (!reply)
            return CommandResult(command_failure(std::move(reply.error())));
        return CommandResult(OrderedJson(nullptr)); // the reply's data says nothing the interface needs
    });
}

CommandResult session_turn_states(GatewayRuntimeState& state, std::string const& session_id,
                                  std::vector<std::string> const& turn_ids, std::string const& runtime_instance_id,
                                  std::chrono::milliseconds wait)
{
    if (auto before = state.require_runtime_instance(runtime_instance_id); !before)
        return command_failure(std::move(before.error()));
    return run_gateway_command(
        "desktop_workspace_turn_states",
        [&](std::string_view id) -> std::expected<Json, std::string> {
            return gateway_client::build_session_turn_states_frame(session_id, turn_ids, id);
        },
        [&](std::string id, Json frame) {
            auto reply = dispatch_workspace_query(state, std::move(id), std::move(frame), wait);
            if (!reply)
                return CommandResult(command_failure(std::move(reply.error())));
            // States read from a Gateway that restarted while the query was in flight describe no turn of the
            // new one.
            if (auto after = state.require_runtime_instance(runtime_instance_id); !after)
                return CommandResult(command_failure(std::move(after.error())));
            return answer_outcome(std::move(reply));
        });
}

CommandResult abort(CommandContext& context)
{
    AbortRequest const request{
        .session_id = optional_text(context, "sessionId"),
        .turn_id = optional_text(context, "turnId"),
        .recover_interrupted = flag(context, "recoverInterrupted"),
        .recovery_policy = optional_text(context, "recoveryPolicy"),
        .recovery_token = optional_text(context, "recoveryToken"),
        .runtime_instance_id = optional_text(context, "runtimeInstanceId"),
    };
    auto& state = context.state<GatewayRuntimeState>();
    return abort_turn(state, request, gateway_runtime::reply_wait(state, command_state::WORKSPACE_FAMILY.timeout));
}

CommandResult get_session_turn_states(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    return session_turn_states(state, context.get<std::string>("sessionId"),
                               context.get<std::vector<std::string>>("turnIds"),
                               context.get<std::string>("runtimeInstanceId"),
                               gateway_runtime::reply_wait(state, command_state::WORKSPACE_FAMILY.timeout));
}

} // namespace gateway_commands
