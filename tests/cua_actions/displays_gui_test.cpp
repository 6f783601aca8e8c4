// The desktop's displays on a virtual X server whose screen a test client splits into two RandR monitors.
#include "cua_actions/displays.h"

#include "x11_recorder.h"
#include "platform/x11/split_screen.h"

namespace {

using x11_session::SplitScreen;

TEST(DisplaysOnX, TwoRandRMonitorsAreListedInXOrderWithThePrimaryFlag)
{
    if (!x11_session::has_display())
        GTEST_SKIP() << "no X display";
    x11_recorder::ServerConnection held;
    ASSERT_TRUE(held) << "cannot open the X display";
    int event_base = 0;
    int error_base = 0;
    if (!XRRQueryExtension(held.get(), &event_base, &error_base))
        GTEST_SKIP() << "the X server has no RandR";

    int const width = DisplayWidth(held.get(), DefaultScreen(held.get()));
    int const height = DisplayHeight(held.get(), DefaultScreen(held.get()));
    int const split = width / 2;
    SplitScreen screen(held.get());
    // Added right first, so the listing's order is the sort's and not the server's.
    ASSERT_TRUE(screen.add("KELVO-RIGHT", split, 0, width - split, height, true, true));
    ASSERT_TRUE(screen.add("KELVO-LEFT", 0, 0, split, height, false, false));

    auto const displays = cua_actions::enumerate_displays();
    std::vector<cua_actions::WinDisplay> const expected = {
        {0, 0, split, height, false},
        {split, 0, width - split, height, true},
    };
    EXPECT_EQ(displays, expected);
    EXPECT_EQ(cua_actions::selected_display(Json::object()), expected[1]);
    EXPECT_EQ(cua_actions::selected_display(Json{{"display_id", cua_actions::display_id(expected[0])}}), expected[0]);
}

} // namespace
