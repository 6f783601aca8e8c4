// The pixel work of the screenshot: the black-frame test, the reduction factor and the block averages; and the
// result line that carries the image.
#include "cua_actions/actuator_result.h"
#include "cua_actions/x11/png_encode.h"
#include "cua_actions/x11/screenshot_frame.h"

#include <gtest/gtest.h>

namespace {

using namespace cua_actions::x11;

std::vector<std::uint8_t> frame(std::size_t pixels, std::uint8_t b, std::uint8_t g, std::uint8_t r)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < pixels; ++i)
        bytes.insert(bytes.end(), {b, g, r, 0});
    return bytes;
}

TEST(ScreenshotFrame, DarknessIsSampledAtAboutFourThousandPixels)
{
    std::size_t const pixels = 1920 * 1080;
    auto black = frame(pixels, 3, 3, 3);
    auto const samples = sample_darkness(black, pixels);
    EXPECT_EQ(samples.samples, 4099u);
    EXPECT_EQ(samples.dark, 4099u);
    EXPECT_TRUE(is_blacked_out(samples));
    EXPECT_FALSE(is_blacked_out(sample_darkness(frame(pixels, 4, 0, 0), pixels)));
    // 4079 dark samples of 4099 is the first refused count.
    EXPECT_TRUE(is_blacked_out({4099, 4079}));
    EXPECT_FALSE(is_blacked_out({4099, 4078}));
    EXPECT_EQ(sample_darkness(frame(100, 0, 0, 0), 100).samples, 100u) << "small frames are sampled whole";
}

TEST(ScreenshotFrame, TheLongerSideChoosesTheFactor)
{
    struct Row {
        std::int32_t width, height;
        int factor;
        std::int32_t out_width, out_height;
    };
    Row const rows[] = {{1920, 1080, 1, 1920, 1080}, {2200, 1000, 1, 2200, 1000}, {2201, 1000, 2, 1100, 500},
                        {1440, 2560, 2, 720, 1280},  {7679, 4320, 2, 3839, 2160}, {7680, 4320, 4, 1920, 1080}};
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::Message() << row.width << "x" << row.height);
        EXPECT_EQ(reduction_factor(row.width, row.height), row.factor);
        EXPECT_EQ(std::max(1, row.width >> (row.factor / 2)), row.out_width);
        EXPECT_EQ(std::max(1, row.height >> (row.factor / 2)), row.out_height);
    }
}

TEST(ScreenshotFrame, BlocksAreAveragedIntoRgbaAndTheRemainderDropped)
{
    // 3 × 2 pixels halved: one output pixel from the left 2 × 2 block; the third column is dropped.
    std::vector<std::uint8_t> const bgrx = {
        10, 20, 30, 0, 11, 21, 31, 0, 200, 200, 200, 0, //
        12, 22, 32, 0, 14, 24, 34, 0, 200, 200, 200, 0,
    };
    auto const image = reduce_to_rgba(bgrx, 3, 2, 2);
    EXPECT_EQ(image.width, 1);
    EXPECT_EQ(image.height, 1);
    EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{31, 21, 11, 255}));
    auto const same = reduce_to_rgba(bgrx, 3, 2, 1);
    EXPECT_EQ(same.pixels.size(), 24u);
    EXPECT_EQ(std::vector<std::uint8_t>(same.pixels.begin(), same.pixels.begin() + 4),
              (std::vector<std::uint8_t>{30, 20, 10, 255}));
}

TEST(ScreenshotFrame, PngHasTheSignatureAndTheSize)
{
    RgbaImage const image{3, 2, std::vector<std::uint8_t>(24, 128)};
    auto const png = encode_png(image);
    ASSERT_TRUE(png.has_value());
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(static_cast<unsigned char>((*png)[19]), 3u);
    EXPECT_EQ(static_cast<unsigned char>((*png)[23]), 2u);
}

// The line in pieces is the same line; only an image that needs no escaping is handed over as it is.
TEST(ScreenshotFrame, TheResultLineInPiecesIsTheSameLine)
{
    struct Row {
        Json result;
        std::string image_piece;
    };
    std::string const url = "data:image/png;base64,iVBORw0KGgo=";
    Row const rows[] = {
        {cua_actions::action_success(Json{{"display_id", "\"image\":\"\""}, {"height", 2}, {"image", url}, {"width", 3}}), url},
        {cua_actions::action_success(Json{{"image", "say \"hi\"\n"}}), ""},
        {cua_actions::action_success(Json{{"image", 7}}), ""},
        {cua_actions::action_failure("Screen capture failed"), ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.result.dump());
        auto const parts = cua_actions::result_line_parts(row.result);
        EXPECT_EQ(parts.head + parts.image + parts.tail, cua_actions::result_line(row.result));
        EXPECT_EQ(parts.image, row.image_piece);
    }
}

} // namespace
