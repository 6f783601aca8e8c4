#include "gateway/client/workspace_frames.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"

namespace gateway_client {

Json build_workspace_probe_frame(std::optional<std::string_view> root_path, std::optional<std::string_view> work_dir,
                                 bool known_deleted, std::string_view command_id)
{
    Json params = Json::object();
    insert_optional_string(params, "rootPath", root_path);
    insert_optional_string(params, "workDir", work_dir);
    if (known_deleted)
        params["knownDeleted"] = true;
    return build_untraced_command_frame("git.probe_workspace", std::move(params), command_id);
}

Json build_workspace_git_diff_frame(std::optional<std::string_view> root_path, std::string_view file_path,
                                    std::string_view command_id)
{
    Json params = Json::object();
    insert_optional_string(params, "rootPath", root_path);
    params["filePath"] = file_path;
    return build_untraced_command_frame("git.workspace_diff", std::move(params), command_id);
}

// NB: Exclusion patterns may legitimately start or end with blanks, so only blank entries are dropped; the kept
// ones are not trimmed.
static Json non_blank_entries(std::vector<std::string> const& entries)
{
    Json kept = Json::array();
    for (std::string const& entry : entries) {
        if (trimmed_non_blank(entry))
            kept.push_back(entry);
    }
    return kept;
}

Json build_scan_workspace_repos_frame(std::optional<std::string_view> workspace_root,
                                      std::optional<std::string_view> work_dir,
                                      std::optional<std::uint32_t> max_depth,
                                      std::optional<std::vector<std::string>> const& exclude, bool inventory,
                                      std::string_view command_id)
{
    Json params = Json::object();
    insert_optional_string(params, "workspaceRoot", workspace_root);
    insert_optional_string(params, "workDir", work_dir);
    if (max_depth)
        params["maxDepth"] = *max_depth;
    if (exclude) {
        Json kept = non_blank_entries(*exclude);
        if (!kept.empty())
            params["exclude"] = std::move(kept);
    }
    std::string_view const name = inventory ? "git.scan_repo_inventory" : "git.scan_workspace_repos";
    return build_untraced_command_frame(name, std::move(params), command_id);
}

} // namespace gateway_client
