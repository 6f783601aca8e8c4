// What the stream loop does with each read result of the child's standard output after the handshake: end of
// stream stops the loop; a read failure or a line that is not JSON is reported and reading goes on; a blank line is
// ignored; every other line is parsed and routed. Supervisor's thread.
#pragma once

#include "gateway/runtime/gateway_app.h"
#include "gateway/runtime/line_reader.h"

#include <cstdint>

namespace gateway_runtime {

// False only at the end of the stream. A failure ("Gateway stdout read failed after handshake: ..." or "Gateway
// stdout emitted invalid JSON after handshake: ...") is logged as a warning, marks the diagnostics unavailable and
// is emitted as `gateway:failed` {status, pid, error}.
// `reader` is the one the line was taken from: a large line's room goes back to it once the line is parsed.
bool handle_gateway_stdout_line(GatewayApp const& app, std::uint32_t pid, LineView const& read,
                                GatewayLineReader* reader = nullptr);

} // namespace gateway_runtime
