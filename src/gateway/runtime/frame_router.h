// Where every frame that a running Gateway child writes after its handshake goes, one at a time, in order, on the
// supervisor's thread. In a fixed order: control frames go to the template subsystems (execution, connector checks
// and maintenance results only from the current child), replies wake their waiting command bodies by command
// identifier prefix, the send-acceptance registry sees every frame that gets that far, known events are logged, a
// lifecycle "closed" ends the run's channels, and error frames without a command identifier mark the diagnostics.
// What no step consumed reaches the interface as `gateway:frame`; unconsumed error frames as `gateway:failed`. Locks
// are taken one at a time and released before any event is emitted.
#pragma once

#include "gateway/runtime/frame_parser.h"
#include "gateway/runtime/gateway_app.h"
#include "support/json.h"

#include <cstdint>

namespace gateway_runtime {

// Consumes one frame read from the stdout of the child `pid`, its data read apart as ready text or not.
void emit_gateway_observed_frame(GatewayApp const& app, std::uint32_t pid, ParsedFrame frame);
// The same for a frame read whole.
void emit_gateway_observed_frame(GatewayApp const& app, std::uint32_t pid, Json frame);

} // namespace gateway_runtime
