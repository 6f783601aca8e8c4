/*
 * Packs a whole send request into the params of one "session.send" frame. build_session_send_frame
 * owns the request and moves the larger parts out of it as it goes, so a field that has been moved
 * must not be read again further down. Flat keys are written first; then helpers build the nested
 * metadata and context objects, which are attached only when they hold something. The trace id
 * does not go into the params but is handed over beside them.
 */
#include "gateway/client/session_send_frame.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"
#include "gateway/client/invocation_filters.h"

#include <utility>

namespace gateway_client {

// An absent value compares unequal to the word, so it gives false and the binding is "local".
static bool is_worktree_mode(std::optional<std::string> const& worktree_environment)
{
    // NB: Compared before trimming and case-sensitively: only the exact word asks for a worktree.
    return worktree_environment == "worktree";
}

// A value of another type, JSON null included, is dropped without notice, since the builder has no
// way to refuse a request.
static void insert_if_object(Json& target, std::string_view key, std::optional<Json> value)
{
    if (value && value->is_object())
        target[std::string(key)] = std::move(*value);
}

void insert_workspace_binding(Json& context, GatewaySendRequest const& request)
{
    // The folder decides whether there is a binding at all. Without it the other fields, such as
    // the main checkout path or the bound roots, are not sent either.
    auto const root_path = trimmed_non_blank(request.work_dir);
    if (!root_path)
        return;
    bool const worktree = is_worktree_mode(request.worktree_environment);
    Json binding = Json::object();
    binding["rootPath"] = *root_path;
    insert_optional_string(binding, "workspaceRoot", request.workspace_root);
    // Mode and lifecycle owner come from the same flag, so they cannot disagree. Keep them tied
    // together when adding a mode.
    binding["mode"] = worktree ? "worktree" : "local";
    binding["lifecycleOwner"] = worktree ? "kelvo" : "none";
    insert_optional_string(binding, "mainCheckoutPath", request.main_checkout_path);
    insert_optional_string(binding, "defaultWriteTarget", request.default_write_target);
    Json bound_roots = trimmed_non_blank_strings(request.bound_roots);
    if (!bound_roots.empty())
        binding["boundRoots"] = std::move(bound_roots);
    // The assignment replaces any binding already in `context`.
    context["workspaceBinding"] = std::move(binding);
}

// Takes the request by non-const reference because the knowledge scopes are moved out of it, so it
// should run only once per request.
static Json session_send_metadata(GatewaySendRequest& request)
{
    Json metadata = Json::object();
    insert_optional_string(metadata, "chatHistoryId", request.chat_history_id);
    insert_optional_string(metadata, "displayAs", request.display_as);
    insert_optional_string(metadata, "taskTitleSnapshot", request.task_title_snapshot);
    insert_optional_string(metadata, "sessionTurnId", request.session_turn_id);
    insert_optional_value(metadata, "knowledgeScopes", std::move(request.knowledge_scopes));
    return metadata;
}

static Json session_send_context(GatewaySendRequest const& request)
{
    Json context = Json::object();
    insert_optional_string(context, "workDir", request.work_dir);
    // The folder travels twice: as workDir and, trimmed, as rootPath inside the binding.
    insert_workspace_binding(context, request);
    std::vector<Json> reverted = filter_reverted_changes(request.reverted_changes);
    if (!reverted.empty())
        context["revertedChanges"] = std::move(reverted);
    return context;
}

Json build_session_send_frame(GatewaySendRequest request, std::string_view command_id)
{
    Json params = Json::object();
    params["message"] = request.message;
    params["mode"] = request.mode;
    insert_optional_string(params, "sessionId", request.session_id);
    // The same turn id is sent again in the metadata as sessionTurnId, so it must not be moved
    // from here.
    insert_optional_string(params, "turnId", request.session_turn_id);
    insert_optional_string(params, "reasoningModel", request.reasoning_model);
    insert_if_object(params, "reasoningModelSnapshot", std::move(request.reasoning_model_snapshot));
    insert_optional_string(params, "outputLanguage", request.output_language);
    if (request.question_followup)
        params["questionFollowup"] = std::move(*request.question_followup);

    insert_optional_string(params, "worktreeEnvironment", request.worktree_environment);
    insert_optional_string(params, "worktreeBaseRef", request.worktree_base_ref);
    insert_optional_string(params, "worktreeBranchMode", request.worktree_branch_mode);
    insert_optional_string(params, "worktreeBranchName", request.worktree_branch_name);
    insert_optional_string(params, "worktreeBaseBranch", request.worktree_base_branch);

    // Attachments are always present, as [] when there are none. The vision key is written only as
    // true and is otherwise left out, not sent as false.
    params["attachments"] = Json(std::move(request.attachments));
    if (request.requires_vision)
        params["requiresVision"] = true;
    insert_optional_value(params, "skillInvocation", std::move(request.skill_invocation));
    insert_tool_invocations(params, std::move(request.tool_invocations));
    insert_if_object(params, "presentation", std::move(request.presentation));
    insert_if_object(params, "templateDependencyContext", std::move(request.template_dependency_context));

    Json metadata = session_send_metadata(request);
    if (!metadata.empty())
        params["metadata"] = std::move(metadata);
    // With no folder and no reverted changes left after filtering, the context stays empty and the
    // key is omitted.
    Json context = session_send_context(request);
    if (!context.empty())
        params["context"] = std::move(context);

    return build_gateway_command_frame("session.send", std::move(params), std::move(request.trace_id), command_id);
}

} // namespace gateway_client
