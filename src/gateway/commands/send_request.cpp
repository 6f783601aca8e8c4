#include "gateway/commands/send_request.h"

#include "gateway/client/attachment.h"

#include <utility>

namespace gateway_commands {

using gateway_client::GatewaySendRequest;

GatewaySendRequest read_send_request(CommandContext& context)
{
    GatewaySendRequest request;
    request.message = context.get<std::string>("message");
    request.mode = context.get<std::string>("mode");
    request.session_id = context.get_optional<std::string>("sessionId");
    request.session_turn_id = context.get_optional<std::string>("sessionTurnId");
    request.reasoning_model = context.get_optional<std::string>("reasoningModel");
    request.reasoning_model_snapshot = context.get_optional<Json>("reasoningModelSnapshot");
    request.attachments =
        gateway_client::normalize_gateway_attachments(context.take("attachments").get<std::vector<Json>>());
    request.chat_history_id = context.get_optional<std::string>("chatHistoryId");
    request.trace_id = context.get_optional<std::string>("traceId");
    request.display_as = context.get_optional<std::string>("displayAs");
    request.task_title_snapshot = context.get_optional<std::string>("taskTitleSnapshot");
    request.knowledge_scopes = context.get_optional<Json>("knowledgeScopes");
    request.cua_mode = context.get_optional<std::string>("cuaMode");
    request.skill_invocation = context.get_optional<Json>("skillInvocation");
    request.tool_invocations = context.get_optional<std::vector<Json>>("toolInvocations");
    request.presentation = context.get_optional<Json>("presentation");
    request.template_dependency_context = context.get_optional<Json>("templateDependencyContext");
    request.output_language = context.get_optional<std::string>("outputLanguage");
    request.question_followup = context.get_optional<Json>("questionFollowup");
    request.requires_vision = context.get_optional<bool>("requiresVision").value_or(false);
    request.work_dir = context.get_optional<std::string>("workDir");
    request.workspace_root = context.get_optional<std::string>("workspaceRoot");
    request.worktree_environment = context.get_optional<std::string>("worktreeEnvironment");
    request.worktree_base_ref = context.get_optional<std::string>("worktreeBaseRef");
    request.worktree_branch_mode = context.get_optional<std::string>("worktreeBranchMode");
    request.worktree_branch_name = context.get_optional<std::string>("worktreeBranchName");
    request.worktree_base_branch = context.get_optional<std::string>("worktreeBaseBranch");
    request.main_checkout_path = context.get_optional<std::string>("mainCheckoutPath");
    request.default_write_target = context.get_optional<std::string>("defaultWriteTarget");
    request.bound_roots = context.get_optional<std::vector<std::string>>("boundRoots");
    request.reverted_changes = context.get_optional<std::vector<Json>>("revertedChanges");
    return request;
}

void keep_computer_use_fields(GatewaySendRequest& request)
{
    request.reasoning_model.reset();
    request.reasoning_model_snapshot.reset();
    request.knowledge_scopes.reset();
    request.presentation.reset();
    request.template_dependency_context.reset();
    request.output_language.reset();
    request.question_followup.reset();
    request.worktree_environment.reset();
    request.worktree_base_ref.reset();
    request.worktree_branch_mode.reset();
    request.worktree_branch_name.reset();
    request.worktree_base_branch.reset();
    request.main_checkout_path.reset();
    request.default_write_target.reset();
    request.bound_roots.reset();
    request.reverted_changes.reset();
    request.requires_vision = false;
}

void keep_session_fields(GatewaySendRequest& request)
{
    request.cua_mode.reset();
}

} // namespace gateway_commands
