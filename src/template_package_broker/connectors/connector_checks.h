// Connector checks: the Gateway checks the connectors of an installed template; the backend only starts a check
// (the control request "template.connector.check", which the Gateway must accept) and relays the Gateway's
// "template.connector.check.updated" notices to the interface as the event "template-connector-check-updated"
// {templateId, templateInstanceId}, after making sure the notice is about the instance installed now. The event
// carries the two identifiers and nothing else of the frame.
// A check starts from the interface command, or after an import or install commit (detached, result discarded).
// The identity checks before and after the request keep a check from being started, or reported accepted, for an
// identity that is no longer current. No lock is taken here; nothing is logged.
#pragma once

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/runtime/control_handlers.h"
#include "support/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace template_package_broker {

struct TemplateGateway;

inline constexpr std::string_view CONNECTOR_CHECK_UPDATED_EVENT = "template-connector-check-updated";
inline constexpr std::string_view CONNECTOR_CHECK_OPERATION_PREFIX = "check";

} // namespace template_package_broker

namespace template_package_broker::connectors::connector_checks {

// Asks the Gateway to check the template's connectors, bound to `identity`. Blocks while the Gateway answers.
[[nodiscard]] std::expected<void, std::string> enqueue(TemplateGateway const& gateway, std::string_view template_id,
    std::string_view template_instance_id, std::string_view operation_id,
    mcp_editable_config::TemplateMaintenanceIdentity const& identity);

// Starts the check of a freshly committed template in a detached task and returns at once; signed out, nothing
// is started. The check's outcome is dropped: it never fails the commit that called it.
void after_commit(shell::AppHandle& app, std::string_view template_id, std::string_view template_instance_id,
    std::string_view operation_id);

// True when the frame is a connector-check update (whether or not an event followed), false for any other frame.
// Runs on the Gateway's output reader: short file reads and the emit only.
bool emit_update(shell::AppHandle& app, Json const& frame);

// Fills the handler slot through which the router hands update frames to emit_update.
void install_connector_check_handlers(gateway_runtime::GatewayControlHandlers& handlers);

} // namespace template_package_broker::connectors::connector_checks
