/*
 * Hands one frame to the Gateway child, blocks until a verdict, a closed channel or the deadline,
 * and turns that ending into success or a structured failure. Both public functions go through
 * dispatch_and_wait, which keeps two levels apart: an error string when the frame could not be
 * handed over, and an AcceptanceWait for whatever came after. They differ in deadline, codes and
 * consequences: a turn send passes its failures through fail_send, which may request a restart,
 * while a control frame returns its failures directly.
 */
#include "gateway/runtime/send_dispatch.h"

#include "gateway/runtime/command_dispatch.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/send_acceptance.h"
#include "gateway/runtime/stream_loop.h"

#include <chrono>
#include <string>
#include <utility>

namespace gateway_runtime {

using send_acceptance::AcceptanceWait;
using send_acceptance::GatewaySendFailure;

// The one exit for a failed turn send, so the restart request always agrees with the flag the
// caller sees. The message is read for the request before the failure is moved into the result, so
// the two steps can't be swapped.
static std::expected<void, GatewaySendFailure> fail_send(GatewayRuntimeState& state, GatewaySendFailure failure)
{
    if (failure.retryable)
        request_gateway_restart(state, failure.message);
    return std::unexpected(std::move(failure));
}

// Registers the waiter, writes the frame and waits for the Gateway's verdict; the waiter is gone again
// whatever the outcome. Errors: the frame could not be handed to the child, with the dispatch error's text.
static std::expected<AcceptanceWait, std::string> dispatch_and_wait(GatewayRuntimeState& state, Json frame,
                                                                    std::string_view command_id,
                                                                    std::chrono::steady_clock::duration timeout)
{
    auto receiver = state.register_send_acceptance(command_id);
    auto dispatched = dispatch_gateway_frame(state, std::move(frame));
    if (!dispatched) {
        // No wait follows that could end this registration, so it has to be withdrawn here.
        state.cancel_send_acceptance(command_id);
        return std::unexpected(std::move(dispatched.error()));
    }
    auto wait = send_acceptance::wait_for_send_acceptance(std::move(receiver), timeout);
    if (wait.kind != AcceptanceWait::Kind::Accepted)
        state.cancel_send_acceptance(command_id);
    return wait;
}

std::expected<void, GatewaySendFailure> dispatch_gateway_send_frame(GatewayRuntimeState& state, Json frame,
                                                                    std::string_view command_id)
{
    auto wait = dispatch_and_wait(state, std::move(frame), command_id, state.timings().send_acceptance);
    if (!wait)
        return fail_send(state, dispatch_failure(wait.error()));
    GatewaySendFailure failure;
    switch (wait->kind) {
    case AcceptanceWait::Kind::Accepted:
        return {};
    case AcceptanceWait::Kind::Failed:
        // Relies on a Failed wait always carrying its failure. A rejection by the Gateway is not
        // retryable, so fail_send then leaves the child running.
        failure = std::move(*wait->failure);
        break;
    case AcceptanceWait::Kind::Closed:
        // The channel went away without an outcome, so nothing confirms the turn; being retryable,
        // this also makes fail_send request a restart.
        failure = GatewaySendFailure::retryable_failure(send_acceptance::SEND_CHANNEL_CLOSED_CODE,
                                                        std::string(send_acceptance::SEND_CHANNEL_CLOSED_MESSAGE));
        break;
    case AcceptanceWait::Kind::TimedOut:
        // NB: Not retryable: the Gateway may still hold the turn, and a new child would replay nothing.
        failure = GatewaySendFailure::terminal(send_acceptance::SEND_ACCEPTANCE_TIMEOUT_CODE,
                                               std::string(send_acceptance::SEND_ACCEPTANCE_TIMEOUT_MESSAGE));
        break;
    }
    return fail_send(state, std::move(failure));
}

std::expected<void, GatewaySendFailure> dispatch_gateway_control_frame(GatewayRuntimeState& state, Json frame,
                                                                       std::string_view command_id)
{
    auto wait = dispatch_and_wait(state, std::move(frame), command_id, state.timings().identity_acceptance);
    // Returned without fail_send, as are the failures below: a retryable flag here only informs
    // the caller and leaves the child alone.
    if (!wait)
        return std::unexpected(control_dispatch_failure(wait.error()));
    GatewaySendFailure failure;
    switch (wait->kind) {
    case AcceptanceWait::Kind::Accepted:
        return {};
    case AcceptanceWait::Kind::Failed:
        // The registry is shared with turn sends and its failures carry send codes, so they are
        // renamed before the caller sees them.
        failure = send_acceptance::as_identity_control_failure(std::move(*wait->failure));
        break;
    case AcceptanceWait::Kind::Closed:
        failure = GatewaySendFailure::retryable_failure(
            send_acceptance::IDENTITY_CHANNEL_CLOSED_CODE, std::string(send_acceptance::IDENTITY_CHANNEL_CLOSED_MESSAGE));
        break;
    case AcceptanceWait::Kind::TimedOut:
        // Retryable, unlike the same time-out of a turn send.
        failure = GatewaySendFailure::retryable_failure(
            send_acceptance::IDENTITY_ACCEPTANCE_TIMEOUT_CODE,
            std::string(send_acceptance::IDENTITY_ACCEPTANCE_TIMEOUT_MESSAGE));
        break;
    }
    return std::unexpected(std::move(failure));
}

} // namespace gateway_runtime
