/*
 * Builds the two computer-use command frames by gathering checked texts into a parameter object
 * and handing it to build_gateway_command_frame together with the command identifier. The send
 * consumes its request: larger members are moved out, and optional ones leave no key behind when
 * they hold nothing useful. The wait decision is validated first, so a refused answer returns a
 * text before any parameters exist.
 */
#include "gateway/client/cua_frames.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"
#include "gateway/client/invocation_filters.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

namespace gateway_client {

Json build_cua_send_frame(GatewaySendRequest request, std::string_view command_id)
{
    Json params = Json::object();
    // The message is written as received, with no trimming and no blank check, unlike the optional
    // texts that follow.
    params["message"] = request.message;
    insert_optional_string(params, "sessionId", request.session_id);
    // The same identifier is written again as sessionTurnId in the metadata, so a change to one
    // place must consider the other.
    insert_optional_string(params, "turnId", request.session_turn_id);
    params["attachments"] = Json(std::move(request.attachments));
    insert_optional_value(params, "skillInvocation", std::move(request.skill_invocation));
    insert_tool_invocations(params, std::move(request.tool_invocations));

    Json metadata = Json::object();
    insert_optional_string(metadata, "chatHistoryId", request.chat_history_id);
    insert_optional_string(metadata, "displayAs", request.display_as);
    insert_optional_string(metadata, "taskTitleSnapshot", request.task_title_snapshot);
    insert_optional_string(metadata, "sessionTurnId", request.session_turn_id);
    insert_optional_string(metadata, "cuaMode", request.cua_mode);
    // Absent and blank texts insert nothing, so this object can still be empty here; the key is
    // then left out rather than sent as {}.
    if (!metadata.empty())
        params["metadata"] = std::move(metadata);

    Json context = Json::object();
    insert_optional_string(context, "workDir", request.work_dir);
    if (!context.empty())
        params["context"] = std::move(context);

    return build_gateway_command_frame("cua.send", std::move(params), std::move(request.trace_id), command_id);
}

std::expected<Json, std::string> build_cua_wait_decision_frame(std::optional<std::string_view> request_id,
                                                               std::string_view decision, std::string_view command_id)
{
    auto checked_request_id = normalize_required_string("cua.wait_decision requestId", request_id);
    if (!checked_request_id)
        return std::unexpected(std::move(checked_request_id.error()));
    std::string_view const trimmed_decision = string_utils::trim_white_space(decision);
    // The comparison is exact and case-sensitive after trimming: " end " passes as "end", while
    // "End" is refused with "Invalid CUA wait decision: End".
    if (trimmed_decision != "continue" && trimmed_decision != "end")
        return std::unexpected(str_cat("Invalid CUA wait decision: ", trimmed_decision));

    Json params = Json::object();
    params["requestId"] = std::move(*checked_request_id);
    params["decision"] = trimmed_decision;
    return build_gateway_command_frame("cua.wait_decision", std::move(params), std::nullopt, command_id);
}

} // namespace gateway_client
