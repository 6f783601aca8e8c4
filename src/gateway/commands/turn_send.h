// The turn send: the interface command that hands one user message to the Gateway and answers once the Gateway
// has taken the turn over. The turn itself streams back as `gateway:frame` events. Runs on a pool task and blocks
// for at most the queuing time plus the acceptance deadline.
#pragma once

#include "core/bridge/command_binding.h"
#include "gateway/client/send_request.h"
#include "gateway/runtime/send_failure.h"

#include <expected>

namespace gateway_commands {

// The code and message of the two refusals the send makes before it draws an identifier.
inline constexpr std::string_view SESSION_TURN_ID_REQUIRED_CODE = "runtime-gateway.send.session_turn_id_required";
inline constexpr std::string_view SESSION_TURN_ID_REQUIRED_MESSAGE = "Gateway send requires a non-empty sessionTurnId.";
inline constexpr std::string_view MODE_UNSUPPORTED_CODE = "runtime-gateway.send.mode_unsupported";
inline constexpr std::string_view MODE_UNSUPPORTED_MESSAGE = "Gateway send adapter does not support mode: ";

enum class SendRoute { Session, ComputerUse };

// Refuses a missing or blank turn identifier first, then a trimmed mode outside "chat", "code", "cowork" and "cua"
// (the message quotes the mode untrimmed). Draws nothing.
[[nodiscard]] std::expected<SendRoute, gateway_runtime::send_acceptance::GatewaySendFailure>
check_send_request(gateway_client::GatewaySendRequest const& request);

// The body of `send_message`: null once accepted, else the failure object.
CommandResult send_message(CommandContext& context);

} // namespace gateway_commands
