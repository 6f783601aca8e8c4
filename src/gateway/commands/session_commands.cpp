#include "gateway/commands/session_commands.h"

#include "gateway/commands/session_lifecycle.h"
#include "gateway/commands/session_queries.h"

#include <array>

namespace gateway_commands {

CommandBindings session_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "list_sessions", .body = list_sessions},
        CommandBinding{.name = "load_session", .body = load_session},
        CommandBinding{.name = "load_session_content", .body = load_session_content},
        CommandBinding{.name = "load_session_display_context", .body = load_session_display_context},
        CommandBinding{.name = "search_session_display", .body = search_session_display},
        CommandBinding{.name = "reset_session", .body = reset_session},
        CommandBinding{.name = "update_session", .body = update_session},
        CommandBinding{.name = "restore_session", .body = restore_session},
        CommandBinding{.name = "delete_session", .body = delete_session},
        CommandBinding{.name = "revert_to_message", .body = revert_to_message},
        CommandBinding{.name = "compact", .body = compact},
    };
    return BINDINGS;
}

} // namespace gateway_commands
