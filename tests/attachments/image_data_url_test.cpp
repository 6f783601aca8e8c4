// Image data URLs: the MIME rules, the access and size checks, and TIFF previews decoded under their limits and
// re-encoded as PNG.
#include "attachments/image_data_url.h"
#include "attachments/lanczos_resample.h"
#include "root_support/renderer_fs_access.h"
#include "support/json.h"
#include "attachment_test_support.h"
#include "image_fixtures.h"

#include <gtest/gtest.h>

namespace {

using namespace attachment_test;
using attachments::read_image_data_url_from_path;

std::string data_url(std::string_view mime, std::string_view bytes)
{
    return "data:" + std::string(mime) + ";base64," + base64::encode(bytes);
}

TEST(NormalizedMimeBase, KeepsTheTrimmedLowerCasedPartBeforeParameters)
{
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    for (auto const& row : {
             Case{"", ""},
             Case{"Image/PNG; charset=binary", "image/png"},
             Case{" \t IMAGE/Webp \xe2\x80\x83", "image/webp"}, // U+2003 em space
             Case{";image/png", ""},
             Case{"image/\xc3\x89", "image/\xc3\x89"},          // only ASCII letters change
         }) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(attachments::normalized_mime_base(row.in), row.out);
    }
}

TEST(ImageDataUrl, TypesComeFromTheSvgEndingThenTheRequestThenTheEnding)
{
    struct Case {
        std::string_view file;
        std::optional<std::string_view> mime;
        std::string_view answer; // the type, or the error
    };
    TempDir dir;
    for (auto const& row : {
             Case{"photo.PNG", "Image/PNG; charset=binary", "image/png"},
             Case{"picture.avif", std::nullopt, "image/png"},
             Case{"notes.txt", "image/svg+xml", "image/svg+xml"},
             Case{"notes.txt", "image/svg", "image/svg+xml"},
             Case{"notes.txt", "image/png", "unsupported image file"},
             Case{"notes.txt", std::nullopt, "unsupported image file"},
             Case{"a.png", "image/", "image/"},
             Case{"a.png", "image/*", "image/png"},
             Case{"a.png", "image/x icon", "image/png"},
             Case{"a.png", "text/plain", "image/png"},
             Case{"a.png", "  IMAGE/WEBP ", "image/webp"},
             Case{"a.SVG", "image/png", "image/svg+xml"},
             Case{"a.jpg", std::nullopt, "image/jpeg"},
             Case{"a.JPEG", std::nullopt, "image/jpeg"},
             Case{"a.gif", std::nullopt, "image/gif"},
             Case{"a.webp", std::nullopt, "image/webp"},
             Case{"a.bmp", "", "image/bmp"},
             Case{"a.jpg", "image/vnd.custom-1+x", "image/vnd.custom-1+x"},
         }) {
        SCOPED_TRACE(std::string(row.file) + " " + std::string(row.mime.value_or("<none>")));
        auto const path = dir.path() / row.file;
        std::string const bytes = "\x01\x02 bytes of " + std::string(row.file);
        write_test_file(path, bytes);
        auto answer = read_image_data_url_from_path(path.string(), row.mime, std::nullopt);
        if (row.answer.starts_with("image/"))
            EXPECT_EQ(answer, data_url(row.answer, bytes));
        else
            EXPECT_EQ(answer, std::unexpected(std::string(row.answer)));
    }
}

TEST(ImageDataUrl, FilesUpToTwentyMebibytesPassAndNonFilesAreRefused)
{
    TempDir dir;
    std::string bytes(attachments::MAX_PREVIEW_IMAGE_BYTES, 'j');
    write_test_file(dir.path() / "exact.jpg", bytes);
    write_test_file(dir.path() / "over.jpg", bytes + "j");
    fs::create_directories(dir.path() / "folder.png");

    auto exact = read_image_data_url_from_path((dir.path() / "exact.jpg").string(), std::nullopt, 0);
    EXPECT_TRUE(exact && *exact == data_url("image/jpeg", bytes)) << "the edge is ignored for other formats";
    EXPECT_EQ(read_image_data_url_from_path((dir.path() / "over.jpg").string(), std::nullopt, std::nullopt),
              std::unexpected(std::string("image is too large to preview")));
    EXPECT_EQ(read_image_data_url_from_path((dir.path() / "folder.png").string(), std::nullopt, std::nullopt),
              std::unexpected(std::string("path is not a file")));
    EXPECT_EQ(read_image_data_url_from_path((dir.path() / "gone.png").string(), std::nullopt, std::nullopt),
              std::unexpected(std::string("read image metadata failed: No such file or directory")));
}

TEST(ImageDataUrl, OnlyGrantedPathsAreRead)
{
    TempDir dir;
    fs::create_directories(dir.path() / "granted");
    write_test_file(dir.path() / "granted" / "in.png", "png");
    write_test_file(dir.path() / "outside.png", "png");
    write_test_file(dir.path() / "notes.txt", "text");
    fs::create_symlink(dir.path() / "outside.png", dir.path() / "granted" / "link.png");
    RendererFsAccess access;
    ASSERT_TRUE(access.grants().with_locked(
        [&](RendererFsGrants& grants) { grants.granted_read_roots.insert((dir.path() / "granted").string()); }));

    auto read = [&](fs::path const& path) {
        return attachments::read_image_data_url(access, path.string(), std::nullopt, std::nullopt);
    };
    EXPECT_EQ(read(dir.path() / "granted" / "in.png"), data_url("image/png", "png"));
    EXPECT_EQ(read(dir.path() / "outside.png"), std::unexpected(std::string("renderer fs access denied")));
    EXPECT_EQ(read(dir.path() / "granted" / "link.png"), std::unexpected(std::string("renderer fs access denied")));
    // The access check comes before every other test, the type test included.
    EXPECT_EQ(read(dir.path() / "notes.txt"), std::unexpected(std::string("renderer fs access denied")));
}

// The command's answer is the JSON string of the data URL, written as its text at once: the same text the general
// writer gives the URL, or the same error.
TEST(ImageDataUrl, TheAnswerIsTheJsonTextOfTheDataUrl)
{
    TempDir dir;
    auto const granted = dir.path() / "granted";
    fs::create_directories(granted);
    std::string every_byte;
    for (int i = 0; i < 256 * 3 + 1; ++i)
        every_byte += static_cast<char>(i % 256);
    write_test_file(granted / "every-byte.png", every_byte);
    std::string long_bytes;
    for (std::size_t i = 0; i < 200'001; ++i)
        long_bytes += static_cast<char>(i * 7919 % 251);
    write_test_file(granted / "long.webp", long_bytes); // read in several chunks, its length no multiple of three
    write_test_file(granted / "drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    write_test_file(granted / "icon.bin", "ico");
    write_test_file(granted / "empty.gif", "");
    write_tiff(granted / "scan.tif", {.width = 40, .height = 10, .samples = 3, .pixel = {}});
    write_test_file(dir.path() / "outside.png", "png");
    RendererFsAccess access;
    ASSERT_TRUE(access.grants().with_locked(
        [&](RendererFsGrants& grants) { grants.granted_read_roots.insert(granted.string()); }));
    struct Row {
        fs::path path;
        std::optional<std::string_view> mime;
        std::optional<std::uint32_t> edge;
    };
    Row const rows[] = {
        {granted / "every-byte.png", std::nullopt, std::nullopt},
        {granted / "long.webp", std::nullopt, std::nullopt},
        {granted / "drawing.svg", std::nullopt, std::nullopt},
        {granted / "icon.bin", "image/vnd.microsoft.icon", std::nullopt},
        {granted / "empty.gif", std::nullopt, std::nullopt},
        {granted / "scan.tif", std::nullopt, 20},
        {granted / "missing.png", std::nullopt, std::nullopt},
        {dir.path() / "outside.png", std::nullopt, std::nullopt},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path.filename().string());
        auto const url = attachments::read_image_data_url(access, row.path.string(), row.mime, row.edge);
        auto const text = attachments::read_image_data_url_json(access, row.path.string(), row.mime, row.edge);
        ASSERT_EQ(text.has_value(), url.has_value());
        if (!url) {
            EXPECT_EQ(text.error(), url.error());
            continue;
        }
        EXPECT_EQ(std::string(text->begin(), text->end()), Json(*url).dump());
    }
}

class TiffPreviewTest : public ::testing::Test {
protected:
    std::expected<std::string, std::string> preview(TiffSpec const& spec, std::optional<std::uint32_t> edge,
                                                    std::string_view name = "image.tiff",
                                                    std::optional<std::string_view> mime = std::nullopt)
    {
        auto const path = m_dir.path() / name;
        write_tiff(path, spec);
        return read_image_data_url_from_path(path.string(), mime, edge);
    }

    TempDir m_dir;
};

TEST_F(TiffPreviewTest, PixelsArriveAsRgbaTopRowFirst)
{
    // Red, green / blue, white; alpha 255 where the file has none.
    std::uint8_t const colours[2][2][3] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 255}}};
    for (auto orientation : {ORIENTATION_TOPLEFT, ORIENTATION_BOTLEFT}) {
        SCOPED_TRACE(orientation);
        TiffSpec spec{.width = 2, .height = 2, .samples = 3, .pixel = {}, .orientation = std::uint16_t(orientation)};
        // A bottom-left file stores its last row first; the answer shows the same picture either way.
        spec.pixel = [&](std::uint32_t x, std::uint32_t y, std::uint16_t s) {
            return colours[orientation == ORIENTATION_BOTLEFT ? 1 - y : y][x][s];
        };
        auto answer = preview(spec, std::nullopt, "colours.tif");
        ASSERT_TRUE(answer) << answer.error();
        auto png = png_of_data_url(*answer);
        ASSERT_TRUE(png);
        EXPECT_EQ(png->format, std::uint32_t(PNG_FORMAT_RGBA));
        EXPECT_EQ(png->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255,
                                                        255, 255}));
    }
}

TEST_F(TiffPreviewTest, ALargeTiffShrinksToTheEdgeWithItsColourKept)
{
    TiffSpec const spec{.width = 4000, .height = 3000, .samples = 3, .pixel = {}};
    auto answer = preview(spec, 1024);
    ASSERT_TRUE(answer) << answer.error();
    auto png = png_of_data_url(*answer);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 1024u);
    EXPECT_EQ(png->height, 768u);
    // A flat picture stays flat: the filter's weights add up to one everywhere, edges included.
    for (std::size_t at : {std::size_t(0), png->rgba.size() / 2 + 4 * 17, png->rgba.size() - 4})
        EXPECT_EQ(std::vector<std::uint8_t>(png->rgba.begin() + at, png->rgba.begin() + at + 4),
                  (std::vector<std::uint8_t>{0x80, 0x80, 0x80, 0xff}));

    for (std::uint32_t edge : {0u, 8193u})
        EXPECT_EQ(preview(spec, edge), std::unexpected(std::string("max_image_edge must be between 1 and 8192")));
    auto unchanged = png_of_data_url(*preview({.width = 30, .height = 20}, 30));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->width, 30u);
}

TEST_F(TiffPreviewTest, TheLimitsAreCheckedBeforeDecoding)
{
    auto const big = preview({.width = 8192, .height = 4096, .samples = 1, .pixel = {}}, std::nullopt);
    ASSERT_TRUE(big) << big.error();
    auto png = png_of_data_url(*big);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 8192u);
    EXPECT_EQ(png->height, 4096u);

    EXPECT_EQ(preview({.width = 8192, .height = 4097, .samples = 1, .pixel = {}}, std::nullopt),
              std::unexpected(std::string("TIFF decoded pixels require 134250496 bytes, exceeding the safe memory "
                                          "limit of 134217728 bytes")));
    EXPECT_EQ(preview({.width = 8193, .height = 10, .samples = 1, .pixel = {}}, std::nullopt),
              std::unexpected(std::string("TIFF dimensions 8193x10 exceed the safe decode limit of 8192x8192")));
}

TEST_F(TiffPreviewTest, AStripBeyondTheDecoderMemoryLimitIsRefused)
{
    // Within the pixel limit, but one 16-bit RGB strip of 201 MB is more than the decoder may allocate at once.
    TiffSpec spec{.width = 8192, .height = 4096, .samples = 3, .pixel = {}};
    spec.bits = 16;
    spec.rows_per_strip = spec.height;
    auto answer = preview(spec, 64);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("decode TIFF image within safe limits failed: ")) << answer.error();
    EXPECT_NE(answer.error().find("134217728"), std::string::npos) << answer.error();
}

TEST_F(TiffPreviewTest, TheTypeOrTheEndingMakesATiffAndBrokenFilesSaySo)
{
    auto as_png = preview({.width = 3, .height = 2}, std::nullopt, "scan.png", "image/tiff");
    ASSERT_TRUE(as_png) << as_png.error();
    EXPECT_TRUE(png_of_data_url(*as_png));

    write_test_file(m_dir.path() / "junk.tif", "II*\0 definitely not a TIFF directory");
    auto junk = read_image_data_url_from_path((m_dir.path() / "junk.tif").string(), std::nullopt, std::nullopt);
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().starts_with("read TIFF dimensions failed: ")) << junk.error();
    write_test_file(m_dir.path() / "empty.tiff", "");
    auto empty = read_image_data_url_from_path((m_dir.path() / "empty.tiff").string(), std::nullopt, std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("read TIFF dimensions failed: ")) << empty.error();
}

TEST(FitWithin, KeepsTheAspectRatioInsideTheSquare)
{
    struct Case {
        attachments::ImageSize in;
        std::uint32_t edge;
        attachments::ImageSize out;
    };
    for (auto const& row : {
             Case{{4000, 3000}, 1024, {1024, 768}},
             Case{{3000, 4000}, 1024, {768, 1024}},
             Case{{8192, 1}, 100, {100, 1}},
             Case{{100, 100}, 100, {100, 100}},
             Case{{101, 33}, 50, {50, 16}},
         }) {
        SCOPED_TRACE(std::to_string(row.in.width) + "x" + std::to_string(row.in.height));
        EXPECT_EQ(attachments::fit_within(row.in, row.edge), row.out);
    }
}

} // namespace
