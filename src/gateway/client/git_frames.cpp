/*
 * Builds the git command frames: each function fills a fresh parameter object and passes it to
 * build_untraced_command_frame with its command name. Optional texts go through
 * insert_optional_string, so a blank one looks the same to the receiver as one not given. The
 * session worktree builders check their required texts before creating parameters and return the
 * first failure, while the branch, repository, create and delete builders have no failure result
 * and leave their inputs unchecked.
 */
#include "gateway/client/git_frames.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"

namespace gateway_client {

Json build_create_branch_frame(std::string_view branch_name, std::optional<std::string_view> root_path,
                               std::optional<std::string_view> work_dir, bool require_clean,
                               std::string_view command_id)
{
    Json params = Json::object();
    // No check happens here: an empty name still yields a frame with "branchName": "", and " dev "
    // keeps its spaces.
    params["branchName"] = branch_name;
    insert_optional_string(params, "rootPath", root_path);
    insert_optional_string(params, "workDir", work_dir);
    // False is expressed by leaving the key out, so the receiver sees either true or no key at
    // all.
    if (require_clean)
        params["requireClean"] = true;
    return build_untraced_command_frame("git.create_branch", std::move(params), command_id);
}

Json build_init_git_repo_frame(std::optional<std::string_view> root_path, std::optional<std::string_view> work_dir,
                               std::string_view command_id)
{
    // With both folders absent or blank, the frame is still built, with an empty parameter object.
    Json params = Json::object();
    insert_optional_string(params, "rootPath", root_path);
    insert_optional_string(params, "workDir", work_dir);
    return build_untraced_command_frame("git.init_repo", std::move(params), command_id);
}

Json build_switch_branch_frame(std::string_view branch_name, std::optional<std::string_view> root_path,
                               std::optional<std::string_view> work_dir, std::string_view command_id)
{
    Json params = Json::object();
    // The name is written untrimmed, as in build_create_branch_frame, so the same text given to
    // both commands names the same branch.
    params["branchName"] = branch_name;
    insert_optional_string(params, "rootPath", root_path);
    insert_optional_string(params, "workDir", work_dir);
    return build_untraced_command_frame("git.switch_branch", std::move(params), command_id);
}

Json build_create_worktree_frame(std::optional<std::string_view> repo_root,
                                 std::optional<std::string_view> project_root,
                                 std::optional<std::string_view> work_dir, std::optional<std::string_view> base_ref,
                                 std::optional<std::string_view> name, std::string_view command_id)
{
    // None of the five texts is required. For example, a base of " main " and a blank name give
    // only "baseRef": "main".
    Json params = Json::object();
    insert_optional_string(params, "repoRoot", repo_root);
    insert_optional_string(params, "projectRoot", project_root);
    insert_optional_string(params, "workDir", work_dir);
    insert_optional_string(params, "baseRef", base_ref);
    insert_optional_string(params, "name", name);
    return build_untraced_command_frame("git.create_worktree", std::move(params), command_id);
}

Json build_delete_worktree_frame(std::string_view worktree_path, std::optional<std::string_view> repo_root,
                                 std::optional<std::string_view> project_root,
                                 std::optional<std::string_view> work_dir, bool force, std::string_view command_id)
{
    Json params = Json::object();
    // The path bypasses the trimming applied to the roots below, because a trimmed path could name
    // a different folder.
    params["worktreePath"] = worktree_path;
    insert_optional_string(params, "repoRoot", repo_root);
    insert_optional_string(params, "projectRoot", project_root);
    insert_optional_string(params, "workDir", work_dir);
    // As with requireClean, the key appears only for true; a false value cannot be told from an
    // omitted one in the frame.
    if (force)
        params["force"] = true;
    return build_untraced_command_frame("git.delete_worktree", std::move(params), command_id);
}

std::expected<Json, std::string> build_worktree_ensure_frame(
    std::optional<std::string_view> session_id, std::optional<std::string_view> work_dir,
    std::optional<std::string_view> project_root, std::optional<std::string_view> title,
    std::optional<std::string_view> base_ref, std::optional<std::string_view> branch_mode,
    std::optional<std::string_view> branch_name, std::optional<std::string_view> base_branch,
    std::optional<std::string_view> branch_prefix, std::optional<std::string_view> worktree_prefix,
    std::string_view command_id)
{
    // The session is checked before the folder, so when both are missing the caller gets the
    // sessionId text alone. Swapping the checks would change which error is reported.
    auto session = normalize_required_string("git.ensure_worktree sessionId", session_id);
    if (!session)
        return std::unexpected(std::move(session.error()));
    // A blank workDir fails here, whereas the other builders that take one silently drop it.
    auto folder = normalize_required_string("git.ensure_worktree workDir", work_dir);
    if (!folder)
        return std::unexpected(std::move(folder.error()));

    Json params = Json::object();
    params["sessionId"] = std::move(*session);
    params["workDir"] = std::move(*folder);
    insert_optional_string(params, "projectRoot", project_root);
    insert_optional_string(params, "title", title);
    insert_optional_string(params, "baseRef", base_ref);
    // The mode is only trimmed, not compared with a list of accepted words, and no check ties it
    // to the branch texts that follow.
    insert_optional_string(params, "branchMode", branch_mode);
    insert_optional_string(params, "branchName", branch_name);
    insert_optional_string(params, "baseBranch", base_branch);
    insert_optional_string(params, "branchPrefix", branch_prefix);
    insert_optional_string(params, "worktreePrefix", worktree_prefix);
    return build_untraced_command_frame("git.ensure_worktree", std::move(params), command_id);
}

std::expected<Json, std::string> build_git_worktree_frame(std::string_view frame_name, std::string_view label,
                                                          std::optional<std::string_view> session_id,
                                                          std::string_view command_id)
{
    // The label serves only the error text and is independent of frame_name, so the caller must
    // keep the two in step. A label of "git.x sessionId" fails with "git.x sessionId must be a
    // non-empty string".
    auto session = normalize_required_string(label, session_id);
    if (!session)
        return std::unexpected(std::move(session.error()));
    Json params = Json::object();
    params["sessionId"] = std::move(*session);
    return build_untraced_command_frame(frame_name, std::move(params), command_id);
}

std::expected<Json, std::string> build_worktree_discard_frame(std::optional<std::string_view> session_id,
                                                              bool discard_changes, std::string_view command_id)
{
    auto session = normalize_required_string("git.discard_worktree sessionId", session_id);
    if (!session)
        return std::unexpected(std::move(session.error()));
    Json params = Json::object();
    params["sessionId"] = std::move(*session);
    // Unlike force in the delete frame, false is written too, so the receiver always gets an
    // explicit choice about the changes.
    params["discardChanges"] = discard_changes;
    return build_untraced_command_frame("git.discard_worktree", std::move(params), command_id);
}

} // namespace gateway_client
