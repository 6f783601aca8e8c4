// The bodies of the update commands bound so far: check_for_update (on the blocking pool, since it waits for
// the network) and get_update_download_progress.
#pragma once

#include "app/bridge/command_binding.h"

namespace updates {

CommandBindings command_bindings();

} // namespace updates
