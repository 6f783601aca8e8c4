// Screen capture's X11 facility on the virtual X server: monitors a test client sets with RandR, the desktop
// scale from the resource database, root pixels under windows the test paints, and the windows the test makes
// with the properties clients and window managers set.
#include "platform/x11/x11_capture_facility.h"

#include "platform/x11/split_screen.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>

namespace {

using screenshot_capture::FacilityDisplay;
using screenshot_capture::FacilityWindow;
using screenshot_capture::RgbaImage;

// Rows follow each other without padding, four bytes a pixel. In an image 100 wide, (99, 79)
// starts at (79 * 100 + 99) * 4 = 31996, the last pixel of a 100x80 image. Nothing checks the
// range: x and y must lie inside the image.
std::array<std::uint8_t, 4> pixel_at(RgbaImage const& image, std::uint32_t x, std::uint32_t y)
{
    std::size_t const at = (static_cast<std::size_t>(y) * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// In the byte order of RgbaImage. The windows are painted with the matching X pixel value,
// 0xff0000 for RED, and a capture must add the opaque alpha of 255.
constexpr std::array<std::uint8_t, 4> RED{255, 0, 0, 255};
constexpr std::array<std::uint8_t, 4> GREEN{0, 255, 0, 255};
constexpr std::array<std::uint8_t, 4> BLUE{0, 0, 255, 255};

// SetUp fills m_display last but one, after the skip and the failed connection have returned, so a
// null m_display tells TearDown that there is nothing to undo.
class X11CaptureFacilityOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!x11_session::has_display())
            GTEST_SKIP() << "no X display";
        ASSERT_TRUE(m_held) << "cannot open the X display";
        m_display = m_held.get();
        m_facility = platform_x11::make_x11_capture_facility();
    }
    void TearDown() override
    {
        if (!m_display)
            return;
        // Each window in the list must still exist: destroying one twice is an X error, and Xlib's
        // default handler ends the process on it.
        for (Window window : m_windows)
            XDestroyWindow(m_display, window);
        // A root window property outlives the client that set it, so the Xft.dpi of one test would
        // scale the displays of the next.
        XDeleteProperty(m_display, DefaultRootWindow(m_display), XA_RESOURCE_MANAGER);
        XSync(m_display, False);
    }

    Atom atom(char const* name) const { return XInternAtom(m_display, name, False); }

    // A window of one colour; override-redirect ones stand for menus and painted areas, not for clients.
    Window make_window(int x, int y, int width, int height, unsigned long colour, bool override_redirect = false)
    {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = colour;
        attributes.override_redirect = override_redirect;
        // The border is 0, so the size asked for is the size painted. Only the two attributes
        // named in the mask are read. The window stays unmapped until map() is called.
        Window const window = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y,
                                            static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                            CopyFromParent, InputOutput, CopyFromParent,
                                            CWBackPixel | CWOverrideRedirect, &attributes);
        m_windows.push_back(window);
        return window;
    }

    void map(Window window)
    {
        // Raising puts the newest window on top, which the covering and stacking checks count on.
        // The sync makes the server finish before the facility, which does not get this
        // connection, looks at the desktop.
        XMapRaised(m_display, window);
        XSync(m_display, False);
    }

    void set_text(Window window, char const* property, char const* type, std::string const& value)
    {
        // The length comes from the string's size, so NUL bytes inside the value are kept. The
        // request is only queued; a sync must follow before the facility reads it.
        XChangeProperty(m_display, window, atom(property), atom(type), 8, PropModeReplace,
                        reinterpret_cast<unsigned char const*>(value.data()), static_cast<int>(value.size()));
    }
    void set_longs(Window window, char const* property, Atom type, std::vector<long> values)
    {
        // For format 32 Xlib expects an array of C long, even where a long has 64 bits, and a
        // count of elements rather than bytes.
        XChangeProperty(m_display, window, atom(property), type, 32, PropModeReplace,
                        reinterpret_cast<unsigned char const*>(values.data()), static_cast<int>(values.size()));
    }

    std::map<std::string, FacilityWindow> windows_by_id()
    {
        XSync(m_display, False);
        auto listed = m_facility->list_windows();
        // An ASSERT cannot return from a function that answers a map, so a failed listing is
        // recorded here and the caller gets an empty map.
        EXPECT_TRUE(listed) << listed.error();
        std::map<std::string, FacilityWindow> found;
        // The key is built from window.id before the value takes over the rest of the window;
        // std::move by itself moves nothing.
        for (auto& window : listed.value_or(std::vector<FacilityWindow>{}))
            found.emplace(window.id, std::move(window));
        return found;
    }

    // Declared first and so destroyed last: the connection outlives the facility. m_display only
    // borrows it.
    x11_session::HeldDisplay m_held;
    Display* m_display = nullptr;
    screenshot_capture::CaptureFacilityPtr m_facility;
    std::vector<Window> m_windows;
};

TEST_F(X11CaptureFacilityOnX, RandRMonitorsAreKnownByTheirNameAtomWithNamesScaleAndTheirOwnPixels)
{
    if (!x11_session::has_randr(m_display))
        GTEST_SKIP() << "the X server has no RandR";
    int const width = DisplayWidth(m_display, DefaultScreen(m_display));
    int const height = DisplayHeight(m_display, DefaultScreen(m_display));
    // Removes its monitors when the test body ends, also when an ASSERT leaves early, and so
    // before TearDown and while the connection is open.
    x11_session::SplitScreen screen(m_display);
    auto const halves = screen.halves("KELVO-CAPTURE-LEFT", "KELVO-CAPTURE-RIGHT");
    ASSERT_TRUE(halves);
    int const split = *halves;

    // Red on the left monitor, blue on the right.
    map(make_window(0, 0, split, height, 0xff0000, true));
    // An odd width gives the right monitor the extra column: 1281 splits into 640 and 641.
    map(make_window(split, 0, width - split, height, 0x0000ff, true));

    auto listed = m_facility->list_displays();
    ASSERT_TRUE(listed) << listed.error();
    // Two and not three, because the left monitor took the output and with it the place of the
    // server's automatic monitor.
    ASSERT_EQ(listed->size(), 2u);
    std::map<std::string, FacilityDisplay> by_id;
    for (auto const& display : *listed)
        by_id.emplace(display.id, display);
    // Interning the same name again gives the same atom, so its number in decimal is the id to
    // expect.
    std::string const left = std::to_string(atom("KELVO-CAPTURE-LEFT"));
    std::string const right = std::to_string(atom("KELVO-CAPTURE-RIGHT"));
    ASSERT_TRUE(by_id.contains(left) && by_id.contains(right));

    // Xvfb's outputs carry no EDID, so the monitor with the output is named after it; the one without any
    // output by itself.
    EXPECT_EQ(by_id[right].friendly_name, "KELVO-CAPTURE-RIGHT");
    EXPECT_NE(by_id[left].friendly_name, "KELVO-CAPTURE-LEFT");
    EXPECT_FALSE(by_id[left].friendly_name.value_or("").empty());
    EXPECT_EQ(by_id[left].primary, true);
    EXPECT_EQ(by_id[right].primary, false);
    EXPECT_EQ(by_id[right].x, split);
    EXPECT_EQ(by_id[right].width, static_cast<std::uint32_t>(width - split));
    // Holds while the root window names no Xft.dpi; the test sets one further down.
    EXPECT_EQ(by_id[left].scale_factor, 1.0);

    struct Row {
        std::string id;
        std::array<std::uint8_t, 4> colour;
        std::uint32_t width;
    };
    for (Row const& row : {Row{left, RED, static_cast<std::uint32_t>(split)},
                           Row{right, BLUE, static_cast<std::uint32_t>(width - split)}}) {
        SCOPED_TRACE(row.id);
        auto image = m_facility->capture_display(row.id);
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, row.width);
        EXPECT_EQ(image->height, static_cast<std::uint32_t>(height));
        EXPECT_EQ(image->pixels.size(), static_cast<std::size_t>(image->width) * image->height * 4);
        // The two opposite corners catch a wrong offset: a right image that began left of the
        // split would show red in its first column.
        EXPECT_EQ(pixel_at(*image, 0, 0), row.colour);
        EXPECT_EQ(pixel_at(*image, image->width - 1, image->height - 1), row.colour);
    }
    // A well-formed number that still fits 32 bits but names no monitor, so the answer is about
    // the connection and not about the form of the id.
    auto const gone = m_facility->capture_display("4000000000");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "display 4000000000 is no longer connected");

    // The scale comes from the resource database a desktop session sets, read afresh by each call.
    set_text(DefaultRootWindow(m_display), "RESOURCE_MANAGER", "STRING", "Xft.antialias:\t1\nXft.dpi:\t144\n");
    XSync(m_display, False);
    auto scaled = m_facility->list_displays();
    ASSERT_TRUE(scaled && !scaled->empty());
    // 144 dpi over the usual 96 gives 1.5.
    EXPECT_EQ(scaled->front().scale_factor, 1.5);
}

// Six windows, one for each case: full properties, fallback names, minimised by state, minimised
// by being iconic, and two that must be left out, one never mapped and one override-redirect.
TEST_F(X11CaptureFacilityOnX, WindowsCarryTheirOwnerClassStateAndPlace)
{
    auto const self = static_cast<long>(getpid());
    Window const named = make_window(30, 40, 120, 90, 0x00ff00);
    set_text(named, "_NET_WM_NAME", "UTF8_STRING", "  Probe \xc3\xa9  ");
    // WM_CLASS holds the instance and then the class, each ended by a NUL. Without the explicit
    // length the string would stop at the first NUL and lose the class, which is the part expected
    // as app_name.
    set_text(named, "WM_CLASS", "STRING", std::string("probe\0KelvoProbe\0", 18));
    set_longs(named, "_NET_WM_PID", XA_CARDINAL, {self});
    map(named);

    Window const classless = make_window(200, 10, 80, 60, 0x00ff00);
    // No _NET_WM_NAME here, so the title has to come from the older WM_NAME.
    set_text(classless, "WM_NAME", "STRING", "Classless");
    set_longs(classless, "_NET_WM_PID", XA_CARDINAL, {self});
    map(classless);

    Window const hidden = make_window(300, 10, 80, 60, 0x00ff00);
    // This window is mapped; the state atom alone has to make it count as minimised.
    set_longs(hidden, "_NET_WM_STATE", XA_ATOM, {static_cast<long>(atom("_NET_WM_STATE_HIDDEN"))});
    map(hidden);

    // Iconic: unmapped, with the state a window manager leaves on it.
    Window const iconic = make_window(400, 10, 80, 60, 0x00ff00);
    // The second value is the icon window, here none. This property is all that tells the window
    // from the withdrawn one below.
    set_longs(iconic, "WM_STATE", atom("WM_STATE"), {IconicState, 0});

    Window const withdrawn = make_window(500, 10, 80, 60, 0x00ff00);
    Window const menu = make_window(600, 10, 80, 60, 0x00ff00, true);
    map(menu);

    auto windows = windows_by_id();
    // Asked before each use of [], which would add an empty entry for a missing window and blur
    // the failure.
    ASSERT_TRUE(windows.contains(std::to_string(named)));
    FacilityWindow const& probe = windows[std::to_string(named)];
    EXPECT_EQ(probe.title, "  Probe \xc3\xa9  ") << "titles are passed on untrimmed";
    EXPECT_EQ(probe.app_name, "KelvoProbe");
    EXPECT_EQ(probe.pid, static_cast<std::uint32_t>(self));
    EXPECT_EQ(probe.minimised, false);
    EXPECT_EQ(probe.x, 30);
    EXPECT_EQ(probe.y, 40);
    EXPECT_EQ(probe.width, 120u);
    EXPECT_EQ(probe.height, 90u);

    // The kernel cuts this name to 15 characters, so it is read from there rather than taken from
    // the program's file name. getline drops the newline.
    std::ifstream comm("/proc/self/comm");
    std::string own_name;
    std::getline(comm, own_name);
    ASSERT_TRUE(windows.contains(std::to_string(classless)));
    EXPECT_EQ(windows[std::to_string(classless)].title, "Classless");
    EXPECT_EQ(windows[std::to_string(classless)].app_name, own_name) << "without WM_CLASS, the owner's name";

    ASSERT_TRUE(windows.contains(std::to_string(hidden)));
    EXPECT_EQ(windows[std::to_string(hidden)].minimised, true);
    ASSERT_TRUE(windows.contains(std::to_string(iconic)));
    EXPECT_EQ(windows[std::to_string(iconic)].minimised, true);
    EXPECT_FALSE(windows.contains(std::to_string(withdrawn)));
    EXPECT_FALSE(windows.contains(std::to_string(menu)));

    // Topmost first: the window mapped last comes before the one mapped first.
    auto listed = m_facility->list_windows();
    ASSERT_TRUE(listed);
    // A missing window would get the position past the end; both windows used here were found
    // above.
    auto const position = [&](Window window) {
        return std::ranges::find(*listed, std::to_string(window), &FacilityWindow::id) - listed->begin();
    };
    EXPECT_LT(position(hidden), position(named));
}

TEST_F(X11CaptureFacilityOnX, AWindowImageIsItsOwnPixelsEvenWhenCovered)
{
    Window const plain = make_window(50, 50, 100, 80, 0x00ff00);
    map(plain);
    auto image = m_facility->capture_window(std::to_string(plain));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 100u);
    EXPECT_EQ(image->height, 80u);
    EXPECT_EQ(pixel_at(*image, 0, 0), GREEN);
    EXPECT_EQ(pixel_at(*image, 99, 79), GREEN);

    int event_base = 0;
    int error_base = 0;
    // Without the Composite extension only this part is left out; the checks before and after it
    // still run.
    if (XCompositeQueryExtension(m_display, &event_base, &error_base)) {
        // Redirected, as a compositing manager keeps windows: the pixmap still holds the window under a cover.
        Window const redirected = make_window(300, 300, 90, 70, 0x00ff00);
        // Redirected before it is mapped, so its content goes to off-screen storage from the
        // start, while the server still draws it on the screen.
        XCompositeRedirectWindow(m_display, redirected, CompositeRedirectAutomatic);
        map(redirected);
        // The cover spans 290 to 410 across and 290 to 390 down, the window 300 to 390 and 300 to
        // 370, so no green is left on the screen for the capture to pick up.
        map(make_window(290, 290, 120, 100, 0xff0000, true));
        auto covered = m_facility->capture_window(std::to_string(redirected));
        ASSERT_TRUE(covered) << covered.error();
        EXPECT_EQ(covered->width, 90u);
        EXPECT_EQ(pixel_at(*covered, 45, 35), GREEN);
    }

    Window const gone = make_window(0, 0, 10, 10, 0);
    XDestroyWindow(m_display, gone);
    // The destroyed window was the last one added. Left in the list, it would be destroyed again
    // by TearDown.
    m_windows.pop_back();
    XSync(m_display, False);
    struct Row {
        std::string id;
        std::string error;
    };
    // The first id is a proper number whose window no longer exists; 12ab shows that leading
    // digits do not make an identifier.
    for (Row const& row : {Row{std::to_string(gone), "window " + std::to_string(gone) + " is gone"},
                           Row{"12ab", "not a window identifier: 12ab"}, Row{"", "not a window identifier: "}}) {
        SCOPED_TRACE(row.id);
        auto refused = m_facility->capture_window(row.id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), row.error);
    }
}

} // namespace
