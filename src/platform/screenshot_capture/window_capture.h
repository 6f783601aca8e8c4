// Single-window captures during a session: the list of other applications' windows worth offering, and the
// capture of one of them as the session's active capture on the display the user works on.
#pragma once

#include "platform/screenshot_capture/capture_facility.h"
#include "platform/screenshot_capture/capture_state.h"
#include "platform/screenshot_capture/monitor_capture.h"
#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace shell {
class AppHandle;
}

namespace screenshot_capture {

inline constexpr std::size_t MAX_LISTED_WINDOWS = 100;

struct ScreenshotWindowInfo {
    std::string id = {};
    std::string app_name = {};
    std::string title = {};
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // id, appName, title, x, y, width, height in that order.
    [[nodiscard]] OrderedJson to_json() const;
};

// Blocking. Windows of `own_pid` (this program's) are never listed.
[[nodiscard]] std::expected<std::vector<ScreenshotWindowInfo>, std::string>
list_windows_blocking(CaptureFacility* facility, std::uint32_t own_pid);

// Blocking. The window's whole image as a frame of the given display.
[[nodiscard]] std::expected<CapturedFrame, std::string>
capture_window_blocking(CaptureFacility* facility, std::string const& window_id,
                        std::vector<ScreenshotMonitor> const& monitors, std::string const& monitor_id,
                        MonitorRect const& rect);

[[nodiscard]] std::expected<OrderedJson, std::string> list_screenshot_windows(shell::AppHandle& app,
                                                                             ScreenshotCaptureManager& manager);

[[nodiscard]] std::expected<OrderedJson, std::string>
capture_screenshot_window(shell::AppHandle& app, ScreenshotCaptureManager& manager, std::string const& window_id,
                          std::optional<std::string> const& monitor_id);

} // namespace screenshot_capture
