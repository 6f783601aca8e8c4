#include "cua_actions/x11/window_list.h"

#include "cua_actions/x11/app_index.h"
#include "platform/x11/window_properties.h"
#include "support/ascii.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>

namespace cua_actions::x11 {

namespace {

Atom atom(Display* display, char const* name) { return platform_x11::intern_atom(display, name); }

using platform_x11::long_property;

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
        bool const visible = attributes.map_state == IsViewable || platform_x11::is_iconic(display, id);
        windows.push_back({id, platform_x11::window_title(display, id), visible, is_tool(display, id, attributes)});
    }
    return windows;
}

std::optional<TopWindow> find_window_any(Display* display, std::vector<std::string> const& terms)
{
    if (terms.empty())
        return std::nullopt;
    auto const windows = list_top_windows(display);
    for (auto const& term : terms) {
        std::string const key = ascii::to_lower(term);
        for (auto const& window : windows) {
            if (window.visible && !window.tool && !window.title.empty() &&
                ascii::to_lower(window.title).find(key) != std::string::npos)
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

} // namespace cua_actions::x11
