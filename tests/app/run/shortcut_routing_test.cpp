#include "app/run/shortcut_routing.h"

#include "shell/app_builder.h"

#include "recording_app.h"
#include "temp_home.h"

#include <gtest/gtest.h>


namespace {

using global_hotkeys::Hotkey;
using global_hotkeys::HotkeyEvent;
using global_hotkeys::KeyState;
using global_hotkeys::Modifier;
using global_hotkeys::modifier_bits;
using shortcut_routing::ShortcutRoute;

HotkeyEvent press(std::uint8_t modifiers, std::string key, KeyState state = KeyState::Pressed)
{
    Hotkey hotkey{.modifiers = modifiers, .key = std::move(key)};
    return HotkeyEvent{.hotkey = hotkey, .id = global_hotkeys::hotkey_id(hotkey), .state = state};
}

std::uint8_t const CTRL_SHIFT = modifier_bits({Modifier::Control, Modifier::Shift});

TEST(ShortcutRoute, ActsOnPressesOfEscapeAndExactlyCtrlShift2)
{
    struct Row {
        char const* name;
        HotkeyEvent event;
        ShortcutRoute expected;
    };
    Row const rows[] = {
        {"ctrl+shift+2", press(CTRL_SHIFT, "Digit2"), ShortcutRoute::AbortCua},
        {"its release", press(CTRL_SHIFT, "Digit2", KeyState::Released), ShortcutRoute::Ignore},
        {"ctrl+alt+shift+2", press(modifier_bits({Modifier::Control, Modifier::Alt, Modifier::Shift}), "Digit2"),
         ShortcutRoute::RecordOnly},
        {"shift+2", press(modifier_bits({Modifier::Shift}), "Digit2"), ShortcutRoute::RecordOnly},
        {"ctrl+shift+super+2", press(modifier_bits({Modifier::Control, Modifier::Shift, Modifier::Super}), "Digit2"),
         ShortcutRoute::RecordOnly},
        {"keypad 2 is not the main row", press(CTRL_SHIFT, "Numpad2"), ShortcutRoute::RecordOnly},
        {"escape", press(0, "Escape"), ShortcutRoute::Escape},
        {"escape released", press(0, "Escape", KeyState::Released), ShortcutRoute::Ignore},
        {"shift+escape", press(modifier_bits({Modifier::Shift}), "Escape"), ShortcutRoute::RecordOnly},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shortcut_routing::route_of(row.event), row.expected);
    }
}

class ShortcutHandler : public ::testing::Test {
protected:
    std::vector<std::string> handle(HotkeyEvent const& event, shortcut_routing::CaptureHooks const& hooks = {})
    {
        testing::internal::CaptureStderr();
        shortcut_routing::handle_global_shortcut(app, event, hooks);
        m_stderr = testing::internal::GetCapturedStderr();
        std::vector<std::string> names;
        for (auto const& emitted : app.events()) {
            EXPECT_EQ(emitted.label, "*") << "shortcut events go to every window";
            EXPECT_EQ(emitted.payload, Json::object());
            names.push_back(emitted.name);
        }
        return names;
    }

    TempHome home;
    RecordingApp app;
    std::string m_stderr;
};

TEST_F(ShortcutHandler, CtrlShift2IsRecordedThenAbortsTheTurn)
{
    auto const event = press(CTRL_SHIFT, "Digit2");
    EXPECT_EQ(handle(event), std::vector<std::string>{"global:abort-cua"});
    std::string const line = "Global shortcut pressed: " + global_hotkeys::describe(event.hotkey);
    EXPECT_EQ(m_stderr, line + "\n");
    auto const logs = home.all_logs();
    EXPECT_NE(logs.find("shortcut.pressed"), std::string::npos) << logs;
    EXPECT_NE(logs.find(line), std::string::npos) << logs;
}

TEST_F(ShortcutHandler, ReleasesAndOtherCombinationsEmitNothing)
{
    EXPECT_TRUE(handle(press(CTRL_SHIFT, "Digit2", KeyState::Released)).empty());
    EXPECT_EQ(m_stderr, "");
    EXPECT_TRUE(handle(press(modifier_bits({Modifier::Shift}), "Escape")).empty());
    EXPECT_NE(m_stderr.find("Global shortcut pressed: Shift+Escape"), std::string::npos) << m_stderr;
}

TEST_F(ShortcutHandler, EscapeWithoutACaptureTellsTheInterfaceAndRecordsNothing)
{
    struct Row {
        char const* name;
        shortcut_routing::CaptureHooks hooks;
    };
    Row const rows[] = {
        {"no capture subsystem", {}},
        {"no active capture", {.has_screenshot_capture = [] { return std::expected<bool, std::string>(false); },
                               .cancel_screenshot_capture_session = {},
                               .close_screenshot_window_list = {},
                               .screenshot_trace_warn = {}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingApp fresh;
        testing::internal::CaptureStderr();
        shortcut_routing::handle_global_shortcut(fresh, press(0, "Escape"), row.hooks);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(fresh.events().size(), 1u);
        EXPECT_EQ(fresh.events()[0].name, "global:cua-turn-escape");
    }
    EXPECT_EQ(home.all_logs().find("shortcut.pressed"), std::string::npos);
}

TEST_F(ShortcutHandler, EscapeDuringACaptureIsRoutedToTheCaptureOnly)
{
    Signal cancelled;
    shortcut_routing::CaptureHooks hooks{
        .has_screenshot_capture = [] { return std::expected<bool, std::string>(true); },
        .cancel_screenshot_capture_session =
            [&]() -> std::expected<void, std::string> {
            cancelled.raise();
            return std::unexpected(std::string("capture already gone"));
        },
        .close_screenshot_window_list = {},
        .screenshot_trace_warn = {},
    };
    shortcut_routing::handle_global_shortcut(app, press(0, "Escape"), hooks);
    ASSERT_TRUE(cancelled.wait());
    app.runtime().shutdown(); // the cancel task has finished writing its record
    EXPECT_TRUE(app.events().empty()) << "a press never both cancels and emits";
    auto const logs = home.all_logs();
    EXPECT_NE(logs.find("Escape routed to active screenshot capture"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Escape screenshot cancel failed: capture already gone"), std::string::npos) << logs;
    EXPECT_NE(logs.find("screenshot.escape_cancel_failed"), std::string::npos) << logs;
}

// An open window list takes the first Escape of a capture; with the list closed the press cancels as before.
TEST_F(ShortcutHandler, EscapeClosesACapturesWindowListBeforeItCancels)
{
    bool list_open = true;
    Signal cancelled;
    shortcut_routing::CaptureHooks hooks{
        .has_screenshot_capture = [] { return std::expected<bool, std::string>(true); },
        .cancel_screenshot_capture_session =
            [&]() -> std::expected<void, std::string> {
            cancelled.raise();
            return {};
        },
        .close_screenshot_window_list = [&] { return std::exchange(list_open, false); },
        .screenshot_trace_warn = {},
    };
    shortcut_routing::handle_global_shortcut(app, press(0, "Escape"), hooks);
    EXPECT_FALSE(list_open);
    // The cancel's record is written before its task starts, so its absence means no cancel was started.
    EXPECT_EQ(home.all_logs().find("Escape routed to active screenshot capture"), std::string::npos);
    EXPECT_TRUE(app.events().empty());
    shortcut_routing::handle_global_shortcut(app, press(0, "Escape"), hooks);
    EXPECT_TRUE(cancelled.wait());
    app.runtime().shutdown();
}

TEST_F(ShortcutHandler, AnUnreadableCaptureStateIsTracedAndTreatedAsNoCapture)
{
    std::vector<std::pair<std::string, std::string>> traces;
    bool cancel_called = false;
    shortcut_routing::CaptureHooks hooks{
        .has_screenshot_capture = [] { return std::expected<bool, std::string>(std::unexpected("lock poisoned")); },
        .cancel_screenshot_capture_session =
            [&]() -> std::expected<void, std::string> {
            cancel_called = true;
            return {};
        },
        .close_screenshot_window_list = {},
        .screenshot_trace_warn = [&](std::string_view event, std::string_view message) {
            traces.emplace_back(event, message);
        },
    };
    EXPECT_EQ(handle(press(0, "Escape"), hooks), std::vector<std::string>{"global:cua-turn-escape"});
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].first, "capture.state_check_failed");
    EXPECT_EQ(traces[0].second, "lock poisoned");
    app.runtime().shutdown();
    EXPECT_FALSE(cancel_called);
}

TEST_F(ShortcutHandler, AShellWithoutShortcutsIsReportedAndNotFatal)
{
    testing::internal::CaptureStderr();
    shortcut_routing::register_abort_shortcut(app);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to register global shortcut Cmd+Shift+2: global shortcuts are not available in this shell\n");
    auto const logs = home.all_logs();
    EXPECT_NE(logs.find("shortcut.register_failed"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Failed to register Cmd/Ctrl+Shift+2: global shortcuts are not available"), std::string::npos)
        << logs;
}

TEST_F(ShortcutHandler, ShellEventsAreRoutedByTheirAcceleratorText)
{
    struct Case {
        shell::ShortcutEvent event;
        std::vector<std::string> emitted;
    };
    std::vector<Case> const cases{
        {{.accelerator = "CommandOrControl+Shift+2", .state = shell::ShortcutState::Pressed}, {"global:abort-cua"}},
        {{.accelerator = "CommandOrControl+Shift+2", .state = shell::ShortcutState::Released}, {}},
        {{.accelerator = "Escape", .state = shell::ShortcutState::Pressed}, {"global:cua-turn-escape"}},
        {{.accelerator = "Ctrl+Nonsense", .state = shell::ShortcutState::Pressed}, {}},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.event.accelerator);
        app.clear_events();
        testing::internal::CaptureStderr();
        shortcut_routing::handle_shell_shortcut(app, test.event, {});
        (void)testing::internal::GetCapturedStderr();
        std::vector<std::string> names;
        for (auto const& emitted : app.events())
            names.push_back(emitted.name);
        EXPECT_EQ(names, test.emitted);
    }
}

TEST(AbortHotkey, IsTheAcceleratorOfTheSetupHook)
{
    auto const parsed = global_hotkeys::parse_accelerator(shortcut_routing::ABORT_ACCELERATOR);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, shortcut_routing::abort_hotkey());
}

} // namespace
