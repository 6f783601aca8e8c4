/*
 * Builds the list of monitors that can be captured, each with an id, two names, a rectangle, a
 * primary flag and a scale. RandR monitors come first; when that path yields none, the plain
 * rectangles from list_monitors are used with made-up names. The scale is read once per listing
 * from the X resources, so every monitor in a list carries the same value.
 */
#include "platform/x11/capture_monitors.h"

#include "platform/x11/display_descriptors.h"
#include "platform/x11/monitors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <optional>

namespace platform_x11 {

namespace {

// Asks only for an existing atom: if nobody on the server has interned "EDID", no output can have
// the property.
std::optional<std::string> edid_name(Display* display, RROutput output)
{
    Atom const edid = XInternAtom(display, "EDID", True);
    if (edid == None)
        return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 256 reads at most 1024 bytes.
    if (XRRGetOutputProperty(display, output, edid, 0, 256, False, False, AnyPropertyType, &type, &format, &items,
                             &after, &data) != Success ||
        !data)
        return std::nullopt;
    std::optional<std::string> name;
    // Only with format 8 does items count bytes; Xlib hands back format 32 data as longs, and the
    // span length would be wrong. The data is freed either way.
    if (format == 8)
        name = edid_monitor_name(std::span<std::uint8_t const>(data, items));
    XFree(data);
    return name;
}

std::optional<std::string> output_name(Display* display, XRRScreenResources* resources, RROutput output)
{
    if (!resources)
        return std::nullopt;
    XRROutputInfo* info = XRRGetOutputInfo(display, resources, output);
    if (!info)
        return std::nullopt;
    std::string name(info->name, static_cast<std::size_t>(info->nameLen));
    XRRFreeOutputInfo(info);
    return name;
}

std::string atom_name(Display* display, Atom atom)
{
    char* text = XGetAtomName(display, atom);
    if (!text)
        return {};
    std::string name = text;
    XFree(text);
    return name;
}

// A monitor set up without an output (xrandr --setmonitor ... none) is known by its own name.
std::string device_name(Display* display, XRRScreenResources* resources, XRRMonitorInfo const& monitor)
{
    if (monitor.noutput > 0) {
        if (auto name = output_name(display, resources, monitor.outputs[0]))
            return *name;
    }
    return atom_name(display, monitor.name);
}

// Tries the EDID name, then the output's name, then the monitor's atom name. Only the first output
// is asked, even when a monitor spans several.
std::string friendly_name(Display* display, XRRScreenResources* resources, XRRMonitorInfo const& monitor)
{
    if (monitor.noutput > 0) {
        if (auto name = edid_name(display, monitor.outputs[0]))
            return *name;
    }
    return device_name(display, resources, monitor);
}

std::vector<CaptureMonitor> randr_capture_monitors(Display* display, double scale)
{
    std::vector<CaptureMonitor> monitors;
    if (!has_randr_monitors(display))
        return monitors;
    Window const root = DefaultRootWindow(display);
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
    if (!info)
        return monitors;
    // Uses the configuration the server already holds, without probing the hardware again. A null
    // result only costs the output names.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    for (int i = 0; i < count; ++i) {
        XRRMonitorInfo const& monitor = info[i];
        monitors.push_back({static_cast<std::uint32_t>(monitor.name), friendly_name(display, resources, monitor),
                            device_name(display, resources, monitor), monitor.x, monitor.y, monitor.width,
                            monitor.height, monitor.primary != 0, scale});
    }
    if (resources)
        XRRFreeScreenResources(resources);
    // Freed after the loop, since each monitor there refers into this array.
    XRRFreeMonitors(info);
    return monitors;
}

} // namespace

double desktop_scale_factor(Display* display)
{
    // Xlib owns this string, so it is not freed. It dates from when the display was opened; later
    // changes need a new connection.
    char const* resources = XResourceManagerString(display);
    if (!resources)
        return 1.0;
    return xft_scale_factor(resources).value_or(1.0);
}

std::vector<CaptureMonitor> list_capture_monitors(Display* display)
{
    double const scale = desktop_scale_factor(display);
    if (auto monitors = randr_capture_monitors(display, scale); !monitors.empty())
        return monitors;
    std::vector<CaptureMonitor> monitors;
    // Ids here are positions, not name atoms as in the RandR path, so the two kinds can't be
    // compared.
    std::uint32_t index = 0;
    for (auto const& rect : list_monitors(display)) {
        std::string name = "Screen " + std::to_string(index);
        monitors.push_back({index, name, name, rect.x, rect.y, rect.width, rect.height, rect.primary, scale});
        ++index;
    }
    return monitors;
}

} // namespace platform_x11
