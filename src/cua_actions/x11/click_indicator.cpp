#include "cua_actions/x11/click_indicator.h"

#include "cua_actions/x11/shape_mask.h"
#include "platform/x11/display_connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <cstdio>

namespace cua_actions::x11 {

namespace {

constexpr int RING_SIZE = 64;

void show_ring(Display* display, std::int32_t left, std::int32_t top)
{
    int const screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    // NB: A true-colour visual's red mask is its pure red, so no colour needs asking the server for.
    Visual const* visual = DefaultVisual(display, screen);
    attributes.background_pixel = visual->c_class == TrueColor ? visual->red_mask : BlackPixel(display, screen);
    Window const window = XCreateWindow(display, RootWindow(display, screen), left, top, RING_SIZE, RING_SIZE, 0,
                                        CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixel, &attributes);

    // The window's visible part is the ring: a 2-pixel circle outline in a 64 × 64 mask.
    Pixmap const mask = create_shape_mask(display, window, RING_SIZE, RING_SIZE);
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
    if (!XFixesQueryExtension(display, &event_base, &error_base)) {
        std::fputs("[CUA-indicator-win] XFixes is not available; the ring is not shown\n", stderr);
        XDestroyWindow(display, window);
        XSync(display, False);
        (void)platform_x11::take_x_error();
        return;
    }
    XserverRegion const empty = XFixesCreateRegion(display, nullptr, 0);
    XFixesSetWindowShapeRegion(display, window, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(display, empty);
    XMapRaised(display, window);
    // The ring's errors are its own: taken here, so they are not mistaken for the click's.
    XSync(display, False);
    if (auto error = platform_x11::take_x_error())
        std::fprintf(stderr, "[CUA-indicator-win] the click ring failed: %s\n", error->c_str());
}

} // namespace

void show_click_indicator(_XDisplay* display, std::int32_t x, std::int32_t y)
{
    show_ring(display, x - RING_SIZE / 2, y - RING_SIZE / 2);
}

} // namespace cua_actions::x11
