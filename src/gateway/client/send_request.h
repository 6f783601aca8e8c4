// The record of one turn send, filled by the send command from its arguments and consumed by the session send and
// computer-use send frame builders.
#pragma once

#include "support/json.h"

#include <optional>
#include <string>
#include <vector>

namespace gateway_client {

// One field per argument of the send command, holding it as read: texts as text, optional arguments as optional
// values (a JSON null argument counts as not given), JSON values and lists unchanged. `attachments` already holds
// the normalised records; `requires_vision` is true only when the argument was given as true.
struct GatewaySendRequest {
    std::string message {};
    std::string mode {};
    std::vector<Json> attachments {};
    std::optional<std::string> session_id {};
    std::optional<std::string> session_turn_id {};
    std::optional<std::string> reasoning_model {};
    std::optional<Json> reasoning_model_snapshot {};
    std::optional<std::string> output_language {};
    std::optional<Json> question_followup {};
    std::optional<std::string> worktree_environment {};
    std::optional<std::string> worktree_base_ref {};
    std::optional<std::string> worktree_branch_mode {};
    std::optional<std::string> worktree_branch_name {};
    std::optional<std::string> worktree_base_branch {};
    bool requires_vision { false };
    std::optional<Json> skill_invocation {};
    std::optional<std::vector<Json>> tool_invocations {};
    std::optional<Json> presentation {};
    std::optional<Json> template_dependency_context {};
    std::optional<std::string> chat_history_id {};
    std::optional<std::string> display_as {};
    std::optional<std::string> task_title_snapshot {};
    std::optional<Json> knowledge_scopes {};
    std::optional<std::string> work_dir {};
    std::optional<std::string> workspace_root {};
    std::optional<std::string> main_checkout_path {};
    std::optional<std::string> default_write_target {};
    std::optional<std::vector<std::string>> bound_roots {};
    std::optional<std::vector<Json>> reverted_changes {};
    std::optional<std::string> trace_id {};
    std::optional<std::string> cua_mode {};
};

} // namespace gateway_client
