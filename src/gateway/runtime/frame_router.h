// Where every frame that a running Gateway child writes after its handshake goes, one at a time, in order, on the
// supervisor's thread.
// NB: For now every frame is forwarded to the interface as `gateway:frame`. The routing to control handlers,
// waiting command bodies, the send-acceptance registry and the diagnostics comes with the reply resolution, behind
// this same function.
#pragma once

#include "gateway/runtime/gateway_app.h"
#include "support/json.h"

#include <cstdint>

namespace gateway_runtime {

// Consumes one frame read from the stdout of the child `pid`.
void route_gateway_frame(GatewayApp const& app, std::uint32_t pid, Json frame);

} // namespace gateway_runtime
