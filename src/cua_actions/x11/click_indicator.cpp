#include "cua_actions/x11/click_indicator.h"

#include "cua_actions/x11/input_session.h"

#include "platform/x11/display_connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <cstdio>
#include <system_error>
#include <thread>

namespace cua_actions::x11 {

namespace {

constexpr int RING_SIZE = 64;

void show_ring(std::int32_t left, std::int32_t top)
{
    auto connection = platform_x11::open_display();
    if (!connection) {
        std::fputs("[CUA-indicator-win] cannot open the X display for the click ring\n", stderr);
        return;
    }
    Display* display = connection.get();
    int const screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    XColor red{};
    Colormap const colormap = DefaultColormap(display, screen);
    XColor exact{};
    if (XAllocNamedColor(display, colormap, "red", &red, &exact))
        attributes.background_pixel = red.pixel;
    Window const window = XCreateWindow(display, RootWindow(display, screen), left, top, RING_SIZE, RING_SIZE, 0,
                                        CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixel, &attributes);

    // The window's visible part is the ring: a 2-pixel circle outline in a 64 × 64 mask.
    Pixmap const mask = XCreatePixmap(display, window, RING_SIZE, RING_SIZE, 1);
    GC const gc = XCreateGC(display, mask, 0, nullptr);
    XSetForeground(display, gc, 0);
    XFillRectangle(display, mask, gc, 0, 0, RING_SIZE, RING_SIZE);
    XSetForeground(display, gc, 1);
    XSetLineAttributes(display, gc, 2, LineSolid, CapButt, JoinMiter);
    XDrawArc(display, mask, gc, 8, 8, 48, 48, 0, 360 * 64);
    XShapeCombineMask(display, window, ShapeBounding, 0, 0, mask, ShapeSet);
    XFreeGC(display, gc);
    XFreePixmap(display, mask);

    // NB: An empty input shape lets every pointer event through to the window beneath.
    int event_base = 0;
    int error_base = 0;
    if (XFixesQueryExtension(display, &event_base, &error_base)) {
        XserverRegion const empty = XFixesCreateRegion(display, nullptr, 0);
        XFixesSetWindowShapeRegion(display, window, ShapeInput, 0, 0, empty);
        XFixesDestroyRegion(display, empty);
    } else {
        std::fputs("[CUA-indicator-win] XFixes is not available; the ring is not shown\n", stderr);
        XDestroyWindow(display, window);
        XSync(display, False);
        return;
    }
    XMapRaised(display, window);
    XSync(display, False);
    if (auto error = platform_x11::take_x_error())
        std::fprintf(stderr, "[CUA-indicator-win] the click ring failed: %s\n", error->c_str());
    sleep_ms(1000);
    XDestroyWindow(display, window);
    XSync(display, False);
}

} // namespace

bool show_click_indicator(std::int32_t x, std::int32_t y)
{
    try {
        std::thread(show_ring, x - RING_SIZE / 2, y - RING_SIZE / 2).detach();
        return true;
    } catch (std::system_error const&) {
        return false;
    }
}

} // namespace cua_actions::x11
