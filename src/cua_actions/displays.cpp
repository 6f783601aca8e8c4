#include "cua_actions/displays.h"

#include "platform/x11/display_connection.h"
#include "platform/x11/monitors.h"

namespace cua_actions {

std::vector<WinDisplay> enumerate_displays()
{
    auto connection = platform_x11::open_display();
    return enumerate_displays_on(connection.get());
}

std::vector<WinDisplay> enumerate_displays_on(_XDisplay* display)
{
    std::vector<WinDisplay> displays;
    if (display)
        displays = platform_x11::list_monitors(display);
    if (displays.empty())
        displays.push_back({0, 0, 1, 1, true});
    return sorted_displays(std::move(displays));
}

} // namespace cua_actions
