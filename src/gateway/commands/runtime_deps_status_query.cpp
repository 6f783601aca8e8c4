#include "gateway/commands/runtime_deps_status_query.h"

#include "core/command_state/pending_response_registries.h"
#include "core/command_state/wait_for_pending_response.h"
#include "gateway/client/command_id.h"
#include "gateway/client/runtime_deps_frames.h"
#include "gateway/runtime/command_dispatch.h"

namespace gateway_commands {

QueryOutcome dispatch_runtime_deps_status_query(gateway_runtime::GatewayRuntimeState& state,
                                                command_state::ResponseFamily const& family,
                                                std::chrono::milliseconds timeout)
{
    std::string const command_id = gateway_client::next_gateway_command_id(RUNTIME_DEPS_STATUS_PREFIX);
    Json frame = gateway_runtime_deps_client::build_runtime_deps_status_frame(command_id);
    // NB: Keyed by this request's own identifier: a single unkeyed slot would hand whatever runtime-dependency
    // reply came next (a clean-up's, or one that arrived after an earlier request gave up) to whoever waits now.
    return command_state::wait_for_pending_response(
        command_state::pending_runtime_deps_response_state(), command_id, family, timeout,
        [&] { return gateway_runtime::dispatch_gateway_frame(state, std::move(frame)); });
}

} // namespace gateway_commands
