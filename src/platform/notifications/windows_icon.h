// The product icon as a PNG file on disk, for the notification server (icon and image hints) and the desktop
// entry. The program carries both edition icons; the configured bundle icons pick one, and a copy is kept in
// the application cache folder, rewritten only when its content differs. Blocking file work; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace notifications::windows_icon {

// The embedded 512 x 512 RGBA edition icons.
[[nodiscard]] std::span<unsigned char const> personal_icon_png();
[[nodiscard]] std::span<unsigned char const> enterprise_icon_png();

// The first bundle entry ending in ".png" (any case) decides by its file name ("enterprise-icon.png" or
// "personal-icon.png", exactly); the copy is "<cache>/notification-icons/app-<sha256 of the PNG>.png".
// Errors: "Windows notification product PNG is not embedded" / "... is not configured", or the system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> prepare(std::filesystem::path const& cache_folder,
                                                                        std::vector<std::string> const& bundle_icons);

} // namespace notifications::windows_icon

namespace notifications {

// prepare() for this program: its cache folder and its configured bundle icons. The path as text.
[[nodiscard]] std::expected<std::string, std::string> prepare_windows_notification_icon_path();

} // namespace notifications
