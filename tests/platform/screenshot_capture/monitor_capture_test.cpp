// Display choice, the display list, and how facility failures read for the user.
#include "platform/screenshot_capture/monitor_capture.h"

#include "capture_fakes.h"

#include <gtest/gtest.h>

namespace sc = screenshot_capture;
using capture_test::display;
using capture_test::FakeFacility;

namespace {

// Follows a failure through both steps: the facility's message becomes the user's text, and the
// code is then derived from that text alone.
TEST(ScreenshotErrorMessage, AccessMarkersGiveThePermissionText)
{
    struct Case {
        std::string facility_message;
        std::string code;
    };
    // The markers appear in mixed case, so matching must ignore case. The BadMatch row has no
    // marker and keeps its original message behind the general prefix.
    for (auto const& [message, code] : std::vector<Case>{
             {"Access DENIED by the compositor", "screenshot.permission_required"},
             {"HRESULT 0x80070005", "screenshot.permission_required"},
             {"no Permission to read the screen", "screenshot.permission_required"},
             {"BadMatch (invalid parameter attributes)", "screenshot.capture_failed"},
         }) {
        SCOPED_TRACE(message);
        std::string text = sc::screenshot_error_message(message);
        if (code == "screenshot.capture_failed")
            EXPECT_EQ(text, "Screenshot capture failed: " + message);
        else
            EXPECT_EQ(text, sc::PERMISSION_TEXT);
        EXPECT_EQ(sc::ScreenshotCaptureFailure::from_message(text).code, code);
    }
    EXPECT_EQ(sc::PERMISSION_TEXT.size(), 136U);
    // The permission code needs the exact text: one trailing space is enough to turn it into a
    // general capture failure. Any change to the wording must therefore reach both the producer
    // and this comparison.
    EXPECT_EQ(sc::ScreenshotCaptureFailure::from_message(std::string(sc::PERMISSION_TEXT) + " ").code,
              "screenshot.capture_failed");
    EXPECT_EQ(sc::ScreenshotCaptureFailure::from_message("x").to_json().dump(),
              R"({"code":"screenshot.capture_failed","message":"x","platform":"windows"})");
}

TEST(ScreenshotMonitors, NamesFallBackAndUnreadableGeometryIsLeftOut)
{
    std::vector<sc::FacilityDisplay> displays{display("1", 0, 0, 10, 10), display("2", 10, 0, 10, 10),
                                              display("3", 20, 0, 10, 10), display("4", 30, 0, 10, 10)};
    // Each display loses a little more: the second falls back to its device name, the third to a
    // numbered name and a scale of 1.0.
    displays[1].friendly_name.reset();
    displays[2].friendly_name.reset();
    displays[2].device_name.reset();
    displays[2].scale_factor.reset();
    // Without a width the display has no usable rectangle, so it is dropped while the other three
    // stay in the list.
    displays[3].width.reset();
    auto monitors = sc::screenshot_monitors(displays);
    ASSERT_EQ(monitors.size(), 3U);
    EXPECT_EQ(monitors[0].name, "Screen");
    EXPECT_EQ(monitors[1].name, "DP-1");
    EXPECT_EQ(monitors[2].name, "Display 3");
    EXPECT_EQ(monitors[2].scale_factor, 1.0F);
}

TEST(CaptureMonitor, ChoosesByIdThenCursorThenPrimaryThenFirst)
{
    auto facility = std::make_shared<FakeFacility>();
    // The displays lie side by side: the first covers x 0 to 99, the second x 100 to 199, both y 0
    // to 49. The second is marked primary so that the primary and the first in the list differ.
    facility->displays = {display("1", 0, 0, 100, 50), display("2", 100, 0, 100, 50, true)};
    facility->display_images["1"] = capture_test::solid_image(4, 2);
    facility->display_images["2"] = capture_test::solid_image(4, 2);
    struct Case {
        std::optional<std::string> id;
        std::int32_t x;
        std::int32_t y;
        std::string chosen;
    };
    // In the first row the cursor is on display 2 but the id names display 1, which shows that a
    // known id wins over the cursor.
    for (auto const& [id, x, y, chosen] : std::vector<Case>{
             {"1", 150, 10, "1"},
             {"9", 10, 10, "1"},          // an unknown id falls back to the cursor
             {std::nullopt, 99, 49, "1"},
             {std::nullopt, 100, 0, "2"}, // the right edge belongs to the next display
             {std::nullopt, 500, 500, "2"}, // outside every display: the primary
         }) {
        SCOPED_TRACE(chosen + " at " + std::to_string(x));
        auto frame = sc::capture_monitor(facility.get(), id, x, y);
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->monitor_id, chosen);
        EXPECT_EQ(frame->monitors.size(), 2U);
        EXPECT_EQ(frame->mode, sc::CaptureMode::Region);
    }
    // With no primary left, a point outside both displays falls through to the first in the list.
    facility->displays[1].primary = false;
    EXPECT_EQ(sc::capture_monitor(facility.get(), std::nullopt, 500, 500)->monitor_id, "1");
}

// The steps share one facility and change it as they go, so their order matters: each failure is
// set up on top of the state left by the one before.
TEST(CaptureMonitor, Failures)
{
    auto facility = std::make_shared<FakeFacility>();
    EXPECT_EQ(sc::capture_monitor(facility.get(), std::nullopt, 0, 0).error(),
              "No display is available for screenshot capture.");
    facility->displays = {display("1", 0, 0, 10, 10)};
    facility->display_images["1"] = std::unexpected(std::string("permission denied"));
    EXPECT_EQ(sc::capture_monitor(facility.get(), "1", 0, 0).error(), sc::PERMISSION_TEXT);
    // A capture call that succeeds but yields an image without pixels is still reported as a
    // failure.
    facility->display_images["1"] = capture_test::RgbaImage{};
    EXPECT_EQ(sc::capture_monitor(facility.get(), "1", 0, 0).error(), "Screenshot capture returned an empty image.");
    // The empty image is still in place, yet the listing error is reported, because the displays
    // are listed before one is captured.
    facility->list_error = "the display connection broke";
    EXPECT_EQ(sc::capture_monitor(facility.get(), "1", 0, 0).error(),
              "Screenshot capture failed: the display connection broke");
    // A null facility is an accepted input and gives an error with the usual prefix.
    EXPECT_EQ(sc::capture_monitor(nullptr, "1", 0, 0).error(),
              "Screenshot capture failed: no screen capture facility is available on this desktop");
}

TEST(PointerCoordinate, RoundsHalfAwayAndClamps)
{
    // Halves go away from zero: rounding to even would give 2 and -2 here.
    EXPECT_EQ(sc::pointer_coordinate(2.5), 3);
    EXPECT_EQ(sc::pointer_coordinate(-2.5), -3);
    // 1e12 does not fit in 32 bits, so it is held at the largest value, and its negative at the
    // smallest. Converting it directly would be undefined behaviour.
    EXPECT_EQ(sc::pointer_coordinate(1e12), 2147483647);
    EXPECT_EQ(sc::pointer_coordinate(-1e12), -2147483648LL);
    // NaN compares false with both limits, so clamping alone would not catch it; it needs its own
    // result, 0.
    EXPECT_EQ(sc::pointer_coordinate(std::nan("")), 0);
}

} // namespace
