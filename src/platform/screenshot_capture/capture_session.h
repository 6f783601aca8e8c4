// Capture sessions: the start (every monitor captured at once, one overlay per monitor, the main window
// hidden), the state query and the cancel (also reached by Escape). Run on tasks of the asynchronous runtime.
#pragma once

#include "platform/screenshot_capture/capture_state.h"
#include "platform/screenshot_capture/monitor_capture.h"
#include "support/json.h"

#include <expected>
#include <optional>
#include <string>

namespace shell {
class AppHandle;
}

namespace screenshot_capture {

inline constexpr std::string_view START_CANCELLED_TEXT = "Screenshot capture was cancelled.";

[[nodiscard]] std::expected<void, std::string> begin_screenshot_capture(shell::AppHandle& app,
                                                                        ScreenshotCaptureManager& manager, bool hide);
// The command body: the start's error as the failure object.
[[nodiscard]] std::expected<void, ScreenshotCaptureFailure>
start_screenshot_capture(shell::AppHandle& app, ScreenshotCaptureManager& manager, bool hide);

[[nodiscard]] std::expected<OrderedJson, std::string>
get_screenshot_capture_state(ScreenshotCaptureManager& manager, std::optional<std::string> const& monitor_id);

[[nodiscard]] std::expected<void, std::string> cancel_screenshot_capture_session(shell::AppHandle& app,
                                                                                 ScreenshotCaptureManager& manager);

// The capture under the pointer: the first whose own monitor contains it, else the first.
[[nodiscard]] std::size_t capture_under_pointer(std::vector<ActiveCapture> const& captures, std::int32_t px,
                                                std::int32_t py);

} // namespace screenshot_capture
