// The background tasks of a session: the listing waits for the Gateway's answer through the workspace query; stop
// and removal are queued without a wait, their effects arriving as the Gateway's own events. The builders do all
// the checking. Bodies of pool tasks.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_commands {

CommandResult list_background_tasks(CommandContext& context);
CommandResult stop_background_task(CommandContext& context);
CommandResult remove_background_task(CommandContext& context);

} // namespace gateway_commands
