// The workspace query: the shared wait of every command whose identifier prefix begins "desktop_workspace_", also
// used by conversation commands. It leaves a reply slot in the workspace registry before the frame is queued,
// waits up to 15 s from the end of the dispatch, and removes its entry whatever ends the wait. Every failure is a
// text: "failed to acquire workspace response lock", the dispatch text, "workspace response channel closed",
// "timed out waiting for workspace response", or the Gateway's error text. Blocks its pool task while waiting.
#pragma once

#include "gateway/commands/gateway_command_shape.h"

#include <chrono>

namespace gateway_commands {

[[nodiscard]] QueryOutcome dispatch_workspace_query(gateway_runtime::GatewayRuntimeState& state,
                                                    std::string command_id, Json frame);
// The same with another wait, for tests.
[[nodiscard]] QueryOutcome dispatch_workspace_query(gateway_runtime::GatewayRuntimeState& state,
                                                    std::string command_id, Json frame,
                                                    std::chrono::milliseconds timeout);

// Drops the entry of `command_id`, if any; a no-op when there is none or the registry's lock is broken.
void clear_pending_workspace_response(std::string_view command_id);

// The workspace-query form of the command shape.
template <class Build>
[[nodiscard]] CommandResult workspace_query_command(gateway_runtime::GatewayRuntimeState& state,
                                                    std::string_view prefix, Build&& build)
{
    return run_gateway_command(prefix, std::forward<Build>(build), [&state](std::string command_id, Json frame) {
        return answer_outcome(dispatch_workspace_query(state, std::move(command_id), std::move(frame)));
    });
}

} // namespace gateway_commands
