// The connector package commands of connector.h: each answers its command identifier once its frame is queued.
#include "gateway/commands/connector.h"

#include "gateway/client/connector_package_frames.h"
#include "gateway/commands/gateway_command_shape.h"
#include "gateway/runtime/runtime_state.h"

#include <array>
#include <cstdint>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

namespace {

CommandResult connector_package_import_preview(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto client_operation_id = context.get<std::string>("clientOperationId");
    auto source_file_ref = context.get<std::string>("sourceFileRef");
    return id_answering_command(state, "desktop_connector_package_import_preview", [&](std::string_view id) {
        return gateway_client::build_connector_package_import_preview_frame(
            std::string_view(client_operation_id), std::string_view(source_file_ref), id);
    });
}

CommandResult connector_package_import_commit(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto client_operation_id = context.get<std::string>("clientOperationId");
    auto import_plan_id = context.get<std::string>("importPlanId");
    auto expected_package_digest = context.get<std::string>("expectedPackageDigest");
    Json consent = context.take("consent");
    auto credential_ops = optional_json(context, "credentialOps");
    auto replace_instance_ref = optional_json(context, "replaceInstanceRef");
    auto automatic_update = context.get_optional<bool>("automaticUpdate");
    return id_answering_command(state, "desktop_connector_package_import_commit", [&](std::string_view id) {
        return gateway_client::build_connector_package_import_commit_frame(
            std::string_view(client_operation_id), std::string_view(import_plan_id),
            std::string_view(expected_package_digest), std::move(consent), std::move(credential_ops),
            std::move(replace_instance_ref), automatic_update, id);
    });
}

CommandResult connector_package_build_preview(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto client_operation_id = context.get<std::string>("clientOperationId");
    Json instance_ref = context.take("instanceRef");
    auto expected_source_revision = context.get<std::string>("expectedSourceRevision");
    auto package_metadata_draft = optional_json(context, "packageMetadataDraft");
    return id_answering_command(state, "desktop_connector_package_build_preview", [&](std::string_view id) {
        return gateway_client::build_connector_package_build_preview_frame(
            std::string_view(client_operation_id), std::move(instance_ref), std::string_view(expected_source_revision),
            std::move(package_metadata_draft), id);
    });
}

CommandResult connector_package_build_commit(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto client_operation_id = context.get<std::string>("clientOperationId");
    auto build_plan_id = context.get<std::string>("buildPlanId");
    auto expected_source_revision = context.get<std::string>("expectedSourceRevision");
    auto export_file_ref = optional_text(context, "exportFileRef");
    return id_answering_command(state, "desktop_connector_package_build_commit", [&](std::string_view id) {
        return gateway_client::build_connector_package_build_commit_frame(
            std::string_view(client_operation_id), std::string_view(build_plan_id),
            std::string_view(expected_source_revision), view_of(export_file_ref), id);
    });
}

CommandResult connector_package_verify(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto source_file_ref = optional_text(context, "sourceFileRef");
    auto package_digest = optional_text(context, "packageDigest");
    return id_answering_command(state, "desktop_connector_package_verify", [&](std::string_view id) {
        return gateway_client::build_connector_package_verify_frame(view_of(source_file_ref), view_of(package_digest),
                                                                    id);
    });
}

CommandResult connector_package_publication_attach(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto client_operation_id = context.get<std::string>("clientOperationId");
    Json instance_ref = context.take("instanceRef");
    auto expected_source_revision = context.get<std::string>("expectedSourceRevision");
    auto package_digest = context.get<std::string>("packageDigest");
    auto resource_id = context.get<std::string>("resourceId");
    auto release_ref = context.get<std::string>("releaseRef");
    auto installed_version_no = context.get_optional<std::uint64_t>("installedVersionNo");
    auto publication_status = context.get<std::string>("publicationStatus");
    auto replaces_unpublished_resource_id = optional_text(context, "replacesUnpublishedResourceId");
    return id_answering_command(state, "desktop_connector_package_publication_attach", [&](std::string_view id) {
        return gateway_client::build_connector_package_publication_attach_frame(
            std::string_view(client_operation_id), std::move(instance_ref), std::string_view(expected_source_revision),
            std::string_view(package_digest), std::string_view(resource_id), std::string_view(release_ref),
            installed_version_no, publication_status, view_of(replaces_unpublished_resource_id), id);
    });
}

} // namespace

CommandBindings connector_package_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "connector_package_import_preview", .body = connector_package_import_preview},
        CommandBinding{.name = "connector_package_import_commit", .body = connector_package_import_commit},
        CommandBinding{.name = "connector_package_build_preview", .body = connector_package_build_preview},
        CommandBinding{.name = "connector_package_build_commit", .body = connector_package_build_commit},
        CommandBinding{.name = "connector_package_verify", .body = connector_package_verify},
        CommandBinding{.name = "connector_package_publication_attach", .body = connector_package_publication_attach},
    };
    return BINDINGS;
}

} // namespace gateway_commands
