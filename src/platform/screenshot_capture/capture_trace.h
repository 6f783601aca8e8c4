// The capture trace: every step of a capture session goes to standard error and to the log, and failures the
// interface must hear of go to the main window as "screenshot:capture-error". Any thread.
#pragma once

#include <string_view>

namespace shell {
class AppHandle;
}

namespace screenshot_capture {

inline constexpr std::string_view MAIN_WINDOW = "main";

void screenshot_trace(std::string_view event, std::string_view message);
void screenshot_trace_warn(std::string_view event, std::string_view message);

// Sends the message to the main window as the payload of "screenshot:capture-error"; a failure is ignored.
void emit_error(shell::AppHandle& app, std::string_view message);

} // namespace screenshot_capture
