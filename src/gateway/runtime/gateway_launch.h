// Launching the Gateway child: the first Node.js candidate that passes its probe runs the Gateway script, inside
// a job of its own. Blocking (probes, process creation); the supervisor's thread, which the child is tied to.
#pragma once

#include "gateway/runtime/process_job.h"
#include "gateway/runtime/timings.h"
#include "platform/spawn.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gateway_runtime {

struct GatewayLaunch {
    platform_process::ChildProcess child; // standard input, output and error still attached as pipes
    GatewayJob job;
    std::string node_binary; // the candidate that launched the child
    // The Gateway's own process: the child itself, or the Node.js process the keeper started for it.
    std::int32_t gateway_pid = 0;
};

struct GatewayLaunchRequest {
    std::filesystem::path script = {};
    std::optional<std::string> app_home = std::nullopt;
    std::optional<std::string> log_dir = std::nullopt;
    std::optional<std::string> skills_root = std::nullopt;
    // The keeper program that runs Node.js and ends its whole tree with us; none: Node.js runs directly.
    std::optional<std::filesystem::path> keeper = std::nullopt;
};

// The keeper program beside the running executable, or in the folder above it (tools/ of a build tree).
[[nodiscard]] std::optional<std::filesystem::path> find_gateway_keeper(
    std::optional<std::filesystem::path> const& executable);

// The variables the Gateway child gets over the inherited environment, in order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> gateway_child_environment(
    GatewayLaunchRequest const& request, std::string const& node_binary);

// Walks the candidates in order. Every failed one adds "{c} probe -> {e}", "{c} -> {spawn error}" or
// "{c} job assignment -> {e}; cleanup={status or clean-up error}" to the attempt list, and when none starts the
// error is "failed to start Gateway with any healthy node binary. Tried: " followed by the list joined by "; ".
[[nodiscard]] std::expected<GatewayLaunch, std::string> spawn_gateway_process(
    GatewayLaunchRequest const& request, std::vector<std::string> const& candidates,
    GatewayRuntimeTimings const& timings);

} // namespace gateway_runtime
