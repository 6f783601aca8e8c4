// The stream loop of a running Gateway child: the only reader of its standard output and, once the handshake is
// done, the writer of its standard input beside the senders that write their frame themselves through the lane.
// It waits on the output, the command queue and the restart queue at once, with no source preferred, until the
// output ends, a write fails or a restart is asked for; then it withdraws the queues, fails the waiters of the
// run, terminates and reaps the child and answers the run's outcome.
// Runs on the supervisor's thread; request_gateway_restart may be called from any thread.
#pragma once

#include "gateway/runtime/channel.h"
#include "gateway/runtime/gateway_app.h"
#include "gateway/runtime/line_reader.h"
#include "gateway/runtime/process_job.h"
#include "gateway/runtime/run_outcome.h"
#include "gateway/runtime/stdin_lane.h"
#include "platform/spawn.h"

#include <cstdint>
#include <memory>
#include <string>

namespace gateway_runtime {

class GatewayRuntimeState;

struct GatewayStream {
    GatewayLineReader& reader;
    platform_process::PipeEnd const& stdin_pipe;
    ChannelReceiver<std::string>& commands;
    ChannelReceiver<std::string>& restarts;
    platform_process::Wakeup& queue_wakeup; // signalled by both queues and the lane
    StdinLane& lane;                        // closed when the stream ends
    std::uint32_t pid;
    platform_process::ChildProcess& child;
    GatewayJob& job;
};

// Exited with the exit status ("restart_requested={reason} {status}" after a restart request or a failed write),
// or failed with "gateway process child_cleanup_failed={error}".
[[nodiscard]] GatewayRunOutcome read_gateway_runtime_stream(GatewayApp const& app, GatewayStream stream);

// Asks the running child's stream to end so the supervisor starts a new child: the command sender is withdrawn,
// the diagnostics say restarting, and the reason is queued (waiting up to the queue limit, result ignored). Does
// nothing while no child streams.
void request_gateway_restart(GatewayRuntimeState& state, std::string reason);

} // namespace gateway_runtime
