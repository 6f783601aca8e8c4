/*
 * Manages the overlay windows of a capture session, along with the main window and the Escape
 * shortcut around them. Overlays are found by label: show_overlay derives it from the monitor id
 * and reuses or builds the window, while hiding, closing and list events go to the windows whose
 * label has the prefix. Failures that end the session bring the main window back and emit the
 * error. The manager's cache lists the overlays to show together, and its atomic flags record
 * whether the window list is open and the shortcut is held.
 */
#include "platform/screenshot_capture/overlays.h"

#include "platform/screenshot_capture/capture_store.h"
#include "platform/screenshot_capture/capture_trace.h"
#include "shell/app_handle.h"
#include "support/str_cat.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace screenshot_capture {

// The same monitor id gives the same label, which is how show_overlay finds a window built
// earlier.
std::string overlay_label(std::string_view monitor_id)
{
    return str_cat(OVERLAY_LABEL_PREFIX, "_", monitor_id);
}

bool is_overlay_label(std::string_view label)
{
    // Checks the prefix alone, without the underscore or an id, so other windows must not use
    // labels that begin with it.
    return label.size() >= OVERLAY_LABEL_PREFIX.size() && label.starts_with(OVERLAY_LABEL_PREFIX);
}

// The placement is in physical pixels and the window settings take logical ones: a width of 2880
// at scale 1.5 becomes 1920. The scale must not be zero, which resolve_overlay_placement ensures.
// The window starts hidden, so it is not seen before show_overlay has placed it.
shell::WindowSettings overlay_window_settings(std::string_view monitor_id, OverlayPlacement const& placement)
{
    double const scale = placement.scale_factor;
    return shell::WindowSettings{
        .label = overlay_label(monitor_id),
        .url = str_cat("index.html?kelvo-window=screenshot-capture&monitor-id=", monitor_id),
        .title = std::string(OVERLAY_TITLE),
        .decorations = false,
        .always_on_top = true,
        .always_on_bottom = false,
        .transparent = false,
        .skip_taskbar = true,
        .shadow = false,
        .resizable = false,
        .visible = false,
        .focused = true,
        .x = placement.x / scale,
        .y = placement.y / scale,
        .width = placement.width / scale,
        .height = placement.height / scale,
    };
}

static std::string two_decimals(double value)
{
    char text[64];
    // Bounded by the buffer: an extremely large value is cut short rather than written past the
    // end.
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Stops at the first failing step with a prefix naming it. Steps already taken are not undone, so
// recovery is left to the caller.
std::expected<void, std::string> show_overlay(shell::AppHandle& app, ActiveCapture const& capture)
{
    std::string const label = overlay_label(capture.selected_monitor_id);
    OverlayPlacement const& placement = capture.placement;
    screenshot_trace("overlay.show_requested",
                     str_cat("label=", label, " x=", placement.x, " y=", placement.y, " width=", placement.width,
                             " height=", placement.height, " scale=", two_decimals(placement.scale_factor)));
    if (app.window_exists(label)) {
        screenshot_trace("overlay.reuse", "reusing existing screenshot overlay window");
    } else {
        screenshot_trace("overlay.create_started", "creating screenshot overlay webview");
        if (auto built = app.build_window(overlay_window_settings(capture.selected_monitor_id, placement)); !built)
            return std::unexpected("create screenshot overlay failed: " + built.error());
        screenshot_trace("overlay.create_completed", "screenshot overlay webview created");
    }
    // Applied to new windows too: physical values avoid the rounding of the logical ones, and a
    // reused window may still have an older placement.
    if (auto moved = app.set_window_position_physical(label, placement.x, placement.y); !moved)
        return std::unexpected("position screenshot overlay failed: " + moved.error());
    if (auto sized = app.set_window_size_physical(label, placement.width, placement.height); !sized)
        return std::unexpected("resize screenshot overlay failed: " + sized.error());
    if (auto shown = app.show_window(label); !shown)
        return std::unexpected("show screenshot overlay failed: " + shown.error());
    if (auto focused = app.focus_window(label); !focused)
        return std::unexpected("focus screenshot overlay failed: " + focused.error());
    screenshot_trace("overlay.visible", "screenshot overlay shown and focused");
    return {};
}

std::expected<void, std::string> show_all_cached_overlays(shell::AppHandle& app, ScreenshotCaptureManager& manager)
{
    // Copies the captures while the lock is held, so that the slower window calls below run
    // without it.
    auto captures = manager.monitor_cache.with_locked([](std::map<std::string, ActiveCapture>& cache) {
        std::vector<ActiveCapture> list;
        list.reserve(cache.size());
        for (auto const& [id, capture] : cache)
            list.push_back(capture);
        return list;
    });
    if (!captures)
        return std::unexpected(std::string(CACHE_POISONED_TEXT));
    // Goes in order of monitor id, and each show also takes the focus, so the last id ends up
    // focused. The first failure stops the loop and leaves the remaining overlays as they were.
    for (auto const& capture : *captures)
        if (auto shown = show_overlay(app, capture); !shown)
            return shown;
    return {};
}

// Best effort: the result of each request is dropped, so one failing window does not keep the
// others from being handled.
template <typename Request>
static void for_each_overlay(shell::AppHandle& app, Request request)
{
    for (auto const& label : app.window_labels())
        if (is_overlay_label(label))
            (void)request(label);
}

// Hidden windows keep their labels, so show_overlay can reuse them instead of building a new
// webview.
void hide_overlays(shell::AppHandle& app)
{
    for_each_overlay(app, [&app](std::string const& label) { return app.hide_window(label); });
}

// Ends the overlays for good; a later show_overlay has to build them again.
void close_overlays(shell::AppHandle& app)
{
    for_each_overlay(app, [&app](std::string const& label) { return app.close_window(label); });
}

// Returns the text the caller should report. If the previous overlay comes back, that is message
// unchanged and no error event is emitted. Otherwise the session cannot go on: the captures are
// cleaned up, the main window returns, and the recovery error is appended to the message.
std::string restore_previous_overlay_or_main(shell::AppHandle& app, ScreenshotCaptureManager& manager,
                                             ActiveCapture const& previous, std::string message)
{
    auto shown = show_overlay(app, previous);
    if (shown)
        return message;
    (void)cleanup_all_captures(manager);
    restore_main_window(app);
    std::string combined = str_cat(message, "; screenshot overlay recovery failed: ", shown.error());
    emit_error(app, combined);
    return combined;
}

// Leaves the active capture and the cache alone, so a caller that stored the capture there has to
// remove it, as drop_new_capture does for the cache. The message is returned unchanged so that it
// can be passed straight on.
std::string abandon_new_capture(shell::AppHandle& app, ActiveCapture const& capture, std::string message)
{
    cleanup_capture(capture);
    restore_main_window(app);
    emit_error(app, message);
    return message;
}

// Finds the monitor whose position and size differ least in total from the rectangle. For 1920,0
// at 1920x1080, a monitor at 0,0 of equal size scores 1920 and an exact match scores 0. The
// placement takes the monitor's own geometry, not the rectangle passed in.
std::expected<OverlayPlacement, std::string> resolve_overlay_placement(std::span<ScreenshotMonitor const> monitors,
                                                                       std::int32_t x, std::int32_t y,
                                                                       std::int32_t width, std::int32_t height)
{
    if (monitors.empty())
        return std::unexpected(std::string("No display is available for the screenshot overlay."));
    auto distance = [&](ScreenshotMonitor const& monitor) {
        // Worked out in 64 bits, as the difference of two 32-bit coordinates may not fit in 32.
        auto diff = [](std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; };
        return diff(monitor.x, x) + diff(monitor.y, y) + diff(monitor.width, width) + diff(monitor.height, height);
    };
    ScreenshotMonitor const* best = &monitors.front();
    std::int64_t best_distance = distance(*best);
    for (auto const& monitor : monitors) {
        std::int64_t const d = distance(monitor);
        // Strictly less, so on a tie the earlier monitor in the list wins.
        if (d < best_distance) {
            best = &monitor;
            best_distance = d;
        }
    }
    // Replaces a zero or negative scale, since overlay_window_settings divides by it.
    double const scale = best->scale_factor > 0.0F ? static_cast<double>(best->scale_factor) : 1.0;
    return OverlayPlacement{
        .scale_factor = scale, .x = best->x, .y = best->y, .width = best->width, .height = best->height};
}

// A missing window is an error here, whereas restore_main_window quietly accepts it.
std::expected<void, std::string> hide_main_window(shell::AppHandle& app)
{
    if (!app.window_exists(MAIN_WINDOW))
        return std::unexpected(std::string("Kelvo main window was not found before screenshot capture."));
    if (auto hidden = app.hide_window(MAIN_WINDOW); !hidden)
        return std::unexpected("hide Kelvo main window before screenshot capture failed: " + hidden.error());
    screenshot_trace("main.hidden", "main window hidden before capture");
    return {};
}

// Runs on recovery paths that already carry an error, so its own failures are ignored.
// Unminimising comes first, because showing alone may leave a minimised window in the taskbar.
void restore_main_window(shell::AppHandle& app)
{
    if (!app.window_exists(MAIN_WINDOW))
        return;
    (void)app.unminimize_window(MAIN_WINDOW);
    (void)app.show_window(MAIN_WINDOW);
    (void)app.focus_window(MAIN_WINDOW);
    screenshot_trace("main.restored", "main window shown and focused");
}

bool close_screenshot_window_list(shell::AppHandle& app, ScreenshotCaptureManager& manager)
{
    // Reads and clears the flag in one step, so of two simultaneous callers just one sends the
    // event and gets true.
    if (!manager.window_list_open.exchange(false))
        return false;
    for_each_overlay(app, [&app](std::string const& label) {
        app.emit_event_to(label, CLOSE_WINDOW_LIST_EVENT, OrderedJson::object());
        return true;
    });
    screenshot_trace("overlay.window_list_closed", "the window list was closed");
    return true;
}

void register_escape_shortcut(shell::AppHandle& app, ScreenshotCaptureManager& manager)
{
    if (manager.escape_registered.load())
        return;
    auto registered = app.register_global_shortcut(ESCAPE_ACCELERATOR);
    if (!registered) {
        screenshot_trace_warn("shortcut.escape_register_failed",
                              "failed to register Escape shortcut: " + registered.error());
        return;
    }
    // Set after the registration succeeds, so a failed attempt can be repeated and
    // unregister_escape_shortcut does not release a shortcut that was not obtained here.
    manager.escape_registered.store(true);
    screenshot_trace("shortcut.escape_registered", "registered Escape shortcut");
}

void unregister_escape_shortcut(shell::AppHandle& app, ScreenshotCaptureManager& manager)
{
    // Clearing the flag in the same step makes a second call do nothing. When it was not set,
    // Escape may be registered by another part of the program and is left in place.
    if (!manager.escape_registered.exchange(false)) {
        screenshot_trace("shortcut.escape_registration_preserved",
                         "screenshot capture did not own the shared Escape shortcut");
        return;
    }
    // The flag is already clear, so a failure here is logged and not retried by a later call.
    if (auto unregistered = app.unregister_global_shortcut(ESCAPE_ACCELERATOR); !unregistered)
        screenshot_trace_warn("shortcut.escape_unregister_failed",
                              "failed to unregister Escape shortcut: " + unregistered.error());
}

} // namespace screenshot_capture
