// The conversation commands' bodies, for the command registration.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_commands {

CommandBindings conversation_command_bindings();

} // namespace gateway_commands
