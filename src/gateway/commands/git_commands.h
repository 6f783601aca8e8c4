// The git repository, branch and worktree commands. None runs git itself: each sends one "git." frame to the
// Gateway and answers its reply. Eight wait through the workspace query; the branch listing has its own registry,
// a 5 s wait and its own texts ("failed to acquire git branches response lock", "Git branches response channel
// closed", "timed out waiting for Git branches").
#pragma once

#include "core/bridge/command_binding.h"
#include "gateway/commands/gateway_command_shape.h"

#include <chrono>

namespace gateway_commands {

CommandBindings git_command_bindings();

// The branch listing's wait, the workspace query's twin over the git-branch registry.
[[nodiscard]] QueryOutcome dispatch_git_branches_query(gateway_runtime::GatewayRuntimeState& state,
                                                       std::string command_id, Json frame,
                                                       std::chrono::milliseconds timeout);

// Drops the entry of `command_id` from the git-branch registry, if any; a no-op when the lock is broken.
void clear_pending_git_branches_response(std::string_view command_id);

} // namespace gateway_commands
