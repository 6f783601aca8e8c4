#include "gateway/commands/workspace_query.h"

#include "core/command_state/pending_response_registries.h"
#include "core/command_state/wait_for_pending_response.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"

namespace gateway_commands {

QueryOutcome dispatch_workspace_query(gateway_runtime::GatewayRuntimeState& state, std::string command_id, Json frame)
{
    return dispatch_workspace_query(state, std::move(command_id), std::move(frame),
                                    gateway_runtime::reply_wait(state, command_state::WORKSPACE_FAMILY.timeout));
}

QueryOutcome dispatch_workspace_query(gateway_runtime::GatewayRuntimeState& state, std::string command_id, Json frame,
                                      std::chrono::milliseconds timeout)
{
    return command_state::wait_for_pending_response(
        command_state::pending_workspace_response_state(), command_id, command_state::WORKSPACE_FAMILY, timeout,
        [&] { return gateway_runtime::dispatch_gateway_frame(state, std::move(frame)); });
}

void clear_pending_workspace_response(std::string_view command_id)
{
    command_state::clear_pending_workspace_response(command_id);
}

} // namespace gateway_commands
