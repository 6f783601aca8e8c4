// What the shell needs to build a web view window at run time, and what it tells of a display.
#pragma once

#include <cstdint>
#include <string>

namespace shell {

struct WindowSettings {
    std::string label = {};
    // An address inside the embedded interface, relative to its root ("index.html?...").
    std::string url = {};
    std::string title = {};
    bool decorations = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    // For the window and for its web view.
    bool transparent = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool resizable = true;
    bool visible = true;
    // For the window and for its web view.
    bool focused = true;
    // Position and size in logical units (physical pixels divided by the display's scale factor).
    double x = 0;
    double y = 0;
    double width = 800;
    double height = 600;
};

// One display as the shell sees it: physical pixels and the scale factor of its logical units.
struct DisplayInfo {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;

    bool operator==(DisplayInfo const&) const = default;
};

} // namespace shell
