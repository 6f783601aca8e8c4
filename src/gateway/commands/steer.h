// Steering the running turn of a chat, code or cowork session: one "turn.steer" frame, whose reply comes back
// through the managed-skill registry under the steer family's texts and never reaches the interface as an event.
// The registry holds the call's entry only from before the frame is queued until the wait ends. Body of a pool
// task; blocks for at most the queuing time plus the wait.
#pragma once

#include "core/bridge/command_binding.h"
#include "gateway/commands/gateway_command_shape.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace gateway_commands {

inline constexpr std::string_view STEER_CUA_REFUSAL =
    "Gateway steer adapter does not support CUA mode; use CUA-specific controls.";
inline constexpr std::string_view STEER_MODE_REFUSAL = "Gateway steer adapter does not support mode: ";

// The reply's data, or a text: a mode refusal (nothing drawn or sent), the dispatch text, the Gateway's
// "managed_skill.error." text, "steer.response_channel_closed", "steer.response_timeout" after `wait`, or
// "steer.response_lock_failed".
[[nodiscard]] CommandResult steer_turn(gateway_runtime::GatewayRuntimeState& state, std::string_view message,
                                       std::string_view mode, std::optional<std::string_view> session_id,
                                       std::chrono::milliseconds wait);

CommandResult steer(CommandContext& context);

} // namespace gateway_commands
