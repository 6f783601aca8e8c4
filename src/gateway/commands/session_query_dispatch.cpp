#include "gateway/commands/session_query_dispatch.h"

#include "core/command_state/pending_response_registries.h"
#include "core/command_state/wait_for_pending_response.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"
#include "support/ready_json.h"

namespace gateway_commands {

SessionQueryOutcome dispatch_session_query(gateway_runtime::GatewayRuntimeState& state, std::string command_id,
                                           Json frame)
{
    return dispatch_session_query(state, std::move(command_id), std::move(frame),
                                  gateway_runtime::reply_wait(state, command_state::SESSION_FAMILY.timeout));
}

SessionQueryOutcome dispatch_session_query(gateway_runtime::GatewayRuntimeState& state, std::string command_id,
                                           Json frame, std::chrono::milliseconds timeout)
{
    return command_state::wait_for_pending_response(
        command_state::pending_session_response_state(), command_id, command_state::SESSION_FAMILY, timeout,
        [&] { return gateway_runtime::dispatch_gateway_frame(state, std::move(frame)); });
}

void clear_pending_session_response(std::string_view command_id)
{
    command_state::clear_pending_session_response(command_id);
}

CommandResult answer_session_outcome(SessionQueryOutcome outcome)
{
    if (!outcome)
        return std::unexpected(CommandError::object(outcome.error().to_json()));
    // NB: Moved, not converted: a ready text stays the one text the page's event wrote.
    return ready_json::take_answer(std::move(*outcome));
}

CommandResult session_refusal(std::string_view code, std::string message)
{
    return std::unexpected(
        CommandError::object(command_state::SessionQueryFailure(code, std::move(message), false).to_json()));
}

} // namespace gateway_commands
