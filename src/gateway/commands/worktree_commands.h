// The session worktree commands: merge, status, discard, prune and list. Each queues one frame and answers null
// at once; the Gateway's answer reaches the page only through the Gateway runtime's events.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_commands {

CommandBindings worktree_command_bindings();

} // namespace gateway_commands
