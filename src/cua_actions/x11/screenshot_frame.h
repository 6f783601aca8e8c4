// The pixel work of a screenshot, on a frame of blue, green, red and one unused byte per pixel, rows top to
// bottom: the test for a frame that is (almost) all black, the reduction factor of large displays and the
// reduction itself into RGBA. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace cua_actions::x11 {

struct FrameSamples {
    std::uint64_t samples = 0;
    std::uint64_t dark = 0;
};

// About 4096 evenly spaced pixels; dark means blue, green and red all below 4.
[[nodiscard]] FrameSamples sample_darkness(std::span<std::uint8_t const> bgrx, std::uint64_t pixel_count);
// At least 99.5 % of the samples are dark.
[[nodiscard]] bool is_blacked_out(FrameSamples const& samples);

// 1, 2 or 4 source pixels per output pixel along each axis, from the longer side.
[[nodiscard]] int reduction_factor(std::int32_t width, std::int32_t height);

struct RgbaImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels = {}; // width × height × 4, alpha 255
};

// The size of the reduced image: each side divided by the factor, at least one pixel.
[[nodiscard]] std::int32_t reduced_side(std::int32_t side, int factor);

// One row of the reduced image into `out` (reduced_side(width, factor) × 4 bytes): blocks of factor × factor
// pixels averaged into RGBA with an opaque alpha; a remainder column or row that does not fill a block is dropped.
// Reads the frame where it lies, so a grab is converted without a copy of its own.
void reduce_row_to_rgba(std::span<std::uint8_t const> bgrx, std::int32_t width, std::int32_t height, int factor,
                        std::int32_t out_row, std::uint8_t* out);

// Every row of the reduction in one image.
[[nodiscard]] RgbaImage reduce_to_rgba(std::span<std::uint8_t const> bgrx, std::int32_t width, std::int32_t height,
                                       int factor);

} // namespace cua_actions::x11
