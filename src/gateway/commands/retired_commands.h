// The job, git-installation, workspace-folder-selection and Python warm-up commands of an earlier design. They stay
// callable so that an older page gets a clear answer, but do none of their old work: after the shell has checked
// their arguments (which are then ignored), each tells the Gateway of the call with one "legacy.bridge.disabled"
// frame and fails with "<method> is disabled: <reason>". Bodies of pool tasks; they never wait for a reply.
#pragma once

#include "core/bridge/command_binding.h"

namespace gateway_commands {

// create_job, list_jobs, delete_job, toggle_job, install_git, select_workspace_folders, python_runtime_warmup.
CommandBindings retired_command_bindings();

} // namespace gateway_commands
