#include "app/run/command_registration.h"

#include "app/run/shell_commands.h"

namespace app_run {

std::vector<CommandBindings> all_command_bindings()
{
    return {
        shell_commands::command_bindings(),
    };
}

} // namespace app_run
