// What the template subsystems do with the Gateway's control frames and their replies: the handlers they install
// in GatewayRuntimeState at setup. Each slot may stay empty; the router then acts as without a receiver (the frame
// or the outcome is dropped, with a log line) and the error texts are built without the subsystem's rewording.
// Handlers run on the supervisor's thread, one frame at a time, and must not block.
#pragma once

#include "gateway/runtime/gateway_app.h"
#include "support/json.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {

struct GatewayControlHandlers {
    // Control frame "template.connector.check.updated" from the current child.
    std::function<void(GatewayApp const&, Json const& frame)> connector_check_updated = {};
    // Control frames "template.execution.request" and "template.execution.cancel" from the current child; whether
    // the frame was handled (the router does not use it).
    std::function<bool(GatewayApp const&, std::uint32_t pid, Json const& frame)> execution_request = {};
    // The stream of the child `pid` ended: executions it started are asked to stop.
    std::function<void(std::uint32_t pid)> cancel_executions = {};
    // The outcome of a maintenance control request, keyed by its `requestId`.
    std::function<void(std::string const& request_id, std::expected<Json, std::string> outcome)> maintenance_result =
        {};
    // The outcome of a connector package verification ("sha256:" + digest, or the error text), by command id.
    std::function<void(std::string const& command_id, std::expected<std::string, std::string> outcome)>
        connector_verification = {};
    // The stream of the current child ended: no reply to a control request or a connector verification sent to it
    // can come any more, so each waiting one ends now as unanswered instead of at its time-out.
    std::function<void()> control_replies_lost = {};
    std::function<void()> verification_replies_lost = {};
    // The public error text of a skill-reference failure, when the code and details make one.
    std::function<std::optional<std::string>(std::string_view code, Json const& details)> skill_reference_error = {};
    // A capacity error text reworded to name the skill (unchanged for a blank name).
    std::function<std::string(std::string text, std::string_view skill_name)> capacity_with_skill_name = {};
};

} // namespace gateway_runtime
