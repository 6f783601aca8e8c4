// The bindings of the commands that stop, steer and recover turns, answer prompts, manage background tasks, ask
// for suggestions, and refuse the retired bridges.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_commands {

CommandBindings turn_command_bindings();

} // namespace gateway_commands
