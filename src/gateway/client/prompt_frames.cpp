/*
 * Builds the frames that answer plan and question prompts and the one that switches planning. The
 * two answers first require a request identifier and return its error before building any params;
 * the switch has no check that can fail. Optional parts are then added only when something usable
 * is left of them, so a missing key stands for both absent and empty input. None of these frames
 * carries a trace identifier.
 */
#include "gateway/client/prompt_frames.h"

#include "gateway/client/attachment.h"
#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"

namespace gateway_client {

std::expected<Json, std::string> build_plan_respond_frame(std::optional<std::string_view> request_id, bool approved,
                                                          std::optional<std::string_view> edited_plan,
                                                          std::optional<std::vector<std::string>> const& user_plan,
                                                          std::string_view command_id)
{
    auto checked_request_id = normalize_required_string("plan.respond requestId", request_id);
    if (!checked_request_id)
        return std::unexpected(std::move(checked_request_id.error()));

    Json params = Json::object();
    params["requestId"] = std::move(*checked_request_id);
    params["approved"] = approved;
    // A blank edited plan is left out, so it cannot be told from an answer without edits.
    insert_optional_string(params, "editedPlan", edited_plan);
    // Cleaned first and tested afterwards, because a list can become empty on the way: [" a ", ""]
    // gives ["a"], while [" "] gives nothing and the key is not written.
    Json plan = trimmed_non_blank_strings(user_plan);
    if (!plan.empty())
        params["userPlan"] = std::move(plan);
    return build_gateway_command_frame("plan.respond", std::move(params), std::nullopt, command_id);
}

Json build_planning_set_frame(std::optional<std::string_view> session_id, bool enabled, std::string_view command_id)
{
    Json params = Json::object();
    // A blank session leaves the key out, while `enabled` is always written, false included.
    insert_optional_string(params, "sessionId", session_id);
    params["enabled"] = enabled;
    return build_gateway_command_frame("planning.set", std::move(params), std::nullopt, command_id);
}

// The type test comes first so that texts, numbers and booleans are refused whatever empty() says
// about them.
static bool is_non_empty_container(Json const& value)
{
    return (value.is_array() || value.is_object()) && !value.empty();
}

std::expected<Json, std::string> build_question_respond_frame(
    std::optional<std::string_view> request_id, std::string_view answer_text, std::optional<Json> answers,
    std::optional<Json> questions, std::optional<std::vector<Json>> attachments,
    std::optional<Json> attachment_answers, std::optional<std::string_view> session_id,
    std::optional<std::string_view> turn_id, std::string_view command_id)
{
    auto checked_request_id = normalize_required_string("question.respond requestId", request_id);
    if (!checked_request_id)
        return std::unexpected(std::move(checked_request_id.error()));

    Json params = Json::object();
    params["requestId"] = std::move(*checked_request_id);
    // Always written, even when empty, unlike the optional parts that follow.
    params["answerText"] = answer_text;
    insert_optional_value(params, "answers", std::move(answers));
    insert_optional_value(params, "questions", std::move(questions));
    if (attachments) {
        // The list is tested after normalising, since records may be dropped there and a non-empty
        // input can end up empty.
        std::vector<Json> records = normalize_gateway_attachments(std::move(*attachments));
        if (!records.empty())
            params["attachments"] = std::move(records);
    }
    // An unusable value is dropped silently and the frame is still built; only the request
    // identifier can make this builder fail.
    if (attachment_answers && is_non_empty_container(*attachment_answers))
        params["attachmentAnswers"] = std::move(*attachment_answers);
    insert_optional_string(params, "sessionId", session_id);
    insert_optional_string(params, "turnId", turn_id);
    return build_gateway_command_frame("question.respond", std::move(params), std::nullopt, command_id);
}

} // namespace gateway_client
