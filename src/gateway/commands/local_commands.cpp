#include "gateway/commands/local_commands.h"

#include "gateway/commands/process_stop.h"
#include "gateway/commands/python_and_test_api.h"
#include "gateway/commands/undo_changes.h"

#include <array>

namespace gateway_commands {

namespace {

CommandResult stop_process_body(CommandContext& context) { return stop_process(context); }
CommandResult test_api_body(CommandContext& context) { return test_api(context); }

} // namespace

CommandBindings local_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "test_api", .body = test_api_body},
        CommandBinding{.name = "undo_change", .body = undo_change},
        CommandBinding{.name = "undo_all", .body = undo_all},
        CommandBinding{.name = "stop_process", .body = stop_process_body, .run_on = RunOn::BlockingPool},
    };
    return BINDINGS;
}

} // namespace gateway_commands
