// The bodies of the task notification commands, for the dispatcher.
#pragma once

#include "core/bridge/command_binding.h"

namespace notifications {

[[nodiscard]] CommandBindings command_bindings();

} // namespace notifications
