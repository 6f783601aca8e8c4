/*
 * Turns the X11 helpers' monitor, window and pixel records into the types of the screenshot
 * interface, and their errors into its error texts. Identifiers travel as decimal text: the
 * listings print the numeric id, and a later capture finds the same monitor or window again from
 * that text. The class keeps no fields, so nothing found by a listing is remembered for the
 * capture that follows.
 */
#include "platform/x11/x11_capture_facility.h"

#include "platform/x11/capture_monitors.h"
#include "platform/x11/display_connection.h"
#include "platform/x11/screen_grab.h"
#include "platform/x11/window_capture.h"

#include <charconv>

namespace platform_x11 {

namespace {

using screenshot_capture::FacilityDisplay;
using screenshot_capture::FacilityWindow;
using screenshot_capture::RgbaImage;

std::unexpected<std::string> no_display() { return std::unexpected(std::string("cannot open the X display")); }

// The sizes are cast with no clamp, unlike those of the two record conversions below, so a
// successful grab must carry non-negative ones.
RgbaImage rgba_image(RootGrab const& grab)
{
    return RgbaImage{rgba_from_bgrx(grab.bgrx), static_cast<std::uint32_t>(grab.width),
                     static_cast<std::uint32_t>(grab.height)};
}

// The whole text must be one decimal number. "123" gives 123; "12a" stops the parse before the
// end, "-1" is no unsigned number and a value too large for the type reports an error, so those
// yield nothing.
std::optional<unsigned long> parse_id(std::string const& text)
{
    unsigned long value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// A negative size is raised to 0 before the cast, as -1 would otherwise become 4294967295.
FacilityDisplay facility_display(CaptureMonitor const& monitor)
{
    return FacilityDisplay{
        .id = std::to_string(monitor.id),
        .friendly_name = monitor.name,
        .device_name = monitor.device_name,
        .x = monitor.x,
        .y = monitor.y,
        .width = static_cast<std::uint32_t>(std::max(monitor.width, 0)),
        .height = static_cast<std::uint32_t>(std::max(monitor.height, 0)),
        .scale_factor = monitor.scale_factor,
        .primary = monitor.primary,
    };
}

// A pid of 0 means that the owner is unknown and becomes an absent value, so that it cannot be
// taken for a real process.
FacilityWindow facility_window(CaptureWindow const& window)
{
    return FacilityWindow{
        .id = std::to_string(window.id),
        .pid = window.pid ? std::optional<std::uint32_t>(window.pid) : std::nullopt,
        .minimised = window.minimised,
        .title = window.title,
        .app_name = window.app_name,
        .x = window.x,
        .y = window.y,
        .width = static_cast<std::uint32_t>(std::max(window.width, 0)),
        .height = static_cast<std::uint32_t>(std::max(window.height, 0)),
    };
}

class X11CaptureFacility final : public screenshot_capture::CaptureFacility {
public:
    std::expected<std::vector<FacilityDisplay>, std::string> list_displays() override
    {
        auto connection = open_display();
        if (!connection)
            return no_display();
        std::vector<FacilityDisplay> displays;
        for (auto const& monitor : list_capture_monitors(connection.get()))
            displays.push_back(facility_display(monitor));
        return displays;
    }

    std::expected<RgbaImage, std::string> capture_display(std::string const& display_id) override
    {
        auto connection = open_display();
        if (!connection)
            return no_display();
        for (auto const& monitor : list_capture_monitors(connection.get())) {
            // The ids are compared as text, so malformed input needs no parsing: "01" does not
            // match monitor 1 and ends in the error below, like a monitor unplugged since the
            // listing.
            if (std::to_string(monitor.id) != display_id)
                continue;
            auto grab = grab_root_area(connection.get(), monitor.x, monitor.y, monitor.width, monitor.height);
            if (!grab)
                return std::unexpected(std::move(grab.error()));
            return rgba_image(*grab);
        }
        return std::unexpected("display " + display_id + " is no longer connected");
    }

    std::expected<std::vector<FacilityWindow>, std::string> list_windows() override
    {
        auto connection = open_display();
        if (!connection)
            return no_display();
        std::vector<FacilityWindow> windows;
        for (auto const& window : list_capture_windows(connection.get()))
            windows.push_back(facility_window(window));
        return windows;
    }

    std::expected<RgbaImage, std::string> capture_window(std::string const& window_id) override
    {
        // Parsing comes before the connection, so a malformed id fails without contacting the
        // server. The window is not looked up in the listing first; the number goes straight to
        // the capture.
        auto const id = parse_id(window_id);
        if (!id)
            return std::unexpected("not a window identifier: " + window_id);
        auto connection = open_display();
        if (!connection)
            return no_display();
        auto grab = capture_window_image(connection.get(), *id);
        if (!grab)
            return std::unexpected(std::move(grab.error()));
        return rgba_image(*grab);
    }
};

} // namespace

screenshot_capture::CaptureFacilityPtr make_x11_capture_facility()
{
    return std::make_shared<X11CaptureFacility>();
}

} // namespace platform_x11
