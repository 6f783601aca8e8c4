/*
 * Turns the interface command into one call of connector_checks::enqueue: it takes the identity
 * current now, makes an operation id with the "check" prefix and passes both on. Errors from
 * either step come back as the command's failure, and success carries null.
 */
#include "template_package_broker/connectors/connector_check_command.h"

#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/connectors/connector_checks.h"
#include "template_package_broker/gateway_link/template_gateway.h"

#include <array>
#include <utility>

namespace template_package_broker {

CommandResult template_package_broker_check_connectors(
    TemplateGateway const& gateway, std::string_view template_id, std::string_view template_instance_id)
{
    // Read once and handed down as the baseline: enqueue compares it with the identity current
    // just before and just after its request, so a switch in between fails the command.
    auto identity = mcp_editable_config::current_template_maintenance_identity();
    if (!identity)
        return command_failure(std::move(identity.error()));
    auto const operation_id = opaque_ref(CONNECTOR_CHECK_OPERATION_PREFIX);
    auto checked = connectors::connector_checks::enqueue(gateway, template_id, template_instance_id, operation_id, *identity);
    if (!checked)
        return command_failure(std::move(checked.error()));
    return OrderedJson(nullptr);
}

} // namespace template_package_broker

namespace template_package_broker::connectors::connector_checks {

namespace {

CommandResult check_connectors_body(CommandContext& command)
{
    return template_package_broker_check_connectors(template_gateway(command.app()), command.get<std::string>("templateId"),
        command.get<std::string>("templateInstanceId"));
}

} // namespace

// The body gets a missing or mistyped argument's handling from the command context; it adds no
// check itself.
CommandBindings command_bindings()
{
    static constexpr std::array BINDINGS = {
        CommandBinding { .name = "template_package_broker_check_connectors", .body = check_connectors_body },
    };
    return BINDINGS;
}

} // namespace template_package_broker::connectors::connector_checks
