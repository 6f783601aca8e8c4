// The interface command that creates a Gateway session under an identifier the interface chose. It waits in the
// session table for the Gateway's answer (at most 30 s from the queuing) and answers the reply's data unchanged.
// Every failure is a session-query failure object; a refused "session.create" frame is not retryable, sends
// nothing and keeps its drawn identifier spent. Runs on a pool task and blocks while it waits.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_commands {

inline constexpr std::string_view SESSION_CREATE_INVALID_CODE = "runtime-gateway.session_create.invalid";

CommandResult new_chat(CommandContext& context);

} // namespace gateway_commands
