// Commands of an earlier design that stay callable but whose work is retired: each refuses with a fixed reason and
// tells the Gateway of the refused call with one "legacy.bridge.disabled" frame, whose reply reaches the interface
// as an event. The computer-use bridges first refuse params that carry secrets or screen images, which are never
// forwarded anyway. Bodies of pool tasks.
#pragma once

#include "core/bridge/command_binding.h"
#include "support/json.h"

#include <string>
#include <string_view>

namespace gateway_runtime {
class GatewayRuntimeState;
}

namespace gateway_commands {

// Queues the notice and answers the refusal: legacy_method + " is disabled: " + reason (both as given), followed by
// "; Gateway dispatch failed: " and the dispatch text when queuing failed; or the builder's text when a value is
// blank (nothing queued). Draws one command identifier.
[[nodiscard]] std::string dispatch_disabled_legacy_bridge(std::string_view domain, std::string_view legacy_method,
                                                          std::string_view reason,
                                                          gateway_runtime::GatewayRuntimeState& state);

// Whether any object key at any depth is one of the keys a computer-use bridge must never carry (exact case).
[[nodiscard]] bool contains_cua_unsafe_bridge_key(Json const& value);

CommandResult arm_deep_suggest(CommandContext& context);
CommandResult suggest_tour_tasks(CommandContext& context);
CommandResult gateway_cua_legacy_bridge(CommandContext& context);
CommandResult gateway_session_legacy_bridge(CommandContext& context);

} // namespace gateway_commands
