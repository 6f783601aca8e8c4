/*
 * Turns interface commands into Gateway permission frames and reads the outcome from the replies.
 * Answering a prompt goes through run_gateway_command, with one callback that builds the frame for
 * a given id and one that sends it and judges the reply. Reading or setting the mode hands just a
 * frame builder to workspace_query_command. The code keeps no state of its own; the shared
 * GatewayRuntimeState comes from the command context.
 */
#include "gateway/commands/permissions.h"

#include "core/command_state/response_families.h"
#include "gateway/client/command_frame.h"
#include "gateway/client/permission_frames.h"
#include "gateway/commands/workspace_query.h"
#include "gateway/runtime/runtime_state.h"

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

std::optional<std::string> permission_refusal(Json const& reply)
{
    if (reply.is_object()) {
        // Acceptance is decided first, so a reply with `accepted` true counts as accepted even if
        // it also carries an error. The text "true" or the number 1 is no boolean and does not
        // count.
        auto const accepted = reply.find("accepted");
        if (accepted != reply.end() && accepted->is_boolean() && accepted->get<bool>())
            return std::nullopt;
        auto const error = reply.find("error");
        // Each level's type is checked before use, so an error of another shape falls through to
        // the fixed text.
        if (error != reply.end() && error->is_object()) {
            auto const message = error->find("message");
            if (message != error->end() && message->is_string())
                return message->get<std::string>();
        }
    }
    return std::string(PERMISSION_NOT_ACCEPTED);
}

CommandResult respond_to_permission(GatewayRuntimeState& state, std::string_view request_id,
                                    std::string_view decision, std::optional<std::string> trace_id,
                                    std::chrono::milliseconds wait)
{
    return run_gateway_command(
        "desktop_workspace_permission",
        [&](std::string_view id) {
            // trace_id is moved out here, so this builder can give a complete frame only on its
            // first call.
            return gateway_client::build_permission_respond_frame(request_id, decision, std::move(trace_id), id);
        },
        [&](std::string id, Json frame) {
            auto reply = dispatch_workspace_query(state, std::move(id), std::move(frame), wait);
            if (!reply)
                return CommandResult(command_failure(std::move(reply.error())));
            // A reply that arrives may still refuse the answer, so its content is judged as well.
            if (auto refusal = permission_refusal(*reply))
                return CommandResult(command_failure(std::move(*refusal)));
            return CommandResult(OrderedJson(nullptr));
        });
}

CommandResult permission_response(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    return respond_to_permission(state, context.get<std::string>("id"), context.get<std::string>("decision"),
                                 optional_text(context, "traceId"),
                                 gateway_runtime::reply_wait(state, command_state::WORKSPACE_FAMILY.timeout));
}

CommandResult permission_mode_get(CommandContext& context)
{
    return workspace_query_command(context.state<GatewayRuntimeState>(), "desktop_workspace_permission_mode_get",
                                   [](std::string_view id) -> std::expected<Json, std::string> {
                                       return gateway_client::build_gateway_command_frame(
                                           "permission.mode.get", Json::object(), std::nullopt, id);
                                   });
}

CommandResult permission_mode_set(CommandContext& context)
{
    auto const mode = context.get<std::string>("mode");
    return workspace_query_command(context.state<GatewayRuntimeState>(), "desktop_workspace_permission_mode_set",
                                   [&](std::string_view id) {
                                       return gateway_client::build_permission_mode_set_frame(mode, id);
                                   });
}

} // namespace gateway_commands
