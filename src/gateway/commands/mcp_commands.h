// The MCP server commands. The Gateway runs the servers and owns their configuration; the backend keeps no MCP
// state. Fourteen commands queue one "mcp." frame and answer at once (null, or the identifier for
// `mcp_config_upsert`); the Gateway's answer reaches the page through the Gateway runtime's events.
// `mcp_get_editable_config` waits up to 15 s for the Gateway's reply and adds the summary of the server's
// pre-registered OAuth client from the signed-in identity's settings.
// NB: Server configurations and OAuth clients can hold client secrets: they travel only inside the queued frame,
// never into a log record, an error text or an answer.
// Bodies run on pool tasks; the editable-configuration query blocks its task while it waits.
#pragma once

#include "core/bridge/command_binding.h"
#include "gateway/commands/gateway_command_shape.h"

#include <chrono>
#include <string_view>

namespace gateway_commands {

inline constexpr std::string_view MCP_SERVER_NAME_REQUIRED = "MCP server name is required.";
inline constexpr std::string_view MCP_DATA_DIRECTORY_MISSING = "Unable to resolve the local Kelvo data directory.";

CommandBindings mcp_command_bindings();

// The editable configuration of server `name` with its wait as a parameter: the Gateway's data with `oauthClient`
// set to the OAuth client summary when both exist, or a failure text.
[[nodiscard]] QueryOutcome query_editable_mcp_config(gateway_runtime::GatewayRuntimeState& state,
                                                     std::string_view name, std::chrono::milliseconds timeout);

// Drops the waiter of `command_id`, if any (it then sees its slot closed); a no-op when the table's lock is broken.
void clear_pending_mcp_editable_response(std::string_view command_id);

} // namespace gateway_commands
