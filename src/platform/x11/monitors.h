// The monitors of the X screen as rectangles of the root window: the active RandR monitors, else the Xinerama
// screens, else the whole screen. Blocking (round trips to the server); the thread that owns the connection.
#pragma once

#include <cstdint>
#include <vector>

struct _XDisplay;

namespace platform_x11 {

struct MonitorRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool primary = false;

    bool operator==(MonitorRect const&) const = default;
};

// In the server's order; never empty for a working connection (the screen stands in for missing extensions).
[[nodiscard]] std::vector<MonitorRect> list_monitors(_XDisplay* display);

// Whether the server has RandR monitor objects (RandR 1.5).
[[nodiscard]] bool has_randr_monitors(_XDisplay* display);

} // namespace platform_x11
