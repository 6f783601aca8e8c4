// Stopping a turn and recovering the turns that a Gateway restart interrupted. The interface reads the running
// Gateway's runtime instance from the diagnostics, asks for the states of the turns it still tracks, and asks for
// the recovery of each interrupted one; both steps are bound to that instance, so nothing of a stale recovery
// reaches a Gateway that started since. A plain abort is queued without a wait; the recovery abort and the
// turn-state query wait through the workspace query. Bodies of pool tasks.
#pragma once

#include "core/bridge/command_binding.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace gateway_runtime {
class GatewayRuntimeState;
}

namespace gateway_commands {

inline constexpr std::string_view ABORT_SESSION_REQUIRED = "Gateway abort adapter requires a sessionId";
inline constexpr std::string_view INVALID_RECOVERY_POLICY = "runtime-gateway.turn_recovery.invalid_policy";

struct AbortRequest {
    std::optional<std::string> session_id;
    std::optional<std::string> turn_id;
    bool recover_interrupted = false;
    std::optional<std::string> recovery_policy;
    std::optional<std::string> recovery_token;
    std::optional<std::string> runtime_instance_id;
};

// Null once a plain abort is queued or a recovery abort was answered; else the refusal or failure text.
[[nodiscard]] CommandResult abort_turn(gateway_runtime::GatewayRuntimeState& state, AbortRequest const& request,
                                       std::chrono::milliseconds wait);

// The reply's data unchanged, unless the instance is not (or no longer) the running one.
[[nodiscard]] CommandResult session_turn_states(gateway_runtime::GatewayRuntimeState& state,
                                                std::string const& session_id,
                                                std::vector<std::string> const& turn_ids,
                                                std::string const& runtime_instance_id,
                                                std::chrono::milliseconds wait);

// The bodies of `abort` and `get_session_turn_states`.
CommandResult abort(CommandContext& context);
CommandResult get_session_turn_states(CommandContext& context);

} // namespace gateway_commands
