// The tray badge: the disc and the digits drawn over the application icon (exact pixels), the Lanczos scaling of
// icons of other sizes (within 1 per channel of the filter computed directly), and what the command does to a
// fake tray for each count.
#include "platform/notifications/badge.h"

#include "shell/tray/status_notifier_item.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using namespace notifications;
using windows_tray::TrayImage;
using Rgba = std::array<std::uint8_t, 4>;

constexpr Rgba BADGE_TEST_RED = { 218, 40, 55, 255 };
constexpr Rgba BADGE_TEST_WHITE = { 255, 255, 255, 255 };

class FakeTray final : public windows_tray::StatusNotifierItem {
public:
    std::expected<void, std::string> set_entry_label(std::string_view, std::string) override { return {}; }
    void set_image(std::optional<TrayImage> picture) override
    {
        ++images;
        image = std::move(picture);
    }
    void set_tooltip(std::string title) override { tooltip = std::move(title); }
    std::string const& bus_name() const override { return name; }
    bool is_registered_with_watcher() const override { return false; }

    std::optional<std::string> tooltip;
    std::optional<TrayImage> image;
    int images = 0;
    std::string name = "fake";
};

// An icon whose every pixel differs from its neighbours, so a pixel left alone is recognisable.
TrayImage badge_test_icon(std::uint32_t width, std::uint32_t height)
{
    TrayImage icon { .rgba = {}, .width = width, .height = height };
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            icon.rgba.insert(icon.rgba.end(), { std::uint8_t(x * 7), std::uint8_t(y * 5), std::uint8_t(x + y), 200 });
    return icon;
}

app_context::IconImage badge_test_view(TrayImage const& icon) { return { icon.rgba, icon.width, icon.height }; }

Rgba badge_test_pixel(TrayImage const& image, std::uint32_t x, std::uint32_t y)
{
    auto const at = (std::size_t(y) * image.width + x) * 4;
    return { image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3] };
}

bool badge_test_in_disc(int x, int y) { return x >= 12 && y <= 19 && (x - 22) * (x - 22) + (y - 10) * (y - 10) <= 100; }

// The number's area, columns 15 to 28 and rows 5 to 14, as 7 x 5 cells of 2 x 2 pixels ('#' white, '.' red).
void expect_badge_picture(TrayImage const& badge, TrayImage const& icon, std::array<std::string_view, 5> cells)
{
    ASSERT_EQ(badge.width, 32u);
    ASSERT_EQ(badge.height, 32u);
    ASSERT_EQ(badge.rgba.size(), 32u * 32u * 4u);
    for (std::uint32_t y = 0; y < 32; ++y)
        for (std::uint32_t x = 0; x < 32; ++x) {
            Rgba expected = badge_test_pixel(icon, x, y);
            if (badge_test_in_disc(int(x), int(y)))
                expected = BADGE_TEST_RED;
            if (x >= 15 && x <= 28 && y >= 5 && y <= 14 && cells[(y - 5) / 2][(x - 15) / 2] == '#')
                expected = BADGE_TEST_WHITE;
            ASSERT_EQ(badge_test_pixel(badge, x, y), expected) << "pixel (" << x << ", " << y << ")";
        }
}

TEST(TrayBadge, DrawsTheDiscAndTheNumberOverTheIcon)
{
    struct Row {
        std::uint32_t count;
        std::array<std::string_view, 5> cells;
    };
    Row const rows[] = {
        { 1, { "...#...", "..##...", "...#...", "...#...", "..###.." } },
        { 9, { "..###..", "..#.#..", "..###..", "....#..", "..###.." } },
        { 10, { "###....", "#.#..#.", "###.###", "..#..#.", "###...." } },
        { 4'294'967'295u, { "###....", "#.#..#.", "###.###", "..#..#.", "###...." } },
    };
    TrayImage const icon = badge_test_icon(32, 32);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.count);
        expect_badge_picture(draw_task_badge(icon, row.count), icon, row.cells);
    }
}

TEST(TrayBadge, TwelveMatchesTheNamedPixels)
{
    TrayImage const icon = badge_test_icon(32, 32);
    TrayImage const badge = draw_task_badge(icon, 12);
    for (auto [x, y] : { std::pair { 22u, 10u }, { 31u, 10u }, { 23u, 7u } })
        EXPECT_EQ(badge_test_pixel(badge, x, y), BADGE_TEST_RED) << x << "," << y;
    for (auto [x, y] : { std::pair { 15u, 5u }, { 20u, 6u }, { 23u, 9u }, { 25u, 7u } })
        EXPECT_EQ(badge_test_pixel(badge, x, y), BADGE_TEST_WHITE) << x << "," << y;
    EXPECT_EQ(badge_test_pixel(badge, 11, 10), badge_test_pixel(icon, 11, 10));
    EXPECT_EQ(badge_test_pixel(badge, 22, 21), badge_test_pixel(icon, 22, 21));
}

// The filter straight from its definition, one axis at a time, in double precision.
double badge_test_lanczos(double x)
{
    auto const sinc = [](double t) { return t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t); };
    return std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0.0;
}

std::vector<double> badge_test_resample(std::vector<double> const& line, std::size_t size)
{
    double const ratio = double(line.size()) / double(size);
    double const scale = std::max(1.0, ratio);
    std::vector<double> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        double const centre = (double(i) + 0.5) * ratio - 0.5;
        double sum = 0;
        double weights = 0;
        for (std::size_t j = 0; j < line.size(); ++j) {
            double const w = badge_test_lanczos((double(j) - centre) / scale);
            sum += w * line[j];
            weights += w;
        }
        out[i] = std::clamp(std::round(sum / weights), 0.0, 255.0);
    }
    return out;
}

TEST(TrayBadge, LanczosScalingMatchesTheFilterWithinOne)
{
    struct Row {
        std::uint32_t side;
        bool varies_along_x;
    };
    // Shrinking (the kernel widened) and enlarging, along each axis; a pattern along one axis only makes the
    // other pass an identity, so the expected values are one-dimensional.
    for (Row row : { Row { 96, true }, Row { 96, false }, Row { 12, true }, Row { 12, false } }) {
        SCOPED_TRACE(testing::Message() << row.side << (row.varies_along_x ? " along x" : " along y"));
        std::vector<double> line(row.side);
        for (std::uint32_t i = 0; i < row.side; ++i)
            line[i] = (i * 37) % 256;
        TrayImage source { .rgba = {}, .width = row.side, .height = row.side };
        for (std::uint32_t y = 0; y < row.side; ++y)
            for (std::uint32_t x = 0; x < row.side; ++x) {
                auto const value = std::uint8_t(line[row.varies_along_x ? x : y]);
                source.rgba.insert(source.rgba.end(), { value, value, value, 255 });
            }
        auto const expected = badge_test_resample(line, 32);
        TrayImage const scaled = resize_lanczos3(source, 32, 32);
        for (std::uint32_t y = 0; y < 32; ++y)
            for (std::uint32_t x = 0; x < 32; ++x) {
                auto const pixel = badge_test_pixel(scaled, x, y);
                ASSERT_NEAR(pixel[0], expected[row.varies_along_x ? x : y], 1.0) << x << "," << y;
                ASSERT_EQ(pixel[3], 255);
            }
    }
}

TEST(TrayBadge, TheCommandSetsTooltipAndIconForEachCount)
{
    TrayImage const icon = badge_test_icon(32, 32);
    FakeTray tray;

    ASSERT_TRUE(set_task_notification_badge(&tray, 12, "12 tasks", badge_test_view(icon)));
    EXPECT_EQ(tray.tooltip, "12 tasks");
    ASSERT_TRUE(tray.image);
    EXPECT_EQ(tray.image->rgba, draw_task_badge(icon, 12).rgba);

    ASSERT_TRUE(set_task_notification_badge(&tray, 5, "five", badge_test_view(icon)));
    ASSERT_TRUE(set_task_notification_badge(&tray, 2, "two", badge_test_view(icon)));
    EXPECT_EQ(tray.image->rgba, draw_task_badge(icon, 2).rgba) << "drawn afresh, not over the 5";

    ASSERT_TRUE(set_task_notification_badge(&tray, 3, "", badge_test_view(icon)));
    EXPECT_EQ(tray.tooltip, "") << "an empty tooltip is kept";

    // Count 0: the plain icon at its own size, whatever that is.
    TrayImage const odd = badge_test_icon(48, 40);
    ASSERT_TRUE(set_task_notification_badge(&tray, 0, "ignored", badge_test_view(odd)));
    EXPECT_EQ(tray.tooltip, "Kelvo");
    EXPECT_EQ(tray.image->width, 48u);
    EXPECT_EQ(tray.image->height, 40u);
    EXPECT_EQ(tray.image->rgba, odd.rgba);

    // A larger icon is scaled first; the corner away from the disc shows the scaled icon.
    TrayImage const big = badge_test_icon(256, 256);
    ASSERT_TRUE(set_task_notification_badge(&tray, 1, "one", badge_test_view(big)));
    EXPECT_EQ(tray.image->width, 32u);
    EXPECT_EQ(badge_test_pixel(*tray.image, 0, 31), badge_test_pixel(resize_lanczos3(big, 32, 32), 0, 31));
}

TEST(TrayBadge, MissingTrayIconOrBytes)
{
    EXPECT_TRUE(set_task_notification_badge(nullptr, 4, "four", badge_test_view(badge_test_icon(32, 32))));

    FakeTray no_icon;
    ASSERT_TRUE(set_task_notification_badge(&no_icon, 4, "four", std::nullopt));
    EXPECT_EQ(no_icon.tooltip, "four");
    EXPECT_EQ(no_icon.images, 0) << "without an icon only the tooltip changes";

    TrayImage short_icon = badge_test_icon(32, 32);
    short_icon.rgba.pop_back();
    FakeTray tray;
    auto const refused = set_task_notification_badge(&tray, 4, "four", badge_test_view(short_icon));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid tray icon");
    EXPECT_EQ(tray.tooltip, "four") << "the tooltip has already changed";
    EXPECT_EQ(tray.images, 0);

    app_context::IconImage const overflowing { short_icon.rgba, 0xFFFF'FFFFu, 0xFFFF'FFFFu };
    EXPECT_EQ(set_task_notification_badge(&tray, 4, "four", overflowing).error(), "invalid tray icon");

    // An icon without pixels gives a transparent picture under the badge.
    ASSERT_TRUE(set_task_notification_badge(&tray, 7, "seven", app_context::IconImage {}));
    ASSERT_TRUE(tray.image);
    EXPECT_EQ(badge_test_pixel(*tray.image, 0, 0), (Rgba { 0, 0, 0, 0 }));
    EXPECT_EQ(badge_test_pixel(*tray.image, 22, 10), BADGE_TEST_RED);
}

TEST(TrayBadge, TheLentTrayIsWhatTheCommandFinds)
{
    FakeTray tray;
    EXPECT_EQ(lent_task_badge_tray(), nullptr);
    lend_task_badge_tray(&tray);
    EXPECT_EQ(lent_task_badge_tray(), &tray);
    lend_task_badge_tray(nullptr);
    EXPECT_EQ(lent_task_badge_tray(), nullptr);
}

} // namespace
