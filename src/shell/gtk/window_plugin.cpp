// The window and webview plugins: the subset of window queries and operations that the interface uses. A call
// names its window by "label"; without one it acts on the calling window.
#include "shell/gtk/plugin_call.h"

#include "shell/gtk/shell_state.h"
#include "shell/gtk/web_window.h"
#include "support/str_cat.h"

#include <cmath>

namespace shell_gtk {

namespace {

// A size in GTK's own units, before the scale factor. size_argument() fills it only with values
// from 0 to 65535, so int holds them.
struct LogicalSize {
    int width = 0;
    int height = 0;
};

} // namespace

// A label that names no window gives null instead of falling back to the calling window;
// handle_window_command() turns that into a failed call.
static WebWindow* target_of(PluginCall const& call)
{
    auto label = optional_text_argument(call, "label");
    return call.state.find_window(label ? *label : call.window_label);
}

// GTK measures in logical units while the page is answered in physical pixels: 800 by 600 at scale
// 2 becomes 1600 by 1200.
static Json physical_size(int width, int height, int scale)
{
    return Json { { "width", width * scale }, { "height", height * scale } };
}

// A size argument as the script API sends it: {type, width, height}, or {"Logical"|"Physical": {width, height}}.
static std::optional<LogicalSize> size_argument(Json const& value, int scale)
{
    if (!value.is_object())
        return std::nullopt;
    Json const* dimensions = &value;
    std::string kind = value.value("type", std::string());
    // The nested form wins over a "type" member: when either key holds an object, both the
    // dimensions and the kind come from it.
    for (char const* name : { "Logical", "Physical" }) {
        if (auto inner = value.find(name); inner != value.end() && inner->is_object()) {
            dimensions = &*inner;
            kind = name;
        }
    }
    auto width = dimensions->find("width");
    auto height = dimensions->find("height");
    if (width == dimensions->end() || height == dimensions->end() || !width->is_number() || !height->is_number())
        return std::nullopt;
    // Any kind other than "Physical" counts as logical and passes undivided. At scale 2, a
    // physical 1600 by 1200 becomes 800 by 600.
    double divisor = kind == "Physical" ? scale : 1;
    double w = width->get<double>() / divisor;
    double h = height->get<double>() / divisor;
    // The range is checked while the values are still doubles, so the rounding and the cast to int
    // below cannot overflow. Zero is let through; set_size raises it to 1 itself.
    if (!std::isfinite(w) || !std::isfinite(h) || w < 0 || h < 0 || w > 65535 || h > 65535)
        return std::nullopt;
    // Halves round away from zero: a physical width of 801 at scale 2 is 400.5 and becomes 401.
    return LogicalSize { .width = static_cast<int>(std::lround(w)), .height = static_cast<int>(std::lround(h)) };
}

static void center_window(GtkWindow* window)
{
    // A window that is not realized has no GdkWindow yet, so there is no monitor it is on and the
    // primary one is taken.
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface)
                                  : gdk_display_get_primary_monitor(display);
    // A display need not name a primary monitor; the first one stands in, and with no monitor at
    // all the window stays where it is.
    if (!monitor)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return;
    GdkRectangle area {};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    // The work area's own origin must be added, since it is not zero on a second monitor. With an
    // area at x 1920 that is 1920 wide, a window 800 wide goes to 1920 + 560 = 2480. A window
    // larger than the area gets a negative offset and sticks out evenly on both sides.
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

// Answers the commands that only read state. An empty optional means the command is not a query,
// which lets handle_window_command() try the operations next.
static std::optional<CommandResult> window_query(PluginCall const& call, WebWindow& window)
{
    GtkWindow* gtk = window.gtk_window();
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gtk));
    std::string_view command = call.command;
    // GTK returns null for a window without a title, and a string value must not be built from a
    // null pointer.
    if (command == "title")
        return Json(gtk_window_get_title(gtk) ? gtk_window_get_title(gtk) : "");
    if (command == "is_visible")
        return Json(window.is_visible());
    if (command == "is_focused")
        return Json(window.is_focused());
    if (command == "is_maximized")
        return Json(window.is_maximized());
    if (command == "is_minimized")
        return Json(window.is_minimized());
    if (command == "is_fullscreen")
        return Json(window.is_fullscreen());
    if (command == "is_decorated")
        return Json(static_cast<bool>(gtk_window_get_decorated(gtk)));
    if (command == "is_resizable")
        return Json(static_cast<bool>(gtk_window_get_resizable(gtk)));
    if (command == "is_closable")
        return Json(static_cast<bool>(gtk_window_get_deletable(gtk)));
    if (command == "is_enabled")
        return Json(true);
    if (command == "scale_factor")
        return Json(static_cast<double>(scale));
    if (command == "theme")
        return Json("light");
    if (command == "inner_size") {
        // The inner size is that of the web view, not of the window around it, so it can be
        // smaller than the outer size.
        GtkWidget* view = GTK_WIDGET(window.web_view());
        return physical_size(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view), scale);
    }
    if (command == "outer_size") {
        int width = 0;
        int height = 0;
        gtk_window_get_size(gtk, &width, &height);
        return physical_size(width, height, scale);
    }
    // Both names get the same answer: the window position GTK reports, scaled to physical pixels.
    if (command == "inner_position" || command == "outer_position") {
        int x = 0;
        int y = 0;
        gtk_window_get_position(gtk, &x, &y);
        return Json { { "x", x * scale }, { "y", y * scale } };
    }
    return std::nullopt;
}

// Carries out the commands that change the window. A null Json is success without a value, a
// command_failure() is an answer too, and only an empty optional means the command is unknown
// here.
static std::optional<CommandResult> window_plugin_operation(PluginCall const& call, WebWindow& window)
{
    GtkWindow* gtk = window.gtk_window();
    std::string_view command = call.command;
    if (command == "show") {
        window.show();
        return Json();
    }
    if (command == "minimize") {
        window.minimize();
        return Json();
    }
    if (command == "unminimize") {
        window.unminimize();
        return Json();
    }
    if (command == "set_focus") {
        window.focus();
        return Json();
    }
    if (command == "center") {
        center_window(gtk);
        return Json();
    }
    if (command == "internal_toggle_maximize") {
        if (window.is_maximized())
            gtk_window_unmaximize(gtk);
        else
            gtk_window_maximize(gtk);
        return Json();
    }
    if (command == "set_size" || command == "set_min_size") {
        // Both size commands share this parsing, so a physical size is already divided by the
        // window's scale factor when GTK gets it.
        auto size = size_argument(json_argument(call, "value"), gtk_widget_get_scale_factor(GTK_WIDGET(gtk)));
        if (!size)
            return command_failure(str_cat("invalid args `value` for command `", command, "`: expected a size"));
        if (command == "set_size") {
            // gtk_window_resize() accepts only positive sizes, while size_argument() lets 0
            // through.
            gtk_window_resize(gtk, std::max(size->width, 1), std::max(size->height, 1));
            return Json();
        }
        GdkGeometry geometry {};
        geometry.min_width = size->width;
        geometry.min_height = size->height;
        // The mask tells GTK which fields of the geometry count, so only the two minimum fields
        // are read and the zeroed rest sets no limit.
        gtk_window_set_geometry_hints(gtk, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        return Json();
    }
    return std::nullopt;
}

// Without a seat or a pointer device the answer is 0, 0 rather than a failure.
static Json cursor_position()
{
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0;
    int y = 0;
    if (pointer)
        gdk_device_get_position(pointer, nullptr, &x, &y);
    return Json { { "x", x }, { "y", y } };
}

void handle_window_command(PluginCall&& call)
{
    // This and the cursor position concern no single window, so they are answered before the
    // lookup and work even when the label names no window.
    if (call.command == "get_all_windows")
        return call.answer(Json(call.state.window_labels()));
    if (call.command == "cursor_position")
        return call.answer(cursor_position());
    WebWindow* window = target_of(call);
    if (!window)
        return call.fail("window not found");
    // The optional tells whether the command was recognised, not whether it succeeded: a set_size
    // with a bad argument comes back filled, is answered as its failure and never reaches the
    // unsupported reply below.
    if (auto answer = window_query(call, *window))
        return call.answer(std::move(*answer));
    if (auto answer = window_plugin_operation(call, *window))
        return call.answer(std::move(*answer));
    call.fail(unsupported_command(call));
}

void handle_webview_command(PluginCall&& call)
{
    if (call.command != "get_all_webviews")
        return call.fail(unsupported_command(call));
    // Starts as an explicit array so that having no windows answers [] and not null.
    Json webviews = Json::array();
    // A window holds exactly one web view, so the window's label serves as the label of both.
    for (auto const& label : call.state.window_labels())
        webviews.push_back(Json { { "label", label }, { "windowLabel", label } });
    call.answer(std::move(webviews));
}

} // namespace shell_gtk
