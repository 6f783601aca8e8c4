#include "gateway/commands/template_dependency_commands.h"

#include "gateway/client/template_frames.h"
#include "gateway/commands/workspace_query.h"
#include "gateway/runtime/runtime_state.h"

#include <array>
#include <vector>

namespace gateway_commands {

using gateway_runtime::GatewayRuntimeState;

namespace {

CommandResult sync_template_dependencies_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto template_id = context.get<std::string>("templateId");
    auto template_instance_id = context.get<std::string>("templateInstanceId");
    auto dependencies = context.take("dependencies").get<std::vector<Json>>();
    auto template_markdown = optional_text(context, "templateMarkdown");
    auto template_filename = optional_text(context, "templateFilename");
    auto source_template_id = optional_text(context, "sourceTemplateId");
    auto retain_bindings = context.get_optional<bool>("retainBindings");
    auto sync_guard = context.get_optional<Json>("syncGuard");
    auto expected_digest = optional_text(context, "expectedAuthoringContentDigest");
    return workspace_query_command(state, "desktop_workspace_template_dependencies_sync", [&](std::string_view id) {
        return gateway_client::build_template_dependencies_sync_frame(
            template_id, template_instance_id, std::move(dependencies), view_of(template_markdown),
            view_of(template_filename), view_of(source_template_id), retain_bindings, std::move(sync_guard),
            view_of(expected_digest), id);
    });
}

CommandResult get_template_dependency_bindings_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto template_id = optional_text(context, "templateId");
    auto template_instance_id = context.get<std::string>("templateInstanceId");
    auto dependency_ids = context.get<std::vector<std::string>>("dependencyIds");
    return workspace_query_command(
        state, "desktop_workspace_template_dependency_bindings_get", [&](std::string_view id) {
            return gateway_client::build_template_dependency_bindings_get_frame(view_of(template_id),
                                                                                template_instance_id, dependency_ids, id);
        });
}

CommandResult prepare_template_snapshot_body(CommandContext& context)
{
    auto& state = context.state<GatewayRuntimeState>();
    auto snapshot_prepare_id = context.get<std::string>("snapshotPrepareId");
    auto managed_package_ref = context.get<std::string>("managedPackageRef");
    auto expected_content_digest = context.get<std::string>("expectedContentDigest");
    return workspace_query_command(state, "desktop_workspace_template_snapshot_prepare", [&](std::string_view id) {
        return gateway_client::build_template_snapshot_prepare_frame(snapshot_prepare_id, managed_package_ref,
                                                                     expected_content_digest, id);
    });
}

CommandResult template_dependency_sync_guard_version_body(CommandContext&)
{
    return OrderedJson(1);
}

} // namespace

CommandBindings template_dependency_command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding{.name = "sync_template_dependencies", .body = sync_template_dependencies_body},
        CommandBinding{.name = "get_template_dependency_bindings", .body = get_template_dependency_bindings_body},
        CommandBinding{.name = "prepare_template_snapshot", .body = prepare_template_snapshot_body},
        CommandBinding{.name = "template_dependency_sync_guard_version",
                       .body = template_dependency_sync_guard_version_body,
                       .run_on = RunOn::Caller},
    };
    return BINDINGS;
}

} // namespace gateway_commands
