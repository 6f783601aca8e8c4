/*
 * Writes each trace message twice, to standard error and to the log, and sends capture errors to
 * the main window as an event.
 */
#include "platform/screenshot_capture/capture_trace.h"

#include "logging/log_writer.h"
#include "logging/stderr_line.h"
#include "shell/app_handle.h"
#include "support/str_cat.h"

#include <cstdio>

namespace screenshot_capture {

// A warning "capture.state_check_failed" prints as "[desktop-screenshot] WARN
// event=capture.state_check_failed ..." and is logged under
// "screenshot.capture.state_check_failed"; the info level prints no level word.
static void trace(logging::LogLevel level, std::string_view event, std::string_view message)
{
    logging::write_stderr_line(str_cat("[desktop-screenshot] ", level == logging::LogLevel::Warn ? "WARN " : "",
                                       "event=", event, " ", message));
    logging::log_with_level(level, "desktop-app", str_cat("screenshot.", event), message);
}

void screenshot_trace(std::string_view event, std::string_view message)
{
    trace(logging::LogLevel::Info, event, message);
}

void screenshot_trace_warn(std::string_view event, std::string_view message)
{
    trace(logging::LogLevel::Warn, event, message);
}

void emit_error(shell::AppHandle& app, std::string_view message)
{
    app.emit_event_to(MAIN_WINDOW, "screenshot:capture-error", OrderedJson(std::string(message)));
}

} // namespace screenshot_capture
