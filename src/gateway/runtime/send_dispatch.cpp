#include "gateway/runtime/send_dispatch.h"

#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/send_acceptance.h"
#include "gateway/runtime/stream_loop.h"

#include <utility>

namespace gateway_runtime {

using send_acceptance::AcceptanceWait;
using send_acceptance::GatewaySendFailure;

static std::expected<void, GatewaySendFailure> fail_send(GatewayRuntimeState& state, GatewaySendFailure failure)
{
    if (failure.retryable)
        request_gateway_restart(state, failure.message);
    return std::unexpected(std::move(failure));
}

std::expected<void, GatewaySendFailure> dispatch_gateway_send_frame(GatewayRuntimeState& state, Json frame,
                                                                    std::string_view command_id)
{
    auto receiver = state.register_send_acceptance(command_id);
    auto dispatched = dispatch_gateway_frame(state, std::move(frame));
    if (!dispatched) {
        state.cancel_send_acceptance(command_id);
        return fail_send(state, dispatch_failure(dispatched.error()));
    }
    auto wait = send_acceptance::wait_for_send_acceptance(std::move(receiver), state.timings().send_acceptance);
    GatewaySendFailure failure;
    switch (wait.kind) {
    case AcceptanceWait::Kind::Accepted:
        return {};
    case AcceptanceWait::Kind::Failed:
        failure = std::move(*wait.failure);
        break;
    case AcceptanceWait::Kind::Closed:
        failure = GatewaySendFailure::retryable_failure(send_acceptance::SEND_CHANNEL_CLOSED_CODE,
                                                        std::string(send_acceptance::SEND_CHANNEL_CLOSED_MESSAGE));
        break;
    case AcceptanceWait::Kind::TimedOut:
        // NB: Not retryable: the Gateway may still hold the turn, and a new child would replay nothing.
        failure = GatewaySendFailure::terminal(send_acceptance::SEND_ACCEPTANCE_TIMEOUT_CODE,
                                               std::string(send_acceptance::SEND_ACCEPTANCE_TIMEOUT_MESSAGE));
        break;
    }
    state.cancel_send_acceptance(command_id);
    return fail_send(state, std::move(failure));
}

std::expected<void, GatewaySendFailure> dispatch_gateway_control_frame(GatewayRuntimeState& state, Json frame,
                                                                       std::string_view command_id)
{
    auto receiver = state.register_send_acceptance(command_id);
    auto dispatched = dispatch_gateway_frame(state, std::move(frame));
    if (!dispatched) {
        state.cancel_send_acceptance(command_id);
        return std::unexpected(control_dispatch_failure(dispatched.error()));
    }
    auto wait = send_acceptance::wait_for_send_acceptance(std::move(receiver), state.timings().identity_acceptance);
    GatewaySendFailure failure;
    switch (wait.kind) {
    case AcceptanceWait::Kind::Accepted:
        return {};
    case AcceptanceWait::Kind::Failed:
        failure = send_acceptance::as_identity_control_failure(std::move(*wait.failure));
        break;
    case AcceptanceWait::Kind::Closed:
        failure = GatewaySendFailure::retryable_failure(
            send_acceptance::IDENTITY_CHANNEL_CLOSED_CODE, std::string(send_acceptance::IDENTITY_CHANNEL_CLOSED_MESSAGE));
        break;
    case AcceptanceWait::Kind::TimedOut:
        failure = GatewaySendFailure::retryable_failure(
            send_acceptance::IDENTITY_ACCEPTANCE_TIMEOUT_CODE,
            std::string(send_acceptance::IDENTITY_ACCEPTANCE_TIMEOUT_MESSAGE));
        break;
    }
    state.cancel_send_acceptance(command_id);
    return std::unexpected(std::move(failure));
}

} // namespace gateway_runtime
