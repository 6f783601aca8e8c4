// The takeover overlay on a real X server: placed on the monitor, drawn above the other windows, and letting
// clicks through to the window beneath.
#include "shell/overlay/gtk_overlay_host.h"
#include "shell/overlay/overlay_display.h"
#include "shell/overlay/set_takeover_overlay.h"

// NB: gtest before the X headers, whose macros (None, Bool, Status) break gtest's own headers.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Finds the overlay by its title among GTK's toplevels, or returns null. The caller gets a
// borrowed pointer: GTK hands over the list but not the windows in it, so only the list is freed
// here.
GtkWindow* find_overlay()
{
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (g_strcmp0(gtk_window_get_title(window), "CUA Takeover Overlay") == 0)
            found = window;
    }
    g_list_free(windows);
    return found;
}

// Reads the window's state names from its X property instead of asking GTK, so the test sees what
// is set on the server and not just what was requested. The window must already be realized, since
// its GdkWindow is used unchecked.
std::vector<std::string> wm_states(GtkWindow* window)
{
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    Display* display = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk_window));
    Atom const property = XInternAtom(display, "_NET_WM_STATE", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> states;
    // The length is counted in 32-bit units, so at most 64 atoms are read.
    if (XGetWindowProperty(display, gdk_x11_window_get_xid(gdk_window), property, 0, 64, False, XA_ATOM, &type,
                           &format, &count, &remaining, &data) == Success && data) {
        // Xlib returns format 32 data as an array of longs, even where a long has 64 bits, so
        // stepping through it as Atom is right.
        auto const* atoms = reinterpret_cast<Atom const*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(display, atoms[i]);
            states.emplace_back(name);
            XFree(name);
        }
        XFree(data);
    }
    return states;
}

class OverlayOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping leaves SetUp before m_acquired is set, so TearDown won't release a context this
        // thread never acquired.
        if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "no X display";
        // The test thread plays the event loop: it owns the default context, so host calls made here run at once.
        ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
        m_acquired = true;
        host.emplace();
        auto monitors = host->list_monitors();
        ASSERT_TRUE(monitors) << monitors.error();
        ASSERT_FALSE(monitors->empty());
        monitor = monitors->front();
    }

    void TearDown() override
    {
        // The host goes while this thread still owns the context, so its clean-up can run here at
        // once. The condition below never holds, which makes the call a plain 50 ms of iteration
        // for leftover events before the context is released.
        host.reset();
        if (m_acquired) {
            iterate_until([] { return false; }, 50ms);
            g_main_context_release(g_main_context_default());
        }
    }

    // Runs the event loop until the condition holds or the time is up.
    static bool iterate_until(std::function<bool()> const& done, std::chrono::milliseconds limit = 10s)
    {
        // A blocking iteration sleeps until some source is ready. This 5 ms timer wakes it
        // regularly, so the condition and the deadline are checked again even when no X event
        // arrives.
        guint const tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        auto const deadline = std::chrono::steady_clock::now() + limit;
        bool met = true;
        // The condition is tested before the deadline, so one that already holds succeeds whatever
        // the limit.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                met = false;
                break;
            }
            g_main_context_iteration(nullptr, TRUE);
        }
        g_source_remove(tick);
        return met;
    }

    // True once the window is mapped and its origin and size equal the monitor's rectangle. It is
    // meant for polling, because the X server and the window manager apply moves and sizes some
    // time after they are requested; a window not yet realized or mapped just counts as not there
    // yet.
    static bool placed_at(GtkWindow* window, cua_overlay::MonitorInfo const& monitor)
    {
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
        if (!gdk_window || !gtk_widget_get_mapped(GTK_WIDGET(window)))
            return false;
        int x = 0;
        int y = 0;
        gdk_window_get_origin(gdk_window, &x, &y);
        return x == monitor.x && y == monitor.y && gdk_window_get_width(gdk_window) == static_cast<int>(monitor.width)
            && gdk_window_get_height(gdk_window) == static_cast<int>(monitor.height);
    }

    // Optional so that it is built only after GTK is initialised and can be destroyed in TearDown
    // before the context is released.
    std::optional<cua_overlay::GtkTakeoverOverlayHost> host;
    cua_overlay::MonitorInfo monitor;

private:
    bool m_acquired = false;
};

TEST_F(OverlayOnX, CoversTheMonitorAboveOtherWindowsAndLetsClicksThrough)
{
    // A window beneath the middle of the overlay's top edge, where the frame is drawn and the click goes.
    int const probe_x = monitor.x + static_cast<int>(monitor.width) / 2;
    int const probe_y = monitor.y + 1;
    GtkWidget* beneath = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The window is 400 wide and starts 200 left of the probe, which puts the probe in its middle:
    // on a monitor 1920 wide at x 0 the probe is at 960 and the window is asked to span 760 to
    // 1160.
    gtk_window_move(GTK_WINDOW(beneath), probe_x - 200, monitor.y);
    gtk_window_set_default_size(GTK_WINDOW(beneath), 400, 200);
    gtk_widget_add_events(beneath, GDK_BUTTON_PRESS_MASK);
    int presses = 0;
    g_signal_connect(beneath, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         ++*static_cast<int*>(data);
                         return TRUE;
                     }),
                     &presses);
    gtk_widget_show(beneath);
    // The window must be on screen before the overlay is shown, or the stacking and click checks
    // would have nothing beneath to test.
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(beneath); }));

    // The capture only keeps the log out of the test output; its text depends on the monitor
    // found, so it isn't compared.
    testing::internal::CaptureStderr();
    auto const shown = cua_overlay::set_cua_takeover_overlay(&*host, true, cua_overlay::monitor_id(monitor));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(shown) << shown.error();
    GtkWindow* overlay = find_overlay();
    ASSERT_NE(overlay, nullptr);
    EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(overlay)), "cua_takeover_overlay");
    // Waiting for the placement also ensures that the window is realized, which wm_states below
    // relies on.
    ASSERT_TRUE(iterate_until([&] { return placed_at(overlay, monitor); })) << "the overlay covers the monitor";
    EXPECT_FALSE(gtk_window_get_decorated(overlay));
    EXPECT_FALSE(gtk_window_get_accept_focus(overlay));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(overlay));
    auto const states = wm_states(overlay);
    for (char const* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_STICKY"})
        EXPECT_NE(std::find(states.begin(), states.end(), state), states.end()) << state;

    // The frame is on screen, above the window beneath, in the sky blue of the border.
    guchar blue = 0;
    // Both start values fail the colour check, so a pixel that could not be read never passes for
    // the frame.
    guchar red = 255;
    ASSERT_TRUE(iterate_until([&] {
        // Reading the root window gives what is visible at that point, whichever window drew it;
        // reading the overlay itself would not show that it is on top.
        GdkPixbuf* pixel = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), probe_x, probe_y, 1, 1);
        if (!pixel)
            return false;
        // Pixbuf bytes are in red, green, blue order, so index 0 is red and index 2 is blue.
        red = gdk_pixbuf_get_pixels(pixel)[0];
        blue = gdk_pixbuf_get_pixels(pixel)[2];
        g_object_unref(pixel);
        return blue > 150 && red < 120;
    })) << "top edge pixel: red " << int(red) << ", blue " << int(blue);

    // A click on the frame reaches the window beneath.
    std::string const click = "xdotool mousemove " + std::to_string(probe_x) + " " + std::to_string(probe_y)
        + " click 1 >/dev/null 2>&1";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    ASSERT_EQ(std::system(click.c_str()), 0);
    // The press reaches the handler only while the loop runs, so it has to be waited for even
    // though xdotool has already finished.
    EXPECT_TRUE(iterate_until([&] { return presses > 0; })) << "the click was kept by the overlay";

    testing::internal::CaptureStderr();
    EXPECT_TRUE(cua_overlay::set_cua_takeover_overlay(&*host, false, std::nullopt));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[CUA-overlay] request enabled=false display_id=\n[CUA-overlay] overlay closed\n");
    // Nothing is iterated after the close, so the window must have left GTK's list by the time the
    // call returned.
    EXPECT_EQ(find_overlay(), nullptr);
    EXPECT_TRUE(gtk_widget_get_mapped(beneath)) << "closing the overlay leaves other windows alone";
    // A second close finds nothing open and says so.
    EXPECT_FALSE(host->close_overlay());
    gtk_widget_destroy(beneath);
}

TEST_F(OverlayOnX, CallsFromAWorkerRunOnTheEventLoopInOrder)
{
    // Atomic because this thread polls it while the worker runs; shown and closed are plain, as
    // they are read only after the join.
    std::atomic<bool> finished{false};
    std::expected<void, cua_overlay::OverlayFailure> shown;
    bool closed = false;
    std::thread worker([&] {
        shown = host->show_overlay(cua_overlay::overlay_placement(monitor));
        closed = host->close_overlay();
        finished = true;
    });
    // The worker's host calls need this thread to run them, so the loop is iterated before the
    // join; joining first would block both threads.
    bool const done = iterate_until([&] { return finished.load(); });
    worker.join();
    // Asserted only after the join, because leaving the test with a joinable std::thread would
    // terminate the program.
    ASSERT_TRUE(done);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(closed);
    EXPECT_EQ(find_overlay(), nullptr);
}

TEST_F(OverlayOnX, TheXServersMonitorsAreListed)
{
    auto const primary = host->primary_monitor();
    ASSERT_TRUE(primary) << primary.error();
    auto const monitors = host->list_monitors();
    ASSERT_TRUE(monitors);
    EXPECT_GT(monitor.width, 0u);
    EXPECT_GT(monitor.height, 0u);
    EXPECT_EQ(monitor.scale_factor, 1.0);
    // Having no primary is a valid answer; if there is one, it must equal an entry of the list.
    if (*primary) {
        EXPECT_NE(std::find(monitors->begin(), monitors->end(), **primary), monitors->end());
    }
}

} // namespace
