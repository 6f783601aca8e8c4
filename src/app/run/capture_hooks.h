// What Escape asks of screen capture, wired to the registered capture state.
#pragma once

#include "core/bridge/shared_states.h"
#include "app/run/shortcut_routing.h"

namespace app_run {

// The hooks reach the state and the shell they are given, which must outlive them.
[[nodiscard]] shortcut_routing::CaptureHooks screenshot_capture_hooks(shell::AppHandle& app,
                                                                      SharedStates const& states);

} // namespace app_run
