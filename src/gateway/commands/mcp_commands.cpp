#include "gateway/commands/mcp_commands.h"

#include "core/command_state/pending_response_registries.h"
#include "core/command_state/wait_for_pending_response.h"
#include "gateway/client/command_frame.h"
#include "gateway/client/mcp_frames.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "gateway/mcp_editable_config/oauth_client_summary.h"
#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"
#include "logging/app_home.h"
#include "support/unicode_trim.h"

#include <array>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

namespace {

// The summary as the page reads it.
Json oauth_client_json(mcp_editable_config::PreRegisteredOAuthClientSummary const& summary)
{
    return Json{
        {"clientId", summary.client_id},
        {"hasClientSecret", summary.has_client_secret},
        {"scope", summary.scopes},
        {"tokenEndpointAuthMethod", summary.token_endpoint_auth_method},
    };
}

// Adds the identity's OAuth client summary to the Gateway's reply. Any failure here replaces the reply.
QueryOutcome with_oauth_client(Json reply, std::string_view name)
{
    auto home = logging::app_home_dir();
    if (!home)
        return std::unexpected(std::string(MCP_DATA_DIRECTORY_MISSING));
    auto mcp_json = mcp_editable_config::current_user_mcp_config_path(*home);
    if (!mcp_json)
        return std::unexpected(std::move(mcp_json.error()));
    auto summary = mcp_editable_config::read_pre_registered_oauth_client_summary(*mcp_json, name);
    if (!summary)
        return std::unexpected(std::move(summary.error()));
    if (*summary && reply.is_object())
        reply["oauthClient"] = oauth_client_json(**summary);
    return reply;
}

CommandResult name_body(CommandContext& context, std::string_view frame_name, std::string_view prefix)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto name = context.get<std::string>("name");
    std::string const label = std::string(frame_name) + " name";
    return fire_and_forget_command(state, prefix, [&](std::string_view id) {
        return gateway_client::build_mcp_name_frame(frame_name, label, std::string_view(name), id);
    });
}

CommandResult mcp_list(CommandContext& context)
{
    return fire_and_forget_command(context.state<GatewayRuntimeState>(), "desktop_mcp_list",
                                   [](std::string_view id) { return gateway_client::build_mcp_list_frame(id); });
}

CommandResult mcp_add(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto name = context.get<std::string>("name");
    Json config = context.take("config");
    return fire_and_forget_command(state, "desktop_mcp_add", [&](std::string_view id) {
        return gateway_client::build_mcp_add_frame(std::string_view(name), std::move(config), id);
    });
}

CommandResult mcp_remove(CommandContext& context) { return name_body(context, "mcp.remove", "desktop_mcp_remove"); }

CommandResult mcp_reconnect(CommandContext& context)
{
    return name_body(context, "mcp.reconnect", "desktop_mcp_reconnect");
}

CommandResult mcp_oauth_start(CommandContext& context)
{
    return name_body(context, "mcp.oauth.start", "desktop_mcp_oauth_start");
}

CommandResult mcp_oauth_cancel(CommandContext& context)
{
    return name_body(context, "mcp.oauth.cancel", "desktop_mcp_oauth_cancel");
}

CommandResult mcp_set_enabled(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto name = context.get<std::string>("name");
    bool const enabled = context.get<bool>("enabled");
    auto trace_id = optional_text(context, "traceId");
    return fire_and_forget_command(state, "desktop_mcp_set_enabled", [&](std::string_view id) {
        return gateway_client::build_mcp_set_enabled_frame(std::string_view(name), enabled, view_of(trace_id), id);
    });
}

CommandResult approval_body(CommandContext& context, std::string_view decision, std::optional<std::string> scope,
                            std::string_view prefix)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto name = context.get<std::string>("name");
    return fire_and_forget_command(state, prefix, [&](std::string_view id) {
        return gateway_client::build_mcp_approval_respond_frame(std::string_view(name), decision, view_of(scope), id);
    });
}

CommandResult mcp_approve(CommandContext& context)
{
    return approval_body(context, "allow", optional_text(context, "scope").value_or("once"), "desktop_mcp_approval");
}

CommandResult mcp_deny(CommandContext& context)
{
    return approval_body(context, "deny", std::nullopt, "desktop_mcp_deny");
}

CommandResult mcp_config_upsert(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto name = context.get<std::string>("name");
    Json config = context.take("config");
    auto oauth_client = optional_json(context, "oauthClient");
    return id_answering_command(state, "desktop_mcp_config_upsert", [&](std::string_view id) {
        return gateway_client::build_mcp_config_upsert_frame(std::string_view(name), std::move(config),
                                                             std::move(oauth_client), id);
    });
}

CommandResult mcp_test_config(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    Json config = context.take("config");
    return fire_and_forget_command(state, "desktop_mcp_test_config", [&](std::string_view id) {
        return gateway_client::build_mcp_test_config_frame(std::move(config), id);
    });
}

CommandResult mcp_dry_run(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    Json config = context.take("config");
    auto request_id = optional_text(context, "requestId");
    return fire_and_forget_command(state, "desktop_mcp_dry_run", [&](std::string_view id) {
        return gateway_client::build_mcp_dry_run_frame(view_of(request_id), std::move(config), id);
    });
}

CommandResult mcp_get_stderr(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto name = context.get<std::string>("name");
    auto request_id = optional_text(context, "requestId");
    return fire_and_forget_command(state, "desktop_mcp_stderr", [&](std::string_view id) {
        return gateway_client::build_mcp_stderr_frame(std::string_view(name), view_of(request_id), id);
    });
}

CommandResult mcp_which(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto command = context.get<std::string>("command");
    auto request_id = optional_text(context, "requestId");
    return fire_and_forget_command(state, "desktop_mcp_which", [&](std::string_view id) {
        return gateway_client::build_mcp_which_frame(std::string_view(command), view_of(request_id), id);
    });
}

CommandResult mcp_get_editable_config(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto name = context.get<std::string>("name");
    return answer_outcome(query_editable_mcp_config(
        state, name, gateway_runtime::reply_wait(state, command_state::MCP_EDITABLE_FAMILY.timeout)));
}

} // namespace

QueryOutcome query_editable_mcp_config(GatewayRuntimeState& state, std::string_view name,
                                       std::chrono::milliseconds timeout)
{
    std::string_view const server = string_utils::trim_white_space(name);
    if (server.empty())
        return std::unexpected(std::string(MCP_SERVER_NAME_REQUIRED)); // before an identifier is spent
    std::string const command_id = gateway_client::next_mcp_editable_command_id();
    auto frame = gateway_client::build_mcp_editable_config_frame(server, command_id);
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    auto reply = command_state::wait_for_pending_response(
        command_state::pending_mcp_editable_response_state(), command_id, command_state::MCP_EDITABLE_FAMILY, timeout,
        [&] { return gateway_runtime::dispatch_gateway_frame(state, std::move(*frame)); });
    if (!reply)
        return reply;
    return with_oauth_client(std::move(*reply), server);
}

void clear_pending_mcp_editable_response(std::string_view command_id)
{
    command_state::clear_pending_mcp_editable_response(command_id);
}

CommandBindings mcp_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "mcp_list", .body = mcp_list},
        CommandBinding{.name = "mcp_add", .body = mcp_add},
        CommandBinding{.name = "mcp_remove", .body = mcp_remove},
        CommandBinding{.name = "mcp_reconnect", .body = mcp_reconnect},
        CommandBinding{.name = "mcp_set_enabled", .body = mcp_set_enabled},
        CommandBinding{.name = "mcp_oauth_start", .body = mcp_oauth_start},
        CommandBinding{.name = "mcp_oauth_cancel", .body = mcp_oauth_cancel},
        CommandBinding{.name = "mcp_approve", .body = mcp_approve},
        CommandBinding{.name = "mcp_deny", .body = mcp_deny},
        CommandBinding{.name = "mcp_config_upsert", .body = mcp_config_upsert},
        CommandBinding{.name = "mcp_test_config", .body = mcp_test_config},
        CommandBinding{.name = "mcp_dry_run", .body = mcp_dry_run},
        CommandBinding{.name = "mcp_get_stderr", .body = mcp_get_stderr},
        CommandBinding{.name = "mcp_which", .body = mcp_which},
        CommandBinding{.name = "mcp_get_editable_config", .body = mcp_get_editable_config},
    };
    return BINDINGS;
}

} // namespace gateway_commands
