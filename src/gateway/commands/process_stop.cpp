#include "gateway/commands/process_stop.h"

#include "platform/kill_pid.h"

namespace gateway_commands {

CommandResult stop_process(std::uint32_t pid)
{
    auto killed = platform_process::kill_pid(pid);
    if (!killed)
        return command_failure(std::move(killed.error()));
    return OrderedJson(nullptr);
}

CommandResult stop_process(CommandContext& context)
{
    return stop_process(context.get<std::uint32_t>("pid"));
}

} // namespace gateway_commands
