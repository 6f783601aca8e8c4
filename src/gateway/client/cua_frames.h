// Frames of computer-use turns: the send, the abort and the answer to a wait prompt. Pure; safe on any thread.
#pragma once

#include "gateway/client/send_request.h"
#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_client {

// "cua.send" from the send request (consumed). Reads only the message, session and turn identifiers, attachments,
// skill and tool invocations, the metadata texts, `cuaMode`, `workDir` and the trace identifier. Never fails.
[[nodiscard]] Json build_cua_send_frame(GatewaySendRequest request, std::string_view command_id);

// "cua.wait_decision": requestId required, then the trimmed decision must be "continue" or "end".
[[nodiscard]] std::expected<Json, std::string> build_cua_wait_decision_frame(
    std::optional<std::string_view> request_id, std::string_view decision, std::string_view command_id);

} // namespace gateway_client
