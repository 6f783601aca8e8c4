// The crop of a selection and the size ladder of a finished screenshot: PNG while it fits, then JPEG from
// quality 88 down, then downscaling by 0.85 until the floor. Synthetic images whose outcome is known.
#include "platform/screenshot_capture/finish_capture.h"

#include "attachments/png_encode.h"
#include "capture_fakes.h"
#include "platform/screenshot_capture/capture_files.h"
#include "platform/screenshot_capture/image_codecs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sc = screenshot_capture;

namespace {

// Leaves mode and raw_path at their defaults; a test sets them afterwards when it needs a window
// capture or a file to read.
sc::ActiveCapture region(std::uint32_t w, std::uint32_t h, std::uint32_t pw, std::uint32_t ph)
{
    return sc::ActiveCapture{.source_width = w, .source_height = h, .preview_width = pw, .preview_height = ph};
}

TEST(CropRect, NormalisesScalesAndClamps)
{
    struct Case {
        std::string name;
        sc::ActiveCapture capture;
        sc::ScreenshotSelection selection;
        sc::CropRect expected;
    };
    auto window = region(40, 30, 40, 30);
    window.mode = sc::CaptureMode::Window;
    // The corners are scaled from preview to source pixels, then rounded outwards. In "fractions
    // widen outwards" the edges 1.5 and 3.7 become 1 and 4, hence a width of 3. In "preview half
    // the size" the factor is 100 / 50 = 2, so 5 becomes 10. A preview size of 0 is taken as 1, so
    // one preview pixel stands for all 4 source pixels.
    for (auto const& [name, capture, selection, expected] : std::vector<Case>{
             {"plain", region(100, 50, 100, 50), {10, 5, 20, 10}, {10, 5, 20, 10}},
             {"drawn leftwards", region(100, 50, 100, 50), {30, 15, -20, -10}, {10, 5, 20, 10}},
             {"partly outside", region(100, 50, 100, 50), {-5, -5, 500, 500}, {0, 0, 100, 50}},
             {"fractions widen outwards", region(100, 50, 100, 50), {1.5, 1.5, 2.2, 2.2}, {1, 1, 3, 3}},
             {"preview half the size", region(100, 50, 50, 25), {5, 5, 10, 10}, {10, 10, 20, 20}},
             {"zero preview size counts as 1", region(4, 4, 0, 0), {0, 0, 1, 1}, {0, 0, 4, 4}},
             {"two pixels", region(100, 50, 100, 50), {3, 3, 2, 2}, {3, 3, 2, 2}},
             {"window ignores the selection", window, {0, 0, 0, 0}, {0, 0, 40, 30}},
         }) {
        SCOPED_TRACE(name);
        auto crop = sc::crop_rect(capture, selection);
        ASSERT_TRUE(crop) << crop.error();
        EXPECT_EQ(*crop, expected);
    }
    // Two pixels per side is the smallest crop accepted. The third selection starts at x 200 on a
    // source 100 wide, so clamping leaves it no width.
    for (sc::ScreenshotSelection selection : {sc::ScreenshotSelection{3, 3, 1, 10}, sc::ScreenshotSelection{3, 3, 10, 1},
                                              sc::ScreenshotSelection{200, 3, 10, 10}}) {
        EXPECT_EQ(sc::crop_rect(region(100, 50, 100, 50), selection).error(),
                  "Select an area before confirming the screenshot.");
    }
}

class EncodeCaptureTest : public ::testing::Test {
protected:
    // Stores the pixels as a raw file and describes them with a preview as large as the source, so
    // selection units equal source pixels.
    sc::ActiveCapture write_raw(capture_test::RgbaImage const& image)
    {
        auto path = m_dir / "raw.rgba";
        std::filesystem::remove(path);
        EXPECT_TRUE(sc::write_private_file(path, image.pixels));
        auto capture = region(image.width, image.height, image.width, image.height);
        capture.raw_path = path;
        return capture;
    }
    static sc::ScreenshotSelection whole(capture_test::RgbaImage const& image)
    {
        return {0, 0, static_cast<double>(image.width), static_cast<double>(image.height)};
    }
    // Measures the real PNG, so a test can put its limit exactly on the boundary instead of
    // relying on a fixed byte count.
    static std::size_t png_size(capture_test::RgbaImage const& image)
    {
        return attachments::encode_rgba_png({.width = image.width, .height = image.height, .pixels = image.pixels})->size();
    }

    test_support::TempDir m_dir{"capture-encode"};
};

TEST_F(EncodeCaptureTest, PngIsKeptUpToTheLimitInclusive)
{
    auto const image = capture_test::noise_image(64, 64);
    auto capture = write_raw(image);
    std::size_t const png = png_size(image);
    auto exact = sc::encode_capture(capture, whole(image), {.max_bytes = png, .min_width = 1, .min_height = 1});
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->extension, "png");
    EXPECT_EQ(exact->mime_type, "image/png");
    EXPECT_EQ(exact->bytes.size(), png);
    EXPECT_EQ(exact->image.pixels, image.pixels);

    // One byte less than the PNG needs is enough to leave PNG for JPEG.
    auto over = sc::encode_capture(capture, whole(image), {.max_bytes = png - 1, .min_width = 1, .min_height = 1});
    ASSERT_TRUE(over) << over.error();
    EXPECT_EQ(over->extension, "jpg");
    EXPECT_EQ(over->mime_type, "image/jpeg");
    // Comparing all bytes with a direct encode at quality 88 rules out both a lower quality and a
    // resize.
    EXPECT_EQ(over->bytes, *sc::encode_jpeg(image.pixels, 64, 64, 88)) << "the first rung of the ladder";
    EXPECT_EQ(over->image.width, 64U);
}

TEST_F(EncodeCaptureTest, LadderWalksDownInQualityBeforeShrinking)
{
    auto const image = capture_test::noise_image(64, 64);
    auto capture = write_raw(image);
    // The limit is the exact size at quality 56, so full width can be kept once the ladder gets
    // that far down.
    auto const q56 = sc::encode_jpeg(image.pixels, 64, 64, 56)->size();
    auto encoded = sc::encode_capture(capture, whole(image), {.max_bytes = q56, .min_width = 1, .min_height = 1});
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(encoded->image.width, 64U);
    EXPECT_LE(encoded->bytes.size(), q56);
    EXPECT_GT(sc::encode_jpeg(image.pixels, 64, 64, 64)->size(), q56) << "the fixture needs distinct rungs";
}

TEST_F(EncodeCaptureTest, ShrinksBy085UntilItFitsOrTheFloorIsReached)
{
    auto const image = capture_test::noise_image(100, 80);
    auto capture = write_raw(image);
    auto const q32 = sc::encode_jpeg(image.pixels, 100, 80, 32)->size();
    // Half the bytes of the full-size quality 32 JPEG, with a floor of 10 by 10 that leaves room
    // for several shrink steps.
    auto shrunk = sc::encode_capture(capture, whole(image), {.max_bytes = q32 / 2, .min_width = 10, .min_height = 10});
    ASSERT_TRUE(shrunk) << shrunk.error();
    EXPECT_EQ(shrunk->extension, "jpg");
    EXPECT_LT(shrunk->image.width, 100U);
    EXPECT_EQ(shrunk->image.pixels.size(), std::size_t{shrunk->image.width} * shrunk->image.height * 4);
    // Every step is 0.85 of the one before, so the size is one of 85, 72, 61, ...
    std::uint32_t width = 100;
    // Stops at the first step not wider than the result. A width off the sequence is caught: 80
    // would end the loop at 72 and fail the comparison.
    while (width > shrunk->image.width)
        width = static_cast<std::uint32_t>(std::lround(width * 0.85));
    EXPECT_EQ(width, shrunk->image.width);

    // No JPEG fits in 10 bytes, and the first step to 85 is already under the minimum width of 90,
    // so the ladder has to give up. The message names 2 MB whatever max_bytes was.
    auto floor = sc::encode_capture(capture, whole(image), {.max_bytes = 10, .min_width = 90, .min_height = 10});
    ASSERT_FALSE(floor);
    EXPECT_EQ(floor.error(), "Unable to compress the screenshot below 2 MB.");
}

TEST_F(EncodeCaptureTest, SourceFileFaults)
{
    auto capture = region(10, 10, 10, 10);
    capture.raw_path = m_dir / "missing.rgba";
    EXPECT_TRUE(sc::encode_capture(capture, {0, 0, 10, 10}).error().starts_with("read screenshot source failed: "));
    // The file holds 4 * 4 * 4 = 64 bytes, while a source 5 wide and 4 high needs 80. The mismatch
    // must be refused before any pixel is used.
    capture = write_raw(capture_test::solid_image(4, 4));
    capture.source_width = 5;
    EXPECT_EQ(sc::encode_capture(capture, {0, 0, 4, 4}).error(), "Screenshot source data is invalid.");
}

TEST(LinearResize, KeepsAFlatColourAndHitsTheSize)
{
    auto const flat = capture_test::solid_image(50, 40, 123);
    // Neither 50 to 17 nor 40 to 9 is a whole ratio, so pixels get blended. Blending equal values
    // must give 123 again, and alpha must stay 255.
    auto resized = sc::resize_linear({.width = 50, .height = 40, .pixels = flat.pixels}, 17, 9);
    ASSERT_EQ(resized.pixels.size(), 17U * 9 * 4);
    for (std::size_t i = 0; i < resized.pixels.size(); ++i)
        ASSERT_EQ(resized.pixels[i], i % 4 == 3 ? 255 : 123) << i;
}

TEST(SessionIds, DifferInTheCounterWithinOneMillisecond)
{
    auto const first = sc::next_session_id();
    auto const second = sc::next_session_id();
    EXPECT_NE(first, second);
    // Reads the number behind the first dash of an id; two calls in a row must raise it by exactly
    // one.
    auto counter = [](std::string const& id) { return std::stoull(id.substr(id.find('-') + 1)); };
    EXPECT_EQ(counter(second), counter(first) + 1);
}

} // namespace
