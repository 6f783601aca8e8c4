// The capture overlay windows (one per monitor, labelled "screenshot_capture_<monitor id>"), the hand-off of the
// main window and the Escape shortcut of a capture session. Every window request goes through the shell; these
// run on tasks of the capture commands, never on the event-loop thread.
#pragma once

#include "platform/screenshot_capture/capture_state.h"
#include "shell/window_settings.h"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace screenshot_capture {

inline constexpr std::string_view OVERLAY_LABEL_PREFIX = "screenshot_capture";
inline constexpr std::string_view OVERLAY_TITLE = "Kelvo Screenshot";
inline constexpr std::string_view ESCAPE_ACCELERATOR = "Escape";
// Sent to the overlays when Escape closes their window list; a page whose list is already closed cancels instead.
inline constexpr std::string_view CLOSE_WINDOW_LIST_EVENT = "screenshot:close-window-list";

[[nodiscard]] std::string overlay_label(std::string_view monitor_id);
// Whether a window label names a capture overlay.
[[nodiscard]] bool is_overlay_label(std::string_view label);
// How a new overlay for this monitor is built: logical position and size from the placement.
[[nodiscard]] shell::WindowSettings overlay_window_settings(std::string_view monitor_id,
                                                            OverlayPlacement const& placement);

[[nodiscard]] std::expected<void, std::string> show_overlay(shell::AppHandle& app, ActiveCapture const& capture);
[[nodiscard]] std::expected<void, std::string> show_all_cached_overlays(shell::AppHandle& app,
                                                                        ScreenshotCaptureManager& manager);
void hide_overlays(shell::AppHandle& app);
void close_overlays(shell::AppHandle& app);
// After a failed switch or window capture: the previous overlay again, else the session ends and the combined
// text goes to the main window. Answers the text the command fails with.
[[nodiscard]] std::string restore_previous_overlay_or_main(shell::AppHandle& app, ScreenshotCaptureManager& manager,
                                                           ActiveCapture const& previous, std::string message);
// A new capture that could not take over: its files go, the main window comes back and hears the message, which
// is answered.
[[nodiscard]] std::string abandon_new_capture(shell::AppHandle& app, ActiveCapture const& capture, std::string message);
// Of the monitors the capture facility listed with the capture, the one nearest to the captured rectangle (sum of
// the four differences; the first wins a tie), with its own scale factor.
// NB: The shell's own display list is not asked. On X it comes from GDK, which knows nothing of RandR monitors
// set up without an output, so it can show one display where the capture grabbed two; an overlay placed from it
// would cover the wrong monitor.
[[nodiscard]] std::expected<OverlayPlacement, std::string>
resolve_overlay_placement(std::span<ScreenshotMonitor const> monitors, std::int32_t x, std::int32_t y,
                          std::int32_t width, std::int32_t height);

[[nodiscard]] std::expected<void, std::string> hide_main_window(shell::AppHandle& app);
void restore_main_window(shell::AppHandle& app);

// Escape while an overlay shows its window list, or the page closing the list itself: tells the overlays to
// close it and answers true; answers false when no list is open (an Escape then cancels the capture).
[[nodiscard]] bool close_screenshot_window_list(shell::AppHandle& app, ScreenshotCaptureManager& manager);

void register_escape_shortcut(shell::AppHandle& app, ScreenshotCaptureManager& manager);
void unregister_escape_shortcut(shell::AppHandle& app, ScreenshotCaptureManager& manager);

} // namespace screenshot_capture
