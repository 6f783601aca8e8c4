/*
 * Copies RGBA pixels for the tray and reorders them to ARGB, yielding nothing when size and buffer
 * disagree.
 */
#include "shell/tray/tray_image.h"

namespace windows_tray {

TrayImage copy_tray_image(std::span<std::uint8_t const> rgba, std::uint32_t width, std::uint32_t height)
{
    return TrayImage{.rgba = std::vector<std::uint8_t>(rgba.begin(), rgba.end()), .width = width, .height = height};
}

std::vector<std::uint8_t> argb32_network_order(TrayImage const& image)
{
    // Widening before multiplying keeps 65536 x 65536 from wrapping to 0 in 32 bits where size_t
    // has 64.
    std::size_t const pixels = static_cast<std::size_t>(image.width) * image.height;
    if (pixels == 0 || image.rgba.size() != pixels * 4)
        return {};
    std::vector<std::uint8_t> argb(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        argb[i * 4 + 0] = image.rgba[i * 4 + 3];
        argb[i * 4 + 1] = image.rgba[i * 4 + 0];
        argb[i * 4 + 2] = image.rgba[i * 4 + 1];
        argb[i * 4 + 3] = image.rgba[i * 4 + 2];
    }
    return argb;
}

} // namespace windows_tray
