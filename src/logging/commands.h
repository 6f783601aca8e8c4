// The bodies of the log commands: get_runtime_log_config, set_runtime_log_config, append_log, append_logs,
// get_log_paths, get_recent_runtime_logs, create_recent_logs_zip and open_log_folder. The ones that read files
// or start the opener run on the blocking pool.
#pragma once

#include "core/bridge/command_binding.h"

namespace logging {

CommandBindings command_bindings();

} // namespace logging
