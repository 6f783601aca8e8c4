// The Gateway's runtime-dependency status request that both status commands make: one "runtime.deps.status"
// frame, waited for under its own command identifier in the runtime-dependency registry. Keyed, so overlapping
// requests each get their own reply, and neither a clean-up's reply nor a reply that came after its request gave
// up answers another request. Runs on a pool task and blocks while it waits.
#pragma once

#include "core/command_state/response_families.h"
#include "gateway/commands/gateway_command_shape.h"

#include <chrono>
#include <string_view>

namespace gateway_commands {

inline constexpr std::string_view RUNTIME_DEPS_STATUS_PREFIX = "desktop_runtime_deps_status";

// The reply value (a Gateway refusal is a value too: {"ok": false, "error": ...}), or the dispatch text or one of
// `family`'s lock, channel-closed and time-out texts. The entry is gone from the registry whatever ends the wait.
[[nodiscard]] QueryOutcome dispatch_runtime_deps_status_query(gateway_runtime::GatewayRuntimeState& state,
                                                              command_state::ResponseFamily const& family,
                                                              std::chrono::milliseconds timeout);

} // namespace gateway_commands
