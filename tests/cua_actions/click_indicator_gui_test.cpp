// The click ring on a connection of the test's own, where it stays until the connection closes: a window shaped
// as a thin circle around the point, which no pointer event can reach.
#include "cua_actions/x11/click_indicator.h"

#include "x11_recorder.h"

#include <X11/extensions/shape.h>

#include <array>
#include <cmath>

namespace {

constexpr int RING_SIZE = 64;

// The pixels of the window's shape, by row.
std::array<std::array<bool, RING_SIZE>, RING_SIZE> shape_pixels(Display* display, Window window, int kind, int* rectangles)
{
    std::array<std::array<bool, RING_SIZE>, RING_SIZE> pixels{};
    int ordering = 0;
    XRectangle* shape = XShapeGetRectangles(display, window, kind, rectangles, &ordering);
    for (int i = 0; i < *rectangles; ++i) {
        for (int y = shape[i].y; y < shape[i].y + shape[i].height; ++y) {
            for (int x = shape[i].x; x < shape[i].x + shape[i].width; ++x) {
                if (x >= 0 && x < RING_SIZE && y >= 0 && y < RING_SIZE)
                    pixels[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = true;
            }
        }
    }
    if (shape)
        XFree(shape);
    return pixels;
}

TEST(ClickIndicatorOnX, TheRingIsAThinCircleAroundThePointThatTakesNoInput)
{
    if (!x11_session::has_display())
        GTEST_SKIP() << "no X display";
    x11_recorder::ServerConnection connection;
    ASSERT_TRUE(connection) << "cannot open the X display";
    Display* display = connection.get();
    Window const root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);

    cua_actions::x11::show_click_indicator(display, 300, 200);
    // The ring waits for the server before it returns, so its MapNotify is queued by now.
    XEvent mapped{};
    ASSERT_TRUE(XCheckTypedWindowEvent(display, root, MapNotify, &mapped)) << "no ring was mapped";
    Window const ring = mapped.xmap.window;
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(display, ring, &attributes));
    EXPECT_TRUE(attributes.override_redirect);
    EXPECT_EQ(attributes.x, 300 - RING_SIZE / 2);
    EXPECT_EQ(attributes.y, 200 - RING_SIZE / 2);
    EXPECT_EQ(attributes.width, RING_SIZE);
    EXPECT_EQ(attributes.height, RING_SIZE);

    // A mask the server refused would leave the whole square; a filled one, a disc.
    int rectangles = 0;
    auto const visible = shape_pixels(display, ring, ShapeBounding, &rectangles);
    int shown = 0;
    int off_the_circle = 0;
    for (int y = 0; y < RING_SIZE; ++y) {
        for (int x = 0; x < RING_SIZE; ++x) {
            if (!visible[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)])
                continue;
            ++shown;
            double const from_centre = std::hypot(x + 0.5 - RING_SIZE / 2, y + 0.5 - RING_SIZE / 2);
            off_the_circle += std::abs(from_centre - 24) > 2 ? 1 : 0;
        }
    }
    EXPECT_EQ(off_the_circle, 0);
    // A line 2 pixels wide around a circle 48 pixels across covers about 2 * pi * 24 * 2 pixels.
    EXPECT_NEAR(shown, 2 * 3.14159 * 24 * 2, 30);

    (void)shape_pixels(display, ring, ShapeInput, &rectangles);
    EXPECT_EQ(rectangles, 0) << "the ring would catch the pointer";
    XSync(display, False);
    EXPECT_EQ(platform_x11::take_x_error(), std::nullopt);
}

} // namespace
