// The bodies of the update commands bound so far: check_for_update and prefetch_update_artifact (on the blocking
// pool, since they wait for the network), prefetch_update_artifact_async and get_update_download_progress.
#pragma once

#include "app/bridge/command_binding.h"

namespace updates {

CommandBindings command_bindings();

} // namespace updates
