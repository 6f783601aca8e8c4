#include "cua_actions/displays.h"

#include "platform/x11/display_connection.h"
#include "platform/x11/monitors.h"

namespace cua_actions {

std::vector<WinDisplay> enumerate_displays()
{
    std::vector<WinDisplay> displays;
    if (auto connection = platform_x11::open_display())
        displays = platform_x11::list_monitors(connection.get());
    if (displays.empty())
        displays.push_back({0, 0, 1, 1, true});
    return sorted_displays(std::move(displays));
}

} // namespace cua_actions
