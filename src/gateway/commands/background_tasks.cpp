#include "gateway/commands/background_tasks.h"

#include "gateway/client/background_task_frames.h"
#include "gateway/commands/gateway_command_shape.h"
#include "gateway/commands/workspace_query.h"
#include "gateway/runtime/runtime_state.h"

#include <cstdint>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

CommandResult list_background_tasks(CommandContext& context)
{
    auto const session_id = optional_text(context, "sessionId");
    return workspace_query_command(context.state<GatewayRuntimeState>(), "desktop_workspace_background_tasks",
                                   [&](std::string_view id) {
                                       return gateway_client::build_background_task_list_frame(view_of(session_id),
                                                                                               id);
                                   });
}

namespace {

using TaskFrameBuilder = std::expected<Json, std::string> (*)(std::optional<std::string_view> task_id,
                                                              std::optional<std::string_view> session_id,
                                                              std::optional<std::uint32_t> pid,
                                                              std::string_view command_id);

// Stop and removal take the same three arguments and differ only in their prefix and builder.
CommandResult queue_task_frame(CommandContext& context, std::string_view prefix, TaskFrameBuilder build)
{
    auto const task_id = optional_text(context, "taskId");
    auto const session_id = optional_text(context, "sessionId");
    auto const pid = context.get_optional<std::uint32_t>("pid");
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), prefix, [&](std::string_view id) {
        return build(view_of(task_id), view_of(session_id), pid, id);
    });
}

} // namespace

CommandResult stop_background_task(CommandContext& context)
{
    return queue_task_frame(context, "desktop_background_stop", gateway_client::build_background_task_stop_frame);
}

CommandResult remove_background_task(CommandContext& context)
{
    return queue_task_frame(context, "desktop_background_remove", gateway_client::build_background_task_remove_frame);
}

} // namespace gateway_commands
