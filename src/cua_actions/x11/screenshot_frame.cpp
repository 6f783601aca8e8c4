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

std::int32_t reduced_side(std::int32_t side, int factor)
{
    int const shift = factor == 4 ? 2 : factor == 2 ? 1 : 0;
    return std::max(1, side >> shift);
}

void reduce_row_to_rgba(std::span<std::uint8_t const> bgrx, std::int32_t width, std::int32_t height, int factor,
                        std::int32_t out_row, std::uint8_t* out)
{
    std::int32_t const out_width = reduced_side(width, factor);
    std::size_t const source_stride = static_cast<std::size_t>(width) * 4;
    if (factor == 1) {
        std::size_t const at = static_cast<std::size_t>(out_row) * source_stride;
        std::size_t const bytes = at < bgrx.size() ? std::min(source_stride, bgrx.size() - at) : 0;
        std::uint8_t const* in = bgrx.data() + at;
        for (std::size_t i = 0; i + 3 < bytes; i += 4) {
            out[i] = in[i + 2];
            out[i + 1] = in[i + 1];
            out[i + 2] = in[i];
            out[i + 3] = 255;
        }
        return;
    }
    for (std::int32_t ox = 0; ox < out_width; ++ox) {
        unsigned sums[3] = {0, 0, 0};
        unsigned taken = 0;
        for (int dy = 0; dy < factor; ++dy) {
            std::int32_t const sy = out_row * factor + dy;
            if (sy >= height)
                break;
            for (int dx = 0; dx < factor; ++dx) {
                std::int32_t const sx = ox * factor + dx;
                if (sx >= width)
                    break;
                std::size_t const at = static_cast<std::size_t>(sy) * source_stride + static_cast<std::size_t>(sx) * 4;
                if (at + 3 >= bgrx.size())
                    break;
                sums[0] += bgrx[at];
                sums[1] += bgrx[at + 1];
                sums[2] += bgrx[at + 2];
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

RgbaImage reduce_to_rgba(std::span<std::uint8_t const> bgrx, std::int32_t width, std::int32_t height, int factor)
{
    RgbaImage image;
    image.width = reduced_side(width, factor);
    image.height = reduced_side(height, factor);
    std::size_t const row_bytes = static_cast<std::size_t>(image.width) * 4;
    image.pixels.resize(row_bytes * static_cast<std::size_t>(image.height));
    for (std::int32_t row = 0; row < image.height; ++row)
        reduce_row_to_rgba(bgrx, width, height, factor, row, image.pixels.data() + static_cast<std::size_t>(row) * row_bytes);
    return image;
}

} // namespace cua_actions::x11
