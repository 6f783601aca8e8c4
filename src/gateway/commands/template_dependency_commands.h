// The template dependency commands: synchronising a template instance's dependency list, reading its bindings and
// preparing a managed package snapshot, each a workspace query whose reply is answered unchanged; and the sync
// guard version, a constant 1 that tells the page this backend forwards `syncGuard`.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_commands {

CommandBindings template_dependency_command_bindings();

} // namespace gateway_commands
