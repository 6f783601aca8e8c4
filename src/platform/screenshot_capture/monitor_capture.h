// Capturing whole displays: the display list the interface sees, the choice of the display to capture, the
// mapping of facility failures to what the user reads, and the start's failure object. Blocking on the
// facility: callers run these on the blocking pool.
#pragma once

#include "platform/screenshot_capture/capture_facility.h"
#include "platform/screenshot_capture/capture_state.h"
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

inline constexpr std::string_view PERMISSION_TEXT =
    "Screen capture access is unavailable. Enable desktop screen capture in Windows Settings > Privacy & security > "
    "Graphics, then try again.";
inline constexpr std::string_view NO_DISPLAY_TEXT = "No display is available for screenshot capture.";

struct MonitorRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// One captured display or window, before its scratch files exist.
struct CapturedFrame {
    std::vector<std::uint8_t> pixels = {};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string monitor_id = {};
    std::vector<ScreenshotMonitor> monitors = {};
    std::optional<std::string> window_title = {};
    MonitorRect monitor_rect = {};
    CaptureMode mode = CaptureMode::Region;
};

// The failure of every capture when the program has no capture facility.
[[nodiscard]] std::string no_facility_error();

// The user's text for a facility failure: access refused, or "Screenshot capture failed: <message>".
[[nodiscard]] std::string screenshot_error_message(std::string_view facility_message);

struct ScreenshotCaptureFailure {
    std::string code = {};
    std::string message = {};
    std::string platform = "windows";

    [[nodiscard]] static ScreenshotCaptureFailure from_message(std::string message);
    [[nodiscard]] bool is_permission_required() const { return code == "screenshot.permission_required"; }
    // code, message, platform in that order.
    [[nodiscard]] OrderedJson to_json() const;
};

// The displays of the facility as the interface sees them (unreadable geometry leaves a display out).
[[nodiscard]] std::vector<ScreenshotMonitor> screenshot_monitors(std::vector<FacilityDisplay> const& displays);

// Whether (px, py) lies in the rectangle, right and bottom edges excluded; the sums saturate.
[[nodiscard]] bool rect_contains(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                 std::int32_t px, std::int32_t py);

// Captures the display with this id, else the one under the cursor, else the primary, else the first.
[[nodiscard]] std::expected<CapturedFrame, std::string>
capture_monitor(CaptureFacility* facility, std::optional<std::string> const& monitor_id, std::int32_t cursor_x,
                std::int32_t cursor_y);

[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_monitor_ids_blocking(CaptureFacility* facility);

// Rounds half away from zero and clamps to 32 bits; not a number: 0.
[[nodiscard]] std::int32_t pointer_coordinate(double value);
// The pointer in physical pixels as the shell reports it; (0, 0) when it cannot tell.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> cursor_for_capture(shell::AppHandle& app);

} // namespace screenshot_capture
