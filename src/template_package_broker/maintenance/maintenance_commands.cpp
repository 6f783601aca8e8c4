/*
 * Binds three command names to the functions that delete a template, list pending maintenance and
 * retry it. Each body reads its arguments from the command context, has maintenance_port build a
 * port for that one call, and turns the outcome into JSON or a command failure. The bodies keep no
 * state of their own between calls.
 */
#include "template_package_broker/maintenance/maintenance_commands.h"

#include "gateway/runtime/runtime_state.h"
#include "runtime/runtime.h"
#include "template_package_broker/maintenance/pending_maintenance.h"
#include "template_package_broker/maintenance/template_deletion.h"

#include <array>

namespace template_package_broker {

namespace {

MaintenancePort maintenance_port(CommandContext& context)
{
    // The port only borrows: the application, Gateway state and timers are addresses of objects
    // reached through the context, so it must not outlive them.
    return MaintenancePort {
        .app = &context.app(),
        .control = TemplateControlPort {
            .gateway = &context.state<gateway_runtime::GatewayRuntimeState>(),
            .timers = &context.runtime().timers(),
            .reply_limit = context.wait_limit(TEMPLATE_CONTROL_REPLY_LIMIT),
        },
    };
}

CommandResult template_package_broker_delete_v2_body(CommandContext& context)
{
    auto const deleted = template_package_broker_delete_v2(
        maintenance_port(context), context.get<std::string>("templateId"), context.get<std::string>("existingFilePath"));
    if (!deleted)
        return command_failure(deleted.error());
    // A deletion has nothing to report, so success is a JSON null and a caller tells it from
    // failure by the command result alone.
    return OrderedJson(nullptr);
}

CommandResult template_package_broker_list_pending_maintenance_body(CommandContext& context)
{
    auto const listed = template_package_broker_list_pending_maintenance(maintenance_port(context));
    if (!listed)
        return command_failure(listed.error());
    return pending_maintenance_list_json(*listed);
}

CommandResult template_package_broker_retry_maintenance_body(CommandContext& context)
{
    MaintenanceRetryRequest const request {
        .operation_id = context.get<std::string>("operationId"),
        .template_id = context.get<std::string>("templateId"),
        .template_instance_id = context.get<std::string>("templateInstanceId"),
        .expected_identity_revision = context.get<std::uint64_t>("expectedIdentityRevision"),
    };
    auto const retried = template_package_broker_retry_maintenance(maintenance_port(context), request);
    if (!retried)
        return command_failure(retried.error());
    return maintenance_retry_result_json(*retried);
}

} // namespace

CommandBindings maintenance_command_bindings()
{
    // Static storage keeps the table alive for the whole process, so the returned bindings may
    // refer to it after this function returns.
    static constexpr std::array BINDINGS = {
        CommandBinding { .name = "template_package_broker_delete_v2", .body = template_package_broker_delete_v2_body },
        CommandBinding { .name = "template_package_broker_list_pending_maintenance",
            .body = template_package_broker_list_pending_maintenance_body },
        CommandBinding { .name = "template_package_broker_retry_maintenance",
            .body = template_package_broker_retry_maintenance_body },
    };
    return BINDINGS;
}

} // namespace template_package_broker
