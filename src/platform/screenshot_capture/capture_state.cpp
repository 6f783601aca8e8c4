/*
 * Turns a capture record into the JSON answer for the interface and builds the manager that holds
 * the session state. metadata writes the capture's own fields and uses monitor_json for each
 * display in its list. Scratch paths and the overlay placement are left out of the answer.
 */
#include "platform/screenshot_capture/capture_state.h"

namespace screenshot_capture {

static OrderedJson monitor_json(ScreenshotMonitor const& monitor)
{
    OrderedJson out = OrderedJson::object();
    out["id"] = monitor.id;
    out["name"] = monitor.name;
    out["x"] = monitor.x;
    out["y"] = monitor.y;
    out["width"] = monitor.width;
    out["height"] = monitor.height;
    out["scaleFactor"] = monitor.scale_factor;
    return out;
}

OrderedJson ActiveCapture::metadata() const
{
    OrderedJson out = OrderedJson::object();
    out["sessionId"] = session_id;
    // Any mode other than Window is reported as "region".
    out["mode"] = mode == CaptureMode::Window ? "window" : "region";
    out["sourceWidth"] = source_width;
    out["sourceHeight"] = source_height;
    out["previewWidth"] = preview_width;
    out["previewHeight"] = preview_height;
    out["selectedMonitorId"] = selected_monitor_id;
    // The key is present even without a title, as null, so a reader can tell no title from an
    // empty one.
    out["selectedWindowTitle"] = selected_window_title ? OrderedJson(*selected_window_title) : OrderedJson(nullptr);
    OrderedJson list = OrderedJson::array();
    for (auto const& monitor : monitors)
        list.push_back(monitor_json(monitor));
    out["monitors"] = std::move(list);
    return out;
}

ScreenshotCaptureManager::ScreenshotCaptureManager(CaptureFacilityPtr facility, CaptureTimings timings,
                                                   std::filesystem::path scratch_parent)
    : m_facility(std::move(facility))
    , m_timings(timings)
    , m_scratch_parent(std::move(scratch_parent))
{
}

} // namespace screenshot_capture
