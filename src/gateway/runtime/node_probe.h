// Checking a Node.js candidate before the Gateway is started on it: "CANDIDATE --version" must exit 0 within its
// limit and print a version such as v20.11.1 on its first line. Blocking; the supervisor's thread.
#pragma once

#include "gateway/runtime/timings.h"

#include <expected>
#include <string>

namespace gateway_runtime {

// The trimmed version text, or why the candidate failed: "spawn failed: ...", "failed to capture version stdout",
// "timed out after {limit}ms (pid={pid} terminated and reaped)", "wait failed: ...", "version stdout read failed:
// ...", "version command exited with ...", "version command returned an invalid Node version", or the clean-up
// error of a probe child that could not be ended.
[[nodiscard]] std::expected<std::string, std::string> probe_node_binary(std::string const& candidate,
                                                                        GatewayRuntimeTimings const& timings);

// A first line passes as "v" followed by an ASCII digit and anything after.
[[nodiscard]] bool is_node_version_text(std::string_view text);

} // namespace gateway_runtime
