// Where every frame that a running Gateway child writes after its handshake goes, one at a time, in order, on the
// supervisor's thread (replies that only wake a registry also on the thread of a waiter that reads them). In a
// fixed order: control frames go to the template subsystems (execution, connector checks and maintenance results
// only from the current child), replies wake their waiting command bodies by command identifier prefix, the
// send-acceptance registry sees every frame that gets that far, known events are logged, a lifecycle "closed"
// ends the run's channels, and error frames without a command identifier mark the diagnostics. What no step
// consumed reaches the interface as `gateway:frame`; unconsumed error frames as `gateway:failed`. Locks are taken
// one at a time and released before any event is emitted.
#pragma once

#include "gateway/runtime/frame_parser.h"
#include "gateway/runtime/gateway_app.h"
#include "support/json.h"

#include <cstdint>

namespace gateway_runtime {

// Consumes one frame read from the stdout of the child `pid`.
void emit_gateway_observed_frame(GatewayApp const& app, std::uint32_t pid, Json frame);

// The frames that emit_gateway_observed_frame only hands to a pending-response registry (session display,
// MCP editable and managed-skill replies), delivered the same way on any thread, since they touch nothing but
// that registry. True when the frame was one of them (and is consumed); false leaves it as it was.
[[nodiscard]] bool resolve_registry_reply(Json& frame);
// Whether a reply with this head is one of those frames (then read it with parse_reply_frame, which builds less).
[[nodiscard]] bool is_registry_reply(ReplyHead const& head);
// Delivers a reply that is_registry_reply took by its head.
void resolve_registry_reply(ReplyFrame&& frame);

} // namespace gateway_runtime
