#include "gateway/commands/conversation_commands.h"

#include "gateway/commands/session_new_chat.h"
#include "gateway/commands/turn_send.h"

#include <array>

namespace gateway_commands {

CommandBindings conversation_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "send_message", .body = send_message},
        CommandBinding{.name = "new_chat", .body = new_chat},
    };
    return BINDINGS;
}

} // namespace gateway_commands
