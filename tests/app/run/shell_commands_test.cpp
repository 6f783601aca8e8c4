#include "app/run/shell_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(CursorPixels, RoundsHalvesAwayFromZeroAndClamps)
{
    struct Row {
        char const* name;
        std::optional<std::pair<double, double>> position;
        std::array<std::int32_t, 2> expected;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    Row const rows[] = {
        {"halves", std::pair{1919.5, -0.5}, {1920, -1}},
        {"below half", std::pair{10.49, -10.49}, {10, -10}},
        {"no position", std::nullopt, {0, 0}},
        {"not a number", std::pair{nan, 7.0}, {0, 7}},
        {"clamped", std::pair{1e12, -1e12}, {2147483647, -2147483647 - 1}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shell_commands::cursor_pixels(row.position), row.expected);
    }
}
