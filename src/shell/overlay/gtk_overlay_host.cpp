/*
 * Keeps at most one live GTK window as the overlay and answers monitor queries; the public calls
 * send a lambda to the main loop and read its result after the wait. show_overlay reuses the live
 * window or builds one, then places, sizes and shows it, and close_overlay drops it. GTK calls
 * back into Window with the Window's own address as callback data, so a Window must stay where it
 * was allocated until its handlers and timer are gone. Monitors leave here in physical pixels, and
 * a placement is divided by its scale again before GTK sees it.
 */
#include "shell/overlay/gtk_overlay_host.h"

#include "shell/main_loop/main_loop.h"
#include "shell/overlay/overlay_painter.h"

#include <gtk/gtk.h>

#include <cmath>

namespace cua_overlay {

namespace {

constexpr char const* OVERLAY_LABEL = "cua_takeover_overlay";
constexpr char const* OVERLAY_TITLE = "CUA Takeover Overlay";
constexpr guint SHEEN_FRAME_MS = 33;

// Multiplies position and size by the integer scale: a monitor at x 1280, 1280 wide, with scale 2
// is reported at x 2560, 2560 wide. A negative size is raised to 0 first, since the cast to
// unsigned would turn it into a huge one.
MonitorInfo physical_monitor(GdkMonitor* monitor)
{
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // GDK gives application pixels; X itself counts physical ones, scale times as many.
    int const scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
    return MonitorInfo{
        .x = area.x * scale,
        .y = area.y * scale,
        .width = static_cast<std::uint32_t>(std::max(area.width, 0) * scale),
        .height = static_cast<std::uint32_t>(std::max(area.height, 0) * scale),
        .scale_factor = static_cast<double>(scale),
    };
}

// The way back from physical_monitor: 2560 at scale 2 gives 1280. It rounds to the nearest
// integer, so a fractional quotient is not cut towards zero.
int to_application_pixels(double physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }

} // namespace

// Ties the widget to its timer and handlers. A null widget means that GTK has already destroyed
// the window, while the Window object itself may live on in the host.
struct GtkTakeoverOverlayHost::Window {
    GtkWidget* widget = nullptr;
    bool composited = false;
    guint sheen_timer = 0;
    gint64 started_us = 0;

    ~Window()
    {
        // The timer carries this object's address, so it must go before the object does.
        if (sheen_timer != 0)
            g_source_remove(sheen_timer);
        if (widget) {
            // Destroying the widget emits "destroy". Were on_destroy still connected, it would
            // remove the timer a second time, because sheen_timer keeps its old id here.
            g_signal_handlers_disconnect_by_data(widget, this);
            gtk_widget_destroy(widget);
        }
    }

    static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data)
    {
        auto const& self = *static_cast<Window*>(data);
        // The phase comes from the clock and not from a count of frames, so late or skipped frames
        // do not slow the sweep. After 3.0 s, 3.0 modulo 2.4 leaves 0.6, which gives phase 0.25.
        double const elapsed = static_cast<double>(g_get_monotonic_time() - self.started_us) / G_USEC_PER_SEC;
        double const phase = std::fmod(elapsed, SHEEN_PERIOD_SECONDS) / SHEEN_PERIOD_SECONDS;
        paint_overlay(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
                      self.composited ? Sheen::On : Sheen::Off, phase);
        // TRUE stops the emission, so GTK's own drawing does not follow.
        return TRUE;
    }

    // Without a compositor nothing can be transparent, so the window keeps only the frame's pixels.
    static void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data)
    {
        auto const& self = *static_cast<Window*>(data);
        if (self.composited)
            return;
        // The shape depends on the size, so it is rebuilt at each allocation. The region stays
        // ours after the call and is freed here.
        cairo_region_t* region = frame_region(allocation->width, allocation->height);
        gtk_widget_shape_combine_region(widget, region);
        cairo_region_destroy(region);
    }

    static gboolean on_sheen_frame(gpointer data)
    {
        gtk_widget_queue_draw(static_cast<Window*>(data)->widget);
        return G_SOURCE_CONTINUE;
    }

    // A close from outside (the window manager) goes through like any other window's; the host then
    // builds a new overlay at the next enable.
    static void on_destroy(GtkWidget*, gpointer data)
    {
        // Clearing both fields keeps ~Window from removing the timer again or destroying the
        // widget twice, and makes exists() false so that show_overlay builds a new window.
        auto& self = *static_cast<Window*>(data);
        if (self.sheen_timer != 0)
            g_source_remove(self.sheen_timer);
        self.sheen_timer = 0;
        self.widget = nullptr;
    }

    bool exists() const { return widget != nullptr; }
};

namespace {

std::unique_ptr<GtkTakeoverOverlayHost::Window> build_window(OverlayPlacement const& placement)
{
    // On the heap from the start: the handlers and the timer below keep this address, and moving
    // the unique_ptr to the host does not change it.
    auto window = std::make_unique<GtkTakeoverOverlayHost::Window>();
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->widget = widget;
    window->started_us = g_get_monotonic_time();
    gtk_widget_set_name(widget, OVERLAY_LABEL);
    gtk_window_set_title(GTK_WINDOW(widget), OVERLAY_TITLE);
    gtk_window_set_decorated(GTK_WINDOW(widget), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(widget), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(widget), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(widget), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(widget), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(widget), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(widget), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_stick(GTK_WINDOW(widget));
    gtk_widget_set_app_paintable(widget, TRUE);

    GdkScreen* screen = gtk_widget_get_screen(widget);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    // Decided once for each window: a compositor that starts or stops later changes nothing until
    // the window is rebuilt. The visual has to be set before the widget is realised, hence before
    // the first show.
    window->composited = rgba && gdk_screen_is_composited(screen);
    if (window->composited)
        gtk_widget_set_visual(widget, rgba);

    // Safe: the handlers are disconnected in ~Window before the widget is destroyed.
    g_signal_connect(widget, "draw", G_CALLBACK(&GtkTakeoverOverlayHost::Window::on_draw), window.get());
    g_signal_connect(widget, "size-allocate", G_CALLBACK(&GtkTakeoverOverlayHost::Window::on_size_allocate),
                     window.get());
    g_signal_connect(widget, "destroy", G_CALLBACK(&GtkTakeoverOverlayHost::Window::on_destroy), window.get());

    gtk_window_move(GTK_WINDOW(widget), static_cast<int>(std::lround(placement.logical_x)),
                    static_cast<int>(std::lround(placement.logical_y)));
    gtk_window_set_default_size(GTK_WINDOW(widget), static_cast<int>(std::lround(placement.logical_width)),
                                static_cast<int>(std::lround(placement.logical_height)));
    // Only the sheen moves, so a window without it needs no timer. At 33 ms a frame, one sweep of
    // 2.4 s takes about 72 redraws.
    if (window->composited)
        window->sheen_timer = g_timeout_add(SHEEN_FRAME_MS, &GtkTakeoverOverlayHost::Window::on_sheen_frame, window.get());
    return window;
}

// Clicks pass through: an empty input shape, kept by GTK across realisations of the window.
void make_click_through(GtkWidget* widget)
{
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(widget, nothing);
    cairo_region_destroy(nothing);
}

} // namespace

GtkTakeoverOverlayHost::GtkTakeoverOverlayHost() = default;

// Defined here, where Window is complete, as unique_ptr needs for deletion. An open overlay is
// destroyed directly, with no hop to the main loop.
GtkTakeoverOverlayHost::~GtkTakeoverOverlayHost() = default;

std::expected<std::vector<MonitorInfo>, std::string> GtkTakeoverOverlayHost::list_monitors()
{
    // Starts as the error, so a missing display, or a task dropped with the loop, is reported
    // without further code.
    std::expected<std::vector<MonitorInfo>, std::string> result = std::unexpected(std::string("no display"));
    // Capturing locals by reference works because run_and_wait does not return while the task can
    // still run.
    main_loop::run_and_wait([&result] {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return;
        std::vector<MonitorInfo> monitors;
        int const count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
            if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
                monitors.push_back(physical_monitor(monitor));
        }
        result = std::move(monitors);
    });
    return result;
}

std::expected<std::optional<MonitorInfo>, std::string> GtkTakeoverOverlayHost::primary_monitor()
{
    std::expected<std::optional<MonitorInfo>, std::string> result = std::unexpected(std::string("no display"));
    main_loop::run_and_wait([&result] {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return;
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        // Three outcomes stay apart: an error without a display, an empty optional when GDK names
        // no primary monitor, and otherwise the monitor.
        result = primary ? std::optional<MonitorInfo>(physical_monitor(primary)) : std::nullopt;
    });
    return result;
}

std::expected<void, OverlayFailure> GtkTakeoverOverlayHost::show_overlay(OverlayPlacement const& placement)
{
    std::expected<void, OverlayFailure> result;
    main_loop::run_and_wait([this, &placement, &result] {
        if (!gdk_display_get_default()) {
            result = std::unexpected(OverlayFailure{.step = OverlayStep::Create, .error = "no display"});
            return;
        }
        // The first test covers a first enable or one after close_overlay, the second a window
        // that was closed from outside. A live window is kept and only moved and resized, so its
        // sheen runs on without a restart.
        if (!m_window || !m_window->exists())
            m_window = build_window(placement);
        auto* window = GTK_WINDOW(m_window->widget);
        double const scale = placement.physical.scale_factor;
        // At least one pixel, because GTK takes no empty window size: a width of 0 becomes 1.
        int const width = std::max(to_application_pixels(placement.physical.width, scale), 1);
        int const height = std::max(to_application_pixels(placement.physical.height, scale), 1);
        // Moving and sizing are requests to the window system, which GTK cannot refuse on our behalf.
        gtk_window_move(window, to_application_pixels(placement.physical.x, scale),
                        to_application_pixels(placement.physical.y, scale));
        // The window is not resizable, so GTK sizes it by its size request; the resize alone would
        // not make it cover the monitor.
        gtk_widget_set_size_request(m_window->widget, width, height);
        gtk_window_resize(window, width, height);
        gtk_window_set_keep_above(window, TRUE);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        // Set before the show, so a new window is mapped with its input shape already empty.
        make_click_through(m_window->widget);
        gtk_widget_show(m_window->widget);
    });
    return result;
}

bool GtkTakeoverOverlayHost::close_overlay()
{
    bool closed = false;
    main_loop::run_and_wait([this, &closed] {
        // Read before the reset, which clears the answer. A window already closed from outside
        // counts as not closed by this call.
        closed = m_window && m_window->exists();
        m_window.reset();
    });
    return closed;
}

} // namespace cua_overlay
