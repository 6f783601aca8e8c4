// The "git." frames for branches, repositories and session worktrees. Pure functions; any thread.
//
// Optional folder and reference texts are written trimmed and only when not blank; branch names and worktree paths
// handed to the branch and delete commands travel exactly as received. A builder that validates answers the frame or
// the first failing check's text. None of these frames carries a trace identifier.
#pragma once

#include "support/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_client {

// "git.create_branch": `branchName` as given, `rootPath`/`workDir` when not blank, `requireClean` only when set.
[[nodiscard]] Json build_create_branch_frame(std::string_view branch_name, std::optional<std::string_view> root_path,
                                             std::optional<std::string_view> work_dir, bool require_clean,
                                             std::string_view command_id);

// "git.init_repo": `rootPath`/`workDir` when not blank.
[[nodiscard]] Json build_init_git_repo_frame(std::optional<std::string_view> root_path,
                                             std::optional<std::string_view> work_dir, std::string_view command_id);

// "git.switch_branch": `branchName` as given, `rootPath`/`workDir` when not blank.
[[nodiscard]] Json build_switch_branch_frame(std::string_view branch_name, std::optional<std::string_view> root_path,
                                             std::optional<std::string_view> work_dir, std::string_view command_id);

// "git.create_worktree": every given, non-blank text, trimmed.
[[nodiscard]] Json build_create_worktree_frame(std::optional<std::string_view> repo_root,
                                               std::optional<std::string_view> project_root,
                                               std::optional<std::string_view> work_dir,
                                               std::optional<std::string_view> base_ref,
                                               std::optional<std::string_view> name, std::string_view command_id);

// "git.delete_worktree": `worktreePath` as given, the three roots when not blank, `force` only when set.
[[nodiscard]] Json build_delete_worktree_frame(std::string_view worktree_path,
                                               std::optional<std::string_view> repo_root,
                                               std::optional<std::string_view> project_root,
                                               std::optional<std::string_view> work_dir, bool force,
                                               std::string_view command_id);

// "git.ensure_worktree": `sessionId`, then `workDir`, are required; the rest are optional trimmed texts.
[[nodiscard]] std::expected<Json, std::string> build_worktree_ensure_frame(
    std::optional<std::string_view> session_id, std::optional<std::string_view> work_dir,
    std::optional<std::string_view> project_root, std::optional<std::string_view> title,
    std::optional<std::string_view> base_ref, std::optional<std::string_view> branch_mode,
    std::optional<std::string_view> branch_name, std::optional<std::string_view> base_branch,
    std::optional<std::string_view> branch_prefix, std::optional<std::string_view> worktree_prefix,
    std::string_view command_id);

// A frame named `frame_name` whose only parameter is the required, trimmed `sessionId`; a missing or blank one fails
// with "{label} must be a non-empty string".
[[nodiscard]] std::expected<Json, std::string> build_git_worktree_frame(std::string_view frame_name,
                                                                        std::string_view label,
                                                                        std::optional<std::string_view> session_id,
                                                                        std::string_view command_id);

// "git.discard_worktree": the required `sessionId` and `discardChanges`, always written.
[[nodiscard]] std::expected<Json, std::string> build_worktree_discard_frame(
    std::optional<std::string_view> session_id, bool discard_changes, std::string_view command_id);

} // namespace gateway_client
