/*
 * Turns one read result into the choice to go on or stop: text that parses is handed on as a
 * frame, while read errors and bad JSON share one reporting path and let the loop continue.
 */
#include "gateway/runtime/stdout_lines.h"

#include "gateway/runtime/events.h"
#include "gateway/runtime/frame_parser.h"
#include "gateway/runtime/frame_router.h"
#include "gateway/runtime/gateway_log.h"
#include "gateway/runtime/reply_resolution.h"
#include "gateway/runtime/runtime_state.h"
#include "support/str_cat.h"
#include "support/unicode_trim.h"

#include <exception>

namespace gateway_runtime {

// The state is marked before the event goes out, so a listener that looks at it finds the failure
// already recorded.
static void report_stdout_failure(GatewayApp const& app, std::uint32_t pid, std::string const& text)
{
    log_warn(text);
    update_gateway_state(app, [&](GatewayRuntimeState& state) { state.mark_unavailable(text); });
    emit_gateway_event(app, "gateway:failed", OrderedJson{{"status", "failed"}, {"pid", pid}, {"error", text}});
}

bool handle_gateway_stdout_line(GatewayApp const& app, std::uint32_t pid, LineView const& read,
                                GatewayLineReader* reader)
{
    switch (read.status) {
    case LineStatus::End:
    case LineStatus::Stopped:
        return false;
    case LineStatus::TimedOut:
        return true;
    case LineStatus::Error:
        report_stdout_failure(app, pid, str_cat("Gateway stdout read failed after handshake: ", read.text));
        return true;
    case LineStatus::Line:
        break;
    }
    // Must come before parsing: a line of spaces is not JSON and would be reported as a failure.
    if (string_utils::trim_white_space(read.text).empty())
        return true;
    auto frame = parse_gateway_frame(read.text, wants_ready_reply_data);
    if (!frame) {
        report_stdout_failure(app, pid, str_cat("Gateway stdout emitted invalid JSON after handshake: ", frame.error()));
        return true;
    }
    // Only after parsing and the error check, since `read.text` may lie in the room given back.
    if (reader)
        reader->release_taken_line();
    emit_gateway_observed_frame(app, pid, std::move(*frame));
    return true;
}

} // namespace gateway_runtime
