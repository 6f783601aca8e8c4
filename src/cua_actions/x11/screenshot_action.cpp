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
    auto frame = platform_x11::grab_root_frame(connection.get(), display.x, display.y, display.width, display.height);
    connection.reset();
    if (!frame)
        return action_failure(str_cat("Screen capture failed: ", frame.error()));
    if (!frame->shared_memory())
        std::fputs("[CUA-screenshot-win] shared-memory grab not available, using XGetImage\n", stderr);

    std::int32_t const width = frame->width();
    std::int32_t const height = frame->height();
    auto const pixel_count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (is_blacked_out(sample_darkness(frame->bgrx(), pixel_count)))
        return blackout_refusal();

    // The rows are converted from the grab as the encoder asks for them: no image is held whole but the grab.
    int const factor = reduction_factor(width, height);
    std::int32_t const out_width = reduced_side(width, factor);
    std::int32_t const out_height = reduced_side(height, factor);
    auto png = encode_png_rows(out_width, out_height, [&](std::int32_t row, std::uint8_t* out) {
        reduce_row_to_rgba(frame->bgrx(), width, height, factor, row, out);
    });
    frame = std::unexpected(std::string());
    if (!png) {
        auto const prefix = png.error().stage == PngStage::header ? "PNG header failed: " : "PNG encoding failed: ";
        return action_failure(str_cat(prefix, png.error().reason));
    }
    constexpr std::string_view DATA_URL_PREFIX = "data:image/png;base64,";
    std::string image;
    image.reserve(DATA_URL_PREFIX.size() + (png->size() + 2) / 3 * 4);
    image.append(DATA_URL_PREFIX);
    base64::encode_append(image, *png);
    png = std::string();
    Json data{
        {"display_id", display_id(display)},
        {"width", out_width},
        {"height", out_height},
        {"sourceWidth", width},
        {"sourceHeight", height},
        {"scaleFactor", factor},
    };
    data["image"] = std::move(image);
    return action_success(std::move(data));
}

} // namespace cua_actions::x11
