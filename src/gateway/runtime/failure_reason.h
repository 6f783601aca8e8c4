// The pure rules of the supervisor: the short failure texts the interface shows, whether a failure left a child
// that could not be cleaned up, and the restart back-off. Any thread.
#pragma once

#include "gateway/runtime/timings.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {

// The first matching rule on the lower-cased text: Node.js probe failures, clean-up failures, then the start
// stages ready, version, schema, health and capability; anything else is "Gateway runtime exited before it became
// usable.".
[[nodiscard]] std::string gateway_public_failure_reason(std::string_view text);

// True when the lower-cased text contains "child_cleanup_failed".
[[nodiscard]] bool gateway_child_cleanup_failed(std::string_view text);

// The delay before restart number `counter` (1 to MAX_RESTART_ATTEMPTS); none once the restarts are used up.
[[nodiscard]] std::optional<std::chrono::milliseconds> gateway_restart_delay(std::uint32_t counter,
                                                                             GatewayRuntimeTimings const& timings);

} // namespace gateway_runtime
