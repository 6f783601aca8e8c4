#include "gateway/runtime/command_dispatch.h"

#include "gateway/runtime/frame_writer.h"
#include "gateway/runtime/runtime_state.h"
#include "gateway/runtime/stdin_lane.h"
#include "support/ascii.h"

#include <exception>
#include <string_view>

namespace gateway_runtime {

// Writes a frame's text to the child at once when its input is free (true: the text is the lane's now).
static bool write_frame_text_now(StdinLane* lane, std::string& text) { return lane && lane->try_write(text); }

// Puts a frame's text on the child's command queue, waiting up to the state's queue limit for room.
static std::expected<void, std::string> queue_frame_text(
    GatewayRuntimeState& state, CommandSender& sender, StdinLane* lane, std::string text)
{
    if (lane)
        lane->note_queued();
    auto queued = sender.send_for(std::move(text), state.timings().queue_send);
    if (queued)
        return {};
    if (lane)
        lane->note_unqueued();
    switch (queued.error()) {
    case runtime::QueueError::Full:
        return std::unexpected(std::string(COMMAND_QUEUE_TIMED_OUT));
    case runtime::QueueError::Closed:
        return std::unexpected(std::string(COMMAND_CHANNEL_CLOSED));
    }
    std::unreachable();
}

// Writes a frame the lane has begun while its text is made, and finishes it.
static void write_while_made(StdinLane& lane, Json const& frame)
{
    std::size_t written = 0;
    std::string text;
    try {
        text = write_gateway_frame(frame, [&](std::string_view so_far) { written = lane.write_more(so_far, written); });
    } catch (...) {
        // NB: Out of memory halfway: the line ends where it stands, so the frames after it stay whole.
        lane.finish(std::string(written, ' '), written);
        throw;
    }
    lane.finish(std::move(text), written);
}

std::expected<void, std::string> dispatch_gateway_frame(GatewayRuntimeState& state, Json frame)
{
    auto sender = state.command_tx();
    if (!sender)
        return std::unexpected(std::string(COMMAND_CHANNEL_NOT_READY));
    auto const lane = state.stdin_lane();
    std::string text;
    try {
        // NB: The value's memory (tens of thousands of nodes for a large frame) is given back only once its text
        // is the child's or the queue's, so that work overlaps the Gateway's reading instead of delaying it.
        bool const takes = frame_writer_takes(frame);
        if (takes && lane && lane->try_begin()) {
            write_while_made(*lane, frame);
            return {};
        }
        text = takes ? write_gateway_frame(frame) : frame.dump();
    } catch (std::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
    if (write_frame_text_now(lane.get(), text))
        return {};
    return queue_frame_text(state, *sender, lane.get(), std::move(text));
}

std::expected<void, std::string> dispatch_template_execution_result(
    GatewayRuntimeState& state, std::uint32_t pid, OrderedJson const& frame)
{
    auto sender = state.command_tx();
    if (!sender)
        return std::unexpected(std::string(COMMAND_CHANNEL_NOT_READY));
    auto const running = state.snapshot().pid;
    if (!running || *running != pid)
        return std::unexpected(std::string(TEMPLATE_EXECUTION_PROCESS_CHANGED));
    std::string text;
    try {
        text = frame.dump();
    } catch (std::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
    auto const lane = state.stdin_lane();
    if (write_frame_text_now(lane.get(), text))
        return {};
    return queue_frame_text(state, *sender, lane.get(), std::move(text));
}

namespace {

enum class DispatchReason { QueueTimeout, ChannelUnavailable, DispatchFailed };

// NB: The texts looked for are ASCII and no other character lower-cases into one of them followed by nothing
// else, so ASCII lower-casing finds exactly what full Unicode lower-casing would.
DispatchReason classify(std::string_view text)
{
    auto const lowered = ascii::to_lower(text);
    if (lowered.find("queue timed out") != std::string::npos)
        return DispatchReason::QueueTimeout;
    if (lowered.find("not ready") != std::string::npos || lowered.find("channel closed") != std::string::npos)
        return DispatchReason::ChannelUnavailable;
    return DispatchReason::DispatchFailed;
}

} // namespace

send_acceptance::GatewaySendFailure dispatch_failure(std::string_view text)
{
    using send_acceptance::GatewaySendFailure;
    switch (classify(text)) {
    case DispatchReason::QueueTimeout:
        return GatewaySendFailure::terminal("runtime-gateway.send.queue_timeout", std::string(text));
    case DispatchReason::ChannelUnavailable:
        return GatewaySendFailure::retryable_failure("runtime-gateway.send.channel_unavailable", std::string(text));
    case DispatchReason::DispatchFailed:
        return GatewaySendFailure::terminal("runtime-gateway.send.dispatch_failed", std::string(text));
    }
    std::unreachable();
}

send_acceptance::GatewaySendFailure control_dispatch_failure(std::string_view text)
{
    using send_acceptance::GatewaySendFailure;
    switch (classify(text)) {
    case DispatchReason::QueueTimeout:
        return GatewaySendFailure::retryable_failure("runtime-gateway.identity.queue_timeout", std::string(text));
    case DispatchReason::ChannelUnavailable:
        return GatewaySendFailure::retryable_failure("runtime-gateway.identity.channel_unavailable",
                                                     std::string(text));
    case DispatchReason::DispatchFailed:
        return GatewaySendFailure::terminal("runtime-gateway.identity.dispatch_failed", std::string(text));
    }
    std::unreachable();
}

} // namespace gateway_runtime
