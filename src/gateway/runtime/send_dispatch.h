// Turn sends and identity commits: frames whose caller must know that the Gateway took them over. Each registers
// an acceptance waiter before the frame is queued (so an early acceptance is not missed), queues the frame, waits
// with the state's deadline and answers success or the structured failure. A retryable failure of a turn send
// also asks the supervisor for a new child; an identity commit never does. No waiter outlives its call.
// Runs on the calling command's pool task and blocks (inside BlockingScopes) for up to the deadline.
#pragma once

#include "gateway/runtime/send_failure.h"
#include "support/json.h"

#include <expected>
#include <string_view>

namespace gateway_runtime {

class GatewayRuntimeState;

[[nodiscard]] std::expected<void, send_acceptance::GatewaySendFailure>
dispatch_gateway_send_frame(GatewayRuntimeState& state, Json frame, std::string_view command_id);

[[nodiscard]] std::expected<void, send_acceptance::GatewaySendFailure>
dispatch_gateway_control_frame(GatewayRuntimeState& state, Json frame, std::string_view command_id);

} // namespace gateway_runtime
