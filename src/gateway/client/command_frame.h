// build_gateway_command_frame(name, params, trace_id, command_id) -> the finished command frame (Json); never fails.
#pragma once

#include "support/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace gateway_client {

// Wraps a frame's parameters in the command envelope the Gateway reads on its standard input:
//   {commandId, id: "frame_" + commandId, payload: {id, name, params, protocolVersion: "1", traceId},
//    protocolVersion: "1", traceId, type: "command"}
// Both traceId members hold the trace identifier trimmed of Unicode white space and are left out when it is
// absent or blank. The command identifier is copied exactly as given. The result is a sorted Json object, so
// `dump()` writes the keys in the order above, and keys a caller adds to `params` later still come out sorted.
// Pure; safe on any thread.
[[nodiscard]] Json build_gateway_command_frame(std::string_view name, Json params, std::optional<std::string> trace_id,
                                               std::string_view command_id);

// The same envelope without a trace identifier, as most frames are sent.
[[nodiscard]] Json build_untraced_command_frame(std::string_view name, Json params, std::string_view command_id);

} // namespace gateway_client
