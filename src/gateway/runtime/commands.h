// The interface commands of the Gateway runtime: get_gateway_diagnostics (synchronous, answers at once).
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_runtime {

CommandBindings command_bindings();

} // namespace gateway_runtime
