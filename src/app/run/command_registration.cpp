#include "app/run/command_registration.h"

#include "app/root_support/commands.h"
#include "app/run/shell_commands.h"

namespace app_run {

std::vector<CommandBindings> all_command_bindings()
{
    return {
        shell_commands::command_bindings(),
        renderer_fs::command_bindings(),
    };
}

} // namespace app_run
