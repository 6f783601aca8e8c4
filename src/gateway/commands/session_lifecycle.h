// The session lifecycle commands apart from the creation of a chat. `reset_session` and `update_session` wait
// for the Gateway's answer through the session query and fail with SessionQueryFailure objects;
// `restore_session`, `delete_session`, `revert_to_message` and `compact` only queue their frame, answer null once
// it is queued and fail with plain texts; the Gateway's later answer to them reaches the interface as a
// `gateway:frame` event. Run on pool tasks.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_commands {

CommandResult reset_session(CommandContext& context);
CommandResult update_session(CommandContext& context);
CommandResult restore_session(CommandContext& context);
CommandResult delete_session(CommandContext& context);
CommandResult revert_to_message(CommandContext& context);
CommandResult compact(CommandContext& context);

} // namespace gateway_commands
