// A user on a small screen (an X server of its own at 1280x800 or 1024x768, openbox as its window manager) with
// the real kelvo program and the demo Gateway, acting with real X input (XTest, xdotool, xclip): right-clicks over
// the chat, the message box and the capture overlay; a send that fails; a 2.7 MB paste echoed back while the user
// keeps typing, each typed letter timed until the message box's pixels show it; Stop and Escape ending a reply;
// another session opened while a reply streams.
// NB: GoogleTest comes before the X11 headers, whose macros would otherwise break it.
#include <gtest/gtest.h>

#include "gateway/runtime/gateway_test_support.h"
#include "shell/gtk/gui_support.h"
#include "shell/gtk/tray_quit.h"
#include "support/file_text.h"

#include <cstdlib>
#include <thread>

#include <X11/Xutil.h>

namespace long_reply_gui_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto START_DEADLINE = 240s;
constexpr auto STEP_DEADLINE = 60s;
// What a typed letter may take to show while a long reply streams in. The window aims at a tenth of a second;
// the bound is generous for a machine shared with other builds, and far below the minute the page once took.
constexpr auto TYPED_LETTER_BOUND = 1500ms;
constexpr char const* WINDOW_TITLE = "Kelvo-Enterprise";
constexpr char const* OVERLAY_TITLE = "Kelvo Screenshot";
constexpr char const* READY_MARKER = "sessionId=demo-gateway-handshake-done";
constexpr std::string_view ECHO_PREFIX = "Echo from the demo Gateway: ";
// The first message fails at the Gateway; the demo answers every later one. A piece every 120 ms: a long reply
// streams for about six seconds, time enough to press Stop while it does.
constexpr char const* GATEWAY_SCRIPT = R"({"demo": true, "echoPieceMs": 120,
  "sessions": [{"sessionId": "old-notes", "title": "Old notes", "messages": [{"role": "user", "text": "Remember the milk"}]}],
  "commands": {"capability.list": [
    {"reply": {"ok": true, "data": {"commands": ["session.create", "session.send", "turn.abort"]}}},
    {"frame": {"type": "event", "payload": {"name": "planning.changed",
               "data": {"sessionId": "demo-gateway-handshake-done", "enabled": false}}}}],
  "session.send": {"each": [[{"replyError": {"code": "session.busy", "message": "The session is busy."}}],
                            [{"demo": "session.send"}]]}}})";

struct ScreenSize {
    int width;
    int height;
};

void PrintTo(ScreenSize const& size, std::ostream* out) { *out << size.width << "x" << size.height; }

std::string size_name(testing::TestParamInfo<ScreenSize> const& info)
{
    return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}

// Text as a user pastes it: numbered lines of words, `bytes` long.
std::string pasted_text(std::size_t bytes)
{
    std::string text;
    text.reserve(bytes + 80);
    for (std::size_t line = 0; text.size() < bytes; ++line)
        text += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog, twice.\n";
    text.resize(bytes);
    return text;
}

class LongReplyWindow : public testing::TestWithParam<ScreenSize> {
protected:
    void SetUp() override
    {
        auto const [width, height] = GetParam();
        m_screen = std::make_unique<shell_test::SessionServer>(
            "Xvfb",
            std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                                     "-noreset"},
            m_root.path() / "xvfb");
        ASSERT_FALSE(m_screen->address().empty()) << "Xvfb did not start";
        std::string const display = ":" + m_screen->address();
        // The test's own X clients (XTest, xdotool, xclip) and its tray client use the screen and bus of the test.
        ::setenv("DISPLAY", display.c_str(), 1);
        m_bus = shell_test::start_private_bus(m_root.path());
        ASSERT_FALSE(m_bus->address().empty()) << "dbus-daemon did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus->address().c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(start_window_manager(display));
        m_x = std::make_unique<shell_test::XDisplay>();
        ASSERT_TRUE(m_x->open());
        m_pixels = XOpenDisplay(display.c_str());
        ASSERT_NE(m_pixels, nullptr);
        // A menu window may go between listing it and asking for its attributes; that is no failure.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

        // A caret that does not blink: the box's pixels change only when what it shows changes.
        fs::create_directories(home() / ".config/gtk-3.0");
        test_support::write_file(home() / ".config/gtk-3.0/settings.ini", "[Settings]\ngtk-cursor-blink=false\n");
        m_env = shell_test::fake_gateway_env(m_isolated, m_root.path(), GATEWAY_SCRIPT);
        m_env["DISPLAY"] = display;
        m_env["DBUS_SESSION_BUS_ADDRESS"] = m_bus->address();
        m_env["NO_AT_BRIDGE"] = "1";
    }

    void TearDown() override
    {
        if (m_pixels)
            XCloseDisplay(m_pixels);
    }

    void start_window_manager(std::string const& display)
    {
        auto const openbox = platform_process::find_in_path("openbox", "/usr/bin:/bin");
        ASSERT_TRUE(openbox) << "openbox is not installed";
        m_window_manager = std::make_unique<shell_test::BackgroundProgram>(
            std::vector<std::string>{*openbox, "--sm-disable"},
            std::map<std::string, std::string>{{"DISPLAY", display}, {"HOME", home().string()}},
            m_root.path() / "openbox");
        ASSERT_TRUE(m_window_manager->started());
        Display* connection = XOpenDisplay(display.c_str());
        ASSERT_TRUE(connection);
        Atom const check = XInternAtom(connection, "_NET_SUPPORTING_WM_CHECK", False);
        bool const running = shell_test::wait_until([&] {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0;
            unsigned long left = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(connection, DefaultRootWindow(connection), check, 0, 1, False, XA_WINDOW, &type,
                               &format, &items, &left, &data);
            if (data)
                XFree(data);
            return items == 1;
        }, 30s);
        XCloseDisplay(connection);
        ASSERT_TRUE(running) << "openbox did not take the screen: " << m_window_manager->standard_error();
    }

    fs::path home() const { return m_isolated.home; }
    fs::path record() const { return m_root.path() / "gateway-record.jsonl"; }

    // Starts kelvo and waits until its page is ready, the demo Gateway takes commands and the window has the
    // keyboard; the page then says where its message box and Stop are.
    void start_kelvo()
    {
        m_kelvo = std::make_unique<shell_test::BackgroundProgram>(
            std::vector<std::string>{test_support::build_path("kelvo")}, m_env, m_root.path() / "kelvo");
        ASSERT_TRUE(m_kelvo->started());
        ASSERT_FALSE(wait_report("interface.chat_panel", START_DEADLINE).empty()) << m_kelvo->standard_error();
        ASSERT_FALSE(shell_test::wait_for_record(home(), "gateway.info", READY_MARKER, STEP_DEADLINE).is_null())
            << m_kelvo->standard_error();
        ASSERT_TRUE(shell_test::wait_until([&] {
            for (Window candidate : m_x->windows_titled(WINDOW_TITLE))
                if (m_x->is_viewable(candidate))
                    m_window = candidate;
            return m_window != 0;
        }, STEP_DEADLINE));
        m_x->focus(m_window);
        ASSERT_TRUE(shell_test::wait_until([&] { return has_focus(m_window); }, STEP_DEADLINE));
        auto const origin = m_x->geometry_of(m_window);
        Json const panel = shell_test::renderer_report_payload(shell_test::renderer_reports(home(), "interface.chat_panel").back());
        m_box = {origin.x + panel.value("boxX", 0), origin.y + panel.value("boxY", 0), panel.value("boxWidth", 0),
                 panel.value("boxHeight", 0)};
        m_stop = {origin.x + panel.value("stopX", 0), origin.y + panel.value("stopY", 0)};
        ASSERT_GT(m_box.width, 20) << panel.dump();
        ASSERT_LE(m_box.x + m_box.width, GetParam().width) << "the message box lies inside the screen";
        ASSERT_LE(m_box.y + m_box.height, GetParam().height) << "the message box lies inside the screen";
    }

    // Whether the keyboard goes to the window or one inside it (the window manager's frame holds it).
    bool has_focus(Window window)
    {
        Window focus = 0;
        int revert = 0;
        XSync(m_pixels, False);
        XGetInputFocus(m_pixels, &focus, &revert);
        while (focus != 0 && focus != PointerRoot && focus != window) {
            Window root = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(m_pixels, focus, &root, &parent, &children, &count))
                return false;
            if (children)
                XFree(children);
            focus = focus == root ? 0 : parent;
        }
        return focus == window;
    }

    Json wait_report(std::string const& phase, std::chrono::milliseconds deadline)
    {
        return reported(phase, shell_test::next_renderer_report(home(), phase, 0, deadline));
    }

    // The payload of the next report of the phase after the `seen` ones; an empty object, and a failure that
    // says which report never came, when it does not come.
    Json next_report(std::string const& phase, std::size_t seen)
    {
        return reported(phase, shell_test::next_renderer_report(home(), phase, seen, STEP_DEADLINE));
    }

    Json reported(std::string const& phase, Json const& report)
    {
        Json payload = shell_test::renderer_report_payload(report);
        if (payload.is_null()) {
            ADD_FAILURE() << "the page never reported " << phase << "; kelvo said: " << m_kelvo->standard_error();
            return Json::object();
        }
        return payload;
    }

    std::size_t reports(std::string const& phase) { return shell_test::renderer_reports(home(), phase).size(); }

    bool xdotool(std::vector<std::string> args)
    {
        args.insert(args.begin(), "/usr/bin/xdotool");
        shell_test::BackgroundProgram tool(std::move(args), {}, m_root.path() / "xdotool");
        return tool.started() && tool.wait_for_exit(STEP_DEADLINE) == 0;
    }

    void right_click(int x, int y) { ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "3"})); }

    // The message box's pixels as the screen shows them.
    std::string box_pixels()
    {
        XImage* image = XGetImage(m_pixels, DefaultRootWindow(m_pixels), m_box.x, m_box.y,
                                  static_cast<unsigned>(m_box.width), static_cast<unsigned>(m_box.height), AllPlanes,
                                  ZPixmap);
        if (!image)
            return {};
        std::string bytes(image->data, static_cast<std::size_t>(image->bytes_per_line) * image->height);
        XDestroyImage(image);
        return bytes;
    }

    // How long a typed letter took to show in the message box, from its key press until the box's pixels changed;
    // nothing when it did not show within the step deadline.
    std::optional<std::chrono::milliseconds> time_until_shown()
    {
        auto const before = box_pixels();
        auto const pressed = Clock::now();
        m_x->press(XK_m);
        while (box_pixels() == before) {
            if (Clock::now() - pressed > STEP_DEADLINE)
                return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
    }

    // The message box's pixels once they have stayed the same for a while: a key xdotool has sent may not be
    // painted yet when it returns.
    std::string settled_box_pixels()
    {
        auto shown = box_pixels();
        auto unchanged_since = Clock::now();
        auto const started = unchanged_since;
        while (Clock::now() - unchanged_since < 400ms && Clock::now() - started < STEP_DEADLINE) {
            std::this_thread::sleep_for(20ms);
            auto now = box_pixels();
            if (now != shown) {
                shown = std::move(now);
                unchanged_since = Clock::now();
            }
        }
        return shown;
    }

    // Empties the message box, puts the text in with the clipboard (Ctrl+V) and waits until the box shows it.
    void paste(std::string const& text)
    {
        auto const file = m_root.path() / "clipboard.txt";
        test_support::write_file(file, text);
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(m_box.x + m_box.width / 2), std::to_string(m_box.y + 8),
                             "click", "1", "key", "--clearmodifiers", "ctrl+a", "BackSpace"}));
        // NB: Taken before the clearing shows, the empty box's pixels would match nothing but the cleared box, and
        // Enter would then send an empty box while the paste is still on its way.
        auto const empty = settled_box_pixels();
        Atom const clipboard = XInternAtom(m_pixels, "CLIPBOARD", False);
        auto const owned = [&] {
            XSync(m_pixels, False);
            return XGetSelectionOwner(m_pixels, clipboard) != 0;
        };
        m_clipboard.reset(); // the earlier text's owner goes, and the server forgets it owned the clipboard
        ASSERT_TRUE(shell_test::wait_until([&] { return !owned(); }, STEP_DEADLINE));
        m_clipboard = std::make_unique<shell_test::BackgroundProgram>(
            std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", file.string()},
            std::map<std::string, std::string>{}, m_root.path() / "xclip");
        ASSERT_TRUE(shell_test::wait_until(owned, STEP_DEADLINE)) << shell_test::read_text(m_root.path() / "xclip.err");
        ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+v"}));
        ASSERT_TRUE(shell_test::wait_until([&] { return box_pixels() != empty; }, STEP_DEADLINE)) << "nothing pasted";
    }

    // Sends what the box holds with Enter; the turn the page made for it, once its reply streams.
    std::string send_and_wait_for_stream(std::size_t length)
    {
        auto const sending = reports("interface.chat_sending");
        auto const streaming = reports("interface.chat_streaming");
        m_x->press(XK_Return);
        Json const sent = next_report("interface.chat_sending", sending);
        EXPECT_EQ(sent.value("shown", ""), "Sending…") << sent.dump();
        EXPECT_EQ(sent.value("length", 0u), length) << sent.dump();
        Json const started = next_report("interface.chat_streaming", streaming);
        EXPECT_EQ(started.value("turnId", ""), sent.value("turnId", "")) << started.dump();
        return started.value("turnId", "");
    }

    // The demo Gateway's record of how the turn's reply ended, or null while it streams.
    Json reply_end(std::string const& turn_id)
    {
        for (auto const& entry : gateway_test::records_of_kind(record(), "replyEnd"))
            if (entry.value("turnId", "") == turn_id)
                return entry;
        return Json();
    }

    Json wait_for_reply_end(std::string const& turn_id)
    {
        Json found;
        shell_test::wait_until([&] { return !(found = reply_end(turn_id)).is_null(); }, STEP_DEADLINE);
        return found;
    }

    // The context menus the window decided on, by the items they kept ("none": no menu at all).
    std::vector<std::string> menus()
    {
        std::vector<std::string> decided;
        for (auto const& record : shell_test::records_of(home(), "webview.context_menu"))
            decided.push_back(record.value("message", ""));
        return decided;
    }

    // A menu window of the process on the screen: GTK's popups are override-redirect children of the root.
    bool popup_shown()
    {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        bool shown = false;
        if (XQueryTree(m_pixels, DefaultRootWindow(m_pixels), &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) {
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(m_pixels, children[i], &attributes) && attributes.override_redirect &&
                    attributes.map_state == IsViewable && attributes.width > 40 && attributes.height > 40)
                    shown = true;
            }
        }
        if (children)
            XFree(children);
        return shown;
    }

    shell_test::TempFolder m_root{"kelvo-long-reply"};
    shell_test::IsolatedHome m_isolated = shell_test::isolated_home(m_root.path());
    std::map<std::string, std::string> m_env;
    std::unique_ptr<shell_test::SessionServer> m_screen;
    std::unique_ptr<shell_test::SessionServer> m_bus;
    std::unique_ptr<shell_test::BackgroundProgram> m_window_manager;
    std::unique_ptr<shell_test::XDisplay> m_x;
    Display* m_pixels = nullptr;
    std::unique_ptr<shell_test::BackgroundProgram> m_kelvo;
    std::unique_ptr<shell_test::BackgroundProgram> m_clipboard;
    Window m_window = 0;
    shell_test::XDisplay::Geometry m_box;
    struct {
        int x = 0;
        int y = 0;
    } m_stop;
};

TEST_P(LongReplyWindow, TheWindowAnswersThroughALongReplyThatStopEnds)
{
    ASSERT_NO_FATAL_FAILURE(start_kelvo());

    // Right-clicks: over the chat's log no menu at all; over the message box its editing items only.
    {
        SCOPED_TRACE("right-clicks in the chat");
        ASSERT_NO_FATAL_FAILURE(right_click(m_box.x + m_box.width / 2, m_box.y - 120));
        ASSERT_TRUE(shell_test::wait_until([&] { return menus().size() == 1; }, STEP_DEADLINE));
        ASSERT_NO_FATAL_FAILURE(right_click(m_box.x + m_box.width / 2, m_box.y + m_box.height / 2));
        ASSERT_TRUE(shell_test::wait_until([&] { return menus().size() == 2; }, STEP_DEADLINE));
        auto const decided = menus();
        EXPECT_NE(decided[0].find("items=none"), std::string::npos) << decided[0];
        EXPECT_NE(decided[1].find("items=Cut,Copy,Paste,Select All"), std::string::npos) << decided[1];
        EXPECT_TRUE(shell_test::wait_until([&] { return popup_shown(); }, STEP_DEADLINE)) << "the field's menu shows";
        m_x->press(XK_Escape);
        EXPECT_TRUE(shell_test::wait_until([&] { return !popup_shown(); }, STEP_DEADLINE));
    }

    // A send the Gateway refuses: the text stays in the box and a sentence says what to do.
    {
        SCOPED_TRACE("a failed send");
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(m_box.x + m_box.width / 2), std::to_string(m_box.y + 8),
                             "click", "1"}));
        m_x->type("first try");
        m_x->press(XK_Return);
        Json const sent = wait_report("interface.chat_sending", STEP_DEADLINE);
        EXPECT_EQ(sent.value("shown", ""), "Sending…") << sent.dump();
        Json const failed = wait_report("interface.chat_send_failed", STEP_DEADLINE);
        EXPECT_EQ(failed.value("text", ""), "The message could not be sent. Your text is still in the box: send it again.")
            << failed.dump();
        EXPECT_EQ(failed.value("kept", 0u), std::string_view("first try").size()) << failed.dump();
    }

    // A 2.7 MB paste: while its echo streams in, every typed letter shows within the bound.
    std::string const long_text = pasted_text(2'700'000);
    {
        SCOPED_TRACE("a long reply");
        ASSERT_NO_FATAL_FAILURE(paste(long_text));
        auto const replies = reports("interface.chat_reply");
        std::string const turn = send_and_wait_for_stream(long_text.size());
        ASSERT_FALSE(turn.empty());
        std::vector<long> shown_after_ms;
        while (reply_end(turn).is_null() && shown_after_ms.size() < 200) {
            auto const took = time_until_shown();
            ASSERT_TRUE(took) << "a typed letter never showed";
            shown_after_ms.push_back(static_cast<long>(took->count()));
            std::this_thread::sleep_for(100ms);
        }
        // A few more once the Gateway is done, while the page still takes in the last pieces.
        for (int more = 0; more < 3; ++more) {
            auto const took = time_until_shown();
            ASSERT_TRUE(took) << "a typed letter never showed";
            shown_after_ms.push_back(static_cast<long>(took->count()));
        }
        Json const ended = reply_end(turn);
        EXPECT_FALSE(ended.value("aborted", true)) << ended.dump();
        Json const reply = next_report("interface.chat_reply", replies);
        EXPECT_EQ(reply.value("length", 0u), ECHO_PREFIX.size() + long_text.size()) << reply.dump();
        std::string listed;
        for (long took : shown_after_ms)
            listed += std::to_string(took) + " ";
        std::cout << "typed letters showed after (ms): " << listed << "\n";
        EXPECT_GE(shown_after_ms.size(), 6u) << "the reply streamed for a few seconds: " << listed;
        for (long took : shown_after_ms)
            EXPECT_LT(took, TYPED_LETTER_BOUND.count()) << listed;
    }

    // Stop and Escape each end a reply where it is: the Gateway is told to abort the turn, the page says so.
    std::string const message = pasted_text(200'000);
    struct StopRow {
        char const* name;
        bool button;
    };
    for (auto const& row : {StopRow{"the Stop button", true}, StopRow{"Escape in the message box", false}}) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(paste(message));
        auto const stopped = reports("interface.chat_stopped");
        std::string const turn = send_and_wait_for_stream(message.size());
        ASSERT_FALSE(turn.empty());
        if (row.button)
            m_x->click(m_stop.x, m_stop.y);
        else
            m_x->press(XK_Escape);
        Json const said = next_report("interface.chat_stopped", stopped);
        EXPECT_EQ(said.value("turnId", ""), turn) << said.dump();
        Json const ended = wait_for_reply_end(turn);
        EXPECT_TRUE(ended.value("aborted", false)) << ended.dump();
        EXPECT_LT(ended.value("sent", 0u), ended.value("length", 0u)) << ended.dump();
    }

    // Another session opens while a reply streams.
    {
        SCOPED_TRACE("another session");
        ASSERT_NO_FATAL_FAILURE(paste(message));
        std::string const turn = send_and_wait_for_stream(message.size());
        ASSERT_FALSE(turn.empty());
        Json const listed = shell_test::renderer_report_payload(shell_test::renderer_reports(home(), "interface.sessions_listed").back());
        Json place;
        for (auto const& entry : listed.value("places", Json::array()))
            if (entry.value("sessionId", "") == "old-notes")
                place = entry;
        ASSERT_FALSE(place.is_null()) << listed.dump();
        auto const origin = m_x->geometry_of(m_window);
        auto const opened = reports("interface.chat_session_opened");
        m_x->click(origin.x + place.value("x", 0), origin.y + place.value("y", 0));
        Json const shown = next_report("interface.chat_session_opened", opened);
        EXPECT_EQ(shown.value("sessionId", ""), "old-notes") << shown.dump();
        EXPECT_TRUE(reply_end(turn).is_null()) << "the other session opened while the reply still streamed";
        Json const ended = wait_for_reply_end(turn);
        EXPECT_FALSE(ended.value("aborted", true)) << ended.dump();
    }

    // The capture overlay: a right-click there shows nothing either.
    {
        SCOPED_TRACE("the capture overlay");
        auto const pages = reports("renderer.ready");
        ASSERT_TRUE(shell_test::press_alt(XK_k));
        shell_test::type_keys(*m_x, "start_screenshot_capture");
        m_x->press(XK_Tab);
        m_x->press(XK_Tab);
        m_x->press(XK_Return);
        Window overlay = 0;
        ASSERT_TRUE(shell_test::wait_until([&] {
            for (Window candidate : m_x->windows_titled(OVERLAY_TITLE))
                if (m_x->is_viewable(candidate))
                    overlay = candidate;
            return overlay != 0;
        }, STEP_DEADLINE));
        ASSERT_FALSE(next_report("renderer.ready", pages).empty()) << "the overlay's page is ready";
        auto const before = menus().size();
        auto const area = m_x->geometry_of(overlay);
        ASSERT_NO_FATAL_FAILURE(right_click(area.x + area.width / 3, area.y + area.height / 3));
        ASSERT_TRUE(shell_test::wait_until([&] { return menus().size() == before + 1; }, STEP_DEADLINE));
        auto const decided = menus().back();
        EXPECT_NE(decided.find("window=screenshot_capture"), std::string::npos) << decided;
        EXPECT_NE(decided.find("items=none"), std::string::npos) << decided;
        EXPECT_FALSE(popup_shown());
        m_x->press(XK_Escape);
        ASSERT_TRUE(shell_test::wait_until([&] { return m_x->is_viewable(m_window); }, STEP_DEADLINE));
    }

    EXPECT_EQ(shell_test::quit_through_tray(*m_kelvo, STEP_DEADLINE), 0);
}

INSTANTIATE_TEST_SUITE_P(SmallScreens, LongReplyWindow,
                         testing::Values(ScreenSize{1280, 800}, ScreenSize{1024, 768}), size_name);

} // namespace long_reply_gui_test
