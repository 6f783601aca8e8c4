// The Gateway supervisor: one long-lived task that decides whether the Gateway runs at all, starts one child after
// another (locate, launch, ready wait, handshake, publish the queues, stream), tells the interface through
// `gateway:` events what is happening, and restarts with back-off until MAX_RESTART_ATTEMPTS restarts are used.
// The supervisor and its runs share one task of the application's runtime; each child also has a stderr reader.
#pragma once

#include "gateway/runtime/gateway_app.h"
#include "gateway/runtime/process_job.h"
#include "gateway/runtime/run_outcome.h"
#include "platform/spawn.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace gateway_runtime {

// Starts the supervisor as a detached task and returns at once. Once per application, after the state is
// registered (app.state must be set).
void spawn_gateway_runtime_supervisor(GatewayApp const& app);

// Ends the supervisor at application exit: asks it to stop, kills the running child's process tree, and waits
// (up to the state's supervisor_stop duration) until the supervisor and its stderr readers have ended. True when
// they all did. No further events are emitted for the stopped run.
bool stop_gateway_runtime_supervisor(GatewayApp const& app);

// The supervisor's body; ends when the runtime is disabled, when restarts are given up, or on a stop request.
void run_gateway_runtime_supervisor(GatewayApp const& app);

// One run, from locating the script to the end of the child's stream.
[[nodiscard]] GatewayRunOutcome start_gateway_runtime_once(GatewayApp const& app, std::uint32_t attempt);

// Terminates and reaps a child whose start failed at `stage`, clears the recorded pid, and answers
// "gateway startup failed stage={stage}: {error}; child_reaped={status}" or "...; child_cleanup_failed={error}".
[[nodiscard]] std::string fail_gateway_start(GatewayApp const& app, platform_process::ChildProcess& child,
                                             GatewayJob const& job, std::string_view stage, std::string_view error);

} // namespace gateway_runtime
