// Every subsystem's command bodies, in one list for the dispatcher.
#pragma once

#include "core/bridge/command_binding.h"

#include <vector>

namespace app_run {

std::vector<CommandBindings> all_command_bindings();

} // namespace app_run
