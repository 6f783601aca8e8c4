// Acting on a running turn or answering a prompt it raised: force an answer, abort a computer-use turn, decide a
// computer-use wait, answer a plan or a question, switch planning. Each queues one frame and answers null; the
// Gateway's reply, which no waiter claims, reaches the interface as a `gateway:frame` event. Bodies of pool tasks.
#pragma once

#include "core/bridge/command_binding.h"

#include <string_view>

namespace gateway_commands {

inline constexpr std::string_view FORCE_ANSWER_SESSION_REQUIRED = "Gateway force-answer adapter requires a sessionId";
inline constexpr std::string_view FORCE_ANSWER_MODE_REFUSAL = "Gateway force-answer adapter does not support mode: ";

// Only the exact text "end" ends the wait; every other answer lets the turn go on.
[[nodiscard]] std::string_view cua_wait_decision_value(std::string_view decision);

CommandResult force_answer(CommandContext& context);
CommandResult abort_cua(CommandContext& context);
CommandResult cua_wait_decision(CommandContext& context);
CommandResult plan_response(CommandContext& context);
CommandResult question_response(CommandContext& context);
CommandResult set_planning_mode(CommandContext& context);

} // namespace gateway_commands
