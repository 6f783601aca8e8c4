// The one way the rest of the backend hands a command frame to the running Gateway child: it is serialised and
// written to the child's input by the caller itself when that is free (a large frame while its text is made),
// else put on the child's command queue for the stream loop to write; the caller waits for its reply elsewhere. Also
// the mappings of a dispatch error text to the structured failure of a turn send and of an identity commit.
// Any thread; dispatch_gateway_frame may wait (inside a BlockingScope) for room in the queue, so call it from a
// pool task.
#pragma once

#include "gateway/runtime/send_failure.h"
#include "support/json.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace gateway_runtime {

class GatewayRuntimeState;

inline constexpr std::string_view COMMAND_CHANNEL_NOT_READY = "local Gateway command channel is not ready";
inline constexpr std::string_view COMMAND_QUEUE_TIMED_OUT = "local Gateway command queue timed out";
inline constexpr std::string_view COMMAND_CHANNEL_CLOSED = "local Gateway command channel closed: channel closed";

// Sends the frame (consumed) as compact JSON and a line feed, waiting up to the state's queue limit for room in the
// queue. Success means only that it is on its way. Errors: the three texts above, or the serialiser's own text. A
// failed dispatch sends nothing.
[[nodiscard]] std::expected<void, std::string> dispatch_gateway_frame(GatewayRuntimeState& state, Json frame);

inline constexpr std::string_view TEMPLATE_EXECUTION_PROCESS_CHANGED = "template execution process changed";

// Queues the reply to a template execution request of the child `pid` as compact JSON, keys in the order the
// frame holds them, only while that child is the one the diagnostics show running ("template execution process
// changed" otherwise); dispatch_gateway_frame's other errors. Logs nothing.
[[nodiscard]] std::expected<void, std::string> dispatch_template_execution_result(
    GatewayRuntimeState& state, std::uint32_t pid, OrderedJson const& frame);

// A dispatch error of a turn send: queue_timeout (not retryable), channel_unavailable (retryable) or
// dispatch_failed (not retryable) under "runtime-gateway.send.", the text as the message.
[[nodiscard]] send_acceptance::GatewaySendFailure dispatch_failure(std::string_view text);
// The same for an identity commit, under "runtime-gateway.identity.", where a queue time-out is retryable.
[[nodiscard]] send_acceptance::GatewaySendFailure control_dispatch_failure(std::string_view text);

} // namespace gateway_runtime
