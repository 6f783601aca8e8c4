// The runtime-dependency frames: clean-up and status. Pure functions; any thread; never fail, never a trace
// identifier.
#pragma once

#include "support/json.h"

#include <string_view>

namespace gateway_runtime_deps_client {

// The command envelope of these frames: the same as gateway_client's, always without a trace identifier.
[[nodiscard]] Json build_gateway_command_frame(std::string_view name, Json params, std::string_view command_id);

// "runtime.deps.gc" with empty params.
[[nodiscard]] Json build_runtime_deps_gc_frame(std::string_view command_id);

// "runtime.deps.status" with empty params.
[[nodiscard]] Json build_runtime_deps_status_frame(std::string_view command_id);

} // namespace gateway_runtime_deps_client
