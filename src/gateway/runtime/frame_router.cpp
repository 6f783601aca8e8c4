#include "gateway/runtime/frame_router.h"

#include "gateway/runtime/event_observation_log.h"
#include "gateway/runtime/events.h"
#include "gateway/runtime/frame_accessors.h"
#include "gateway/runtime/frame_event.h"
#include "gateway/runtime/gateway_log.h"
#include "gateway/runtime/reply_resolution.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/send_acceptance.h"
#include "support/ready_json.h"
#include "support/str_cat.h"

#include <memory>

namespace gateway_runtime {

namespace {

std::shared_ptr<GatewayControlHandlers const> handlers_of(GatewayApp const& app)
{
    static auto const NONE = std::make_shared<GatewayControlHandlers const>();
    return app.state ? app.state->control_handlers() : NONE;
}

// Control frames that start work or answer a request are taken only from the child that the state currently holds.
bool from_current_child(GatewayApp const& app, std::uint32_t pid)
{
    return app.state && app.state->snapshot().pid == pid;
}

bool is_reply(std::optional<std::string> const& type) { return type == "result" || type == "error"; }

// The control frames, checked first. True when the frame was one (and is consumed).
bool route_control_frame(GatewayApp const& app, std::uint32_t pid, Json const& frame)
{
    auto name = string_member(&frame, "name");
    if (!name)
        return false;
    if (*name == "template.connector.check.updated") {
        if (!from_current_child(app, pid))
            return true;
        auto handlers = handlers_of(app);
        if (handlers->connector_check_updated)
            handlers->connector_check_updated(app, frame);
        else
            log_info(str_cat("Gateway control frame dropped: no handler for ", *name));
        return true;
    }
    if (*name == "template.execution.request" || *name == "template.execution.cancel") {
        if (!from_current_child(app, pid))
            return true;
        auto handlers = handlers_of(app);
        if (handlers->execution_request)
            (void)handlers->execution_request(app, pid, frame); // the router does nothing more either way
        else
            log_info(str_cat("Gateway control frame dropped: no handler for ", *name));
        return true;
    }
    if (*name == "template.maintenance.result") {
        // A reply from a child that is no longer current could answer a request the current one never saw.
        if (!from_current_child(app, pid))
            return true;
        resolve_maintenance_result(frame, *handlers_of(app));
        return true;
    }
    return false;
}

// Then the replies that never reach the interface: connector verifications, and the frames whose only way is a
// pending-response registry (session display and MCP editable frames, managed-skill replies). True when consumed;
// the frame is given away only then.
bool route_consumed_reply(GatewayApp const& app, ParsedFrame& parsed, std::optional<std::string> const& type)
{
    auto& frame = parsed.frame;
    if (has_command_prefix(frame, CONNECTOR_VERIFY_PREFIX)) {
        resolve_connector_verification_frame(frame, *handlers_of(app));
        return true;
    }
    if (has_command_prefix(frame, SESSION_DISPLAY_PREFIXES)) {
        resolve_gateway_session_response(std::move(parsed));
        return true;
    }
    if (has_command_prefix(frame, MCP_EDITABLE_PREFIX)) {
        resolve_gateway_mcp_editable_response(std::move(frame));
        return true;
    }
    if (is_reply(type) && has_command_prefix(frame, MANAGED_SKILL_FAMILY_PREFIXES)) {
        resolve_gateway_managed_skill_response(std::move(frame));
        return true;
    }
    return false;
}

// Then the replies that reach their waiter and go on to the interface.
// `shared`: the family whose waiter gets the frame's shared answer after the event instead.
void deliver_forwarded_reply(GatewayApp const& app, Json const& frame, std::optional<std::string> const& type,
                             std::optional<SharedAnswer::Family> shared)
{
    if (is_reply(type)) {
        if (shared != SharedAnswer::Family::Config)
            resolve_gateway_config_response(frame);
        resolve_gateway_attachment_parse_response(frame);
        resolve_gateway_git_branches_response(frame);
    }
    if (app.state)
        (void)send_acceptance::resolve_send_acceptance_frame(app.state->send_acceptance_registry(), frame);
    if (is_reply(type))
        resolve_gateway_workspace_response(frame);
    if (shared != SharedAnswer::Family::Session)
        resolve_gateway_session_response(frame);
    if (is_reply(type) || type == "event")
        resolve_gateway_runtime_deps_response(frame);
}

void close_lifecycle(GatewayApp const& app, std::uint32_t pid, Json frame)
{
    update_gateway_state(app, [](GatewayRuntimeState& state) {
        state.mark_exited(state.snapshot().attempt, "gateway lifecycle closed");
    });
    emit_gateway_event(app, "gateway:exited", OrderedJson{{"status", "closed"}, {"pid", pid}, {"frame", std::move(frame)}});
}

// An error frame with a command identifier is that command's rejection: the interface matches it by that
// identifier, and the Gateway itself stays as healthy as it was. Only an error of the Gateway's own marks it.
void report_error_frame(GatewayApp const& app, std::uint32_t pid, Json frame)
{
    auto const command_id = string_member(&frame, "commandId");
    if (!command_id || command_id->empty()) {
        auto message = string_member(find_member(&frame, "error"), "message").value_or("gateway error frame");
        update_gateway_state(app, [&](GatewayRuntimeState& state) { state.mark_unavailable(std::move(message)); });
    }
    emit_gateway_event(app, "gateway:failed", OrderedJson{{"status", "failed"}, {"pid", pid}, {"frame", std::move(frame)}});
}

} // namespace

void emit_gateway_observed_frame(GatewayApp const& app, std::uint32_t pid, Json frame)
{
    emit_gateway_observed_frame(app, pid, ParsedFrame{.frame = std::move(frame), .ready_data = std::nullopt});
}

void emit_gateway_observed_frame(GatewayApp const& app, std::uint32_t pid, ParsedFrame parsed)
{
    auto& frame = parsed.frame;
    auto const type = frame_type(frame);
    if (type == "control" && route_control_frame(app, pid, frame))
        return;
    if (route_consumed_reply(app, parsed, type))
        return;
    // NB: A shared answer goes to its caller only after the event, which holds the same text.
    auto const shared = is_reply(type) ? share_gateway_reply_answer(parsed) : std::nullopt;
    deliver_forwarded_reply(app, frame, type, shared ? std::optional(shared->family) : std::nullopt);
    if (type == "event")
        log_observed_event(pid, frame);
    // Ready data comes only with a "result" frame, so neither of these two holds any.
    if (type == "lifecycle" && frame_status(frame) == "closed")
        return close_lifecycle(app, pid, std::move(frame));
    if (type == "error")
        return report_error_frame(app, pid, std::move(frame));
    if (!parsed.ready_data) {
        emit_gateway_event(app, "gateway:frame",
                           OrderedJson{{"pid", pid}, {"frame", ready_json::take_ordered(std::move(frame))}});
        return;
    }
    auto event = frame_event_with_data(pid, frame, *parsed.ready_data);
    parsed.ready_data.reset(); // its text is in the event's now
    emit_gateway_event(app, "gateway:frame", event.payload);
    if (shared)
        resolve_gateway_shared_answer(*shared, std::move(event.data));
}

} // namespace gateway_runtime
