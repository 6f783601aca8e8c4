// The workspace probe and the two repository scans: workspace queries whose replies are answered unchanged. The
// backend looks at no folder itself; the Gateway probes and scans.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_commands {

CommandBindings workspace_probe_command_bindings();

} // namespace gateway_commands
