// Answers to the agent's plan and question prompts, and the planning switch. Pure; safe on any thread.
#pragma once

#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway_client {

// "plan.respond": requestId required; `userPlan` entries trimmed, blank ones dropped, written only when one is left.
[[nodiscard]] std::expected<Json, std::string> build_plan_respond_frame(
    std::optional<std::string_view> request_id, bool approved, std::optional<std::string_view> edited_plan,
    std::optional<std::vector<std::string>> const& user_plan, std::string_view command_id);

// "planning.set". Never fails.
[[nodiscard]] Json build_planning_set_frame(std::optional<std::string_view> session_id, bool enabled,
                                            std::string_view command_id);

// "question.respond": requestId required; the answer text as given; attachments normalised, written only when one
// is left; `attachmentAnswers` only when it is a non-empty array or object.
[[nodiscard]] std::expected<Json, std::string> build_question_respond_frame(
    std::optional<std::string_view> request_id, std::string_view answer_text, std::optional<Json> answers,
    std::optional<Json> questions, std::optional<std::vector<Json>> attachments,
    std::optional<Json> attachment_answers, std::optional<std::string_view> session_id,
    std::optional<std::string_view> turn_id, std::string_view command_id);

} // namespace gateway_client
