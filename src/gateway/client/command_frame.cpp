/*
 * Builds the two-level command envelope: an inner payload with the command's name and parameters,
 * and an outer frame that repeats the protocol version, command identifier and trace identifier
 * around it.
 */
#include "gateway/client/command_frame.h"

#include "gateway/client/frame_params.h"

namespace gateway_client {

static constexpr std::string_view PROTOCOL_VERSION = "1";

Json build_gateway_command_frame(std::string_view name, Json params, std::optional<std::string> trace_id,
                                 std::string_view command_id)
{
    Json payload = Json::object();
    payload["protocolVersion"] = PROTOCOL_VERSION;
    payload["id"] = command_id;
    payload["name"] = name;
    insert_optional_string(payload, "traceId", trace_id);
    payload["params"] = std::move(params);

    Json frame = Json::object();
    frame["protocolVersion"] = PROTOCOL_VERSION;
    // The frame gets its own identifier, derived from the command's: command "cmd_a_5_1" travels
    // in frame "frame_cmd_a_5_1", while `commandId` keeps the bare form.
    frame["id"] = std::string("frame_").append(command_id);
    frame["type"] = "command";
    frame["commandId"] = command_id;
    insert_optional_string(frame, "traceId", trace_id);
    frame["payload"] = std::move(payload);
    return frame;
}

Json build_untraced_command_frame(std::string_view name, Json params, std::string_view command_id)
{
    return build_gateway_command_frame(name, std::move(params), std::nullopt, command_id);
}

} // namespace gateway_client
