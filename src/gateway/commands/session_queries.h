// The session browsing commands: list the Gateway's sessions, page through, open and search one session's
// display. Each checks its required texts (a blank one fails with "runtime-gateway.session_query.invalid" before
// an identifier is drawn), builds its frame and answers the Gateway's reply data unchanged through the session
// query. Run on pool tasks and block while they wait.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_commands {

CommandResult list_sessions(CommandContext& context);
CommandResult load_session(CommandContext& context);
CommandResult load_session_content(CommandContext& context);
CommandResult load_session_display_context(CommandContext& context);
CommandResult search_session_display(CommandContext& context);

} // namespace gateway_commands
