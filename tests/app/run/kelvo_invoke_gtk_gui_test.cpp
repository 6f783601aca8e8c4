// kelvo-invoke --gtk on the virtual X server: the desktop application with its main window, driven by request
// lines, ending when they end.
#include "gateway/runtime/kelvo_invoke_process.h"
#include "platform/x11/x11_capture_facility.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    gateway_test::KelvoInvokeProcess invoke(home, {{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}}, {"--gtk"});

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

} // namespace
