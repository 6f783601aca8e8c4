// The interface commands of screen capture sessions. The session commands run as tasks of the asynchronous
// runtime (they wait on workers and the shell); the state, preview, cursor, settings, discard and cancel bodies
// answer at once. The preview answers raw bytes (a binary JSON value), which the shells deliver as such.
#pragma once

#include "app/bridge/command_binding.h"

#include <expected>
#include <string>

namespace screenshot_capture {

class ScreenshotCaptureManager;

inline constexpr std::string_view SETTINGS_URI = "ms-settings:privacy-graphicscaptureprogrammatic";

// Opens the capture settings page through the desktop's opener.
[[nodiscard]] std::expected<void, std::string> open_screen_capture_settings();

CommandBindings command_bindings();

} // namespace screenshot_capture
