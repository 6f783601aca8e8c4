// The session query: the shared wait of every command that asks the Gateway about its sessions. It leaves a reply
// slot in the session registry before the frame is queued, waits up to 30 s from the moment the frame is queued,
// and removes its entry whatever ends the wait, so a late reply finds nobody and is dropped. Every failure is a
// SessionQueryFailure: its own four (state_unavailable, dispatch_failed, channel_closed, timeout, all retryable)
// or the one the Gateway's reply carried. Blocks its pool task while waiting.
#pragma once

#include "core/command_state/session_query_failure.h"
#include "gateway/commands/gateway_command_shape.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace gateway_commands {

// The data may come as the text the frame reader read it straight into, which the caller answers with as it is.
using SessionQueryOutcome = std::expected<std::variant<Json, ReadyJson>, command_state::SessionQueryFailure>;

[[nodiscard]] SessionQueryOutcome dispatch_session_query(gateway_runtime::GatewayRuntimeState& state,
                                                         std::string command_id, Json frame);
// The same with another wait, for tests.
[[nodiscard]] SessionQueryOutcome dispatch_session_query(gateway_runtime::GatewayRuntimeState& state,
                                                         std::string command_id, Json frame,
                                                         std::chrono::milliseconds timeout);

// Drops the entry of `command_id`, if any; a no-op when there is none or the registry's lock is broken.
void clear_pending_session_response(std::string_view command_id);

// The reply value as the command's result, or the failure as its error object.
[[nodiscard]] CommandResult answer_session_outcome(SessionQueryOutcome outcome);

// A failure the command makes itself before anything is sent: never retryable.
[[nodiscard]] CommandResult session_refusal(std::string_view code, std::string message);

// The session-query form of the command shape: draws the identifier, builds the frame (a builder refusal becomes
// {invalid_code, the builder's text, false} with the identifier spent), then waits for the reply.
template <class Build>
[[nodiscard]] CommandResult session_query_command(gateway_runtime::GatewayRuntimeState& state,
                                                  std::string_view prefix, std::string_view invalid_code,
                                                  Build&& build)
{
    std::string command_id = gateway_client::next_gateway_command_id(prefix);
    std::expected<Json, std::string> frame = std::forward<Build>(build)(std::string_view(command_id));
    if (!frame)
        return session_refusal(invalid_code, std::move(frame.error()));
    return answer_session_outcome(dispatch_session_query(state, std::move(command_id), std::move(*frame)));
}

} // namespace gateway_commands
