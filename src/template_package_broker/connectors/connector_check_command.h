// The interface command that starts a connector check of an installed template,
// `template_package_broker_check_connectors` {templateId, templateInstanceId}: null once the Gateway has accepted
// the check (it does not wait for the check itself), else the error text. Runs on an asynchronous command task.
#pragma once

#include "core/bridge/command_binding.h"

#include <string_view>

namespace template_package_broker {

struct TemplateGateway;

[[nodiscard]] CommandResult template_package_broker_check_connectors(
    TemplateGateway const& gateway, std::string_view template_id, std::string_view template_instance_id);

} // namespace template_package_broker

namespace template_package_broker::connectors::connector_checks {

[[nodiscard]] CommandBindings command_bindings();

} // namespace template_package_broker::connectors::connector_checks
