// The interface commands of screen capture sessions. The session commands run as tasks of the asynchronous
// runtime (they wait on workers and the shell); the state, preview, cursor, settings, discard and cancel bodies
// answer at once. The preview answers raw bytes (a binary JSON value), which the shells deliver as such.
#pragma once

#include "core/bridge/command_binding.h"

#include <expected>
#include <string>

namespace screenshot_capture {

class ScreenshotCaptureManager;

// X11 has no screen capture permission, so there is no settings page to open: this always fails with that text,
// and nothing is started.
inline constexpr std::string_view SETTINGS_UNAVAILABLE = "Screen capture settings are not available on this desktop";

// Would open the capture settings page; on this desktop it answers SETTINGS_UNAVAILABLE.
[[nodiscard]] std::expected<void, std::string> open_screen_capture_settings();

CommandBindings command_bindings();

} // namespace screenshot_capture
