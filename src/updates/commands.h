// The bodies of the update commands: the check, the progress record, the prefetch, the failure notice, the
// installation and the restart. Those that wait for the network, the disk or a process run on the blocking pool.
#pragma once

#include "core/bridge/command_binding.h"

namespace updates {

CommandBindings command_bindings();

} // namespace updates
