#include "gateway/commands/session_new_chat.h"

#include "app/command_state/pending_response_registries.h"
#include "app/command_state/wait_for_pending_response.h"
#include "gateway/client/command_id.h"
#include "gateway/client/session_frames.h"
#include "gateway/commands/gateway_command_shape.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"

#include <utility>

namespace gateway_commands {

inline constexpr std::string_view SESSION_CREATE_PREFIX = "desktop_session_create";

static CommandError session_failure(command_state::SessionQueryFailure const& failure)
{
    return CommandError::object(failure.to_json());
}

CommandResult new_chat(CommandContext& context)
{
    std::string const mode = context.get<std::string>("mode");
    auto const session_id = optional_text(context, "sessionId");
    auto const visibility = optional_text(context, "visibility");
    auto const source = optional_text(context, "source");
    auto const scope = optional_text(context, "scope");
    auto const work_dir = optional_text(context, "workDir");

    // NB: The identifier is drawn before the builder looks at the arguments, so a refused frame still spends it.
    std::string const command_id = gateway_client::next_gateway_command_id(SESSION_CREATE_PREFIX);
    auto frame = gateway_client::build_session_create_frame(mode, view_of(session_id), view_of(visibility),
                                                            view_of(source), view_of(scope), view_of(work_dir),
                                                            command_id);
    if (!frame)
        return std::unexpected(session_failure(
            command_state::SessionQueryFailure(SESSION_CREATE_INVALID_CODE, std::move(frame.error()), false)));

    auto& state = context.state<gateway_runtime::GatewayRuntimeState>();
    auto reply = command_state::wait_for_pending_response(
        command_state::pending_session_response_state(), command_id, command_state::SESSION_FAMILY,
        command_state::SESSION_FAMILY.timeout,
        [&] { return gateway_runtime::dispatch_gateway_frame(state, std::move(*frame)); });
    if (!reply)
        return std::unexpected(session_failure(reply.error()));
    return OrderedJson(std::move(*reply));
}

} // namespace gateway_commands
