// Interface events of the Gateway runtime. An emit that fails is logged as a warning and otherwise ignored, so
// callers never see it. Any thread.
#pragma once

#include "gateway/runtime/gateway_app.h"
#include "support/json.h"
#include "support/ready_json.h"

#include <cstdint>
#include <string_view>

namespace gateway_runtime {

// Sends the event with its payload to every window. A failure writes "failed to emit NAME: ERROR" at warn level.
void emit_gateway_event(GatewayApp const& app, std::string_view event, OrderedJson const& payload);
// The same for a payload written already.
void emit_gateway_event(GatewayApp const& app, std::string_view event, ReadyJson const& payload);

// Emits {"status": "ready", "pid": pid, "data": data}: the handshake's data events.
void emit_gateway_data_event(GatewayApp const& app, std::string_view event, std::uint32_t pid, Json const& data);

} // namespace gateway_runtime
