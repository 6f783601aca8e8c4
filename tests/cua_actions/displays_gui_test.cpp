// The desktop's displays on a virtual X server whose screen a test client splits into two RandR monitors.
#include "cua_actions/displays.h"

#include "x11_recorder.h"

#include <X11/extensions/Xrandr.h>

namespace {

// Sets the monitors for as long as it lives; the first one takes the screen's output, which hides the
// server's automatic monitor of that output.
class SplitScreen {
public:
    explicit SplitScreen(Display* display) : m_display(display) {}
    ~SplitScreen()
    {
        for (Atom name : m_names)
            XRRDeleteMonitor(m_display, DefaultRootWindow(m_display), name);
        XSync(m_display, False);
    }
    SplitScreen(SplitScreen const&) = delete;
    SplitScreen& operator=(SplitScreen const&) = delete;

    bool add(char const* name, int x, int y, int width, int height, bool primary, bool take_output)
    {
        Window const root = DefaultRootWindow(m_display);
        XRRScreenResources* resources = XRRGetScreenResources(m_display, root);
        if (!resources)
            return false;
        XRRMonitorInfo* monitor = XRRAllocateMonitor(m_display, take_output ? 1 : 0);
        monitor->name = XInternAtom(m_display, name, False);
        monitor->primary = primary;
        monitor->x = x;
        monitor->y = y;
        monitor->width = width;
        monitor->height = height;
        monitor->mwidth = width / 4;
        monitor->mheight = height / 4;
        bool const has_output = resources->noutput > 0;
        if (take_output && has_output)
            monitor->outputs[0] = resources->outputs[0];
        XRRSetMonitor(m_display, root, monitor);
        XSync(m_display, False);
        m_names.push_back(monitor->name);
        XRRFreeMonitors(monitor);
        XRRFreeScreenResources(resources);
        return !take_output || has_output;
    }

private:
    Display* m_display;
    std::vector<Atom> m_names;
};

TEST(DisplaysOnX, TwoRandRMonitorsAreListedInXOrderWithThePrimaryFlag)
{
    if (!x11_session::has_display())
        GTEST_SKIP() << "no X display";
    x11_recorder::ServerConnection held;
    ASSERT_TRUE(held) << "cannot open the X display";
    int event_base = 0;
    int error_base = 0;
    if (!XRRQueryExtension(held.get(), &event_base, &error_base))
        GTEST_SKIP() << "the X server has no RandR";

    int const width = DisplayWidth(held.get(), DefaultScreen(held.get()));
    int const height = DisplayHeight(held.get(), DefaultScreen(held.get()));
    int const split = width / 2;
    SplitScreen screen(held.get());
    // Added right first, so the listing's order is the sort's and not the server's.
    ASSERT_TRUE(screen.add("KELVO-RIGHT", split, 0, width - split, height, true, true));
    ASSERT_TRUE(screen.add("KELVO-LEFT", 0, 0, split, height, false, false));

    auto const displays = cua_actions::enumerate_displays();
    std::vector<cua_actions::WinDisplay> const expected = {
        {0, 0, split, height, false},
        {split, 0, width - split, height, true},
    };
    EXPECT_EQ(displays, expected);
    EXPECT_EQ(cua_actions::selected_display(Json::object()), expected[1]);
    EXPECT_EQ(cua_actions::selected_display(Json{{"display_id", cua_actions::display_id(expected[0])}}), expected[0]);
}

} // namespace
