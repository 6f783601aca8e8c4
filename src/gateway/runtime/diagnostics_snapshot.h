// The Gateway's phase record as the interface reads it (get_gateway_diagnostics). A plain value: the state keeps
// one under its lock and hands out copies.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace gateway_runtime {

struct GatewayDiagnosticsSnapshot {
    // "initializing", "starting", "ready", "restarting", "exited", "unavailable" or "disabled".
    std::string status = "initializing";
    std::optional<std::string> runtime_instance_id = std::nullopt;
    std::optional<std::uint32_t> pid = std::nullopt; // only while the child is ready
    std::uint32_t attempt = 0;
    bool disabled = false;
    std::optional<std::string> gateway_path = std::nullopt;
    std::optional<std::string> node_binary = std::nullopt;
    std::optional<std::uint64_t> retry_delay_ms = std::nullopt;
    std::optional<Json> version = std::nullopt;
    std::optional<Json> schema = std::nullopt;
    std::optional<Json> health = std::nullopt;
    std::optional<Json> capability = std::nullopt;
    std::optional<std::string> last_error = std::nullopt;
    std::optional<std::string> last_exit_reason = std::nullopt;
    std::uint64_t updated_at_ms = 0;
};

// The fifteen keys in their declared order, absent values as null.
[[nodiscard]] OrderedJson to_ordered_json(GatewayDiagnosticsSnapshot const& snapshot);

// Unix time in milliseconds; 0 before the epoch.
[[nodiscard]] std::uint64_t unix_millis_now();

} // namespace gateway_runtime
