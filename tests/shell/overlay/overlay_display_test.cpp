/*
 * Checks how a display id, a monitor's rectangle written as x,y,width,height, is built, parsed and
 * resolved to one of the host's monitors. Resolving tries an exact match, then the nearest
 * rectangle, then the primary monitor, then the one at the origin, and last the first listed. The
 * fake host supplies monitors and failures, and stderr is captured because a fuzzy match is
 * reported there.
 */
#include "shell/overlay/overlay_display.h"

#include "fake_overlay_host.h"

#include <gtest/gtest.h>

namespace {

using cua_overlay::MonitorInfo;

MonitorInfo const WIDE{.x = 0, .y = 0, .width = 2560, .height = 1440, .scale_factor = 1.0};
MonitorInfo const RIGHT{.x = 2560, .y = 0, .width = 1920, .height = 1080, .scale_factor = 1.0};
MonitorInfo const LEFT{.x = -1920, .y = 0, .width = 1920, .height = 1080, .scale_factor = 2.0};

TEST(MonitorId, JoinsTheRectangleWithCommas)
{
    EXPECT_EQ(cua_overlay::monitor_id(WIDE), "0,0,2560,1440");
    EXPECT_EQ(cua_overlay::monitor_id(LEFT), "-1920,0,1920,1080");
}

// The corner must fit a signed and the size an unsigned 32-bit integer, and neither size may be
// zero: 4294967295 passes as a width, 4294967296 does not. Blanks around a part and a leading plus
// are accepted, blanks inside a number are not.
TEST(DisplayIdParts, QualifyOnlyWithFourWellFormedParts)
{
    struct Row {
        char const* id;
        bool qualifies;
    };
    Row const rows[] = {
        {"0,0,2560,1440", true},
        {" 0, 0, 2560, 1440 ", true},
        {"+10,-5,+2550,1440", true},
        {"-2147483648,2147483647,4294967295,1", true},
        {"0,0,0,1440", false},
        {"0,0,2560,0", false},
        {"a,b,c,d", false},
        {"0,0,2560", false},
        {"0,0,2560,1440,1", false},
        {"0,0,-1,1440", false},
        {"2147483648,0,1,1", false},
        {"0,0,4294967296,1", false},
        {"0,0,25 60,1440", false},
        {"0,0,+-1,1440", false},
        {",,,", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(cua_overlay::parse_display_id(row.id).has_value(), row.qualifies);
    }
}

class ResolveOverlayDisplay : public ::testing::Test {
protected:
    // Resolves against the fake host and leaves in printed only what this one call wrote to
    // stderr.
    std::expected<MonitorInfo, std::string> resolve(std::optional<std::string> id)
    {
        testing::internal::CaptureStderr();
        auto result = cua_overlay::resolve_overlay_display(host, id);
        printed = testing::internal::GetCapturedStderr();
        return result;
    }

    FakeOverlayHost host;
    std::string printed;
};

TEST_F(ResolveOverlayDisplay, PicksByIdThenNearestThenPrimary)
{
    host.monitors = {WIDE, RIGHT, LEFT};
    host.primary = RIGHT;
    struct Row {
        char const* name;
        std::optional<std::string> id;
        MonitorInfo expected;
        char const* printed;
    };
    // The distance is the sum of the absolute differences of the four numbers. For 10,5,2550,1440
    // that is 10+5+10+0 = 25 to WIDE, 1930+5+630+360 = 2925 to LEFT and 2550+5+630+360 = 3545 to
    // RIGHT. The id with blanks is no exact text match, so it is logged as fuzzy although its
    // distance is 0. Ids that do not parse go to the primary without a log line.
    Row const rows[] = {
        {"exact", "-1920,0,1920,1080", LEFT, ""},
        {"blanks fall to the nearest match at distance 0", " 0, 0, 2560, 1440 ", WIDE,
         "[CUA-overlay] fuzzy matched display_id=0, 0, 2560, 1440 -> 0,0,2560,1440\n"},
        {"nearest: 25 against 3545", "10,5,2550,1440", WIDE,
         "[CUA-overlay] fuzzy matched display_id=10,5,2550,1440 -> 0,0,2560,1440\n"},
        {"zero width", "0,0,0,1440", RIGHT, ""},
        {"not numbers", "a,b,c,d", RIGHT, ""},
        {"three parts", "0,0,2560", RIGHT, ""},
        {"negative width", "0,0,-1,1440", RIGHT, ""},
        {"blank", " \t", RIGHT, ""},
        {"none", std::nullopt, RIGHT, ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const chosen = resolve(row.id);
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(*chosen, row.expected);
        EXPECT_EQ(printed, row.printed);
    }
}

TEST_F(ResolveOverlayDisplay, EqualDistancesGoToTheFirstListed)
{
    // The id asks for x 10, which is 10 away from both x 0 and x 20, so only the list order
    // decides.
    MonitorInfo const a{.x = 0, .y = 0, .width = 100, .height = 100};
    MonitorInfo const b{.x = 20, .y = 0, .width = 100, .height = 100};
    host.monitors = {a, b};
    auto const chosen = resolve("10,0,100,100");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, a);
}

TEST_F(ResolveOverlayDisplay, WithoutAPrimaryTheMonitorAtTheOriginThenTheFirst)
{
    // WIDE is listed last to show that the origin counts before the list order.
    host.monitors = {RIGHT, LEFT, WIDE};
    auto chosen = resolve(std::nullopt);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, WIDE);

    host.monitors = {RIGHT, LEFT};
    chosen = resolve(std::nullopt);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, RIGHT);
}

TEST_F(ResolveOverlayDisplay, ReportsWhatTheShellCannotTell)
{
    host.monitor_error = "connection lost";
    EXPECT_EQ(resolve(std::nullopt).error(), "list monitors failed: connection lost");

    host.monitor_error.reset();
    // With no monitors listed, even a well-formed id is an error.
    EXPECT_EQ(resolve("0,0,2560,1440").error(), "no monitor detected");

    host.monitors = {WIDE};
    host.primary_error = "randr gone";
    EXPECT_EQ(resolve(std::nullopt).error(), "query primary monitor failed: randr gone");
    // primary_error is still set here, so this succeeds only because an exact match returns before
    // the primary is queried.
    auto const exact = resolve("0,0,2560,1440");
    ASSERT_TRUE(exact) << "the primary monitor is asked for only when it is needed";
    EXPECT_EQ(*exact, WIDE);
}

} // namespace
