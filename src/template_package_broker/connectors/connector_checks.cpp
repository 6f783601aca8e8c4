/*
 * Starts connector checks at the Gateway and relays its update notices to the interface. Both
 * directions go through the same test: the template id must be valid as a folder name, and the
 * instance id must equal the one read from that folder under the current root. enqueue also
 * brackets its blocking request with identity comparisons; after_commit runs it in a spawned task,
 * while emit_update handles frames coming back through the installed handler. No state is kept
 * between a request and its notices.
 */
#include "template_package_broker/connectors/connector_checks.h"

#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "template_package_broker/foundation/broker_foundation.h"
#include "template_package_broker/foundation/package_errors.h"
#include "template_package_broker/package/package_path.h"
#include "template_package_broker/gateway_link/template_control.h"
#include "template_package_broker/gateway_link/template_gateway.h"

#include <optional>
#include <utility>

namespace template_package_broker::connectors::connector_checks {

namespace {

using mcp_editable_config::TemplateMaintenanceIdentity;

std::unexpected<std::string> connector_check_error(std::string_view code) { return std::unexpected(std::string(code)); }

// The instance installed now in the template's folder under the root.
std::expected<std::string, std::string> check_installed_instance(std::filesystem::path const& root, std::string_view template_id)
{
    return native_instance_id(root / std::string(template_id));
}

// Gives nothing when the value is no object, the key is absent or its value is not a string; an
// empty string still counts as text. The tests come before the indexed lookup, which must not meet
// a missing key.
std::optional<std::string> check_frame_text(Json const& object, char const* key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        return std::nullopt;
    return object[key].get<std::string>();
}

} // namespace

std::expected<void, std::string> enqueue(TemplateGateway const& gateway, std::string_view template_id,
    std::string_view template_instance_id, std::string_view operation_id, TemplateMaintenanceIdentity const& identity)
{
    auto const root = current_template_root();
    if (!root)
        return std::unexpected(root.error());
    // Must precede the instance lookup, which joins the id to the root as a folder name.
    if (!package::package_path::valid_template_directory_id(template_id))
        return connector_check_error(INSTALL_CONFLICT);
    auto const installed = check_installed_instance(*root, template_id);
    if (!installed)
        return std::unexpected(installed.error());
    // A caller holding the id of an instance replaced in the meantime is turned away here, before
    // any request goes out.
    if (*installed != template_instance_id)
        return connector_check_error(INSTALL_CONFLICT);
    auto const before = mcp_editable_config::current_template_maintenance_identity();
    if (!before)
        return std::unexpected(before.error());
    // The caller took its identity earlier, and from after_commit this may run well after the
    // commit, so equality has to be established again right before sending.
    if (*before != identity)
        return connector_check_error(INSTALL_CONFLICT);

    Json params { { "templateId", std::string(template_id) }, { "templateInstanceId", std::string(template_instance_id) },
        { "operationId", std::string(operation_id) } };
    auto const result = request_template_control(gateway.control_port(), "template.connector.check", std::move(params));
    if (!result)
        return std::unexpected(result.error());

    // The request blocks, so the account may have changed meanwhile. The reply is then discarded
    // even if it says accepted, and the code differs from the one used before sending because the
    // Gateway has already received the request.
    auto const after = mcp_editable_config::current_template_maintenance_identity();
    if (!after)
        return std::unexpected(after.error());
    if (*after != identity)
        return connector_check_error(CONNECTOR_VERIFIER_UNAVAILABLE);
    // Only a JSON boolean true counts: {"accepted": 1}, {"accepted": "true"} and a reply without
    // the key all end as CONNECTOR_VERIFIER_UNAVAILABLE.
    bool const accepted = result->is_object() && result->contains("accepted") && (*result)["accepted"].is_boolean()
        && (*result)["accepted"].get<bool>();
    if (!accepted)
        return connector_check_error(CONNECTOR_VERIFIER_UNAVAILABLE);
    return {};
}

void after_commit(shell::AppHandle& app, std::string_view template_id, std::string_view template_instance_id,
    std::string_view operation_id)
{
    // Taken before the task is spawned, not inside it: if the account changes before the task
    // runs, enqueue sees the difference and sends nothing. The ids are copied into strings for the
    // same delay, since the caller's views may be gone by then.
    auto identity = mcp_editable_config::current_template_maintenance_identity();
    if (!identity)
        return;
    // Safe: the application handle lives until the runtime has stopped, which waits for this task.
    app.runtime().spawn([&app, template_id = std::string(template_id), instance_id = std::string(template_instance_id),
                            operation_id = std::string(operation_id), identity = std::move(*identity)] {
        (void)enqueue(template_gateway(app), template_id, instance_id, operation_id,
            identity); // a check that cannot start is dropped: the commit has already succeeded
    });
}

// The result tells whose frame it is, not whether it was usable: an update with missing ids, an
// invalid template id or an outdated instance still gives true, so the caller need not try it
// elsewhere.
bool emit_update(shell::AppHandle& app, Json const& frame)
{
    if (check_frame_text(frame, "type") != "control" || check_frame_text(frame, "name") != "template.connector.check.updated")
        return false;
    // Static so that `data` can refer either to the frame's member or to this object without a
    // copy. A frame without "data" then simply yields no ids and stops at the next test.
    static Json const NONE = Json::object();
    auto const& data = frame.contains("data") ? frame["data"] : NONE;
    auto const template_id = check_frame_text(data, "templateId");
    auto const instance_id = check_frame_text(data, "templateInstanceId");
    if (!template_id || !instance_id || !package::package_path::valid_template_directory_id(*template_id))
        return true;
    auto const root = current_template_root();
    if (!root)
        return true;
    auto const installed = check_installed_instance(*root, *template_id);
    if (!installed || *installed != *instance_id)
        return true; // a notice about an instance that is no longer installed
    app.emit_event(CONNECTOR_CHECK_UPDATED_EVENT, OrderedJson { { "templateId", *template_id }, { "templateInstanceId", *instance_id } });
    return true;
}

void install_connector_check_handlers(gateway_runtime::GatewayControlHandlers& handlers)
{
    // Without a shell there is no interface to notify, and the frame is passed over.
    handlers.connector_check_updated = [](gateway_runtime::GatewayApp const& app, Json const& frame) {
        if (app.shell)
            (void)emit_update(*app.shell, frame); // the router drops the frame either way
    };
}

} // namespace template_package_broker::connectors::connector_checks
