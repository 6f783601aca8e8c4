// The four-command handshake that follows a Gateway child's ready frame, and the frame of one handshake command.
// Supervisor's thread; nothing else writes to the child before the command queue exists.
#pragma once

#include "gateway/runtime/line_reader.h"
#include "platform/spawn_pipe.h"
#include "support/json.h"

#include <array>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace gateway_runtime {

struct HandshakeStep {
    std::string_view command;    // sent as payload.name; also the diagnostics field it fills
    std::string_view command_id; // fixed, the same at every start
    std::string_view stage;      // in failure texts
    std::string_view event;      // emitted with the reply's data
};

inline constexpr std::array<HandshakeStep, 4> HANDSHAKE_STEPS = {{
    {"runtime.version.get", "cmd_gateway_runtime_version", "version", "gateway:version"},
    {"runtime.schema.get", "cmd_gateway_runtime_schema", "schema", "gateway:schema"},
    {"runtime.health.get", "cmd_gateway_runtime_health", "health", "gateway:health"},
    {"capability.list", "cmd_gateway_runtime_capability", "capability", "gateway:capability"},
}};

// The command envelope with empty params and no trace identifier.
[[nodiscard]] Json build_gateway_command_frame(std::string_view name, std::string_view command_id);

// Sends one handshake command (no write limit) and waits for its reply, each read within `read_limit`; other
// frames are dropped. Answers the reply's payload.data (null when absent) or the failure: "gateway stdin write
// failed: ...", "gateway stdin newline write failed: ...", a read error, "gateway handshake command {name}
// returned error: {m}", "gateway result missing payload for {name}", "gateway handshake command {name} failed: {m}".
[[nodiscard]] std::expected<Json, std::string> request_handshake_command(GatewayLineReader& reader,
                                                                         platform_process::PipeEnd const& stdin_pipe,
                                                                         std::string_view name,
                                                                         std::string_view command_id,
                                                                         std::chrono::milliseconds read_limit,
                                                                         int stop_fd = -1);

} // namespace gateway_runtime
