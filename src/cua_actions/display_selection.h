// Which display an action works on, and where an agent's point lands on the desktop. Points come on a 0..1000
// scale per axis, or as fractions when at most 1; `_screen` names the pixel size that the scale spans (the
// screenshot the agent looked at). The functions taking a display list are pure; the others list the displays
// of the desktop first. Any thread.
#pragma once

#include "platform/x11/monitors.h"
#include "support/json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cua_actions {

// One monitor rectangle of the desktop, in pixels, with its primary flag.
using WinDisplay = platform_x11::MonitorRect;

// "x,y,width,height" in decimal, e.g. "-1920,0,1920,1080".
[[nodiscard]] std::string display_id(WinDisplay const& display);

// The displays sorted by x, then y, keeping the order of displays at the same position.
[[nodiscard]] std::vector<WinDisplay> sorted_displays(std::vector<WinDisplay> displays);

struct DisplayChoice {
    WinDisplay display = {};
    std::optional<std::string> diagnostic = {}; // the standard-error line the choice leaves, without line feed
};

// The display that `params`.`display_id` names: an exact id, else the nearest rectangle of four integers, else
// the primary display (then the one holding the desktop origin, then the first).
[[nodiscard]] DisplayChoice choose_display(std::span<WinDisplay const> displays, Json const& params);
// The same on the desktop's displays; prints the diagnostic line on standard error.
[[nodiscard]] WinDisplay selected_display(Json const& params);
// The same among the given displays (listed on a connection the caller already has).
[[nodiscard]] WinDisplay selected_display_of(std::vector<WinDisplay> const& displays, Json const& params);

struct ClickPoint {
    std::int32_t global_x = 0;
    std::int32_t global_y = 0;
    Json report = {}; // the point report
};

// `point` holds at least two numbers (x, y); further ones are ignored.
[[nodiscard]] ClickPoint click_point_on(WinDisplay const& display, std::span<double const> point, Json const& params);
[[nodiscard]] ClickPoint to_physical_click_point(std::span<double const> point, Json const& params);

} // namespace cua_actions
