#include "app/run/capture_hooks.h"

#include "platform/screenshot_capture/capture_session.h"
#include "platform/screenshot_capture/capture_store.h"
#include "platform/screenshot_capture/capture_trace.h"
#include "platform/screenshot_capture/overlays.h"

namespace app_run {

shortcut_routing::CaptureHooks screenshot_capture_hooks(shell::AppHandle& app, SharedStates const& states)
{
    auto* manager = &states.get<screenshot_capture::ScreenshotCaptureManager>();
    return shortcut_routing::CaptureHooks{
        .has_screenshot_capture = [manager] { return screenshot_capture::has_screenshot_capture(*manager); },
        .cancel_screenshot_capture_session =
            [&app, manager] { return screenshot_capture::cancel_screenshot_capture_session(app, *manager); },
        .close_screenshot_window_list =
            [&app, manager] { return screenshot_capture::close_screenshot_window_list(app, *manager); },
        .screenshot_trace_warn = [](std::string_view event,
                                    std::string_view message) { screenshot_capture::screenshot_trace_warn(event, message); },
    };
}

} // namespace app_run
