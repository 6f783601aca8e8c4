#include "gateway/commands/turn_interaction.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/cua_frames.h"
#include "gateway/client/frame_params.h"
#include "gateway/client/prompt_frames.h"
#include "gateway/client/turn_frames.h"
#include "gateway/commands/gateway_command_shape.h"
#include "gateway/runtime/runtime_state.h"
#include "support/unicode_trim.h"

#include <string>
#include <vector>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

std::string_view cua_wait_decision_value(std::string_view decision)
{
    return decision == "end" ? "end" : "continue";
}

CommandResult force_answer(CommandContext& context)
{
    auto const mode = optional_text(context, "mode");
    auto const session_id = optional_text(context, "sessionId");
    if (!session_id || string_utils::trim_white_space(*session_id).empty())
        return command_failure(std::string(FORCE_ANSWER_SESSION_REQUIRED));
    if (mode) {
        auto const trimmed = string_utils::trim_white_space(*mode);
        if (!trimmed.empty() && trimmed != "chat" && trimmed != "code" && trimmed != "cowork")
            return command_failure(std::string(FORCE_ANSWER_MODE_REFUSAL) + *mode);
    }
    // The builder leaves a blank mode out, so the Gateway applies its own default, "chat".
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_force",
                                   [&](std::string_view id) -> std::expected<Json, std::string> {
                                       return gateway_client::build_turn_force_complete_frame(
                                           view_of(mode), view_of(session_id), id);
                                   });
}

CommandResult abort_cua(CommandContext& context)
{
    auto const session_id = optional_text(context, "sessionId");
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_cua_abort",
                                   [&](std::string_view id) -> std::expected<Json, std::string> {
                                       Json params = Json::object();
                                       gateway_client::insert_optional_string(params, "sessionId",
                                                                              view_of(session_id));
                                       return gateway_client::build_gateway_command_frame(
                                           "cua.abort", std::move(params), std::nullopt, id);
                                   });
}

CommandResult cua_wait_decision(CommandContext& context)
{
    auto const request_id = context.get<std::string>("requestId");
    auto const decision = cua_wait_decision_value(context.get<std::string>("decision"));
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_cua_wait_decision",
                                   [&](std::string_view id) {
                                       return gateway_client::build_cua_wait_decision_frame(request_id, decision, id);
                                   });
}

CommandResult plan_response(CommandContext& context)
{
    auto const request_id = optional_text(context, "id");
    bool const approved = context.get<bool>("approved");
    auto const edited_plan = optional_text(context, "editedPlan");
    auto const user_plan = context.get_optional<std::vector<std::string>>("userPlan");
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_plan", [&](std::string_view id) {
        return gateway_client::build_plan_respond_frame(view_of(request_id), approved, view_of(edited_plan),
                                                        user_plan, id);
    });
}

CommandResult question_response(CommandContext& context)
{
    auto const request_id = context.get<std::string>("id");
    auto const answer_text = context.get<std::string>("answerText");
    auto answers = context.get_optional<Json>("answers");
    auto questions = context.get_optional<Json>("questions");
    auto attachments = context.get_optional<std::vector<Json>>("attachments");
    auto attachment_answers = context.get_optional<Json>("attachmentAnswers");
    auto const session_id = optional_text(context, "sessionId");
    auto const turn_id = optional_text(context, "turnId");
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_question", [&](std::string_view id) {
        return gateway_client::build_question_respond_frame(request_id, answer_text, std::move(answers),
                                                            std::move(questions), std::move(attachments),
                                                            std::move(attachment_answers), view_of(session_id),
                                                            view_of(turn_id), id);
    });
}

CommandResult set_planning_mode(CommandContext& context)
{
    auto const session_id = optional_text(context, "sessionId");
    bool const enabled = context.get<bool>("enabled");
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_planning",
                                   [&](std::string_view id) -> std::expected<Json, std::string> {
                                       return gateway_client::build_planning_set_frame(view_of(session_id), enabled,
                                                                                       id);
                                   });
}

} // namespace gateway_commands
