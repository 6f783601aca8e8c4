// The configuration commands and the identity snapshot commit. The Gateway owns the configuration: `get_config`
// asks for it and waits up to 3 s for the reply, keyed by its own command identifier, so overlapping calls each
// get their own answer and a late reply after a time-out reaches nobody. The setters queue one "config.set"
// frame and answer null; the Gateway's answer reaches the interface as a `gateway:frame` event.
// `set_config_snapshot` makes the signed-in identity of a snapshot the backend's current one only after the
// Gateway has accepted the snapshot (up to 5 s), and aborts the identity transition on any failure after it
// began; it never retries or restarts the Gateway.
// Bodies run on pool tasks and block while they wait. Failures are plain texts, except the snapshot commit's,
// which are GatewaySendFailure objects.
#pragma once

#include "core/bridge/command_binding.h"
#include "gateway/commands/gateway_command_shape.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/runtime/send_failure.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_commands {

inline constexpr std::string_view CONFIG_GET_PREFIX = "desktop_config_get";
inline constexpr std::string_view CONFIG_SET_PREFIX = "desktop_config";
inline constexpr std::string_view CONFIG_BATCH_PREFIX = "desktop_config_batch";
inline constexpr std::string_view CONFIG_SNAPSHOT_PREFIX = "desktop_config_snapshot";
inline constexpr std::string_view IDENTITY_STATE_INVALID_CODE = "runtime-gateway.identity.state_invalid";

// get_config, set_config, set_config_batch, set_config_snapshot, switch_model and set_work_dir.
CommandBindings config_command_bindings();

CommandResult get_config(CommandContext& context);
CommandResult set_config(CommandContext& context);
CommandResult set_config_batch(CommandContext& context);
CommandResult set_config_snapshot(CommandContext& context);

// The configuration query with its wait as a parameter: the reply's data ({} for an ok reply without data), the
// routed error text, the dispatch text, "Gateway config response channel closed" or "timed out waiting for
// Gateway config". No entry of the call is left behind.
[[nodiscard]] DataOutcome dispatch_config_query(gateway_runtime::GatewayRuntimeState& state,
                                                 std::chrono::milliseconds timeout);

// Drops the entry of `command_id`, if any; a no-op when there is none or the registry's lock is broken.
void clear_pending_config_response(std::string_view command_id);

// {"runtime-gateway.identity.state_invalid", message, retryable false}.
[[nodiscard]] gateway_runtime::send_acceptance::GatewaySendFailure identity_state_failure(std::string message);

// The snapshot commit behind `set_config_snapshot`, over the given identity state (tests pass their own).
[[nodiscard]] std::expected<void, gateway_runtime::send_acceptance::GatewaySendFailure>
commit_config_snapshot(gateway_runtime::GatewayRuntimeState& state, Json config, std::optional<std::string> trace_id,
                       mcp_editable_config::CloudIdentityCell& cell = mcp_editable_config::cloud_identity_snapshot_state());

} // namespace gateway_commands
