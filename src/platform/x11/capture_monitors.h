// The monitors as screen capture names them: the active RandR monitors, each with its name atom as id, the
// names of its first output (friendly: the monitor name from the output's EDID, else the output's own name;
// device: the output's name; the monitor's own name for a monitor without outputs) and the desktop's scale
// factor (Xft.dpi / 96, else 1.0; X has one for all monitors). Without RandR monitors, the
// monitors of list_monitors numbered from 0.
// Blocking (round trips to the server); the thread that owns the connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace platform_x11 {

struct CaptureMonitor {
    std::uint32_t id = 0;
    std::string name = {};
    std::string device_name = {};
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool primary = false;
    double scale_factor = 1.0;
};

// In the server's order.
[[nodiscard]] std::vector<CaptureMonitor> list_capture_monitors(_XDisplay* display);

// Xft.dpi / 96 of the connection's resource database, else 1.0.
[[nodiscard]] double desktop_scale_factor(_XDisplay* display);

} // namespace platform_x11
