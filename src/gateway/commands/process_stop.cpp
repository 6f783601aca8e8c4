/*
 * Ends a process by pid through kill_pid, with the command overload fetching the pid and the
 * keeper's pid that the other overload needs.
 */
#include "gateway/commands/process_stop.h"

#include "gateway/runtime/runtime_state.h"
#include "platform/kill_pid.h"

namespace gateway_commands {

CommandResult stop_process(std::uint32_t pid, std::optional<std::uint32_t> keeper)
{
    auto killed = platform_process::kill_pid(pid, keeper);
    if (!killed)
        return command_failure(std::move(killed.error()));
    return OrderedJson(nullptr);
}

CommandResult stop_process(CommandContext& context)
{
    using gateway_runtime::GatewayRuntimeState;
    // The Gateway state may be absent; the check lets the command work then, with no keeper pid
    // passed on.
    auto const& states = context.states();
    auto const keeper = states.contains(GatewayRuntimeState::STATE_TYPE) ? states.get<GatewayRuntimeState>().keeper_pid()
                                                                          : std::nullopt;
    return stop_process(context.get<std::uint32_t>("pid"), keeper);
}

} // namespace gateway_commands
