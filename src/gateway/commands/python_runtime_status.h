// The Python lane of the Gateway's runtime dependencies, condensed for the interface. `python_runtime_status`
// makes the runtime-dependency status request (up to 5 s) and answers the fixed summary below; a Gateway refusal
// gives the summary's defaults. Runs on a pool task and blocks while it waits.
#pragma once

#include "core/bridge/command_binding.h"
#include "support/json.h"

#include <cstdint>
#include <string>

namespace gateway_commands {

// The answer of `python_runtime_status`, written as {activity, bundled, error, loading, ready, sizeBytes,
// updatedAt} in this order.
struct PythonRuntimeStatus {
    std::string activity = "idle"; // what the lane is doing, as the Gateway words it
    bool bundled = true;           // always
    std::string error;             // the lane's error text, empty when there is none
    bool loading = false;
    bool ready = false;
    std::uint64_t size_bytes = 0; // the lane's cache
    std::uint64_t updated_at = 0; // Unix milliseconds

    [[nodiscard]] OrderedJson to_json() const;
};

// The summary of a status reply: the lane is the reply's lanes.python; `activity` is its `activity` (else its
// `status`) when a string, else "idle"; `error` its string `error`, else ""; `loading`/`ready` only a boolean
// true; `size_bytes` its `cacheSizeBytes` when an unsigned 64-bit integer, else 0; `updated_at` the reply's own
// top-level `updatedAt` when an unsigned 64-bit integer, else `now_ms`. Anything else, a refusal included, gives
// the defaults.
[[nodiscard]] PythonRuntimeStatus python_runtime_status_from(Json const& reply, std::uint64_t now_ms);

// python_runtime_status.
CommandBindings python_runtime_status_bindings();

} // namespace gateway_commands
