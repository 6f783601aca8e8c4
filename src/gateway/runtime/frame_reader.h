// Reading whole frames from the Gateway child's standard output before the stream loop takes over: the ready
// wait and the handshake replies. Each read has its own limit; there is no overall one. Supervisor's thread.
#pragma once

#include "gateway/runtime/line_reader.h"
#include "support/json.h"

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace gateway_runtime {

// The next line as one JSON value. Errors: "timed out waiting for Gateway frame", "Gateway stdout closed before
// expected frame", "failed reading Gateway stdout: ...", "Gateway stdout emitted invalid JSON frame: ..." (also for
// an empty line), or the stop text.
[[nodiscard]] std::expected<Json, std::string> read_next_gateway_frame(GatewayLineReader& reader,
                                                                       std::chrono::milliseconds limit,
                                                                       int stop_fd = -1);

// The first frame that passes `accept`; the others are dropped unseen. The first read error ends the wait.
[[nodiscard]] std::expected<Json, std::string> read_until_gateway_frame(GatewayLineReader& reader,
                                                                        std::chrono::milliseconds limit,
                                                                        std::function<bool(Json const&)> const& accept,
                                                                        int stop_fd = -1);

} // namespace gateway_runtime
