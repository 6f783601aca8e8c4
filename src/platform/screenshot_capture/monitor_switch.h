// Switching the session to another monitor: from the cache when that monitor was captured already, else a
// fresh capture with the overlays hidden. Runs on a task of the asynchronous runtime.
#pragma once

#include "platform/screenshot_capture/capture_state.h"
#include "support/json.h"

#include <expected>
#include <string>

namespace shell {
class AppHandle;
}

namespace screenshot_capture {

[[nodiscard]] std::expected<OrderedJson, std::string>
switch_screenshot_monitor(shell::AppHandle& app, ScreenshotCaptureManager& manager, std::string const& monitor_id);

// The preview JPEG of the monitor's capture (the active one without an id).
[[nodiscard]] std::expected<std::string, std::string>
get_screenshot_preview(ScreenshotCaptureManager& manager, std::optional<std::string> const& monitor_id);

} // namespace screenshot_capture
