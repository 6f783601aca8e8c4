#include "platform/x11/window_capture.h"

#include "platform/x11/display_connection.h"
#include "platform/x11/window_properties.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>

#include <fstream>
#include <optional>

namespace platform_x11 {

namespace {

std::vector<Window> children_of(Display* display, Window window)
{
    Window root_back = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    if (XQueryTree(display, window, &root_back, &parent, &children, &count) && children) {
        found.assign(children, children + count);
        XFree(children);
    }
    return found;
}

bool has_wm_state(Display* display, Window window)
{
    Atom const wm_state = intern_atom(display, "WM_STATE");
    return !long_property(display, window, wm_state, wm_state).empty();
}

// The window below a frame that carries WM_STATE, searched breadth first as window managers nest it.
std::optional<Window> client_below(Display* display, Window frame)
{
    std::vector<Window> level = children_of(display, frame);
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
        std::vector<Window> next;
        for (Window const child : level) {
            if (has_wm_state(display, child))
                return child;
            auto grand = children_of(display, child);
            next.insert(next.end(), grand.begin(), grand.end());
        }
        level = std::move(next);
    }
    return std::nullopt;
}

// Without a window manager, the root's children are the windows themselves; with one that does not keep
// _NET_CLIENT_LIST, they are its frames around the clients.
std::vector<Window> root_clients(Display* display)
{
    std::vector<Window> clients;
    for (Window const child : children_of(display, DefaultRootWindow(display))) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, child, &attributes) || attributes.override_redirect)
            continue;
        if (has_wm_state(display, child)) {
            clients.push_back(child);
            continue;
        }
        if (auto client = client_below(display, child)) {
            clients.push_back(*client);
            continue;
        }
        if (attributes.map_state == IsViewable)
            clients.push_back(child);
    }
    return clients;
}

// Topmost first: the manager's stacking list reversed, else its client list, else the root's clients in
// reverse stacking order.
std::vector<Window> top_level_windows(Display* display)
{
    Window const root = DefaultRootWindow(display);
    auto const stacked = long_property(display, root, intern_atom(display, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    if (!stacked.empty())
        return {stacked.rbegin(), stacked.rend()};
    auto const managed = long_property(display, root, intern_atom(display, "_NET_CLIENT_LIST"), XA_WINDOW);
    if (!managed.empty())
        return {managed.begin(), managed.end()};
    auto clients = root_clients(display);
    return {clients.rbegin(), clients.rend()};
}

std::string process_name(std::uint32_t pid)
{
    if (pid == 0)
        return {};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::optional<CaptureWindow> read_window(Display* display, Window window)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes))
        return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return std::nullopt;
    CaptureWindow info;
    info.id = window;
    info.pid = window_pid(display, window);
    info.minimised = is_minimised(display, window);
    info.title = window_title(display, window);
    info.app_name = window_class(display, window).value_or(process_name(info.pid));
    info.x = x;
    info.y = y;
    info.width = attributes.width;
    info.height = attributes.height;
    return info;
}

bool has_composite(Display* display)
{
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XCompositeQueryExtension(display, &event_base, &error_base))
        return false;
    XCompositeQueryVersion(display, &major, &minor);
    return major > 0 || minor >= 2;
}

// Nothing when the window is not redirected (no compositing manager), so there is no pixmap to name.
std::optional<RootGrab> composite_image(Display* display, Window window, XWindowAttributes const& attributes,
                                        ChannelMasks masks)
{
    if (!has_composite(display))
        return std::nullopt;
    (void)take_x_error();
    Pixmap const pixmap = XCompositeNameWindowPixmap(display, window);
    XSync(display, False);
    if (take_x_error())
        return std::nullopt;
    auto grab = grab_drawable_area(display, pixmap, attributes.border_width, attributes.border_width,
                                   attributes.width, attributes.height, masks);
    XFreePixmap(display, pixmap);
    XSync(display, False);
    (void)take_x_error();
    if (!grab)
        return std::nullopt;
    return std::move(*grab);
}

} // namespace

std::vector<CaptureWindow> list_capture_windows(Display* display)
{
    std::vector<CaptureWindow> windows;
    for (Window const window : top_level_windows(display)) {
        if (auto info = read_window(display, window))
            windows.push_back(std::move(*info));
    }
    XSync(display, False);
    // Windows that closed meanwhile raised errors; they are simply not listed.
    (void)take_x_error();
    return windows;
}

std::expected<RootGrab, std::string> capture_window_image(Display* display, unsigned long window)
{
    (void)take_x_error();
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) {
        (void)take_x_error();
        return std::unexpected("window " + std::to_string(window) + " is gone");
    }
    ChannelMasks const masks{attributes.visual->red_mask, attributes.visual->green_mask, attributes.visual->blue_mask};
    if (auto composited = composite_image(display, window, attributes, masks))
        return std::move(*composited);
    return grab_drawable_area(display, window, 0, 0, attributes.width, attributes.height, masks);
}

} // namespace platform_x11
