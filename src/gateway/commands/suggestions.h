// The request for suggested actions: validated by the builder, queued, answered null; the suggestions reach the
// interface as `gateway:frame` events carrying the interface's own request identifier. Body of a pool task.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_commands {

CommandResult suggest_actions(CommandContext& context);

} // namespace gateway_commands
