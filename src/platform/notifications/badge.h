// The tray badge: how many task notices wait for the user, as a red disc with a white number in the top-right
// corner of the tray icon, plus a tooltip the interface chooses. A count of 0 brings back the plain application
// icon and the tooltip "Kelvo". The badge is drawn afresh from the application icon on every call.
// Home thread: the event-loop thread, which owns the tray; the drawing functions are pure and run anywhere.
#pragma once

#include "core/context/window_icon.h"
#include "shell/tray/tray_image.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace windows_tray {
class StatusNotifierItem;
}

namespace notifications {

inline constexpr std::string_view PLAIN_TRAY_TOOLTIP = "Kelvo";
inline constexpr std::uint32_t BADGE_SIZE = 32;

// The tray icon the badge command draws on. The shell lends it once the tray exists and takes it back (null)
// before the tray goes away; without a lent tray the command changes nothing.
void lend_task_badge_tray(windows_tray::StatusNotifierItem* tray);
[[nodiscard]] windows_tray::StatusNotifierItem* lent_task_badge_tray();

// Sets the tooltip (the given one for a count above 0, "Kelvo" for 0) and the icon: the application icon as it
// is for 0, else the 32 x 32 badge. No tray: success, nothing changed. No icon: success, only the tooltip changed.
// Error: "invalid tray icon" when the icon holds fewer bytes than its size says (the tooltip has changed).
[[nodiscard]] std::expected<void, std::string> set_task_notification_badge(
    windows_tray::StatusNotifierItem* tray, std::uint32_t count, std::string const& tooltip,
    std::optional<app_context::IconImage> const& icon);

// The application icon scaled to width x height with a Lanczos filter of radius 3: a vertical pass, then a
// horizontal one, weights normalised, each channel rounded and clamped once at the end. The input must hold
// width x height x 4 bytes and both sizes must be above 0.
[[nodiscard]] windows_tray::TrayImage resize_lanczos3(windows_tray::TrayImage const& source, std::uint32_t width,
                                                      std::uint32_t height);

// The 32 x 32 badge for a count of 1 or more over the (checked) application icon: the icon itself at 32 x 32,
// transparent when a side is 0, else scaled; then the disc and the number, replacing pixels.
[[nodiscard]] windows_tray::TrayImage draw_task_badge(windows_tray::TrayImage const& icon, std::uint32_t count);

} // namespace notifications
