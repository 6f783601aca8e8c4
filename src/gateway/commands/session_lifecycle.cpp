#include "gateway/commands/session_lifecycle.h"

#include "gateway/client/session_frames.h"
#include "gateway/client/session_update_from_updates.h"
#include "gateway/commands/session_query_dispatch.h"
#include "gateway/runtime/runtime_state.h"
#include "support/unicode_trim.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

namespace {

std::string trimmed(std::string_view text) { return std::string(string_utils::trim_white_space(text)); }

// Absent, null and blank are all "not given" here.
std::optional<std::string> trimmed_optional(CommandContext const& context, std::string_view key)
{
    auto text = optional_text(context, key);
    if (!text)
        return std::nullopt;
    return string_utils::non_empty_string(*text);
}

} // namespace

CommandResult reset_session(CommandContext& context)
{
    auto const session_id = trimmed(context.get<std::string>("sessionId"));
    if (session_id.empty())
        return session_refusal("runtime-gateway.session_reset.invalid",
                               "Gateway reset_session requires a non-empty sessionId");
    return session_query_command(context.state<GatewayRuntimeState>(), "desktop_session_reset",
                                 "runtime-gateway.session_reset.invalid", [&](std::string_view id) {
                                     return gateway_client::build_session_reset_frame(session_id, id);
                                 });
}

CommandResult update_session(CommandContext& context)
{
    auto const session_id = context.get<std::string>("sessionId");
    Json const& updates = context.value("updates");
    return session_query_command(context.state<GatewayRuntimeState>(), "desktop_session_update",
                                 "runtime-gateway.session_update.invalid", [&](std::string_view id) {
                                     return build_session_update_frame_from_updates(std::string_view(session_id),
                                                                                    updates, id);
                                 });
}

CommandResult restore_session(CommandContext& context)
{
    auto const mode = trimmed(context.get<std::string>("mode"));
    auto const session_id = trimmed_optional(context, "sessionId");
    auto messages = context.get<std::vector<Json>>("messages");
    auto const work_dir = optional_text(context, "workDir");
    auto const scope = optional_text(context, "scope");
    if (mode.empty())
        return command_failure("Gateway restore_session requires a non-empty mode");
    if (!session_id)
        return command_failure("Gateway restore_session requires a non-empty sessionId");
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_restore", [&](std::string_view id) {
        return gateway_client::build_session_restore_frame(mode, *session_id, std::move(messages), view_of(work_dir),
                                                           view_of(scope), id);
    });
}

CommandResult delete_session(CommandContext& context)
{
    auto const session_id = trimmed(context.get<std::string>("sessionId"));
    if (session_id.empty())
        return command_failure("Gateway delete_session requires a non-empty sessionId");
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_session_delete",
                                   [&](std::string_view id) {
                                       return gateway_client::build_session_delete_frame(session_id, id);
                                   });
}

CommandResult revert_to_message(CommandContext& context)
{
    auto const session_id = trimmed(context.get<std::string>("sessionId"));
    auto const message_index = context.get<std::uint32_t>("messageIndex");
    if (session_id.empty())
        return command_failure("Gateway revert_to_message requires a non-empty sessionId");
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_revert", [&](std::string_view id) {
        return gateway_client::build_session_revert_frame(session_id, message_index, id);
    });
}

CommandResult compact(CommandContext& context)
{
    auto const mode = trimmed_optional(context, "mode").value_or("chat");
    auto const session_id = trimmed_optional(context, "sessionId");
    if (!session_id)
        return command_failure("Gateway compact adapter requires a sessionId");
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_compact", [&](std::string_view id) {
        return gateway_client::build_session_compact_frame(std::string_view(mode), std::string_view(*session_id), id);
    });
}

} // namespace gateway_commands
