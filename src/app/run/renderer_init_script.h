// The scripts of the renderer start-up diagnostics. Constants; any thread.
//  - The initialization script runs in every page after the shell's bridge script: it marks the page
//    (window.__KELVO_INIT_MARKER__), defines window.__KELVO_REPORT_STARTUP__(phase, payload = {}) and reports
//    the page's own start-up phases through the renderer_startup_diagnostic command.
//  - The probe script is run by the renderer-ready watchdog in a page that never reported ready: it reports
//    what the page holds and marks the window title.
#pragma once

#include <string_view>

namespace renderer_diagnostics {

inline constexpr std::string_view INIT_MARKER = "renderer-startup-diagnostic-v1";

// Begins with a line break and a semicolon and wraps everything in one function, so it can follow any script.
[[nodiscard]] std::string_view renderer_initialization_script();
[[nodiscard]] std::string_view renderer_timeout_probe_script();

} // namespace renderer_diagnostics
