#include "gateway/commands/worktree_commands.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"
#include "gateway/client/git_frames.h"
#include "gateway/commands/gateway_command_shape.h"
#include "gateway/runtime/runtime_state.h"

#include <array>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

namespace {

CommandResult session_worktree_body(CommandContext& context, std::string_view frame_name, std::string_view label,
                                    std::string_view prefix)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto session_id = context.get<std::string>("sessionId");
    return fire_and_forget_command(state, prefix, [&](std::string_view id) {
        return gateway_client::build_git_worktree_frame(frame_name, label, std::string_view(session_id), id);
    });
}

CommandResult merge_worktree_body(CommandContext& context)
{
    return session_worktree_body(context, "git.merge_worktree", "git.merge_worktree sessionId",
                                 "desktop_worktree_merge");
}

CommandResult get_worktree_status_body(CommandContext& context)
{
    return session_worktree_body(context, "git.worktree_status", "git.worktree_status sessionId",
                                 "desktop_worktree_status");
}

CommandResult discard_worktree_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto session_id = context.get<std::string>("sessionId");
    bool const discard_changes = flag(context, "discardChanges");
    return fire_and_forget_command(state, "desktop_worktree_discard", [&](std::string_view id) {
        return gateway_client::build_worktree_discard_frame(std::string_view(session_id), discard_changes, id);
    });
}

CommandResult work_dir_body(CommandContext& context, std::string_view frame_name, std::string_view prefix)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto work_dir = optional_text(context, "workDir");
    return fire_and_forget_command(state, prefix, [&](std::string_view id) {
        Json params = Json::object();
        gateway_client::insert_optional_string(params, "workDir", view_of(work_dir));
        return gateway_client::build_gateway_command_frame(frame_name, std::move(params), std::nullopt, id);
    });
}

CommandResult prune_worktrees_body(CommandContext& context)
{
    return work_dir_body(context, "git.prune_worktrees", "desktop_worktree_prune");
}

CommandResult list_worktrees_body(CommandContext& context)
{
    return work_dir_body(context, "git.list_worktrees", "desktop_worktree_list");
}

} // namespace

CommandBindings worktree_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "merge_worktree", .body = merge_worktree_body},
        CommandBinding{.name = "get_worktree_status", .body = get_worktree_status_body},
        CommandBinding{.name = "discard_worktree", .body = discard_worktree_body},
        CommandBinding{.name = "prune_worktrees", .body = prune_worktrees_body},
        CommandBinding{.name = "list_worktrees", .body = list_worktrees_body},
    };
    return BINDINGS;
}

} // namespace gateway_commands
