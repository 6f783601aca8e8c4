#include "cua_actions/x11/screenshot_frame.h"

#include <algorithm>

namespace cua_actions::x11 {

FrameSamples sample_darkness(std::span<std::uint8_t const> bgrx, std::uint64_t pixel_count)
{
    pixel_count = std::min<std::uint64_t>(pixel_count, bgrx.size() / 4);
    std::uint64_t const stride = std::max<std::uint64_t>(1, pixel_count / 4096);
    FrameSamples result;
    for (std::uint64_t index = 0; index < pixel_count; index += stride) {
        std::uint8_t const* pixel = bgrx.data() + index * 4;
        ++result.samples;
        if ((pixel[0] | pixel[1] | pixel[2]) < 4)
            ++result.dark;
    }
    return result;
}

bool is_blacked_out(FrameSamples const& samples)
{
    return samples.samples > 0 && samples.dark * 1000 >= samples.samples * 995;
}

int reduction_factor(std::int32_t width, std::int32_t height)
{
    std::int32_t const longer = std::max(width, height);
    if (longer >= 7680)
        return 4;
    if (longer >= 2201)
        return 2;
    return 1;
}

RgbaImage reduce_to_rgba(std::span<std::uint8_t const> bgrx, std::int32_t width, std::int32_t height, int factor)
{
    int const shift = factor == 4 ? 2 : factor == 2 ? 1 : 0;
    RgbaImage image;
    image.width = std::max(1, width >> shift);
    image.height = std::max(1, height >> shift);
    image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
    std::size_t const source_stride = static_cast<std::size_t>(width) * 4;
    std::uint8_t* out = image.pixels.data();
    if (shift == 0) {
        std::size_t const bytes = std::min(image.pixels.size(), bgrx.size());
        for (std::size_t at = 0; at + 3 < bytes; at += 4) {
            out[at] = bgrx[at + 2];
            out[at + 1] = bgrx[at + 1];
            out[at + 2] = bgrx[at];
            out[at + 3] = 255;
        }
        return image;
    }
    for (std::int32_t oy = 0; oy < image.height; ++oy) {
        for (std::int32_t ox = 0; ox < image.width; ++ox) {
            unsigned sums[3] = {0, 0, 0};
            unsigned taken = 0;
            for (int dy = 0; dy < factor; ++dy) {
                std::int32_t const sy = oy * factor + dy;
                if (sy >= height)
                    break;
                for (int dx = 0; dx < factor; ++dx) {
                    std::int32_t const sx = ox * factor + dx;
                    if (sx >= width)
                        break;
                    std::uint8_t const* pixel = bgrx.data() + static_cast<std::size_t>(sy) * source_stride +
                                                static_cast<std::size_t>(sx) * 4;
                    sums[0] += pixel[0];
                    sums[1] += pixel[1];
                    sums[2] += pixel[2];
                    ++taken;
                }
            }
            taken = std::max(taken, 1u);
            out[0] = static_cast<std::uint8_t>(sums[2] / taken);
            out[1] = static_cast<std::uint8_t>(sums[1] / taken);
            out[2] = static_cast<std::uint8_t>(sums[0] / taken);
            out[3] = 255;
            out += 4;
        }
    }
    return image;
}

} // namespace cua_actions::x11
