// What a new user of `make run` does: the real kelvo program with the demo Gateway, a message typed into the window
// with a keyboard (XTest) and sent with Enter, and the streamed reply the page shows once it is complete.
// NB: GoogleTest comes before the X11 headers, whose macros would otherwise break it.
#include <gtest/gtest.h>

#include "gateway/runtime/gateway_test_support.h"
#include "shell/gtk/gui_support.h"
#include "shell/gtk/tray_quit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto CHAT_START_DEADLINE = 240s;
constexpr auto CHAT_STEP_DEADLINE = 60s;
constexpr char const* CHAT_WINDOW_TITLE = "Kelvo-Enterprise";
// The demo Gateway logs this event once its handshake is over, so the test knows it takes commands.
constexpr char const* READY_MARKER = "sessionId=demo-gateway-handshake-done";

TEST(DemoChat, ANewUserTypesAMessageAndSeesTheStreamedReply)
{
    shell_test::TempFolder root("kelvo-demo-chat");
    auto isolated = shell_test::isolated_home(root.path());
    fs::path const& home = isolated.home;
    auto const env = shell_test::fake_gateway_env(isolated, root.path(), R"({"demo": true, "commands": {"capability.list": [
        {"reply": {"ok": true, "data": {"commands": ["session.create", "session.send"]}}},
        {"frame": {"type": "event", "payload": {"name": "planning.changed",
                   "data": {"sessionId": "demo-gateway-handshake-done", "enabled": false}}}}]}})");
    shell_test::XDisplay x;
    ASSERT_TRUE(x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";

    shell_test::BackgroundProgram kelvo({test_support::build_path("kelvo")}, env, root.path() / "kelvo");
    ASSERT_TRUE(kelvo.started());
    ASSERT_FALSE(shell_test::wait_for_record(home, "webview.renderer_startup", "phase=renderer.ready ", CHAT_START_DEADLINE)
                     .is_null())
        << kelvo.standard_error();
    ASSERT_FALSE(shell_test::wait_for_record(home, "gateway.info", READY_MARKER, CHAT_STEP_DEADLINE).is_null())
        << kelvo.standard_error();

    // The window gets the keyboard as when the user brings it forward; inside it, the page put the focus in the
    // message box itself.
    ASSERT_NE(shell_test::focus_window_titled(x, CHAT_WINDOW_TITLE, CHAT_STEP_DEADLINE), 0u);

    x.type("hello from the keyboard 42");
    x.press(XK_Return);

    Json reply = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.chat_reply ",
                                             CHAT_STEP_DEADLINE);
    ASSERT_FALSE(reply.is_null()) << kelvo.standard_error();
    std::string_view const echoed = "Echo from the demo Gateway: hello from the keyboard 42";
    EXPECT_EQ(shell_test::renderer_report_payload(reply).value("length", 0u), echoed.size()) << reply.dump();
    std::size_t replies = 0;
    for (auto const& record : shell_test::records_of(home, "webview.renderer_startup")) {
        replies += shell_test::message_contains(record, "phase=interface.chat_reply ") ? 1 : 0;
        EXPECT_FALSE(shell_test::message_contains(record, "hello from the keyboard")) << "no record holds what was written";
    }
    EXPECT_EQ(replies, 1u) << "one Enter, one turn";

    EXPECT_EQ(shell_test::quit_through_tray(kelvo, CHAT_STEP_DEADLINE), 0);
}

} // namespace
