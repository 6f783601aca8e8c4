// The stand-in page's task notice: the real kelvo program with the demo Gateway and dbusmock's notification
// server, which starts after the program; a reply that finishes while the window does not have the focus becomes a notification, and the
// server's click brings the window and that session back and takes the notification away; the tray badge counts
// the notices still open.
// NB: GoogleTest and GIO come before the X11 headers, whose macros would otherwise break them.
#include <gtest/gtest.h>

#include "support/fake_tray_watcher.h"

#include "notification_server.h"

#include "gateway/runtime/gateway_test_support.h"
#include "shell/gtk/gui_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto NOTICE_START_DEADLINE = 240s;
constexpr auto NOTICE_STEP_DEADLINE = 60s;
constexpr char const* NOTICE_WINDOW_TITLE = "Kelvo-Enterprise";
constexpr char const* NOTICE_READY_MARKER = "sessionId=demo-gateway-handshake-done";

// Whether the page reported the tray badge with this count (its report carries the page's own keys besides).
bool notice_badge_reported(fs::path const& home, int count)
{
    return shell_test::wait_until([&] {
        for (auto const& record : shell_test::records_of(home, "webview.renderer_startup")) {
            auto const message = record.value("message", std::string());
            if (message.starts_with("phase=interface.task_badge ")
                && message.find("\"count\":" + std::to_string(count) + ",") != std::string::npos)
                return true;
        }
        return false;
    }, NOTICE_STEP_DEADLINE);
}

TEST(StandInPageNotice, AReplyFinishedWhileAwayIsANoticeWhoseClickOpensItsSession)
{
    shell_test::TempFolder root("kelvo-task-notice");
    auto isolated = shell_test::isolated_home(root.path());
    fs::path const& home = isolated.home;
    fs::path const script = root.path() / "gateway.json";
    std::ofstream(script) << R"({"demo": true, "commands": {"capability.list": [
        {"reply": {"ok": true, "data": {"commands": ["session.create", "session.send"]}}},
        {"frame": {"type": "event", "payload": {"name": "planning.changed",
                   "data": {"sessionId": "demo-gateway-handshake-done", "enabled": false}}}}]}})";

    // NB: The notification service comes up only after the window has painted: notices must not depend on its
    // being there at start-up.
    notification_test::PrivateBus bus(root.path());
    notification_test::BusClient client(bus.address());

    auto env = isolated.env;
    env.insert({
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
        {"KELVO_DISABLE_GATEWAY_RUNTIME", "0"},
        {"KELVO_GATEWAY_STDIO_PATH", gateway_test::fake_gateway_script().string()},
        {"KELVO_NODE_BINARY", gateway_test::node_path()},
        {"FAKE_GATEWAY_SCRIPT", script.string()},
    });
    shell_test::XDisplay x;
    ASSERT_TRUE(x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";
    shell_test::BackgroundProgram kelvo({test_support::build_path("kelvo")}, env, root.path() / "kelvo");
    ASSERT_TRUE(kelvo.started());
    ASSERT_FALSE(shell_test::wait_for_record(home, "webview.renderer_startup", "phase=renderer.ready ", NOTICE_START_DEADLINE)
                     .is_null())
        << kelvo.standard_error();
    ASSERT_FALSE(shell_test::wait_for_record(home, "gateway.info", NOTICE_READY_MARKER, NOTICE_STEP_DEADLINE).is_null())
        << kelvo.standard_error();
    ASSERT_FALSE(shell_test::wait_for_record(home, "notification.windows.initialization_failed", "ServiceUnknown",
                                             NOTICE_STEP_DEADLINE)
                     .is_null())
        << "the start-up's attempt found no service";
    notification_test::MockNotificationServer server(root.path(), bus.address(), client);
    ASSERT_TRUE(server.up()) << server.log();

    Window const window = shell_test::focus_window_titled(x, NOTICE_WINDOW_TITLE, NOTICE_STEP_DEADLINE);
    ASSERT_NE(window, 0u);

    // The demo streams its echo in small pieces, so the reply is still coming when the user turns away.
    std::string const message = "please tell me when the long answer to this question has finished streaming";
    x.type(message);
    x.press(XK_Return);
    Window const elsewhere = x.take_focus();
    ASSERT_NE(x.focused_top_level(), window);

    std::vector<std::string> notify;
    ASSERT_TRUE(shell_test::wait_until([&] { return !(notify = server.calls("Notify")).empty(); }, NOTICE_STEP_DEADLINE))
        << kelvo.standard_error();
    ASSERT_EQ(notify.size(), 1u);
    EXPECT_NE(notify[0].find("<'Reply finished'>, <'Echo from the demo Gateway: please tell me"), std::string::npos)
        << notify[0];
    Json const shown = shell_test::wait_for_record(home, "webview.renderer_startup",
                                                   "phase=interface.task_notice_shown ", NOTICE_STEP_DEADLINE);
    ASSERT_FALSE(shown.is_null());
    EXPECT_TRUE(notice_badge_reported(home, 1)) << "the tray badge counts the open notice";

    server.action_invoked(1);
    Json const opened = shell_test::wait_for_record(home, "webview.renderer_startup",
                                                    "phase=interface.task_notice_opened ", NOTICE_STEP_DEADLINE);
    ASSERT_FALSE(opened.is_null()) << kelvo.standard_error();
    EXPECT_TRUE(notice_badge_reported(home, 0)) << "the opened notice leaves the badge";
    auto const payload = [](Json const& record) {
        auto const message = record.value("message", std::string());
        auto const brace = message.find('{');
        return brace == std::string::npos ? Json() : Json::parse(message.substr(brace), nullptr, false);
    };
    ASSERT_TRUE(payload(shown).contains("sessionId")) << shown.dump();
    EXPECT_EQ(payload(opened)["sessionId"], payload(shown)["sessionId"]) << opened.dump();
    EXPECT_EQ(payload(opened)["current"], payload(shown)["sessionId"]) << "the notice's session is in the pane";
    EXPECT_TRUE(shell_test::wait_until([&] { return server.calls("CloseNotification").size() == 1; }, NOTICE_STEP_DEADLINE))
        << "the click dismisses the notice";
    EXPECT_TRUE(x.is_viewable(window));
    (void)elsewhere;
}

TEST(WindowShellNotice, AFocusedWindowSkipsTheNoticeAndAClickShowsTheHiddenWindow)
{
    shell_test::TempFolder root("kelvo-task-notice-gtk");
    notification_test::PrivateBus bus(root.path());
    notification_test::BusClient client(bus.address());
    notification_test::MockNotificationServer server(root.path(), bus.address(), client);
    ASSERT_TRUE(server.up()) << server.log();
    // A tray host shows the icon, so the close below hides the window to the tray.
    test_support::FakeTrayWatcher watcher(root.path() / "tray-items", bus.address());
    shell_test::XDisplay x;
    ASSERT_TRUE(x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";
    notification_test::InvokeSession invoke(root.path(),
                                            { { "HOME", (root.path() / "home").string() },
                                              { "XDG_CACHE_HOME", (root.path() / "cache").string() },
                                              { "XDG_DATA_HOME", (root.path() / "data").string() },
                                              { "DBUS_SESSION_BUS_ADDRESS", bus.address() },
                                              { "KELVO_DISABLE_GATEWAY_RUNTIME", "1" } },
                                            { "--gtk" });
    ASSERT_EQ(invoke.answer(invoke.send(R"({"cmd":"ping"})"), NOTICE_START_DEADLINE), R"("pong")") << invoke.err();
    Window const window = shell_test::focus_window_titled(x, NOTICE_WINDOW_TITLE, NOTICE_STEP_DEADLINE);
    ASSERT_NE(window, 0u);

    std::string const show = R"({"cmd":"show_task_event_notification","args":{"notice":{"id":"n1","sessionId":"s1","title":"T","body":"B"}}})";
    // The window learns of its focus from the X server a little later than the test does.
    std::string focused_answer;
    ASSERT_TRUE(shell_test::wait_until([&] { return (focused_answer = invoke.answer(invoke.send(show))) == "false"; },
                                       NOTICE_STEP_DEADLINE))
        << focused_answer;
    auto const notified = server.calls("Notify").size();
    EXPECT_EQ(invoke.answer(invoke.send(show)), "false");
    EXPECT_EQ(server.calls("Notify").size(), notified) << "a focused window asks the server nothing";

    (void)x.take_focus();
    std::string away_answer;
    ASSERT_TRUE(shell_test::wait_until([&] { return (away_answer = invoke.answer(invoke.send(show))) == "true"; },
                                       NOTICE_STEP_DEADLINE))
        << away_answer;
    ASSERT_TRUE(watcher.took_an_item(NOTICE_STEP_DEADLINE));
    x.request_close(window);
    ASSERT_TRUE(shell_test::wait_until([&] { return !x.is_viewable(window); }, NOTICE_STEP_DEADLINE))
        << "the close hides the window to the tray";

    server.action_invoked(1);
    std::string const event = R"({"event":"task-notification:open-session","payload":{"sessionId":"s1"}})";
    EXPECT_EQ(invoke.line_starting(event, NOTICE_STEP_DEADLINE), event) << invoke.err();
    EXPECT_TRUE(shell_test::wait_until([&] { return x.is_viewable(window); }, NOTICE_STEP_DEADLINE))
        << "the click shows the hidden window";
    EXPECT_EQ(invoke.finish(NOTICE_STEP_DEADLINE), 0) << invoke.err();
    EXPECT_EQ(server.calls("CloseNotification").size(), 1u) << "the end of the input closes the notice";
}

} // namespace
