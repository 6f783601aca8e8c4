// The Gateway's own runtime dependencies: `runtime_deps_status` asks for their status and answers the reply
// value unchanged after up to 5 s (a Gateway refusal is answered as the {"ok": false, "error": ...} value);
// `runtime_deps_gc` asks the Gateway to collect the unused ones and answers null once its frame is queued. The
// status reply also reaches the interface as a `gateway:frame` event. Bodies run on pool tasks.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_runtime_deps_commands {

// runtime_deps_status and runtime_deps_gc.
CommandBindings runtime_deps_command_bindings();

} // namespace gateway_runtime_deps_commands
