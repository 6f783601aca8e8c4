// kelvo-invoke --gtk on the virtual X server: the desktop application with its main window, driven by request
// lines, ending when they end.
#include "gateway/runtime/kelvo_invoke_process.h"
#include "platform/x11/x11_capture_facility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The desktop's windows that belong to the process, as screen capture lists them.
std::vector<screenshot_capture::FacilityWindow> windows_of(std::int32_t pid)
{
    auto listed = platform_x11::make_x11_capture_facility()->list_windows();
    std::vector<screenshot_capture::FacilityWindow> mine;
    for (auto const& window : listed.value_or(std::vector<screenshot_capture::FacilityWindow>{})) {
        if (window.pid == static_cast<std::uint32_t>(pid))
            mine.push_back(window);
    }
    return mine;
}

TEST(KelvoInvokeGtk, AnswersRequestLinesWithItsMainWindowShownAndEndsWithTheInput)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display";
    test_support::TempDir home("kelvo-invoke-gtk");
    gateway_test::KelvoInvokeProcess invoke(home, {{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}}, {}, {"--gtk"});

    auto const pong = invoke.call("ping", Json::object(), 120s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, (Json{{"id", 1}, {"ok", "pong"}}));
    auto const unknown = invoke.call("no_such_command", Json::object());
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->contains("error")) << unknown->dump();

    // The main window is a real, shown window of the process, under the product's title.
    std::vector<screenshot_capture::FacilityWindow> shown;
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        shown = windows_of(invoke.pid());
        if (std::ranges::any_of(shown, [](auto const& window) { return window.minimised == false; }))
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().title, "Kelvo-Enterprise");

    auto const status = invoke.finish(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

// Polls the process's windows until `accept` holds of them, or the deadline passes; answers the last look.
std::vector<screenshot_capture::FacilityWindow> wait_for_windows(
    std::int32_t pid, std::function<bool(std::vector<screenshot_capture::FacilityWindow> const&)> const& accept)
{
    std::vector<screenshot_capture::FacilityWindow> seen;
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = windows_of(pid);
        if (accept(seen))
            break;
        std::this_thread::sleep_for(50ms);
    }
    return seen;
}

bool has_title(std::vector<screenshot_capture::FacilityWindow> const& windows, std::string const& title)
{
    return std::ranges::any_of(windows, [&](auto const& window) { return window.title == title; });
}

// A session hides the main window behind an overlay that covers the screen; cancelling it by command or by
// Escape tells the interface and brings the main window back.
TEST(KelvoInvokeGtk, ACaptureSessionCoversTheScreenAndACancelBringsTheMainWindowBack)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display";
    struct Row {
        char const* name;
        bool by_escape;
    };
    for (Row const& row : {Row{"cancel command", false}, Row{"Escape key", true}}) {
        SCOPED_TRACE(row.name);
        test_support::TempDir home("kelvo-invoke-gtk-capture");
        gateway_test::KelvoInvokeProcess invoke(home, {{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}}, {}, {"--gtk"});
        ASSERT_TRUE(invoke.call("ping", Json::object(), 120s));
        (void)wait_for_windows(invoke.pid(), [](auto const& windows) { return has_title(windows, "Kelvo-Enterprise"); });

        auto const started = invoke.call("start_screenshot_capture", Json::object(), 60s);
        ASSERT_TRUE(started);
        EXPECT_EQ(*started, (Json{{"id", 2}, {"ok", nullptr}}));
        auto const covered = wait_for_windows(invoke.pid(), [](auto const& windows) {
            return has_title(windows, "Kelvo Screenshot") && !has_title(windows, "Kelvo-Enterprise");
        });
        ASSERT_TRUE(has_title(covered, "Kelvo Screenshot"));
        EXPECT_FALSE(has_title(covered, "Kelvo-Enterprise")) << "the main window is hidden";
        auto const overlay = std::ranges::find(covered, std::string("Kelvo Screenshot"),
                                               &screenshot_capture::FacilityWindow::title);
        auto const displays = platform_x11::make_x11_capture_facility()->list_displays();
        ASSERT_TRUE(displays && !displays->empty());
        EXPECT_EQ(overlay->x, displays->front().x);
        EXPECT_EQ(overlay->width, displays->front().width);
        EXPECT_EQ(overlay->height, displays->front().height);

        if (row.by_escape)
            ASSERT_EQ(std::system("xdotool key Escape"), 0);
        else
            ASSERT_TRUE(invoke.call("cancel_screenshot_capture", Json::object()));
        // The events may have come before the cancel's answer, so they are looked for among every line read.
        auto const event_index = [&](std::string const& name) -> std::optional<std::size_t> {
            for (std::size_t i = 0; i < invoke.lines().size(); ++i) {
                if (invoke.lines()[i].value("event", "") == name)
                    return i;
            }
            return std::nullopt;
        };
        if (!event_index("screenshot:capture-settled"))
            (void)invoke.read_event("screenshot:capture-settled");
        auto const cancelled = event_index("screenshot:capture-cancelled");
        auto const settled = event_index("screenshot:capture-settled");
        ASSERT_TRUE(cancelled && settled);
        EXPECT_LT(*cancelled, *settled);
        EXPECT_EQ(invoke.lines()[*settled]["payload"], (Json{{"reason", "cancelled"}}));
        auto const back = wait_for_windows(invoke.pid(), [](auto const& windows) {
            return has_title(windows, "Kelvo-Enterprise") && !has_title(windows, "Kelvo Screenshot");
        });
        EXPECT_TRUE(has_title(back, "Kelvo-Enterprise"));
        EXPECT_FALSE(has_title(back, "Kelvo Screenshot"));
        auto const status = invoke.finish(60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
    }
}

} // namespace
