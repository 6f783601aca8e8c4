// The page-load hook of every web view: each load start and finish is reported on standard error and in the
// log, and each finished load starts a renderer-ready watchdog that probes the page once if the interface has
// not reported ready by then. The hook runs on the event-loop thread; the watchdog on the runtime.
#pragma once

#include "shell/app_builder.h"

#include <chrono>
#include <string>

namespace renderer_diagnostics {

inline constexpr std::chrono::milliseconds RENDERER_READY_TIMEOUT { 7'000 };

void handle_page_load(shell::AppHandle& app, shell::PageLoadEvent const& event,
                      std::chrono::milliseconds ready_timeout = RENDERER_READY_TIMEOUT);

// After `delay`, unless RENDERER_READY is set by then: an error record with the window's address, and the probe
// script in that window. Checks once. The application must outlive its runtime's timers and tasks.
void spawn_renderer_ready_watchdog(shell::AppHandle& app, std::string window_label, std::chrono::milliseconds delay);

} // namespace renderer_diagnostics
