/*
 * Lists the windows of other programs for the user to pick from, and turns a picked one into the
 * session's active capture. The blocking functions talk to the capture facility on workers, while
 * the two functions that take the app handle run those workers and keep the session state in step.
 * Both flows share the manager: listing sets its window_list_open flag and picking clears it. A
 * pick hides the overlays, captures, writes the files, installs the new capture and shows it, in
 * that order. Once the overlays are hidden, a failing step has to bring back an overlay or the
 * main window.
 */
#include "platform/screenshot_capture/window_capture.h"

#include "platform/screenshot_capture/capture_files.h"
#include "platform/screenshot_capture/capture_store.h"
#include "platform/screenshot_capture/capture_trace.h"
#include "platform/screenshot_capture/capture_workers.h"
#include "platform/screenshot_capture/overlays.h"
#include "runtime/blocking_scope.h"
#include "shell/app_handle.h"
#include "support/unicode_trim.h"

#include <thread>
#include <unistd.h>

namespace screenshot_capture {

OrderedJson ScreenshotWindowInfo::to_json() const
{
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["appName"] = app_name;
    out["title"] = title;
    out["x"] = x;
    out["y"] = y;
    out["width"] = width;
    out["height"] = height;
    return out;
}

// Answers the entry to offer for one facility window, or none to leave it out. A window that lacks
// a value the entry needs is dropped, not filled in with a default.
static std::optional<ScreenshotWindowInfo> listed(FacilityWindow const& window, std::uint32_t own_pid)
{
    // A window of unknown process is left out as well, since it cannot be told apart from one of
    // ours.
    if (!window.pid || *window.pid == own_pid)
        return std::nullopt;
    // An unknown state counts as minimised.
    if (!window.minimised || *window.minimised)
        return std::nullopt;
    if (!window.title || !window.app_name || !window.width || !window.height)
        return std::nullopt;
    std::string title(string_utils::trim_white_space(*window.title));
    // Both limits are inclusive: 80 by 60 is kept, 79 by 600 is not. The title is tested after
    // trimming, so one made only of spaces counts as empty.
    if (*window.width < 80 || *window.height < 60 || title.empty())
        return std::nullopt;
    // Only presence is tested, so a window at 0, 0 passes.
    if (!window.x || !window.y)
        return std::nullopt;
    return ScreenshotWindowInfo{
        .id = window.id,
        .app_name = std::string(string_utils::trim_white_space(*window.app_name)),
        .title = std::move(title),
        .x = *window.x,
        .y = *window.y,
        .width = *window.width,
        .height = *window.height,
    };
}

std::expected<std::vector<ScreenshotWindowInfo>, std::string> list_windows_blocking(CaptureFacility* facility,
                                                                                   std::uint32_t own_pid)
{
    if (!facility)
        return std::unexpected(no_facility_error());
    auto windows = facility->list_windows();
    if (!windows)
        return std::unexpected(screenshot_error_message(windows.error()));
    std::vector<ScreenshotWindowInfo> kept;
    for (auto const& window : *windows) {
        if (auto info = listed(window, own_pid))
            kept.push_back(std::move(*info));
        // The limit counts kept windows, not examined ones: of 130 windows with 20 filtered out,
        // the first 100 of the other 110 are answered, in the facility's order.
        if (kept.size() == MAX_LISTED_WINDOWS)
            break;
    }
    return kept;
}

std::expected<CapturedFrame, std::string> capture_window_blocking(CaptureFacility* facility,
                                                                  std::string const& window_id,
                                                                  std::vector<ScreenshotMonitor> const& monitors,
                                                                  std::string const& monitor_id,
                                                                  MonitorRect const& rect)
{
    if (!facility)
        return std::unexpected(no_facility_error());
    // The picked window may have closed since the page got its list, so the windows are read
    // again; this also supplies the title.
    auto windows = facility->list_windows();
    if (!windows)
        return std::unexpected(screenshot_error_message(windows.error()));
    // The search runs over the unfiltered windows, so one that has been minimised or shrunk since
    // the listing is still found and the facility decides whether it can be captured.
    auto const found = std::ranges::find(*windows, window_id, &FacilityWindow::id);
    if (found == windows->end())
        return std::unexpected(std::string("The selected window is no longer available."));
    // The substitute is for a missing title only; an empty one is kept.
    std::string title = found->title.value_or("Window");
    auto image = facility->capture_window(window_id);
    if (!image)
        return std::unexpected(screenshot_error_message(image.error()));
    if (image->width == 0 || image->height == 0)
        return std::unexpected(std::string("Window capture returned an empty image."));
    // The monitor id and rectangle are the caller's display, wherever the window stands; width and
    // height are those of the window's image and may differ from the rectangle's.
    return CapturedFrame{
        .pixels = std::move(image->pixels),
        .width = image->width,
        .height = image->height,
        .monitor_id = monitor_id,
        .monitors = monitors,
        .window_title = std::move(title),
        .monitor_rect = rect,
        .mode = CaptureMode::Window,
    };
}

std::expected<OrderedJson, std::string> list_screenshot_windows(shell::AppHandle& app,
                                                               ScreenshotCaptureManager& manager)
{
    CaptureFacility* facility = manager.facility();
    auto const own_pid = static_cast<std::uint32_t>(::getpid());
    auto windows = run_worker(app.runtime(), "Window list worker failed: ",
                              [facility, own_pid] { return list_windows_blocking(facility, own_pid); });
    if (!windows)
        return std::unexpected(std::move(windows.error()));
    OrderedJson list = OrderedJson::array();
    for (auto const& window : *windows)
        list.push_back(window.to_json());
    // Set only after a successful listing, even an empty one. A failed listing leaves the flag as
    // it was, so Escape is not spent on closing a list that never opened.
    manager.window_list_open.store(true);
    return list;
}

std::expected<OrderedJson, std::string> capture_screenshot_window(shell::AppHandle& app,
                                                                  ScreenshotCaptureManager& manager,
                                                                  std::string const& window_id,
                                                                  std::optional<std::string> const& monitor_id)
{
    // The page hid its list on the pick, whatever the capture's outcome.
    manager.window_list_open.store(false);
    // The result is held until the function returns, so it spans the capture, the file writing and
    // the showing.
    auto busy = acquire_busy(manager);
    if (!busy)
        return std::unexpected(std::move(busy.error()));
    // This capture supplies the displays and the placement for the new one, and is what the user
    // gets back if the window capture fails.
    auto previous = capture_for_monitor(manager, monitor_id);
    if (!previous)
        return std::unexpected(std::move(previous.error()));
    // The overlays go first and get time to leave the screen, as one still visible could end up in
    // the picture. Errors up to here return directly because nothing on screen has changed.
    hide_overlays(app);
    settle_for(manager.timings().overlay_settle);
    CaptureFacility* facility = manager.facility();
    // Gathers the display lookup, the capture and the file writing into one result, so a failure
    // in any of them takes the same way back below.
    auto captured = [&]() -> std::expected<ActiveCapture, std::string> {
        auto const display = std::ranges::find(previous->monitors, previous->selected_monitor_id, &ScreenshotMonitor::id);
        if (display == previous->monitors.end())
            return std::unexpected(std::string("Selected display is no longer available."));
        MonitorRect const rect{.x = display->x, .y = display->y, .width = static_cast<std::int32_t>(display->width),
                               .height = static_cast<std::int32_t>(display->height)};
        auto frame = run_worker(app.runtime(), "Window capture worker failed: ", [&] {
            return capture_window_blocking(facility, window_id, previous->monitors, previous->selected_monitor_id, rect);
        });
        if (!frame)
            return std::unexpected(std::move(frame.error()));
        // The previous placement is reused, so the new overlay covers the same monitor.
        return run_worker(app.runtime(), "Screenshot preview worker failed: ",
                          [&] { return write_capture_files(manager, *frame, previous->placement); });
    }();
    // Nothing has been installed yet, so the previous capture can still be shown again.
    if (!captured)
        return std::unexpected(restore_previous_overlay_or_main(app, manager, *previous, std::move(captured.error())));
    // From here on the new capture has files, which a failure must remove too.
    if (auto installed = replace_active(manager, *captured); !installed)
        return std::unexpected(abandon_new_capture(app, *captured, std::move(installed.error())));
    // The capture is already installed at this point. It is taken out before being abandoned, or
    // the manager would keep a capture whose files are gone.
    if (auto shown = show_overlay(app, *captured); !shown) {
        (void)take_active(manager);
        return std::unexpected(abandon_new_capture(app, *captured, std::move(shown.error())));
    }
    return captured->metadata();
}

} // namespace screenshot_capture
