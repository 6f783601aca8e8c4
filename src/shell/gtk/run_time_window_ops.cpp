// The AppHandle operations on windows built at run time, the display list, the pointer and the clipboard.
// From other threads they wait for the main thread to carry them out, so each answers the real outcome.
#include "shell/gtk/gtk_app.h"

#include "runtime/blocking_scope.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/shell_state.h"
#include "shell/gtk/web_window.h"
#include "support/str_cat.h"

#include <future>

namespace shell_gtk {

namespace {

using Outcome = std::expected<void, std::string>;

// Runs the task on the main thread and answers its result; `gone` when the event loop has ended before it ran.
template <typename T>
T wait_on_main(ShellState& state, T gone, std::move_only_function<T(ShellState&)> task)
{
    // Queuing and then waiting here would deadlock, since the main thread cannot turn its loop
    // while it is blocked on the future.
    if (state.on_main_thread())
        return task(state);
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // Holds the state weakly, so a queued task does not prolong its life. If the state has gone by
    // the time the closure runs, the waiting thread gets `gone`.
    run_on_main([weak = state.weak_from_this(), promise, task = std::move(task), gone]() mutable {
        auto locked = weak.lock();
        promise->set_value(locked ? task(*locked) : std::move(gone));
    });
    runtime::BlockingScope waiting;
    // NB: A task dropped unrun (the loop is gone for good) breaks the promise instead of setting it.
    try {
        return future.get();
    } catch (std::future_error const&) {
        return gone;
    }
}

// Returned as a bare unexpected, so the one helper converts to each expected type used here,
// whatever its value type.
std::unexpected<std::string> loop_gone() { return std::unexpected(std::string("the event loop has ended")); }

// A plain field by field copy; `focused` becomes `focus`. A setting added to shell::WindowSettings
// has no effect on windows built at run time until it is copied here too, and fields not named
// here keep the defaults of WindowConfig.
app_context::WindowConfig window_config(shell::WindowSettings const& settings)
{
    app_context::WindowConfig config;
    config.label = settings.label;
    config.url = settings.url;
    config.title = settings.title;
    config.decorations = settings.decorations;
    config.always_on_top = settings.always_on_top;
    config.always_on_bottom = settings.always_on_bottom;
    config.transparent = settings.transparent;
    config.skip_taskbar = settings.skip_taskbar;
    config.shadow = settings.shadow;
    config.resizable = settings.resizable;
    config.visible = settings.visible;
    config.focus = settings.focused;
    config.x = settings.x;
    config.y = settings.y;
    config.width = settings.width;
    config.height = settings.height;
    return config;
}

// Runs the operation on the window with this label, on the main thread.
Outcome on_window(ShellState& state, std::string_view label, std::move_only_function<void(WebWindow&)> operation)
{
    return wait_on_main<Outcome>(state, loop_gone(),
                                 [label = std::string(label), operation = std::move(operation)](ShellState& main) mutable
                                 -> Outcome {
                                     // The lookup happens inside the task, so no window pointer
                                     // crosses threads or goes stale while the task is queued.
                                     // Success means that the window was found and the operation
                                     // called; the operation itself reports nothing.
                                     WebWindow* window = main.find_window(label);
                                     if (!window)
                                         return std::unexpected(str_cat("window not found: ", label));
                                     operation(*window);
                                     return {};
                                 });
}

} // namespace

std::expected<void, std::string> GtkApp::build_window(shell::WindowSettings const& settings)
{
    // The settings are captured by value for the queued task. The check for the label and the
    // insertion belong to one main-thread task, so callers on different threads do not touch the
    // window map themselves.
    return wait_on_main<Outcome>(*m_state, loop_gone(), [settings](ShellState& state) -> Outcome {
        if (state.find_window(settings.label))
            return std::unexpected(str_cat("a window labelled ", settings.label, " already exists"));
        if (!state.web_context)
            return std::unexpected(std::string("the application is not running"));
        auto window = WebWindow::create(state, window_config(settings), state.page_scripts(settings.label));
        // The address must be read before the next line moves the window into the map and leaves
        // the local pointer null.
        state.note_window_url(settings.label, window->current_url());
        state.windows[settings.label] = std::move(window);
        return {};
    });
}

std::vector<std::string> GtkApp::window_labels()
{
    // Here the fallback is an empty list, so a caller cannot tell a shell that has gone from one
    // without windows.
    return wait_on_main<std::vector<std::string>>(*m_state, {},
                                                  [](ShellState& state) { return state.window_labels(); });
}

std::expected<void, std::string> GtkApp::set_window_position_physical(std::string_view label, std::int32_t x,
                                                                      std::int32_t y)
{
    return on_window(*m_state, label, [x, y](WebWindow& window) { window.move_physical(x, y); });
}

std::expected<void, std::string> GtkApp::set_window_size_physical(std::string_view label, std::uint32_t width,
                                                                  std::uint32_t height)
{
    return on_window(*m_state, label, [width, height](WebWindow& window) { window.resize_physical(width, height); });
}

std::expected<void, std::string> GtkApp::close_window(std::string_view label)
{
    // As the close button: the run-event handler may keep the window (the main window goes to the tray).
    return on_window(*m_state, label, [](WebWindow& window) { window.request_close(); });
}

std::expected<std::vector<shell::DisplayInfo>, std::string> GtkApp::list_displays()
{
    using Displays = std::expected<std::vector<shell::DisplayInfo>, std::string>;
    return wait_on_main<Displays>(*m_state, loop_gone(), [](ShellState&) -> Displays {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return std::unexpected(std::string("no display is open"));
        std::vector<shell::DisplayInfo> displays;
        int const count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor, &area);
            // GDK gives the geometry in application pixels, and the factor turns it into device
            // pixels. A monitor of 1920 by 1080 at x = 1920 with scale 2 is listed as 3840 by 2160
            // at x = 3840. The lower bound of 1 keeps a zero factor from wiping out the sizes.
            int const scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
            displays.push_back({area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                                static_cast<std::uint32_t>(area.height * scale), static_cast<double>(scale)});
        }
        return displays;
    });
}

// Commands ask from worker threads; answering nothing there would put every capture on the first monitor.
std::optional<std::pair<double, double>> GtkApp::cursor_position()
{
    using Position = std::optional<std::pair<double, double>>;
    return wait_on_main<Position>(*m_state, std::nullopt, [](ShellState&) -> Position {
        GdkDisplay* display = gdk_display_get_default();
        // Each step depends on the one before, so a missing display, seat or pointer ends in the
        // same empty answer.
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer)
            return std::nullopt;
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return std::pair<double, double>(x, y);
    });
}

std::expected<void, std::string> GtkApp::set_clipboard_image(std::span<std::uint8_t const> rgba, std::uint32_t width,
                                                             std::uint32_t height)
{
    // Four bytes per pixel with no padding: 2 by 3 pixels need exactly 24 bytes. The cast makes
    // the product a std::size_t, so where that has 64 bits, 65536 by 65536 does not wrap to zero.
    // This check must precede the pixbuf, which reads the rows by width and height and not by the
    // length of the data.
    if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
        return std::unexpected(std::string("the image's size does not match its pixels"));
    // The span only borrows the caller's pixels, so the task gets a copy of its own.
    std::vector<std::uint8_t> copy(rgba.begin(), rgba.end());
    return wait_on_main<Outcome>(*m_state, loop_gone(), [copy = std::move(copy), width, height](ShellState&) -> Outcome {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard)
            return std::unexpected(std::string("the clipboard is not available"));
        GBytes* bytes = g_bytes_new(copy.data(), copy.size());
        // TRUE says there is an alpha channel, 8 is the bits per channel, and the last argument is
        // the length of a row in bytes: 10 pixels make 40. The pixbuf keeps its own reference to
        // the bytes, so ours can be dropped right after.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                      static_cast<int>(height), static_cast<int>(width * 4));
        g_bytes_unref(bytes);
        if (!pixbuf)
            return std::unexpected(std::string("the image could not be prepared for the clipboard"));
        gtk_clipboard_set_image(clipboard, pixbuf);
        // Asks the clipboard manager to take the image over, so that it can still be pasted after
        // this program ends. The clipboard holds its own reference to the pixbuf, hence the unref
        // below.
        gtk_clipboard_store(clipboard);
        g_object_unref(pixbuf);
        return {};
    });
}

namespace {

// The eight bytes that begin each PNG file. None of them is zero, so building the view from the
// literal keeps all eight.
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";

// Atoms are interned, so equal names give equal atoms and comparing the values is enough.
bool offers(GdkAtom const* targets, int count, GdkAtom wanted)
{
    for (int i = 0; i < count; ++i) {
        if (targets[i] == wanted)
            return true;
    }
    return false;
}

// Copies one format of the clipboard into a string. GTK runs the main loop while it waits for the
// owner, so other main-thread work can happen during this call. An empty but valid answer gives an
// empty string; no answer, or a negative length, gives nullopt.
std::optional<std::string> contents_of(GtkClipboard* clipboard, char const* target)
{
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string(target));
    if (!data)
        return std::nullopt;
    gint length = 0;
    guchar const* bytes = gtk_selection_data_get_data_with_length(data, &length);
    std::optional<std::string> text;
    if (bytes && length >= 0)
        text.emplace(reinterpret_cast<char const*>(bytes), static_cast<std::size_t>(length));
    gtk_selection_data_free(data);
    return text;
}

// The image as PNG bytes: as offered when the owner offers PNG, else converted from the format GTK reads.
std::optional<std::string> image_of(GtkClipboard* clipboard, bool png_offered)
{
    if (png_offered) {
        auto png = contents_of(clipboard, "image/png");
        // The owner's bytes are used only if they begin as a PNG does; otherwise the image is read
        // again through GTK and encoded below.
        if (png && png->starts_with(PNG_SIGNATURE))
            return png;
    }
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard);
    if (!pixbuf)
        return std::nullopt;
    gchar* buffer = nullptr;
    gsize size = 0;
    std::optional<std::string> png;
    // The first nullptr declines the error details, the second ends the list of encoder options.
    // After a failure `png` stays empty and the cleanup below still runs.
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr))
        png.emplace(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return png;
}

} // namespace

std::expected<shell::ClipboardOffer, std::string> GtkApp::read_clipboard_offer()
{
    using Offer = std::expected<shell::ClipboardOffer, std::string>;
    return wait_on_main<Offer>(*m_state, loop_gone(), [](ShellState&) -> Offer {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard)
            return std::unexpected(std::string("the clipboard is not available"));
        shell::ClipboardOffer offer;
        GdkAtom* targets = nullptr;
        gint count = 0;
        // A clipboard that lists no formats is an empty offer, not an error.
        if (!gtk_clipboard_wait_for_targets(clipboard, &targets, &count))
            return offer;
        // Contents are requested only for formats on the owner's list, which spares a wait for an
        // answer that would not come.
        if (offers(targets, count, gdk_atom_intern_static_string("x-special/gnome-copied-files")))
            offer.gnome_copied_files = contents_of(clipboard, "x-special/gnome-copied-files");
        if (offers(targets, count, gdk_atom_intern_static_string("text/uri-list")))
            offer.uri_list = contents_of(clipboard, "text/uri-list");
        bool const png_offered = offers(targets, count, gdk_atom_intern_static_string("image/png"));
        bool image_offered = png_offered;
        // Looks for any other image format, such as image/bmp, and stops at the first. It is
        // skipped when PNG is offered. gdk_atom_name returns a new string, so each one is freed.
        for (int i = 0; i < count && !image_offered; ++i) {
            gchar* name = gdk_atom_name(targets[i]);
            image_offered = name && g_str_has_prefix(name, "image/");
            g_free(name);
        }
        // The list belongs to the caller and is freed only after its last use in the loop above.
        g_free(targets);
        if (image_offered)
            offer.png = image_of(clipboard, png_offered);
        return offer;
    });
}

} // namespace shell_gtk
