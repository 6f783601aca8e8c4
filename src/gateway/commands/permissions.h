// The answers to the Gateway's permission prompts and the permission mode ("default" or "full_access"). Each
// sends one frame and waits for its reply through the workspace query. Bodies of pool tasks.
#pragma once

#include "core/bridge/command_binding.h"
#include "gateway/commands/gateway_command_shape.h"

#include <chrono>
#include <optional>
#include <string>

namespace gateway_commands {

inline constexpr std::string_view PERMISSION_NOT_ACCEPTED = "Permission response was not accepted";

// Null when the Gateway's reply says `accepted` true; else the reply's error message or PERMISSION_NOT_ACCEPTED.
[[nodiscard]] CommandResult respond_to_permission(gateway_runtime::GatewayRuntimeState& state,
                                                  std::string_view request_id, std::string_view decision,
                                                  std::optional<std::string> trace_id,
                                                  std::chrono::milliseconds wait);

// Whether a reply accepts the answer: null when it does, else the failure text.
[[nodiscard]] std::optional<std::string> permission_refusal(Json const& reply);

CommandResult permission_response(CommandContext& context);
CommandResult permission_mode_get(CommandContext& context);
CommandResult permission_mode_set(CommandContext& context);

} // namespace gateway_commands
