#include "gateway/client/turn_frames.h"

#include "gateway/client/command_frame.h"
#include "gateway/client/frame_params.h"

namespace gateway_client {

Json build_turn_abort_frame(std::optional<std::string_view> session_id, std::optional<std::string_view> turn_id,
                            std::string_view command_id)
{
    Json params = Json::object();
    insert_optional_string(params, "sessionId", session_id);
    insert_optional_string(params, "turnId", turn_id);
    params["reason"] = "user_abort";
    return build_gateway_command_frame("turn.abort", std::move(params), std::nullopt, command_id);
}

Json build_turn_steer_frame(std::string_view message, std::optional<std::string_view> session_id,
                            std::string_view command_id)
{
    Json params = Json::object();
    params["message"] = message;
    insert_optional_string(params, "sessionId", session_id);
    return build_gateway_command_frame("turn.steer", std::move(params), std::nullopt, command_id);
}

Json build_turn_force_complete_frame(std::optional<std::string_view> mode, std::optional<std::string_view> session_id,
                                     std::string_view command_id)
{
    Json params = Json::object();
    insert_optional_string(params, "sessionId", session_id);
    insert_optional_string(params, "mode", mode);
    params["reason"] = "user_force_answer";
    return build_gateway_command_frame("turn.force_complete", std::move(params), std::nullopt, command_id);
}

} // namespace gateway_client
