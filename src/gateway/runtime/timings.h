// Every duration of the Gateway runtime in one place. The defaults are the product's; tests pass short ones.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace gateway_runtime {

using namespace std::chrono_literals;

// Restarts after the first run; the next end of a run stops the supervisor.
inline constexpr std::uint32_t MAX_RESTART_ATTEMPTS = 5;

struct GatewayRuntimeTimings {
    std::chrono::milliseconds ready_read = 30'000ms;    // each line read while waiting for the ready frame
    std::chrono::milliseconds handshake_read = 7'000ms; // each line read while waiting for a handshake reply
    // The back-off before restart 1, 2, ... 5.
    std::array<std::chrono::milliseconds, MAX_RESTART_ATTEMPTS> restart_delays = {500ms, 1'000ms, 2'000ms, 5'000ms,
                                                                                  5'000ms};
    std::chrono::milliseconds queue_send = 2'000ms;   // waiting for room in the command or restart queue
    std::chrono::milliseconds stdin_write = 10'000ms; // each chunk, the line feed and the flush of a command frame
    std::chrono::milliseconds node_probe = 3'000ms;   // a Node.js "--version" probe
    std::chrono::milliseconds child_reap = 3'000ms;   // a killed child's exit
    std::chrono::milliseconds job_empty = 3'000ms;    // the child's process group emptying after the child
    std::chrono::milliseconds job_poll = 20ms;        // how often the group is counted meanwhile
    std::chrono::milliseconds supervisor_stop = 10'000ms; // the supervisor and its readers ending at application exit
    std::chrono::milliseconds send_acceptance = 15'000ms;    // the Gateway accepting a turn send
    std::chrono::milliseconds identity_acceptance = 5'000ms; // the Gateway committing the identity snapshot
    // Shortens the fixed reply waits of the commands that wait for the Gateway (reply_wait); tests only.
    double reply_wait_scale = 1.0;
};

} // namespace gateway_runtime
