#include "gateway/commands/gateway_command_shape.h"

#include "gateway/runtime/command_dispatch.h"
#include "support/ready_json.h"

namespace gateway_commands {

CommandResult answer_outcome(QueryOutcome outcome)
{
    if (!outcome)
        return command_failure(std::move(outcome.error()));
    return ready_json::take_ordered(std::move(*outcome));
}

CommandResult answer_outcome(DataOutcome outcome)
{
    if (!outcome)
        return command_failure(std::move(outcome.error()));
    // NB: Moved, not converted: a ready text stays the one text the page's event wrote.
    return ready_json::take_answer(std::move(*outcome));
}

CommandResult dispatch_and_answer_null(gateway_runtime::GatewayRuntimeState& state, Json frame)
{
    auto dispatched = gateway_runtime::dispatch_gateway_frame(state, std::move(frame));
    if (!dispatched)
        return command_failure(std::move(dispatched.error()));
    return OrderedJson(nullptr);
}

CommandResult dispatch_and_answer_id(gateway_runtime::GatewayRuntimeState& state, std::string command_id, Json frame)
{
    auto dispatched = gateway_runtime::dispatch_gateway_frame(state, std::move(frame));
    if (!dispatched)
        return command_failure(std::move(dispatched.error()));
    return OrderedJson(std::move(command_id));
}

} // namespace gateway_commands
