#include "gateway/commands/session_new_chat.h"

#include "gateway/client/command_id.h"
#include "gateway/client/session_frames.h"
#include "gateway/commands/session_query_dispatch.h"
#include "gateway/runtime/runtime_state.h"

#include <utility>

namespace gateway_commands {

inline constexpr std::string_view SESSION_CREATE_PREFIX = "desktop_session_create";

CommandResult new_chat(CommandContext& context)
{
    std::string const mode = context.get<std::string>("mode");
    auto const session_id = optional_text(context, "sessionId");
    auto const visibility = optional_text(context, "visibility");
    auto const source = optional_text(context, "source");
    auto const scope = optional_text(context, "scope");
    auto const work_dir = optional_text(context, "workDir");

    // NB: The identifier is drawn before the builder looks at the arguments, so a refused frame still spends it.
    return session_query_command(
        context.state<gateway_runtime::GatewayRuntimeState>(), SESSION_CREATE_PREFIX, SESSION_CREATE_INVALID_CODE,
        [&](std::string_view command_id) {
            return gateway_client::build_session_create_frame(mode, view_of(session_id), view_of(visibility),
                                                              view_of(source), view_of(scope), view_of(work_dir),
                                                              command_id);
        });
}

} // namespace gateway_commands
