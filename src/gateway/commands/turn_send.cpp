#include "gateway/commands/turn_send.h"

#include "gateway/client/command_id.h"
#include "gateway/client/cua_frames.h"
#include "gateway/client/session_send_frame.h"
#include "gateway/commands/send_request.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/send_dispatch.h"
#include "support/unicode_trim.h"

#include <string>
#include <utility>

namespace gateway_commands {

using gateway_runtime::send_acceptance::GatewaySendFailure;

inline constexpr std::string_view SESSION_SEND_PREFIX = "desktop_send";
inline constexpr std::string_view CUA_SEND_PREFIX = "desktop_cua_send";

std::expected<SendRoute, GatewaySendFailure> check_send_request(gateway_client::GatewaySendRequest const& request)
{
    if (!request.session_turn_id || string_utils::trim_white_space(*request.session_turn_id).empty())
        return std::unexpected(
            GatewaySendFailure::terminal(SESSION_TURN_ID_REQUIRED_CODE, std::string(SESSION_TURN_ID_REQUIRED_MESSAGE)));
    auto const mode = string_utils::trim_white_space(request.mode);
    if (mode == "chat" || mode == "code" || mode == "cowork")
        return SendRoute::Session;
    if (mode == "cua")
        return SendRoute::ComputerUse;
    return std::unexpected(
        GatewaySendFailure::terminal(MODE_UNSUPPORTED_CODE, std::string(MODE_UNSUPPORTED_MESSAGE) + request.mode));
}

CommandResult send_message(CommandContext& context)
{
    auto request = read_send_request(context);
    auto route = check_send_request(request);
    if (!route)
        return std::unexpected(CommandError::object(route.error().to_json()));
    auto const command_id =
        gateway_client::next_gateway_command_id(*route == SendRoute::Session ? SESSION_SEND_PREFIX : CUA_SEND_PREFIX);
    Json frame;
    if (*route == SendRoute::Session) {
        keep_session_fields(request);
        frame = gateway_client::build_session_send_frame(std::move(request), command_id);
    } else {
        keep_computer_use_fields(request);
        frame = gateway_client::build_cua_send_frame(std::move(request), command_id);
    }
    auto sent = gateway_runtime::dispatch_gateway_send_frame(context.state<gateway_runtime::GatewayRuntimeState>(),
                                                             std::move(frame), command_id);
    if (!sent)
        return std::unexpected(CommandError::object(sent.error().to_json()));
    return OrderedJson(nullptr);
}

} // namespace gateway_commands
