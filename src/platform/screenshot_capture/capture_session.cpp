/*
 * Runs a capture session from its start to its cancel. A start takes the busy flag, clears
 * leftovers, hides the main window if asked, grabs the monitors in parallel, writes their files,
 * caches the captures, makes one of them active and then shows the overlays. Once the busy flag is
 * held, failures go through StartRun, which undoes what the reached step may have left. A cancel
 * from another task reaches a running start through the manager's atomic flags, which the start
 * polls between its steps.
 */
#include "platform/screenshot_capture/capture_session.h"

#include "platform/screenshot_capture/capture_files.h"
#include "platform/screenshot_capture/capture_store.h"
#include "platform/screenshot_capture/capture_trace.h"
#include "platform/screenshot_capture/capture_workers.h"
#include "platform/screenshot_capture/overlays.h"
#include "runtime/blocking_scope.h"
#include "shell/app_handle.h"
#include "support/str_cat.h"

#include <chrono>
#include <thread>

namespace screenshot_capture {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t elapsed_ms(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Marks the running start for a cancel to find; cleared on every way out.
class StartingMark {
public:
    explicit StartingMark(ScreenshotCaptureManager& manager) : m_manager(manager)
    {
        // Cleared before `starting` is set: in the other order a cancel arriving between the two
        // stores would be wiped out. It also drops a request left over from an earlier start.
        m_manager.start_cancelled.store(false);
        m_manager.starting.store(true);
    }
    ~StartingMark()
    {
        m_manager.starting.store(false);
        m_manager.start_cancelled.store(false);
    }
    StartingMark(StartingMark const&) = delete;
    StartingMark& operator=(StartingMark const&) = delete;

private:
    ScreenshotCaptureManager& m_manager;
};

// How far a start had come when it failed; abort chooses its undo steps by this.
enum class AbortStep { HideMain, CaptureAll, Cache, State, Overlays };

// The undo paths of one start. It only borrows the app and the manager, so it must not outlive the
// call that made it.
struct StartRun {
    shell::AppHandle& app;
    ScreenshotCaptureManager& manager;

    // Ends a failed start: undoes the step, shows the main window again, tells the interface, and
    // answers the message unchanged so that the caller can return it as its error. HideMain and
    // CaptureAll need no file cleanup here, because nothing is stored yet and capture_all_monitors
    // removes its own files.
    std::string abort(AbortStep step, std::string_view event, std::string message,
                      std::vector<ActiveCapture> const& captures = {}) const
    {
        screenshot_trace_warn(event, message);
        if (step == AbortStep::Overlays)
            close_overlays(app);
        if (step == AbortStep::Cache || step == AbortStep::State || step == AbortStep::Overlays)
            (void)cleanup_all_captures(manager);
        // Captures that had not been cached yet are known only to the caller's list. If the second
        // of three fails to cache, the third one's files can be found only through it.
        if (step == AbortStep::Cache)
            for (auto const& capture : captures)
                cleanup_capture(capture);
        restore_main_window(app);
        emit_error(app, message);
        return message;
    }

    // A cancel arrived while the start ran: undo everything and end quietly; the cancel tells the interface.
    [[nodiscard]] bool cancelled() const { return manager.start_cancelled.load(); }
    // Runs each undo step whatever the start had reached, so it fits every checkpoint. `captures`
    // stays empty before the grab; afterwards it must be passed, since the files may not be cached
    // yet.
    std::string abort_cancelled(std::vector<ActiveCapture> const& captures = {}) const
    {
        screenshot_trace_warn("capture.cancelled_during_start", std::string(START_CANCELLED_TEXT));
        close_overlays(app);
        (void)cleanup_all_captures(manager);
        for (auto const& capture : captures)
            cleanup_capture(capture);
        unregister_escape_shortcut(app, manager);
        restore_main_window(app);
        return std::string(START_CANCELLED_TEXT);
    }
};

// Captures every monitor in parallel, then writes every capture's files in parallel.
std::expected<std::vector<ActiveCapture>, std::string> capture_all_monitors(shell::AppHandle& app,
                                                                            ScreenshotCaptureManager& manager,
                                                                            std::int32_t px, std::int32_t py)
{
    runtime::Runtime& runtime = app.runtime();
    CaptureFacility* facility = manager.facility();
    // The calls that may block go to workers, and this task waits for their answers. The ids come
    // first because they decide how many grabs are started.
    auto ids = run_worker(runtime, "Display list worker failed: ", [facility] { return list_monitor_ids_blocking(facility); });
    if (!ids)
        return std::unexpected(std::move(ids.error()));

    std::vector<PendingWorker<CapturedFrame>> grabs;
    grabs.reserve(ids->size());
    for (auto const& id : *ids)
        grabs.push_back(start_worker(runtime, "Screenshot worker failed: ", [facility, id, px, py] {
            return capture_monitor(facility, id, px, py);
        }));
    std::vector<CapturedFrame> frames;
    std::optional<std::string> first_error;
    // Every grab is awaited, even after one has failed. The error kept is the first in display
    // order, not the first in time, and a single failed display fails the whole start.
    for (auto& grab : grabs) {
        auto frame = grab.await();
        if (!frame && !first_error)
            first_error = std::move(frame.error());
        else if (frame)
            frames.push_back(std::move(*frame));
    }
    if (first_error)
        return std::unexpected(std::move(*first_error));

    std::vector<PendingWorker<ActiveCapture>> writers;
    std::optional<std::string> placement_error;
    for (auto& frame : frames) {
        // Worked out before the frame is moved into the writer below; afterwards its monitor list
        // would be gone.
        auto placement = resolve_overlay_placement(frame.monitors, frame.monitor_rect.x, frame.monitor_rect.y,
                                                   frame.monitor_rect.width, frame.monitor_rect.height);
        if (!placement) {
            placement_error = std::move(placement.error());
            break;
        }
        // The writer owns its frame but only refers to the manager, which is one more reason to
        // await all writers before returning.
        writers.push_back(start_worker(runtime, "Screenshot preview worker failed: ",
                                       [&manager, frame = std::move(frame), placement = *placement] {
                                           return write_capture_files(manager, frame, placement);
                                       }));
    }
    // Writers already started are awaited even after a failed placement, so none leaves files behind.
    std::vector<ActiveCapture> captures;
    std::optional<std::string> write_error;
    for (auto& writer : writers) {
        auto capture = writer.await();
        if (capture)
            captures.push_back(std::move(*capture));
        else if (!write_error)
            write_error = std::move(capture.error());
    }
    // One failure discards the whole set, including captures whose files were written well. A
    // placement error is reported ahead of a write error.
    if (placement_error || write_error) {
        for (auto const& capture : captures)
            cleanup_capture(capture);
        return std::unexpected(std::move(placement_error ? *placement_error : *write_error));
    }
    // An empty display list passes through both loops without an error, so it is caught here.
    // Callers may therefore index the result without checking for an empty one.
    if (captures.empty())
        return std::unexpected(std::string(NO_DISPLAY_TEXT));
    return captures;
}

} // namespace

// Each capture lists several monitors, so only the one matching its selected_monitor_id counts;
// otherwise the first capture could match for any monitor in its list. With captures of two
// 1920x1080 monitors at x = 0 and x = 1920, a pointer at (2000, 500) gives index 1. A pointer
// outside all of them gives 0, as does an empty list, so the caller must make sure there is an
// element.
std::size_t capture_under_pointer(std::vector<ActiveCapture> const& captures, std::int32_t px, std::int32_t py)
{
    for (std::size_t i = 0; i < captures.size(); ++i)
        for (auto const& monitor : captures[i].monitors)
            if (monitor.id == captures[i].selected_monitor_id
                && rect_contains(monitor.x, monitor.y, monitor.width, monitor.height, px, py))
                return i;
    return 0;
}

std::expected<void, std::string> begin_screenshot_capture(shell::AppHandle& app, ScreenshotCaptureManager& manager,
                                                          bool hide)
{
    auto const started = Clock::now();
    screenshot_trace("capture.requested", "screenshot capture requested");
    // An existing session is shown again with its old pixels; `hide` has no effect then, and
    // nothing is captured anew.
    if (auto active = active_capture(manager); active) {
        screenshot_trace("capture.reuse_active",
                         str_cat("session=", active->session_id, " overlay already has an active capture"));
        auto shown = show_all_cached_overlays(app, manager);
        if (shown)
            register_escape_shortcut(app, manager);
        return shown;
    }
    // The flag comes first: cleaning up before it would delete the files of a start that is still running.
    auto busy = acquire_busy(manager);
    // Returns without abort: the session belongs to the start that holds the flag, and undoing
    // here would disturb it.
    if (!busy)
        return std::unexpected(std::move(busy.error()));
    // Declared after `busy` and so destroyed before it: the mark is cleared while this start still
    // holds the flag, and cannot wipe out the mark of the next start.
    StartingMark starting(manager);
    (void)cleanup_all_captures(manager);
    StartRun const run{app, manager};

    screenshot_trace("permission.check_started", "checking screen capture permission");
    screenshot_trace("permission.allowed", "screen capture permission is available");
    // The pointer is read before the window is hidden and the settle wait, so the monitor is
    // chosen by where the user was when asking.
    auto const [px, py] = cursor_for_capture(app);
    screenshot_trace("capture.cursor_resolved", str_cat("cursor_x=", px, " cursor_y=", py));

    if (hide) {
        if (auto hidden = hide_main_window(app); !hidden)
            return std::unexpected(run.abort(AbortStep::HideMain, "main.hide_failed", std::move(hidden.error())));
        auto const settle = manager.timings().main_window_settle;
        screenshot_trace("main.hide_settling",
                         str_cat("waiting_ms=", settle.count(), " for compositor to remove main window before capture"));
        settle_for(settle);
    } else {
        screenshot_trace("main.visibility_preserved", "main window remains visible for shortcut capture");
    }
    // The settle wait gives a cancel time to arrive; checking here saves grabbing the screens for
    // nothing.
    if (run.cancelled())
        return std::unexpected(run.abort_cancelled());

    screenshot_trace("capture.worker_started", "capturing every monitor in parallel");
    auto captures = capture_all_monitors(app, manager, px, py);
    if (!captures)
        return std::unexpected(run.abort(AbortStep::CaptureAll, "capture.worker_failed", std::move(captures.error())));
    screenshot_trace("capture.worker_completed",
                     str_cat("captured_monitors=", captures->size(), " elapsed_ms=", elapsed_ms(started)));
    if (run.cancelled())
        return std::unexpected(run.abort_cancelled(*captures));

    // All captures are cached before one becomes active, because the overlays are shown from the
    // cache.
    for (auto const& capture : *captures)
        if (auto cached = cache_monitor_capture(manager, capture); !cached)
            return std::unexpected(run.abort(AbortStep::Cache, "capture.cache_failed", std::move(cached.error()), *captures));

    // A reference into `captures`, which must stay unchanged while it is used, down to the last
    // trace.
    ActiveCapture const& chosen = (*captures)[capture_under_pointer(*captures, px, py)];
    if (auto installed = replace_active(manager, chosen); !installed)
        return std::unexpected(run.abort(AbortStep::State, "capture.state_failed", std::move(installed.error())));
    screenshot_trace("capture.state_ready", str_cat("session=", chosen.session_id, " capture state stored"));
    // A cancel may have run its own cleanup before the captures were stored, so the start has to
    // undo them itself.
    if (run.cancelled())
        return std::unexpected(run.abort_cancelled(*captures));

    manager.window_list_open.store(false); // fresh overlays show no list, whatever the last session left
    if (auto shown = show_all_cached_overlays(app, manager); !shown)
        return std::unexpected(run.abort(AbortStep::Overlays, "overlay.show_failed", std::move(shown.error())));
    register_escape_shortcut(app, manager);
    // Last check, after the shortcut is registered, so a cancel during the overlay step does not
    // leave the shortcut behind; abort_cancelled takes it back.
    if (run.cancelled())
        return std::unexpected(run.abort_cancelled(*captures));
    screenshot_trace("capture.ready",
                     str_cat("session=", chosen.session_id, " overlay ready elapsed_ms=", elapsed_ms(started)));
    return {};
}

std::expected<void, ScreenshotCaptureFailure> start_screenshot_capture(shell::AppHandle& app,
                                                                       ScreenshotCaptureManager& manager, bool hide)
{
    auto begun = begin_screenshot_capture(app, manager, hide);
    if (begun)
        return {};
    // The failure kind is derived from the message text alone, so rewording an error can change
    // whether it counts as a permission failure.
    auto failure = ScreenshotCaptureFailure::from_message(std::move(begun.error()));
    // Some errors return without passing through abort, which is what otherwise brings the main
    // window back.
    if (failure.is_permission_required())
        restore_main_window(app);
    return std::unexpected(std::move(failure));
}

std::expected<OrderedJson, std::string> get_screenshot_capture_state(ScreenshotCaptureManager& manager,
                                                                     std::optional<std::string> const& monitor_id)
{
    auto capture = capture_for_monitor(manager, monitor_id);
    if (!capture)
        return std::unexpected(std::move(capture.error()));
    return capture->metadata();
}

std::expected<void, std::string> cancel_screenshot_capture_session(shell::AppHandle& app,
                                                                   ScreenshotCaptureManager& manager)
{
    auto has = has_screenshot_capture(manager);
    if (!has)
        return std::unexpected(std::move(has.error()));
    // A start that has not stored anything yet still counts: it is told to stop and undo what it did.
    bool const start_running = manager.starting.load();
    // Only a request: the start notices it at its next checkpoint. The cleanup below still runs at
    // once for whatever is already stored.
    if (start_running)
        manager.start_cancelled.store(true);
    if (!*has && !start_running) {
        screenshot_trace("capture.cancel_noop", "no active screenshot capture to cancel");
        return {};
    }
    // On failure the shortcut and the overlays stay and no event is sent, so the user can try the
    // cancel again.
    if (auto cleaned = cleanup_all_captures(manager); !cleaned)
        return std::unexpected(std::move(cleaned.error()));
    manager.window_list_open.store(false);
    unregister_escape_shortcut(app, manager);
    close_overlays(app);
    restore_main_window(app);
    app.emit_event_to(MAIN_WINDOW, "screenshot:capture-cancelled", nullptr);
    // Sent after the cancelled event, and only once files, overlays and shortcut have been dealt
    // with.
    app.emit_event_to(MAIN_WINDOW, "screenshot:capture-settled", OrderedJson{{"reason", "cancelled"}});
    return {};
}

} // namespace screenshot_capture
