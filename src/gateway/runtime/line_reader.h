// The one buffered line reader over a Gateway child's standard output. The ready wait, the handshake and the
// stream loop all read through it, so no line is lost between them. Lines lose their line feed and a carriage
// return before it; a last line without a line feed is still a line. Supervisor's thread.
#pragma once

#include "platform/spawn_pipe.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {

enum class LineStatus { Line, End, Error, TimedOut, Stopped };

struct LineRead {
    LineStatus status = LineStatus::End;
    std::string text = {}; // the line, or the error's text
};

// The same, as a view into the reader: valid until the reader's next call.
struct LineView {
    LineStatus status = LineStatus::End;
    std::string_view text = {};
};

class GatewayLineReader {
public:
    explicit GatewayLineReader(platform_process::PipeEnd output) : m_output(std::move(output)) {}

    // The next line, waiting at most `limit` (none: as long as it takes) and no longer than until `stop_fd` is
    // readable.
    [[nodiscard]] LineRead read_line(std::optional<std::chrono::milliseconds> limit, int stop_fd = -1);

    // For a caller that waits on other sources too: poll fd(), call fill() when it is readable, and take a result
    // once has_pending() says there is one. The line is not copied out: the buffer keeps its room for the next.
    [[nodiscard]] int fd() const { return m_output.fd(); }
    [[nodiscard]] bool has_pending() const;
    // Whether a fill() may still bring something: the stream has not ended and no error waits to be taken.
    [[nodiscard]] bool can_fill() const { return !m_end && !m_error; }
    void fill();
    [[nodiscard]] LineView take_pending();
    // Once the line just taken is parsed: gives an unusually large buffer's room back now instead of at the next
    // take, keeping only what follows the line, so a huge line is not held while its frame is handled. The view
    // of the line is invalid afterwards.
    void release_taken_line();

private:
    [[nodiscard]] std::optional<LineView> take_ready();

    platform_process::PipeEnd m_output;
    std::string m_buffer;
    std::size_t m_start = 0;           // bytes of m_buffer already handed out as lines
    mutable std::size_t m_scanned = 0; // bytes of m_buffer (from the start) known to hold no line feed
    bool m_end = false;
    std::optional<std::string> m_error;
    std::string m_taken_error; // the text of the last error handed out
    unsigned m_errors_in_a_row = 0;
};

} // namespace gateway_runtime
