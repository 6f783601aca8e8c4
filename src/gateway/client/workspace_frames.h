// The "git." frames that look at a workspace: probes, diffs, change lists and repository scans. Pure functions; any
// thread; none of them fails and none carries a trace identifier.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway_client {

// "git.probe_workspace": `rootPath`/`workDir` when not blank (trimmed), `knownDeleted` only when set.
[[nodiscard]] Json build_workspace_probe_frame(std::optional<std::string_view> root_path,
                                               std::optional<std::string_view> work_dir, bool known_deleted,
                                               std::string_view command_id);

// "git.workspace_diff": `rootPath` when not blank (trimmed), `filePath` exactly as given, also when empty.
[[nodiscard]] Json build_workspace_git_diff_frame(std::optional<std::string_view> root_path,
                                                  std::string_view file_path, std::string_view command_id);

// "git.scan_repo_inventory" when `inventory` is set, else "git.scan_workspace_repos", with the same params:
// `workspaceRoot`/`workDir` when not blank (trimmed), `maxDepth` when given, and `exclude` holding the entries that
// are not blank after trimming, written untrimmed and in order, only when at least one is left.
[[nodiscard]] Json build_scan_workspace_repos_frame(std::optional<std::string_view> workspace_root,
                                                    std::optional<std::string_view> work_dir,
                                                    std::optional<std::uint32_t> max_depth,
                                                    std::optional<std::vector<std::string>> const& exclude,
                                                    bool inventory, std::string_view command_id);

} // namespace gateway_client
