#include "gateway/commands/connector.h"

#include "gateway/client/connector_frames.h"
#include "gateway/commands/gateway_command_shape.h"
#include "gateway/runtime/runtime_state.h"

#include <array>
#include <cstdint>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

namespace {

// The arguments every instance command reads first, in their reading order.
struct InstanceArguments {
    Json instance_ref;
    std::string adapter_kind;
    std::uint64_t adapter_schema_version;
};

InstanceArguments instance_arguments(CommandContext& context)
{
    Json instance_ref = context.take("instanceRef");
    return {std::move(instance_ref), context.get<std::string>("adapterKind"),
            context.get<std::uint64_t>("adapterSchemaVersion")};
}

enum class Answer { Null, CommandId };

template <class Build>
CommandResult connector_command(CommandContext& context, Answer answer, std::string_view prefix, Build&& build)
{
    auto& state = context.state<GatewayRuntimeState>();
    if (answer == Answer::CommandId)
        return id_answering_command(state, prefix, std::forward<Build>(build));
    return fire_and_forget_command(state, prefix, std::forward<Build>(build));
}

CommandResult instance_body(CommandContext& context, std::string_view frame_name, std::string_view prefix,
                            Answer answer)
{
    auto args = instance_arguments(context);
    return connector_command(context, answer, prefix, [&](std::string_view id) {
        return gateway_client::build_connector_instance_frame(frame_name, std::move(args.instance_ref),
                                                              std::string_view(args.adapter_kind),
                                                              args.adapter_schema_version, id);
    });
}

CommandResult connector_catalog_list(CommandContext& context)
{
    return connector_command(context, Answer::Null, "desktop_connector_catalog_list", [](std::string_view id) {
        return gateway_client::build_connector_catalog_list_frame(id);
    });
}

CommandResult connector_list(CommandContext& context)
{
    auto definition_origin = optional_text(context, "definitionOrigin");
    auto adapter_kind = optional_text(context, "adapterKind");
    auto adapter_schema_version = context.get_optional<std::uint64_t>("adapterSchemaVersion");
    return connector_command(context, Answer::Null, "desktop_connector_list", [&](std::string_view id) {
        return gateway_client::build_connector_list_frame(view_of(definition_origin), view_of(adapter_kind),
                                                          adapter_schema_version, id);
    });
}

CommandResult connector_status(CommandContext& context)
{
    auto instance_ref = optional_json(context, "instanceRef");
    return connector_command(context, Answer::Null, "desktop_connector_status", [&](std::string_view id) {
        return gateway_client::build_connector_status_frame(std::move(instance_ref), id);
    });
}

CommandResult connector_detect(CommandContext& context)
{
    return instance_body(context, "connector.detect", "desktop_connector_detect", Answer::Null);
}

CommandResult connector_reconnect(CommandContext& context)
{
    return instance_body(context, "connector.reconnect", "desktop_connector_reconnect", Answer::Null);
}

CommandResult connector_auth_cancel(CommandContext& context)
{
    return instance_body(context, "connector.auth.cancel", "desktop_connector_auth_cancel", Answer::Null);
}

CommandResult connector_auth_revoke(CommandContext& context)
{
    return instance_body(context, "connector.auth.revoke", "desktop_connector_auth_revoke", Answer::CommandId);
}

CommandResult connector_auth_start(CommandContext& context)
{
    auto args = instance_arguments(context);
    bool const activate = flag(context, "activateAfterAuthorization");
    return connector_command(context, Answer::Null, "desktop_connector_auth_start", [&](std::string_view id) {
        return gateway_client::build_connector_auth_start_frame(std::move(args.instance_ref),
                                                                std::string_view(args.adapter_kind),
                                                                args.adapter_schema_version, activate, id);
    });
}

CommandResult connector_approval_respond(CommandContext& context)
{
    auto args = instance_arguments(context);
    auto decision = context.get<std::string>("decision");
    auto scope = optional_text(context, "scope");
    return connector_command(context, Answer::Null, "desktop_connector_approval_respond", [&](std::string_view id) {
        return gateway_client::build_connector_approval_respond_frame(
            std::move(args.instance_ref), std::string_view(args.adapter_kind), args.adapter_schema_version, decision,
            view_of(scope), id);
    });
}

CommandResult connector_set_enabled(CommandContext& context)
{
    Json instance_ref = context.take("instanceRef");
    bool const enabled = context.get<bool>("enabled");
    auto adapter_kind = context.get<std::string>("adapterKind");
    auto adapter_schema_version = context.get<std::uint64_t>("adapterSchemaVersion");
    auto expected_revision = optional_text(context, "expectedRevision");
    return connector_command(context, Answer::CommandId, "desktop_connector_set_enabled", [&](std::string_view id) {
        return gateway_client::build_connector_set_enabled_frame(std::move(instance_ref), enabled,
                                                                 std::string_view(adapter_kind),
                                                                 adapter_schema_version, view_of(expected_revision),
                                                                 id);
    });
}

CommandResult connector_remove(CommandContext& context)
{
    auto args = instance_arguments(context);
    auto expected_revision = optional_text(context, "expectedRevision");
    return connector_command(context, Answer::CommandId, "desktop_connector_remove", [&](std::string_view id) {
        return gateway_client::build_connector_remove_frame(std::move(args.instance_ref),
                                                            std::string_view(args.adapter_kind),
                                                            args.adapter_schema_version, view_of(expected_revision),
                                                            id);
    });
}

CommandResult connector_config_upsert(CommandContext& context)
{
    auto adapter_kind = context.get<std::string>("adapterKind");
    auto adapter_schema_version = context.get<std::uint64_t>("adapterSchemaVersion");
    Json mutation = context.take("mutation");
    auto oauth_client = optional_json(context, "oauthClient");
    return connector_command(context, Answer::CommandId, "desktop_connector_config_upsert", [&](std::string_view id) {
        return gateway_client::build_connector_config_upsert_frame(std::string_view(adapter_kind),
                                                                   adapter_schema_version, std::move(mutation),
                                                                   std::move(oauth_client), id);
    });
}

CommandResult connector_config_import(CommandContext& context)
{
    auto adapter_kind = context.get<std::string>("adapterKind");
    auto adapter_schema_version = context.get<std::uint64_t>("adapterSchemaVersion");
    Json payload = context.take("payload");
    auto expected_revision = optional_text(context, "expectedRevision");
    auto dry_run = context.get_optional<bool>("dryRun");
    return connector_command(context, Answer::CommandId, "desktop_connector_config_import", [&](std::string_view id) {
        return gateway_client::build_connector_config_import_frame(std::string_view(adapter_kind),
                                                                   adapter_schema_version, std::move(payload),
                                                                   view_of(expected_revision), dry_run, id);
    });
}

} // namespace

CommandBindings connector_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "connector_catalog_list", .body = connector_catalog_list},
        CommandBinding{.name = "connector_list", .body = connector_list},
        CommandBinding{.name = "connector_status", .body = connector_status},
        CommandBinding{.name = "connector_detect", .body = connector_detect},
        CommandBinding{.name = "connector_reconnect", .body = connector_reconnect},
        CommandBinding{.name = "connector_auth_start", .body = connector_auth_start},
        CommandBinding{.name = "connector_auth_cancel", .body = connector_auth_cancel},
        CommandBinding{.name = "connector_auth_revoke", .body = connector_auth_revoke},
        CommandBinding{.name = "connector_approval_respond", .body = connector_approval_respond},
        CommandBinding{.name = "connector_set_enabled", .body = connector_set_enabled},
        CommandBinding{.name = "connector_remove", .body = connector_remove},
        CommandBinding{.name = "connector_config_upsert", .body = connector_config_upsert},
        CommandBinding{.name = "connector_config_import", .body = connector_config_import},
    };
    return BINDINGS;
}

} // namespace gateway_commands
