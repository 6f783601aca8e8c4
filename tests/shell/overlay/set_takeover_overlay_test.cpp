/*
 * Follows a takeover overlay request from the command down to the host. The command reads its
 * arguments and gets the host from the application handle; enabling then resolves the display id
 * to a monitor, works out the placement and shows it, while disabling just closes. Fakes stand in
 * for the host and the application, and the tests compare recorded placements, exact stderr lines
 * and error texts.
 */
#include "shell/overlay/set_takeover_overlay.h"
#include "support/answer_value.h"

#include "core/bridge/shared_states.h"
#include "fake_overlay_host.h"
#include "shell/app_handle.h"
#include "shell/overlay/commands.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using cua_overlay::MonitorInfo;

// Logical values are the physical ones divided by the scale, so 2880 at 1.5 gives 1920. A scale
// that is zero, negative, infinite or not a number is replaced by 1.0. Width and height are held
// at one or more: 1 pixel at scale 4 would be 0.25 and becomes 1. The corner has no such limit and
// may be negative, as -3840 at 2 gives -1920.
TEST(OverlayPlacement, DividesByAUsableScale)
{
    struct Row {
        char const* name;
        MonitorInfo display;
        double scale;
        double x, y, width, height;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    Row const rows[] = {
        {"scale 1.5", {1920, 0, 2880, 1620, 1.5}, 1.5, 1280, 0, 1920, 1080},
        {"scale 2, negative corner", {-3840, -200, 3840, 2160, 2.0}, 2.0, -1920, -100, 1920, 1080},
        {"scale 0", {0, 0, 2560, 1440, 0.0}, 1.0, 0, 0, 2560, 1440},
        {"negative scale", {0, 0, 2560, 1440, -2.0}, 1.0, 0, 0, 2560, 1440},
        {"not a number", {0, 0, 2560, 1440, nan}, 1.0, 0, 0, 2560, 1440},
        {"infinite", {0, 0, 2560, 1440, inf}, 1.0, 0, 0, 2560, 1440},
        {"never below one pixel", {0, 0, 1, 1, 4.0}, 4.0, 0, 0, 1, 1},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const placement = cua_overlay::overlay_placement(row.display);
        // The placement carries the scale that was really used, so a reported 0 comes back as 1.0
        // while the rectangle stays untouched.
        EXPECT_EQ(placement.physical.scale_factor, row.scale);
        EXPECT_EQ(placement.physical.width, row.display.width) << "the physical rectangle stays as reported";
        EXPECT_DOUBLE_EQ(placement.logical_x, row.x);
        EXPECT_DOUBLE_EQ(placement.logical_y, row.y);
        EXPECT_DOUBLE_EQ(placement.logical_width, row.width);
        EXPECT_DOUBLE_EQ(placement.logical_height, row.height);
    }
}

// The log lines depend on this format. 100000 must not turn into the shorter 1e+05, and a fraction
// gets just enough digits to read back as the same double.
TEST(ShortestDecimal, WritesWholeValuesWithoutAFraction)
{
    EXPECT_EQ(cua_overlay::shortest_decimal(1920), "1920");
    EXPECT_EQ(cua_overlay::shortest_decimal(1.5), "1.5");
    EXPECT_EQ(cua_overlay::shortest_decimal(-1280), "-1280");
    EXPECT_EQ(cua_overlay::shortest_decimal(100000), "100000");
    EXPECT_EQ(cua_overlay::shortest_decimal(2560.0 / 3), "853.3333333333334");
}

class SetTakeoverOverlay : public ::testing::Test {
protected:
    // Runs one request and keeps only its stderr text in printed. The target may be null, which
    // stands for a shell without windows.
    std::expected<void, std::string> set(bool enabled, std::optional<std::string> id, cua_overlay::TakeoverOverlayHost* target)
    {
        testing::internal::CaptureStderr();
        auto result = cua_overlay::set_cua_takeover_overlay(target, enabled, id);
        printed = testing::internal::GetCapturedStderr();
        return result;
    }
    std::expected<void, std::string> set(bool enabled, std::optional<std::string> id = std::nullopt)
    {
        return set(enabled, std::move(id), &host);
    }

    FakeOverlayHost host;
    std::string printed;
};

TEST_F(SetTakeoverOverlay, EnablingCoversTheMonitorInPhysicalPixels)
{
    host.monitors = {{0, 0, 2560, 1440, 1.0}, {1920, 0, 2880, 1620, 1.5}};
    host.primary = host.monitors[0];
    ASSERT_TRUE(set(true, "1920,0,2880,1620"));
    // The logical part is the physical one divided by 1.5: 2880x1620 at 1920,0 becomes 1920x1080
    // at 1280,0.
    EXPECT_EQ(printed, "[CUA-overlay] request enabled=true display_id=1920,0,2880,1620\n"
                       "[CUA-overlay] target physical=2880x1620@1920,0 logical=1920x1080@1280,0 scale=1.5\n");
    ASSERT_EQ(host.shown.size(), 1u);
    EXPECT_EQ(host.shown[0].physical, host.monitors[1]);
    EXPECT_DOUBLE_EQ(host.shown[0].logical_x, 1280);

    // Enabling again moves the same overlay to the newly resolved monitor.
    ASSERT_TRUE(set(true));
    ASSERT_EQ(host.shown.size(), 2u);
    EXPECT_EQ(host.shown[1].physical, host.monitors[0]);
    EXPECT_EQ(printed, "[CUA-overlay] request enabled=true display_id=\n"
                       "[CUA-overlay] target physical=2560x1440@0,0 logical=2560x1440@0,0 scale=1\n");
}

TEST_F(SetTakeoverOverlay, DisablingClosesAnOverlayAndNeverFails)
{
    // Nothing is open yet, so the request is logged but no closing line follows; that line appears
    // only when the host reports that it closed something.
    ASSERT_TRUE(set(false));
    EXPECT_EQ(printed, "[CUA-overlay] request enabled=false display_id=\n");

    host.overlay_exists = true;
    // The id is logged but not resolved. The fake lists no monitors, so resolving it would have
    // failed.
    ASSERT_TRUE(set(false, "0,0,1,1"));
    EXPECT_EQ(printed, "[CUA-overlay] request enabled=false display_id=0,0,1,1\n[CUA-overlay] overlay closed\n");
    EXPECT_FALSE(host.overlay_exists);
    EXPECT_EQ(host.primary_queries, 0) << "closing resolves no monitor";
}

TEST_F(SetTakeoverOverlay, FailuresNameTheirStep)
{
    // There is no primary, so the request falls back to this monitor at the origin and gets as far
    // as show_overlay.
    host.monitors = {{0, 0, 800, 600, 1.0}};
    struct Row {
        cua_overlay::OverlayStep step;
        char const* expected;
    };
    Row const rows[] = {
        {cua_overlay::OverlayStep::Create, "create overlay window failed: boom"},
        {cua_overlay::OverlayStep::Position, "set overlay position failed: boom"},
        {cua_overlay::OverlayStep::Size, "set overlay size failed: boom"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.expected);
        // The step chosen here decides the prefix of the message; the host's own error text
        // follows it unchanged.
        host.show_failure = cua_overlay::OverlayFailure{.step = row.step, .error = "boom"};
        auto const result = set(true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.expected);
    }

    host.monitor_error = "gone";
    // The fake also recorded the three failed attempts above, so the count is compared with this
    // value and not with zero.
    std::size_t const shows = host.shown.size();
    EXPECT_EQ(set(true).error(), "list monitors failed: gone");
    EXPECT_EQ(host.shown.size(), shows) << "no window is touched when the monitor is not known";
}

TEST_F(SetTakeoverOverlay, AShellWithoutWindowsCannotEnable)
{
    // A null host is reported as a failure to list monitors, the first step that needs it.
    // Disabling needs no host at all, so it succeeds and logs only the request.
    EXPECT_EQ(set(true, std::nullopt, nullptr).error(), "list monitors failed: this shell has no windows");
    EXPECT_TRUE(set(false, std::nullopt, nullptr));
    EXPECT_EQ(printed, "[CUA-overlay] request enabled=false display_id=\n");
}

// The command reaches the host through the application handle of a shell that has windows.
class WindowedApp final : public shell::AppHandle, public cua_overlay::TakeoverOverlayProvider {
public:
    void emit_event(std::string_view, OrderedJson const&) override {}
    void emit_event_to(std::string_view, std::string_view, OrderedJson const&) override {}
    std::optional<std::pair<double, double>> cursor_position() override { return std::nullopt; }
    // Aborts so that a command which reached for the runtime would stop the test program instead
    // of going unnoticed.
    runtime::Runtime& runtime() override { std::abort(); }
    // The pointer refers to a member, so it is valid only as long as the application object.
    cua_overlay::TakeoverOverlayHost* takeover_overlay_host() override { return &host; }

    FakeOverlayHost host;
};

// Does not implement TakeoverOverlayProvider, so the command finds no host and must answer as for
// a null one.
class HeadlessApp final : public shell::AppHandle {
public:
    void emit_event(std::string_view, OrderedJson const&) override {}
    void emit_event_to(std::string_view, std::string_view, OrderedJson const&) override {}
    std::optional<std::pair<double, double>> cursor_position() override { return std::nullopt; }
    runtime::Runtime& runtime() override { std::abort(); }
};

// Runs the command through the real binding table, so a missing or renamed entry shows up as the
// error "not bound". The shared states are created anew for each call and end with it; whatever
// must last between calls lives in the app.
ValueResult call_command(shell::AppHandle& app, Json payload)
{
    SharedStates states;
    CommandContext context("set_cua_takeover_overlay", std::move(payload), states, app);
    for (auto const& binding : cua_overlay::command_bindings()) {
        if (binding.name == "set_cua_takeover_overlay")
            return answer_value(binding.body(context));
    }
    return std::unexpected(CommandError::text("not bound"));
}

TEST(SetTakeoverOverlayCommand, ReadsItsArgumentsAndAnswersNullOrTheError)
{
    WindowedApp windowed;
    windowed.host.monitors = {{0, 0, 1920, 1080, 1.0}};
    testing::internal::CaptureStderr();
    // An explicit null displayId and, in the next call, a missing one are both accepted.
    auto const enabled = call_command(windowed, {{"enabled", true}, {"displayId", nullptr}});
    auto const disabled = call_command(windowed, {{"enabled", false}});
    HeadlessApp headless;
    auto const refused = call_command(headless, {{"enabled", true}, {"displayId", "0,0,1920,1080"}});
    testing::internal::GetCapturedStderr();

    ASSERT_TRUE(enabled) << enabled.error().value();
    EXPECT_EQ(*enabled, Json());
    ASSERT_TRUE(disabled);
    // One placement comes from the enabling call; the disabling call added none and closed the
    // overlay.
    EXPECT_EQ(windowed.host.shown.size(), 1u);
    EXPECT_FALSE(windowed.host.overlay_exists);
    ASSERT_FALSE(refused);
    // The command passes on the error as a plain JSON string, with the same text the function
    // itself returns.
    EXPECT_EQ(refused.error().value(), Json("list monitors failed: this shell has no windows"));
}

} // namespace
