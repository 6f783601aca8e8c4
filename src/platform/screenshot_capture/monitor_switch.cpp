/*
 * Moves the running session to another monitor and serves preview images. A cached capture is
 * installed at once and the cached overlays are shown; otherwise the overlays are hidden, the
 * display is captured, its files are written, and the result is cached, installed and shown. Each
 * failing stage of a fresh capture undoes what came before it: the previous overlay returns while
 * nothing new is installed, and later failures discard the new capture.
 */
#include "platform/screenshot_capture/monitor_switch.h"

#include "platform/screenshot_capture/capture_files.h"
#include "platform/screenshot_capture/capture_store.h"
#include "platform/screenshot_capture/capture_trace.h"
#include "platform/screenshot_capture/capture_workers.h"
#include "platform/screenshot_capture/monitor_capture.h"
#include "platform/screenshot_capture/overlays.h"
#include "runtime/blocking_scope.h"
#include "shell/app_handle.h"
#include "support/str_cat.h"

#include <chrono>
#include <thread>

namespace screenshot_capture {

// The new capture failed to take over: it goes with its files, and its cache entry with it, so the cache
// never names deleted files.
static std::string drop_new_capture(shell::AppHandle& app, ScreenshotCaptureManager& manager,
                                    ActiveCapture const& capture, std::string message)
{
    (void)manager.monitor_cache.with_locked([&capture](std::map<std::string, ActiveCapture>& cache) {
        // The path is compared as well as the id, so an entry for the same monitor that belongs to
        // another capture stays in the cache.
        if (auto found = cache.find(capture.selected_monitor_id);
            found != cache.end() && found->second.raw_path == capture.raw_path)
            cache.erase(found);
    });
    return abandon_new_capture(app, capture, std::move(message));
}

std::expected<OrderedJson, std::string> switch_screenshot_monitor(shell::AppHandle& app,
                                                                  ScreenshotCaptureManager& manager,
                                                                  std::string const& monitor_id)
{
    // Taken before the active capture is read and kept in a local until the function returns, so
    // the whole switch runs under it.
    auto busy = acquire_busy(manager);
    if (!busy)
        return std::unexpected(std::move(busy.error()));
    // Needed after a failed capture, to bring its overlay back.
    auto previous = active_capture(manager);
    if (!previous)
        return std::unexpected(std::move(previous.error()));
    screenshot_trace("monitor_switch.requested",
                     str_cat("from_monitor=", previous->selected_monitor_id, " to_monitor=", monitor_id));
    // Two levels of result: an error means the lookup failed, while an empty value just means this
    // monitor needs a fresh capture.
    auto cached = cached_monitor_capture(manager, monitor_id);
    if (!cached)
        return std::unexpected(std::move(cached.error()));
    if (*cached) {
        if (auto installed = replace_active(manager, **cached); !installed)
            return std::unexpected(std::move(installed.error()));
        if (auto shown = show_all_cached_overlays(app, manager); !shown)
            return std::unexpected(std::move(shown.error()));
        screenshot_trace("monitor_switch.cache_hit", str_cat("monitor=", monitor_id, " session=", (*cached)->session_id));
        return (*cached)->metadata();
    }

    auto const started = std::chrono::steady_clock::now();
    // Fallback for capture_monitor, used when monitor_id matches no listed display.
    auto const [px, py] = cursor_for_capture(app);
    // The overlays would otherwise appear in the captured pixels; the pause gives the desktop time
    // to remove them from the screen.
    hide_overlays(app);
    settle_for(manager.timings().overlay_settle);
    CaptureFacility* facility = manager.facility();
    // Gathers capture, placement and file writing into one result, so their failures share the
    // single recovery path below.
    auto captured = [&]() -> std::expected<ActiveCapture, std::string> {
        auto frame = run_worker(app.runtime(), "Screenshot worker failed: ",
                                [&] { return capture_monitor(facility, monitor_id, px, py); });
        if (!frame)
            return std::unexpected(std::move(frame.error()));
        auto const& rect = frame->monitor_rect;
        // Matched by the captured display's rectangle, which also holds when the capture fell back
        // to a display other than the requested one.
        auto placement = resolve_overlay_placement(frame->monitors, rect.x, rect.y, rect.width, rect.height);
        if (!placement)
            return std::unexpected(std::move(placement.error()));
        return run_worker(app.runtime(), "Screenshot preview worker failed: ",
                          [&] { return write_capture_files(manager, *frame, *placement); });
    }();
    // The previous capture has not been replaced yet, so showing its overlay again is enough to
    // resume the session.
    if (!captured)
        return std::unexpected(restore_previous_overlay_or_main(app, manager, *previous, std::move(captured.error())));

    // A failed cache write is merely logged: the switch can go on without the entry, at the cost
    // of a new capture next time.
    if (auto stored = cache_monitor_capture(manager, *captured); !stored)
        screenshot_trace_warn("monitor_switch.cache_failed", stored.error());
    if (auto installed = replace_active(manager, *captured); !installed)
        return std::unexpected(drop_new_capture(app, manager, *captured, std::move(installed.error())));
    // Covers the settling pause, the capture and the file writing, but not showing the overlay.
    auto const elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    screenshot_trace("monitor_switch.completed", str_cat("monitor=", monitor_id, " session=", captured->session_id,
                                                         " elapsed_ms=", elapsed));
    // The new capture is already active here, so it is taken out before its files are deleted;
    // otherwise the session would name files that are gone.
    if (auto shown = show_overlay(app, *captured); !shown) {
        (void)take_active(manager);
        return std::unexpected(drop_new_capture(app, manager, *captured, std::move(shown.error())));
    }
    return captured->metadata();
}

// Reads the file on the calling thread, so the call blocks for as long as the disk does.
std::expected<std::string, std::string> get_screenshot_preview(ScreenshotCaptureManager& manager,
                                                               std::optional<std::string> const& monitor_id)
{
    auto capture = capture_for_monitor(manager, monitor_id);
    if (!capture)
        return std::unexpected(std::move(capture.error()));
    auto bytes = read_whole_file(capture->preview_path);
    if (!bytes)
        return std::unexpected("read screenshot preview failed: " + bytes.error());
    return std::move(*bytes);
}

} // namespace screenshot_capture
