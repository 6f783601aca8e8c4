#include "gateway/commands/git_commands.h"

#include "core/command_state/pending_response_registries.h"
#include "core/command_state/wait_for_pending_response.h"
#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"
#include "gateway/client/git_frames.h"
#include "gateway/client/workspace_frames.h"
#include "gateway/commands/workspace_query.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"

#include <array>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

namespace {

CommandResult create_branch_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto branch_name = context.get<std::string>("branchName");
    auto root_path = optional_text(context, "rootPath");
    bool const require_clean = flag(context, "requireClean");
    return workspace_query_command(state, "desktop_workspace_branch", [&](std::string_view id) {
        return gateway_client::build_create_branch_frame(branch_name, view_of(root_path), std::nullopt, require_clean,
                                                         id);
    });
}

CommandResult switch_branch_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto branch_name = context.get<std::string>("branchName");
    auto root_path = optional_text(context, "rootPath");
    return workspace_query_command(state, "desktop_workspace_switch_branch", [&](std::string_view id) {
        return gateway_client::build_switch_branch_frame(branch_name, view_of(root_path), std::nullopt, id);
    });
}

CommandResult init_git_repo_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto path = context.get<std::string>("path");
    return workspace_query_command(state, "desktop_workspace_init", [&](std::string_view id) {
        return gateway_client::build_init_git_repo_frame(std::string_view(path), std::nullopt, id);
    });
}

CommandResult create_worktree_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto repo_root = optional_text(context, "repoRoot");
    auto project_root = optional_text(context, "projectRoot");
    auto base_ref = optional_text(context, "baseRef");
    auto name = optional_text(context, "name");
    return workspace_query_command(state, "desktop_workspace_create", [&](std::string_view id) {
        return gateway_client::build_create_worktree_frame(view_of(repo_root), view_of(project_root), std::nullopt,
                                                           view_of(base_ref), view_of(name), id);
    });
}

CommandResult ensure_worktree_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto session_id = context.get<std::string>("sessionId");
    auto work_dir = context.get<std::string>("workDir");
    std::array<std::optional<std::string>, 8> optional_texts;
    static constexpr std::array<std::string_view, 8> OPTIONAL_KEYS = {
        "projectRoot", "title", "baseRef", "branchMode", "branchName", "baseBranch", "branchPrefix", "worktreePrefix"};
    for (std::size_t index = 0; index < OPTIONAL_KEYS.size(); ++index)
        optional_texts[index] = optional_text(context, OPTIONAL_KEYS[index]);
    return workspace_query_command(state, "desktop_workspace_ensure", [&](std::string_view id) {
        auto const& t = optional_texts;
        return gateway_client::build_worktree_ensure_frame(session_id, work_dir, view_of(t[0]), view_of(t[1]),
                                                           view_of(t[2]), view_of(t[3]), view_of(t[4]),
                                                           view_of(t[5]), view_of(t[6]), view_of(t[7]), id);
    });
}

CommandResult delete_worktree_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto worktree_path = context.get<std::string>("worktreePath");
    auto repo_root = optional_text(context, "repoRoot");
    auto project_root = optional_text(context, "projectRoot");
    bool const force = flag(context, "force");
    return workspace_query_command(state, "desktop_workspace_delete", [&](std::string_view id) {
        return gateway_client::build_delete_worktree_frame(worktree_path, view_of(repo_root), view_of(project_root),
                                                           std::nullopt, force, id);
    });
}

CommandResult git_workspace_changes_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto root_path = optional_text(context, "rootPath");
    return workspace_query_command(state, "desktop_workspace_git_changes", [&](std::string_view id) {
        Json params = Json::object();
        gateway_client::insert_optional_string(params, "rootPath", view_of(root_path));
        return gateway_client::build_gateway_command_frame("git.workspace_changes", std::move(params), std::nullopt,
                                                           id);
    });
}

CommandResult git_workspace_diff_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto root_path = optional_text(context, "rootPath");
    auto file_path = context.get<std::string>("filePath");
    return workspace_query_command(state, "desktop_workspace_git_diff", [&](std::string_view id) {
        return gateway_client::build_workspace_git_diff_frame(view_of(root_path), file_path, id);
    });
}

CommandResult list_git_branches_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto work_dir = optional_text(context, "workDir");
    return run_gateway_command(
        "desktop_git_branches",
        [&](std::string_view id) {
            Json params = Json::object();
            gateway_client::insert_optional_string(params, "workDir", view_of(work_dir));
            return gateway_client::build_gateway_command_frame("git.list_branches", std::move(params), std::nullopt,
                                                               id);
        },
        [&state](std::string command_id, Json frame) {
            return answer_outcome(dispatch_git_branches_query(state, std::move(command_id), std::move(frame),
                gateway_runtime::reply_wait(state, command_state::GIT_BRANCHES_FAMILY.timeout)));
        });
}

} // namespace

QueryOutcome dispatch_git_branches_query(GatewayRuntimeState& state, std::string command_id, Json frame,
                                         std::chrono::milliseconds timeout)
{
    return command_state::wait_for_pending_response(
        command_state::pending_git_branches_response_state(), command_id, command_state::GIT_BRANCHES_FAMILY, timeout,
        [&] { return gateway_runtime::dispatch_gateway_frame(state, std::move(frame)); });
}

void clear_pending_git_branches_response(std::string_view command_id)
{
    command_state::clear_pending_git_branches_response(command_id);
}

CommandBindings git_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "create_branch", .body = create_branch_body},
        CommandBinding{.name = "switch_branch", .body = switch_branch_body},
        CommandBinding{.name = "init_git_repo", .body = init_git_repo_body},
        CommandBinding{.name = "create_worktree", .body = create_worktree_body},
        CommandBinding{.name = "ensure_worktree", .body = ensure_worktree_body},
        CommandBinding{.name = "delete_worktree", .body = delete_worktree_body},
        CommandBinding{.name = "git_workspace_changes", .body = git_workspace_changes_body},
        CommandBinding{.name = "git_workspace_diff", .body = git_workspace_diff_body},
        CommandBinding{.name = "list_git_branches", .body = list_git_branches_body},
    };
    return BINDINGS;
}

} // namespace gateway_commands
