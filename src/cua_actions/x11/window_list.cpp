#include "cua_actions/x11/window_list.h"

#include "cua_actions/x11/app_index.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <array>

namespace cua_actions::x11 {

namespace {

Atom atom(Display* display, char const* name) { return XInternAtom(display, name, False); }

// The property's items as longs (format 32) or bytes (format 8); empty when absent.
std::vector<unsigned long> long_property(Display* display, Window window, Atom property, Atom type)
{
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual, &format, &items, &after,
                           &data) == Success &&
        data) {
        if (format == 32) {
            auto const* longs = reinterpret_cast<unsigned long const*>(data);
            values.assign(longs, longs + items);
        }
        XFree(data);
    }
    return values;
}

std::string text_property(Display* display, Window window, Atom property, Atom type)
{
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual, &format, &items, &after,
                           &data) == Success &&
        data) {
        if (format == 8)
            text.assign(reinterpret_cast<char const*>(data), items);
        XFree(data);
    }
    return text;
}

bool is_tool(Display* display, Window window, XWindowAttributes const& attributes)
{
    if (attributes.override_redirect)
        return true;
    auto const types = long_property(display, window, atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM);
    return !types.empty() && types.front() != atom(display, "_NET_WM_WINDOW_TYPE_NORMAL");
}

void send_root_message(Display* display, Window window, Atom type, std::array<long, 5> const& data)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    for (std::size_t i = 0; i < data.size(); ++i)
        event.xclient.data.l[i] = data[i];
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

} // namespace

std::string window_title(Display* display, unsigned long window)
{
    std::string title = text_property(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"));
    if (title.empty())
        title = text_property(display, window, XA_WM_NAME, AnyPropertyType);
    return title;
}

bool is_iconic(Display* display, unsigned long window)
{
    Atom const wm_state = atom(display, "WM_STATE");
    auto const state = long_property(display, window, wm_state, wm_state);
    return !state.empty() && state.front() == IconicState;
}

std::vector<TopWindow> list_top_windows(Display* display)
{
    Window const root = DefaultRootWindow(display);
    auto stacked = long_property(display, root, atom(display, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    std::vector<unsigned long> order(stacked.rbegin(), stacked.rend());
    if (order.empty()) {
        Window root_back = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, root, &root_back, &parent, &children, &count) && children) {
            order.assign(children, children + count);
            std::reverse(order.begin(), order.end());
            XFree(children);
        }
    }
    std::vector<TopWindow> windows;
    for (unsigned long const id : order) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, id, &attributes))
            continue;
        windows.push_back({id, window_title(display, id),
                           attributes.map_state == IsViewable || is_iconic(display, id), is_tool(display, id, attributes)});
    }
    return windows;
}

std::optional<TopWindow> find_window_any(Display* display, std::vector<std::string> const& terms)
{
    if (terms.empty())
        return std::nullopt;
    auto const windows = list_top_windows(display);
    for (auto const& term : terms) {
        std::string const key = lowered(term);
        for (auto const& window : windows) {
            if (window.visible && !window.tool && !window.title.empty() &&
                lowered(window.title).find(key) != std::string::npos)
                return window;
        }
    }
    return std::nullopt;
}

bool has_window_manager(Display* display)
{
    return !long_property(display, DefaultRootWindow(display), atom(display, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW)
                .empty();
}

bool is_maximised(Display* display, unsigned long window)
{
    auto const states = long_property(display, window, atom(display, "_NET_WM_STATE"), XA_ATOM);
    Atom const vertical = atom(display, "_NET_WM_STATE_MAXIMIZED_VERT");
    return std::ranges::find(states, vertical) != states.end();
}

void restore_window(Display* display, unsigned long window)
{
    if (is_maximised(display, window))
        send_root_message(display, window, atom(display, "_NET_WM_STATE"),
                          {0, static_cast<long>(atom(display, "_NET_WM_STATE_MAXIMIZED_VERT")),
                           static_cast<long>(atom(display, "_NET_WM_STATE_MAXIMIZED_HORZ")), 1, 0});
    XMapRaised(display, window);
    XFlush(display);
}

std::optional<WindowSize> window_size(Display* display, unsigned long window)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes))
        return std::nullopt;
    return WindowSize{attributes.width, attributes.height};
}

void move_resize(Display* display, unsigned long window, std::int32_t x, std::int32_t y, std::int32_t width,
                 std::int32_t height)
{
    XMoveResizeWindow(display, window, x, y, static_cast<unsigned>(std::max(width, 1)),
                      static_cast<unsigned>(std::max(height, 1)));
    XFlush(display);
}

void maximise(Display* display, unsigned long window, std::int32_t x, std::int32_t y, std::int32_t width,
              std::int32_t height)
{
    if (has_window_manager(display)) {
        send_root_message(display, window, atom(display, "_NET_WM_STATE"),
                          {1, static_cast<long>(atom(display, "_NET_WM_STATE_MAXIMIZED_VERT")),
                           static_cast<long>(atom(display, "_NET_WM_STATE_MAXIMIZED_HORZ")), 1, 0});
        return;
    }
    move_resize(display, window, x, y, width, height);
}

void request_focus(Display* display, unsigned long window)
{
    XRaiseWindow(display, window);
    if (has_window_manager(display)) {
        send_root_message(display, window, atom(display, "_NET_ACTIVE_WINDOW"), {1, CurrentTime, 0, 0, 0});
        return;
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XFlush(display);
}

unsigned long focused_window(Display* display)
{
    Window const root = DefaultRootWindow(display);
    if (has_window_manager(display)) {
        auto const active = long_property(display, root, atom(display, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
        return active.empty() ? 0 : active.front();
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // The focus may rest on a child; the answer is its window under the root.
    while (focus != 0 && focus != root && focus != PointerRoot) {
        Window root_back = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, focus, &root_back, &parent, &children, &count))
            return 0;
        if (children)
            XFree(children);
        if (parent == root)
            return focus;
        focus = parent;
    }
    return 0;
}

std::uint32_t window_pid(Display* display, unsigned long window)
{
    auto const pid = long_property(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL);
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

} // namespace cua_actions::x11
