// The file-system plugin, within the scopes of the window permissions and the run-time scope. The disk work
// (shell/gtk/fs_plugin_ops.h) runs on the blocking pool.
#include "shell/gtk/plugin_call.h"

#include "shell/gtk/fs_plugin_ops.h"
#include "shell/gtk/shell_state.h"

namespace shell_gtk {

void handle_fs_command(PluginCall&& call)
{
    if (!is_fs_plugin_command(call.command))
        return call.fail(unsupported_command(call));
    // Safe: the state shuts its runtime down, waiting for these tasks, before any of the referenced members goes.
    FsAccess access { .permissions = &call.state.context.permissions,
        .permit = std::move(call.permit),
        .variables = &call.state.path_variables,
        .runtime_scope = &call.state.fs_scope };
    call.state.runtime->spawn_blocking([access = std::move(access), command = std::move(call.command),
                                           payload = std::move(call.payload), reply = std::move(call.reply)]() mutable {
        CommandResult result = [&]() -> CommandResult {
            try {
                return run_fs_plugin_command(access, command, payload);
            } catch (std::exception const& error) {
                return command_failure(error.what());
            }
        }();
        reply(std::move(result));
    });
}

} // namespace shell_gtk
