// Which display a display_id picks, and where a point on the 0..1000 or fraction scale lands.
#include "cua_actions/display_selection.h"

#include <gtest/gtest.h>

namespace {

using cua_actions::WinDisplay;

std::vector<WinDisplay> const TWO_SIDE_BY_SIDE = {{0, 0, 1920, 1080, true}, {1920, 0, 2560, 1440, false}};

TEST(DisplaySelection, DisplayIdsAndSorting)
{
    EXPECT_EQ(cua_actions::display_id({-1920, 0, 1920, 1080, false}), "-1920,0,1920,1080");
    std::vector<WinDisplay> const unsorted = {
        {1920, 0, 800, 600, true}, {-1920, 0, 1920, 1080, false}, {1920, -600, 800, 600, false}, {0, 0, 1, 1, false}};
    std::vector<WinDisplay> const sorted = {
        {-1920, 0, 1920, 1080, false}, {0, 0, 1, 1, false}, {1920, -600, 800, 600, false}, {1920, 0, 800, 600, true}};
    EXPECT_EQ(cua_actions::sorted_displays(unsorted), sorted);
}

TEST(DisplaySelection, ChoosesByIdNearestRectangleOrFallback)
{
    std::vector<WinDisplay> const left_of_primary = {{-1920, 0, 1920, 1080, false}, {0, 0, 1920, 1080, true}};
    std::vector<WinDisplay> const no_primary = {{-1920, 0, 1920, 1080, false}, {0, 0, 1920, 1080, false}};
    std::vector<WinDisplay> const origin_elsewhere = {{100, 0, 800, 600, false}, {900, 0, 800, 600, false}};
    std::vector<WinDisplay> const equal_distance = {{0, 0, 1000, 1000, false}, {20, 0, 1000, 1000, true}};
    struct Row {
        char const* name;
        std::vector<WinDisplay> displays;
        Json params;
        WinDisplay chosen;
        char const* diagnostic; // "" for none
    };
    Row const rows[] = {
        {"exact id", TWO_SIDE_BY_SIDE, {{"display_id", "0,0,1920,1080"}}, TWO_SIDE_BY_SIDE[0], ""},
        {"exact id beats the primary", TWO_SIDE_BY_SIDE, {{"display_id", "1920,0,2560,1440"}}, TWO_SIDE_BY_SIDE[1], ""},
        {"trimmed before the exact match", TWO_SIDE_BY_SIDE, {{"display_id", "\t1920,0,2560,1440 "}},
         TWO_SIDE_BY_SIDE[1], ""},
        {"negative id", left_of_primary, {{"display_id", "-1920,0,1920,1080"}}, left_of_primary[0], ""},
        {"blanks after commas match with score 0", TWO_SIDE_BY_SIDE, {{"display_id", " 0, 0, 1920, 1080 "}},
         TWO_SIDE_BY_SIDE[0], "[CUA-display-win] fuzzy matched display_id=0, 0, 1920, 1080 -> 0,0,1920x1080 score=0"},
        {"nearest rectangle", TWO_SIDE_BY_SIDE, {{"display_id", "+1900,10,2560,1440"}}, TWO_SIDE_BY_SIDE[1],
         "[CUA-display-win] fuzzy matched display_id=+1900,10,2560,1440 -> 1920,0,2560x1440 score=30"},
        {"equal distance: the first in order", equal_distance, {{"display_id", "10,0,1000,1000"}}, equal_distance[0],
         "[CUA-display-win] fuzzy matched display_id=10,0,1000,1000 -> 0,0,1000x1000 score=10"},
        {"letters", TWO_SIDE_BY_SIDE, {{"display_id", "left"}}, TWO_SIDE_BY_SIDE[0],
         "[CUA-display-win] display_id not found, fallback to primary display: left"},
        {"three numbers", left_of_primary, {{"display_id", "0,0,1920"}}, left_of_primary[1],
         "[CUA-display-win] display_id not found, fallback to primary display: 0,0,1920"},
        {"five numbers", left_of_primary, {{"display_id", "0,0,1920,1080,1"}}, left_of_primary[1],
         "[CUA-display-win] display_id not found, fallback to primary display: 0,0,1920,1080,1"},
        {"beyond 32 bits", left_of_primary, {{"display_id", "0,0,1920,2147483648"}}, left_of_primary[1],
         "[CUA-display-win] display_id not found, fallback to primary display: 0,0,1920,2147483648"},
        {"absent", left_of_primary, Json::object(), left_of_primary[1], ""},
        {"blank", left_of_primary, {{"display_id", "  "}}, left_of_primary[1], ""},
        {"not a string", left_of_primary, {{"display_id", 5}}, left_of_primary[1], ""},
        {"params not an object", left_of_primary, "0,0,1920,1080", left_of_primary[1], ""},
        {"no primary: the one holding the origin", no_primary, Json::object(), no_primary[1], ""},
        {"no primary, no origin: the first", origin_elsewhere, Json::object(), origin_elsewhere[0], ""},
        {"no displays", {}, {{"display_id", "0,0,5,5"}}, {0, 0, 1, 1, true},
         "[CUA-display-win] display_id not found, fallback to primary display: 0,0,5,5"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const choice = cua_actions::choose_display(row.displays, row.params);
        EXPECT_EQ(choice.display, row.chosen);
        EXPECT_EQ(choice.diagnostic.value_or(""), row.diagnostic);
    }
}

TEST(DisplaySelection, PointsLandOnTheDisplay)
{
    WinDisplay const full_hd{0, 0, 1920, 1080, true};
    WinDisplay const right_of_it{1920, 0, 1920, 1080, false};
    WinDisplay const near_limit{2147483000, 0, 1920, 1080, false};
    struct Row {
        char const* name;
        WinDisplay display;
        std::vector<double> point;
        Json params;
        std::int32_t x, y;
    };
    Row const rows[] = {
        {"middle on the 0..1000 scale", full_hd, {500, 500}, Json::object(), 960, 540},
        {"middle as fractions", full_hd, {0.5, 0.5}, Json::object(), 960, 540},
        {"far corner on the scale", full_hd, {1000, 1000}, Json::object(), 1919, 1079},
        {"far corner as fractions", full_hd, {1, 1}, Json::object(), 1919, 1079},
        {"above 1 is the scale", full_hd, {1.5, 2}, Json::object(), 3, 2},
        {"clamped to the display", full_hd, {-50, 2000}, Json::object(), 0, 1079},
        {"further numbers ignored", full_hd, {0, 0, 700}, Json::object(), 0, 0},
        {"screenshot basis on a display to the right", right_of_it, {500, 500},
         {{"_screen", {{"sourceWidth", 1280}, {"sourceHeight", 720}}}}, 2560, 360},
        {"snake_case basis", full_hd, {500, 500}, {{"_screen", {{"source_width", 1000}, {"source_height", 500}}}},
         500, 250},
        {"zero or string width falls back, snake height applies", full_hd, {500, 500},
         {{"_screen", {{"sourceWidth", 0}, {"source_height", 500}}}}, 960, 250},
        {"string width falls back", full_hd, {500, 500}, {{"_screen", {{"sourceWidth", "1280"}}}}, 960, 540},
        {"camelCase wins even when not a number", full_hd, {500, 500},
         {{"_screen", {{"sourceWidth", "x"}, {"source_width", 1000}}}}, 960, 540},
        {"negative basis falls back", full_hd, {500, 500}, {{"_screen", {{"sourceHeight", -720}}}}, 960, 540},
        {"fractional basis truncates the upper clamp", full_hd, {1, 0}, {{"_screen", {{"sourceWidth", 1919.5}}}},
         1918, 0},
        {"half rounds away from zero", full_hd, {0.5, 0}, {{"_screen", {{"sourceWidth", 3}}}}, 2, 0},
        {"sum saturates at 32 bits", near_limit, {1000, 0}, Json::object(), 2147483647, 0},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const click = cua_actions::click_point_on(row.display, row.point, row.params);
        EXPECT_EQ(click.global_x, row.x);
        EXPECT_EQ(click.global_y, row.y);
        EXPECT_EQ(click.report["global"], Json::array({row.x, row.y}));
    }
}

TEST(DisplaySelection, PointReportWritesFloatsWithAFraction)
{
    auto const click = cua_actions::click_point_on({1920, 0, 1920, 1080, false}, std::vector<double>{500, 500},
                                                   {{"_screen", {{"sourceWidth", 1280}, {"sourceHeight", 720}}}});
    EXPECT_EQ(click.report.dump(), R"({"display_relative":[640,360],"global":[2560,360],"normalized":[0.5,0.5],)"
                                   R"("origin":[1920,0],"physical":[640,360],"screen":[1920,1080],)"
                                   R"("sourceScreen":[1280.0,720.0]})");
}

} // namespace
