// The Python lane of the Gateway's runtime dependencies, condensed for the interface. `python_runtime_status`
// makes the runtime-dependency status request (up to 5 s) and answers the fixed summary below; a Gateway refusal
// gives the summary's defaults. Runs on a pool task and blocks while it waits.
#pragma once

#include "app/bridge/command_binding.h"
#include "support/json.h"

#include <cstdint>

namespace gateway_commands {

// {activity, bundled, error, loading, ready, sizeBytes, updatedAt}, in this order, from the status reply: the
// lane is the reply's lanes.python; `activity` is its `activity` (else its `status`) when a string, else "idle";
// `error` its string `error`, else ""; `loading`/`ready` only a boolean true; `sizeBytes` its `cacheSizeBytes`
// when an unsigned 64-bit integer, else 0; `updatedAt` the reply's own top-level `updatedAt` when an unsigned
// 64-bit integer, else `now_ms`. `bundled` is always true.
[[nodiscard]] OrderedJson python_runtime_status_from(Json const& reply, std::uint64_t now_ms);

// python_runtime_status.
CommandBindings python_runtime_status_bindings();

} // namespace gateway_commands
