#include "app/run/command_registration.h"

#include "app/root_support/commands.h"
#include "attachments/commands.h"
#include "auth/corvenath/commands.h"
#include "app/run/renderer_startup_diagnostic.h"
#include "app/run/shell_commands.h"
#include "gateway/commands/local_commands.h"
#include "gateway/commands/git_commands.h"
#include "gateway/commands/template_dependency_commands.h"
#include "gateway/commands/turn_commands.h"
#include "gateway/commands/workspace_probe_commands.h"
#include "gateway/commands/worktree_commands.h"
#include "gateway/commands/conversation_commands.h"
#include "gateway/commands/config_mcp_discovery.h"
#include "gateway/commands/session_commands.h"
#include "gateway/runtime/commands.h"
#include "knowledge/object_storage/commands.h"
#include "logging/commands.h"
#include "shell/overlay/commands.h"
#include "platform/screenshot_capture/commands.h"

namespace app_run {

std::vector<CommandBindings> all_command_bindings()
{
    return {
        shell_commands::command_bindings(),
        renderer_diagnostics::command_bindings(),
        renderer_fs::command_bindings(),
        logging::command_bindings(),
        gateway_runtime::command_bindings(),
        cua_overlay::command_bindings(),
        gateway_commands::local_command_bindings(),
        gateway_commands::git_command_bindings(),
        gateway_commands::template_dependency_command_bindings(),
        gateway_commands::workspace_probe_command_bindings(),
        gateway_commands::worktree_command_bindings(),
        attachments::command_bindings(),
        gateway_commands::conversation_command_bindings(),
        auth_corvenath::command_bindings(),
        knowledge_object_storage::command_bindings(),
        gateway_commands::config_command_bindings(),
        gateway_commands::session_command_bindings(),
        gateway_commands::turn_command_bindings(),
        screenshot_capture::command_bindings(),
    };
}

} // namespace app_run
