/*
 * Picks a display, captures it through the facility and packs the pixels, the monitor list and the
 * display's geometry into a CapturedFrame. capture_monitor leads the work: it lists the displays,
 * lets choose_display pick one and then requests its image. Facility errors pass through
 * screenshot_error_message, whose permission text ScreenshotCaptureFailure later recognises to set
 * its code. The cursor helpers supply the 32-bit position that decides when no monitor id matches.
 */
#include "platform/screenshot_capture/monitor_capture.h"

#include "shell/app_handle.h"
#include "support/ascii.h"
#include "support/str_cat.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace screenshot_capture {

// Without a facility the desktop offers no capture at all; the text says so rather than blaming access.
static constexpr std::string_view NO_FACILITY_MESSAGE = "no screen capture facility is available on this desktop";

// The message holds none of the permission markers, so it comes out with the general failure
// prefix.
std::string no_facility_error()
{
    return screenshot_error_message(NO_FACILITY_MESSAGE);
}

// The text is lowered first, so "Access Denied" matches the marker "denied". The hexadecimal
// marker is the Windows access-denied code, which catches messages whose words are localised.
std::string screenshot_error_message(std::string_view facility_message)
{
    auto const lower = ascii::to_lower(facility_message);
    for (std::string_view marker : {"permission", "denied", "0x80070005"})
        if (lower.find(marker) != std::string::npos)
            return std::string(PERMISSION_TEXT);
    return str_cat("Screenshot capture failed: ", facility_message);
}

// Compares the whole text, so PERMISSION_TEXT must arrive unchanged; with a prefix added it would
// be classed as a plain capture failure. The code is worked out before message is moved away.
ScreenshotCaptureFailure ScreenshotCaptureFailure::from_message(std::string message)
{
    std::string code = message == PERMISSION_TEXT ? "screenshot.permission_required" : "screenshot.capture_failed";
    return ScreenshotCaptureFailure{.code = std::move(code), .message = std::move(message)};
}

OrderedJson ScreenshotCaptureFailure::to_json() const
{
    OrderedJson out = OrderedJson::object();
    out["code"] = code;
    out["message"] = message;
    out["platform"] = platform;
    return out;
}

// The name falls back from friendly name to device name to "Display <id>", and a missing scale
// counts as 1.0.
std::vector<ScreenshotMonitor> screenshot_monitors(std::vector<FacilityDisplay> const& displays)
{
    std::vector<ScreenshotMonitor> monitors;
    for (auto const& display : displays) {
        // Tests whether the values are present, not what they are: a display at x 0 is kept.
        if (!display.x || !display.y || !display.width || !display.height)
            continue;
        std::string name = display.friendly_name ? *display.friendly_name
                           : display.device_name ? *display.device_name
                                                 : str_cat("Display ", display.id);
        monitors.push_back(ScreenshotMonitor{
            .id = display.id,
            .name = std::move(name),
            .x = *display.x,
            .y = *display.y,
            .width = *display.width,
            .height = *display.height,
            .scale_factor = static_cast<float>(display.scale_factor.value_or(1.0)),
        });
    }
    return monitors;
}

// Adds in 64 bits and caps at the 32-bit maximum: 2147483000 + 1920 gives 2147483647. No lower cap
// is needed because b is unsigned.
static std::int32_t saturating_add(std::int32_t a, std::uint32_t b)
{
    std::int64_t const sum = static_cast<std::int64_t>(a) + static_cast<std::int64_t>(b);
    return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

bool rect_contains(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, std::int32_t px,
                   std::int32_t py)
{
    // With x 0 and width 1920, px 1919 is inside and 1920 belongs to the neighbour, so adjoining
    // displays do not both claim a point.
    return x <= px && px < saturating_add(x, width) && y <= py && py < saturating_add(y, height);
}

// The list must not be empty, since the last resort is its first element. The result points into
// displays and lives no longer than that list. An id that matches nothing falls through to the
// cursor, so the display chosen may not be the one requested.
static FacilityDisplay const* choose_display(std::vector<FacilityDisplay> const& displays,
                                             std::optional<std::string> const& monitor_id, std::int32_t cursor_x,
                                             std::int32_t cursor_y)
{
    if (monitor_id)
        for (auto const& display : displays)
            if (display.id == *monitor_id)
                return &display;
    for (auto const& display : displays)
        if (display.x && display.y && display.width && display.height
            && rect_contains(*display.x, *display.y, *display.width, *display.height, cursor_x, cursor_y))
            return &display;
    for (auto const& display : displays)
        if (display.primary.value_or(false))
            return &display;
    return &displays.front();
}

std::expected<CapturedFrame, std::string> capture_monitor(CaptureFacility* facility,
                                                          std::optional<std::string> const& monitor_id,
                                                          std::int32_t cursor_x, std::int32_t cursor_y)
{
    if (!facility)
        return std::unexpected(no_facility_error());
    auto displays = facility->list_displays();
    if (!displays)
        return std::unexpected(screenshot_error_message(displays.error()));
    if (displays->empty())
        return std::unexpected(std::string(NO_DISPLAY_TEXT));
    // This list leaves out displays without geometry, while the choice below is made from the full
    // list.
    std::vector<ScreenshotMonitor> monitors = screenshot_monitors(*displays);
    FacilityDisplay const& chosen = *choose_display(*displays, monitor_id, cursor_x, cursor_y);
    // A display picked by id, as primary or as first may lack geometry, and the values are
    // dereferenced below.
    if (!chosen.x || !chosen.y || !chosen.width || !chosen.height)
        return std::unexpected(screenshot_error_message(str_cat("the geometry of display ", chosen.id, " cannot be read")));
    auto image = facility->capture_display(chosen.id);
    if (!image)
        return std::unexpected(screenshot_error_message(image.error()));
    if (image->width == 0 || image->height == 0)
        return std::unexpected(std::string("Screenshot capture returned an empty image."));
    // width and height are those of the image, while monitor_rect comes from the display list;
    // monitor_id is the display really captured, not the requested one.
    return CapturedFrame{
        .pixels = std::move(image->pixels),
        .width = image->width,
        .height = image->height,
        .monitor_id = chosen.id,
        .monitors = std::move(monitors),
        .window_title = std::nullopt,
        .monitor_rect = {.x = *chosen.x, .y = *chosen.y, .width = static_cast<std::int32_t>(*chosen.width),
                         .height = static_cast<std::int32_t>(*chosen.height)},
        .mode = CaptureMode::Region,
    };
}

// Unlike capture_monitor, an empty list is a success here, and displays without readable geometry
// are included.
std::expected<std::vector<std::string>, std::string> list_monitor_ids_blocking(CaptureFacility* facility)
{
    if (!facility)
        return std::unexpected(no_facility_error());
    auto displays = facility->list_displays();
    if (!displays)
        return std::unexpected(screenshot_error_message(displays.error()));
    std::vector<std::string> ids;
    ids.reserve(displays->size());
    for (auto const& display : *displays)
        ids.push_back(display.id);
    return ids;
}

std::int32_t pointer_coordinate(double value)
{
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    double const rounded = std::round(value);
    // The limits are compared as doubles before the cast, because casting an out-of-range value is
    // undefined; 3e9 becomes 2147483647, and infinities are clamped too.
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

std::pair<std::int32_t, std::int32_t> cursor_for_capture(shell::AppHandle& app)
{
    auto position = app.cursor_position();
    if (!position)
        return {0, 0};
    return {pointer_coordinate(position->first), pointer_coordinate(position->second)};
}

} // namespace screenshot_capture
