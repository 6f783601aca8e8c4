// The session commands' bodies, for the command registration.
#pragma once

#include "app/bridge/command_binding.h"

namespace gateway_commands {

CommandBindings session_command_bindings();

} // namespace gateway_commands
