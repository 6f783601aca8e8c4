#include "cua_actions/actuator_result.h"
#include "cua_actions/display_selection.h"
#include "cua_actions/x11/actions.h"
#include "cua_actions/x11/png_encode.h"
#include "cua_actions/x11/screenshot_frame.h"

#include "platform/x11/display_connection.h"
#include "platform/x11/screen_grab.h"
#include "support/base64.h"
#include "support/str_cat.h"

#include <cstdio>

namespace cua_actions::x11 {

namespace {

constexpr std::string_view BLACKOUT_ERROR =
    "Windows secure desktop is active (for example a UAC confirmation dialog). Screenshot and input are blocked by "
    "the OS. Please confirm or dismiss the system dialog manually, then retry.";

Json blackout_refusal()
{
    std::fputs("[CUA-screenshot-win] secure desktop blackout detected; refusing black frame screenshot\n", stderr);
    auto result = action_failure(BLACKOUT_ERROR);
    result["data"] = Json{{"code", "windows_secure_desktop_blocked"}};
    return result;
}

} // namespace

Json handle_screenshot(Json const& params)
{
    WinDisplay const display = selected_display(params);
    auto connection = platform_x11::open_display();
    if (!connection)
        return action_failure("GetDC failed");
    auto grab = platform_x11::grab_root_area(connection.get(), display.x, display.y, display.width, display.height);
    connection.reset();
    if (!grab)
        return action_failure(str_cat("Screen capture failed: ", grab.error()));
    if (!grab->shared_memory)
        std::fputs("[CUA-screenshot-win] shared-memory grab not available, using XGetImage\n", stderr);

    auto const pixel_count = static_cast<std::uint64_t>(grab->width) * static_cast<std::uint64_t>(grab->height);
    if (is_blacked_out(sample_darkness(grab->bgrx, pixel_count)))
        return blackout_refusal();

    int const factor = reduction_factor(grab->width, grab->height);
    RgbaImage const image = reduce_to_rgba(grab->bgrx, grab->width, grab->height, factor);
    grab->bgrx = {};
    auto png = encode_png(image);
    if (!png) {
        auto const prefix = png.error().stage == PngStage::header ? "PNG header failed: " : "PNG encoding failed: ";
        return action_failure(str_cat(prefix, png.error().reason));
    }
    return action_success(Json{
        {"display_id", display_id(display)},
        {"width", image.width},
        {"height", image.height},
        {"sourceWidth", grab->width},
        {"sourceHeight", grab->height},
        {"scaleFactor", factor},
        {"image", str_cat("data:image/png;base64,", base64::encode(*png))},
    });
}

} // namespace cua_actions::x11
