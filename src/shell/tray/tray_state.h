// The tray icon with its two-entry menu, and the only operations that show or hide the main window on the
// user's behalf, keeping the menu's toggle text in step with them. TrayState is built once by the setup hook,
// kept until exit (dropping it removes the icon) and reached by the close rule, the single-instance callback
// and the task notifications' badge.
// Home thread: the event-loop thread; every function here runs there, and so do the tray's handlers.
#pragma once

#include "shell/tray/main_window_control.h"
#include "shell/tray/status_notifier_item.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace windows_tray {

inline constexpr std::string_view TOGGLE_VISIBILITY_ID = "toggle_visibility";
inline constexpr std::string_view QUIT_ID = "quit";
inline constexpr std::string_view SHOW_TEXT = "Show Kelvo";
inline constexpr std::string_view HIDE_TEXT = "Hide Kelvo";
inline constexpr std::string_view QUIT_TEXT = "Quit";

// The menu entry whose text show_main_window and hide_main_window change.
class TrayToggleItem {
public:
    explicit TrayToggleItem(StatusNotifierItem& icon) : m_icon(icon) {}
    [[nodiscard]] std::expected<void, std::string> set_text(std::string_view text);

private:
    StatusNotifierItem& m_icon;
};

class TrayState {
public:
    // The notification-area icon: the task notifications set its image and tooltip through it.
    [[nodiscard]] StatusNotifierItem& tray_icon() { return *m_icon; }
    [[nodiscard]] TrayToggleItem& toggle_item() { return *m_toggle; }

private:
    friend std::expected<std::unique_ptr<TrayState>, std::string> setup_windows_tray(
        MainWindowControl&, std::optional<TrayImage>, std::function<void()>, StatusNotifierOptions const&);
    TrayState() = default;

    std::unique_ptr<StatusNotifierItem> m_icon;
    std::optional<TrayToggleItem> m_toggle;
};

// Builds the icon: the toggle entry reads "Hide Kelvo" when the main window is shown and "Show Kelvo" when it is
// hidden, then "Quit"; the picture is the application's default window icon when there is one. A left click
// shows the main window; the toggle entry hides a shown window and shows a hidden one; Quit runs `quit`, which
// sets AppExitFlag and asks the shell to exit with code 0. The window must outlive the returned state.
// Errors: the icon cannot be put on the session bus.
[[nodiscard]] std::expected<std::unique_ptr<TrayState>, std::string> setup_windows_tray(
    MainWindowControl& window, std::optional<TrayImage> image, std::function<void()> quit,
    StatusNotifierOptions const& options = {});

// Shows, restores and focuses the main window, then the toggle entry reads "Hide Kelvo" (also without a tray).
void show_main_window(MainWindowControl& window, TrayState* tray);
// Hides the main window, then the toggle entry reads "Show Kelvo". Never closes the window and takes no lock,
// so the close rule may call it while a close request is handled.
void hide_main_window(MainWindowControl& window, TrayState* tray);

} // namespace windows_tray
