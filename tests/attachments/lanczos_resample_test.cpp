// The Lanczos resampler: each axis filters along itself, and areas far from an edge keep their colour exactly.
#include "attachments/lanczos_resample.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using attachments::RgbaImage;

using Pixel = std::array<std::uint8_t, 4>;

RgbaImage split_image(std::uint32_t width, std::uint32_t height, bool vertical_split, Pixel first, Pixel second)
{
    RgbaImage image{.width = width, .height = height, .pixels = {}};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            bool const in_first = vertical_split ? x < width / 2 : y < height / 2;
            for (auto byte : in_first ? first : second)
                image.pixels.push_back(byte);
        }
    }
    return image;
}

Pixel pixel_at(RgbaImage const& image, std::uint32_t x, std::uint32_t y)
{
    auto const at = (std::size_t(y) * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

TEST(LanczosResize, EachAxisKeepsItsHalvesApart)
{
    Pixel const red = {255, 0, 0, 255};
    Pixel const clear_blue = {0, 0, 255, 0};
    struct Case {
        char const* name;
        bool vertical_split; // left | right, else top / bottom
        std::uint32_t width, height, to_width, to_height;
    };
    for (auto const& row : {
             Case{"left and right, shrunk", true, 64, 8, 16, 2},
             Case{"top and bottom, shrunk", false, 8, 64, 2, 16},
             Case{"left and right, grown", true, 8, 4, 32, 6},
         }) {
        SCOPED_TRACE(row.name);
        auto const resized = attachments::lanczos3_resize(split_image(row.width, row.height, row.vertical_split, red,
                                                                      clear_blue),
                                                          row.to_width, row.to_height);
        ASSERT_EQ(resized.width, row.to_width);
        ASSERT_EQ(resized.height, row.to_height);
        ASSERT_EQ(resized.pixels.size(), std::size_t(row.to_width) * row.to_height * 4);
        EXPECT_EQ(pixel_at(resized, 0, 0), red);
        EXPECT_EQ(pixel_at(resized, row.to_width - 1, row.to_height - 1), clear_blue);
        // The far corners across the split: the other half's colour on a split axis, the same on the other.
        EXPECT_EQ(pixel_at(resized, row.to_width - 1, 0), row.vertical_split ? clear_blue : red);
        EXPECT_EQ(pixel_at(resized, 0, row.to_height - 1), row.vertical_split ? red : clear_blue);
    }
}

} // namespace
