// The reader of a Gateway child's standard error: one detached task per child that copies every line into the
// log (warn for lines that look like problems, info otherwise) and, with KELVO_DEBUG on when it starts, shows each
// line to the interface as `gateway:debug`. Lines are decoded lossily (U+FFFD for bytes that are not UTF-8) and
// reading goes on to the end of the stream, so the child can never block on a full pipe; a read error does not
// end it either. It stops early only when the supervisor is stopped, after taking what is already written.
#pragma once

#include "gateway/runtime/gateway_app.h"
#include "platform/spawn_pipe.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace gateway_runtime {

// Starts the reader on the application's runtime and returns at once.
void spawn_gateway_stderr_reader(GatewayApp const& app, std::uint32_t pid, platform_process::PipeEnd stderr_pipe);

// Runs the reader on the calling thread until the stream ends.
void read_gateway_stderr(GatewayApp const& app, std::uint32_t pid, platform_process::PipeEnd const& stderr_pipe);

// A line is a warning unless it is "[kelvo-provider] " or "[kelvo-cua] " followed by JSON whose `event` is a
// string that does not end in .error, _error, .failed, _failed, .retry_wait or _retry_wait. Tagged JSON without a
// string `event` is not a warning.
[[nodiscard]] bool gateway_stderr_is_warning(std::string_view line);

} // namespace gateway_runtime
