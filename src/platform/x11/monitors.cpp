#include "platform/x11/monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

namespace platform_x11 {

namespace {

std::vector<MonitorRect> randr_monitors(Display* display)
{
    std::vector<MonitorRect> monitors;
    if (!has_randr_monitors(display))
        return monitors;
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    if (!info)
        return monitors;
    for (int i = 0; i < count; ++i)
        monitors.push_back({info[i].x, info[i].y, info[i].width, info[i].height, info[i].primary != 0});
    XRRFreeMonitors(info);
    return monitors;
}

// Xinerama knows no primary monitor; its first screen is the one the server treats as primary.
std::vector<MonitorRect> xinerama_screens(Display* display)
{
    std::vector<MonitorRect> monitors;
    int event_base = 0;
    int error_base = 0;
    if (!XineramaQueryExtension(display, &event_base, &error_base) || !XineramaIsActive(display))
        return monitors;
    int count = 0;
    XineramaScreenInfo* screens = XineramaQueryScreens(display, &count);
    if (!screens)
        return monitors;
    for (int i = 0; i < count; ++i)
        monitors.push_back({screens[i].x_org, screens[i].y_org, screens[i].width, screens[i].height, i == 0});
    XFree(screens);
    return monitors;
}

} // namespace

bool has_randr_monitors(_XDisplay* display)
{
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor))
        return false;
    return major > 1 || (major == 1 && minor >= 5);
}

std::vector<MonitorRect> list_monitors(_XDisplay* display)
{
    if (auto monitors = randr_monitors(display); !monitors.empty())
        return monitors;
    if (auto monitors = xinerama_screens(display); !monitors.empty())
        return monitors;
    int const screen = DefaultScreen(display);
    return {{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen), true}};
}

} // namespace platform_x11
