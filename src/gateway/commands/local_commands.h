// The conversation commands that work locally instead of through the Gateway: test_api, undo_change and undo_all
// (on a task-pool worker) and stop_process (synchronous, on the blocking pool).
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_commands {

CommandBindings local_command_bindings();

} // namespace gateway_commands
