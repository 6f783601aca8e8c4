#include "platform/x11/window_properties.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>

namespace platform_x11 {

namespace {

// The raw property; the caller frees `data` with XFree.
struct RawProperty {
    int format = 0;
    unsigned long items = 0;
    unsigned char* data = nullptr;
};

RawProperty read_property(Display* display, Window window, Atom property, Atom type)
{
    Atom actual = None;
    unsigned long after = 0;
    RawProperty raw;
    if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual, &raw.format, &raw.items,
                           &after, &raw.data) != Success)
        raw.data = nullptr;
    return raw;
}

} // namespace

unsigned long intern_atom(Display* display, char const* name) { return XInternAtom(display, name, False); }

std::vector<unsigned long> long_property(Display* display, unsigned long window, unsigned long property,
                                         unsigned long type)
{
    std::vector<unsigned long> values;
    RawProperty raw = read_property(display, window, property, type);
    if (!raw.data)
        return values;
    if (raw.format == 32) {
        auto const* longs = reinterpret_cast<unsigned long const*>(raw.data);
        values.assign(longs, longs + raw.items);
    }
    XFree(raw.data);
    return values;
}

std::string text_property(Display* display, unsigned long window, unsigned long property, unsigned long type)
{
    std::string text;
    RawProperty raw = read_property(display, window, property, type);
    if (!raw.data)
        return text;
    if (raw.format == 8)
        text.assign(reinterpret_cast<char const*>(raw.data), raw.items);
    XFree(raw.data);
    return text;
}

std::string window_title(Display* display, unsigned long window)
{
    std::string title =
        text_property(display, window, intern_atom(display, "_NET_WM_NAME"), intern_atom(display, "UTF8_STRING"));
    if (title.empty())
        title = text_property(display, window, XA_WM_NAME, AnyPropertyType);
    return title;
}

bool is_iconic(Display* display, unsigned long window)
{
    Atom const wm_state = intern_atom(display, "WM_STATE");
    auto const state = long_property(display, window, wm_state, wm_state);
    return !state.empty() && state.front() == IconicState;
}

bool is_minimised(Display* display, unsigned long window)
{
    if (is_iconic(display, window))
        return true;
    auto const states = long_property(display, window, intern_atom(display, "_NET_WM_STATE"), XA_ATOM);
    return std::ranges::find(states, intern_atom(display, "_NET_WM_STATE_HIDDEN")) != states.end();
}

std::optional<std::string> window_class(Display* display, unsigned long window)
{
    std::string const both = text_property(display, window, XA_WM_CLASS, XA_STRING);
    if (both.empty())
        return std::nullopt;
    // Instance name, NUL, class name, NUL.
    auto const split = both.find('\0');
    if (split == std::string::npos)
        return std::nullopt;
    std::string name = both.substr(split + 1);
    if (auto const end = name.find('\0'); end != std::string::npos)
        name.resize(end);
    if (name.empty())
        return std::nullopt;
    return name;
}

std::uint32_t window_pid(Display* display, unsigned long window)
{
    auto const pid = long_property(display, window, intern_atom(display, "_NET_WM_PID"), XA_CARDINAL);
    if (!pid.empty())
        return static_cast<std::uint32_t>(pid.front());
    int event_base = 0;
    int error_base = 0;
    if (!XResQueryExtension(display, &event_base, &error_base))
        return 0;
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    std::uint32_t found = 0;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
        for (long i = 0; i < count; ++i) {
            pid_t const value = XResGetClientPid(&values[i]);
            if (value > 0)
                found = static_cast<std::uint32_t>(value);
        }
        XResClientIdsDestroy(count, values);
    }
    return found;
}

} // namespace platform_x11
