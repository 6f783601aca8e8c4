// Writing to a Gateway child's standard input: whole texts, with a time limit per step or none, always stoppable.
// The descriptor is non-blocking, so a child that stops reading can hold a write only up to its limit.
// Used by the supervisor's thread only.
#pragma once

#include "gateway/runtime/line_reader.h"
#include "platform/spawn_pipe.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {

// A frame is written in chunks of at most this many bytes, each with its own time limit.
inline constexpr std::size_t STDIN_CHUNK_BYTES = 16384;

// Says which frame a write time-out was about; each field is absent when the text is not JSON or lacks it.
struct GatewayStdinFrameMeta {
    std::optional<std::string> frame_type = std::nullopt; // `type`
    std::optional<std::string> command = std::nullopt;    // `payload.name`
    std::optional<std::string> command_id = std::nullopt; // `commandId`
};

[[nodiscard]] GatewayStdinFrameMeta parse_gateway_stdin_frame_meta(std::string_view text);

struct WriteFailure {
    enum class Kind { TimedOut, Failed, Stopped };
    Kind kind = Kind::Failed;
    std::string text = {}; // the system's text for Failed
};

// Writes every byte, waiting for room up to `limit` in all (none: as long as it takes) and no longer than until
// `stop_fd` is readable. A write that moves no byte is a failure ("failed to write whole buffer").
[[nodiscard]] std::expected<void, WriteFailure> write_all(platform_process::PipeEnd const& pipe, std::string_view bytes,
                                                          std::optional<std::chrono::milliseconds> limit,
                                                          int stop_fd = -1);

// Writes one command frame and its line feed, each chunk and the line feed within `step_limit`; `written` bytes
// of it (at most the text's size) went out before, and the chunks of the rest count from there. Errors: the
// write's own text, or "Gateway stdin write timed out (bytes_written={n}/{total}, frame_type=.., command=..,
// commandId=..)" with n the bytes before the chunk that did not finish, or "Gateway stdin write timed out
// (trailing newline, frame_type=.., command=.., commandId=..)"; absent meta fields read "unknown".
// With `output`, what the child writes to its standard output while the frame waits for room is read into that
// reader (lines are only buffered, and handed out later in order), so a child that answers while it reads never
// stalls on a full output pipe.
[[nodiscard]] std::expected<void, std::string> write_gateway_command_frame(platform_process::PipeEnd const& stdin_pipe,
                                                                           std::string_view text,
                                                                           std::chrono::milliseconds step_limit,
                                                                           int stop_fd = -1, std::size_t written = 0,
                                                                           GatewayLineReader* output = nullptr);

// The text of a write that a stop request cut short.
inline constexpr std::string_view SUPERVISOR_STOPPED = "Gateway runtime supervisor stopped";

} // namespace gateway_runtime
