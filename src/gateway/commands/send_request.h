// Reads the send command's arguments into the request record both turn-send frame builders take, leaving out what
// the chosen frame does not carry. Pure apart from reading the context; any thread.
#pragma once

#include "core/bridge/command_context.h"
#include "gateway/client/send_request.h"

namespace gateway_commands {

// Every argument as given; attachments normalised with their positions in the interface's list.
[[nodiscard]] gateway_client::GatewaySendRequest read_send_request(CommandContext& context);

// For "cua.send": clears the session-only fields and `requiresVision`. For "session.send": clears `cuaMode`.
void keep_computer_use_fields(gateway_client::GatewaySendRequest& request);
void keep_session_fields(gateway_client::GatewaySendRequest& request);

} // namespace gateway_commands
