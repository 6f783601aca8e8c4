// kelvo-invoke --gtk on the virtual X server: the desktop application with its main window, driven by request
// lines, ending when they end.
#include "gateway/runtime/kelvo_invoke_process.h"
#include "platform/x11/x11_capture_facility.h"
#include "support/base64.h"
#include "support/fake_tray_watcher.h"
#include "support/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// NB: last, for Xlib's macros.
#include "platform/x11/split_screen.h"
#include "support/png_size.h"

#include <X11/Xatom.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The desktop's windows that belong to the process, as screen capture lists them.
std::vector<screenshot_capture::FacilityWindow> windows_of(std::int32_t pid)
{
    // A listing that fails is treated as an empty one, so a caller that polls looks again instead
    // of throwing or failing on the spot.
    auto listed = platform_x11::make_x11_capture_facility()->list_windows();
    std::vector<screenshot_capture::FacilityWindow> mine;
    for (auto const& window : listed.value_or(std::vector<screenshot_capture::FacilityWindow>{})) {
        // The process id is signed while the listing's is unsigned, hence the cast before
        // comparing.
        if (window.pid == static_cast<std::uint32_t>(pid))
            mine.push_back(window);
    }
    return mine;
}

// Two request lines prove that the program answers both a known and an unknown command. The window
// is then polled for, since an answer to ping does not promise that a window is already mapped.
TEST(KelvoInvokeGtk, AnswersRequestLinesWithItsMainWindowShownAndEndsWithTheInput)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display";
    test_support::TempDir home("kelvo-invoke-gtk");
    // No gateway is needed here, so the runtime is turned off through the environment and the test
    // covers just the request loop and the window.
    gateway_test::KelvoInvokeProcess invoke(home, {{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}}, {}, {"--gtk"});

    // The first call also waits for the program to start, which is why it gets two minutes. Ids
    // count up from 1 in the order of the calls, so this answer carries id 1.
    auto const pong = invoke.call("ping", Json::object(), 120s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, (Json{{"id", 1}, {"ok", "pong"}}));
    // An unknown command must come back as an answer with an error, and the program must survive
    // it: the window check and the exit code 0 below depend on that.
    auto const unknown = invoke.call("no_such_command", Json::object());
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->contains("error")) << unknown->dump();

    // The main window is a real, shown window of the process, under the product's title.
    std::vector<screenshot_capture::FacilityWindow> shown;
    // The steady clock keeps the deadline right even if the system time is changed during the
    // wait.
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        shown = windows_of(invoke.pid());
        // A window that exists but is minimised does not end the wait; the loop goes on until one
        // is really on the screen or the minute is over.
        if (std::ranges::any_of(shown, [](auto const& window) { return window.minimised == false; }))
            break;
        std::this_thread::sleep_for(50ms);
    }
    // The loop can also end by its deadline with nothing found, and front() on an empty list is
    // undefined, so this has to stop the test first.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front().title, "Kelvo-Enterprise");

    // Once the requests end, the program must leave by itself with code 0. The assertion on the
    // optional comes before it is dereferenced.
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
    // The predicate sees each fresh list, and a look that fails it is followed by a 50 ms pause. A
    // timeout does not record a failure here.
    while (std::chrono::steady_clock::now() < deadline) {
        seen = windows_of(pid);
        if (accept(seen))
            break;
        std::this_thread::sleep_for(50ms);
    }
    // Success and timeout return the same way, so a caller that depends on the condition has to
    // test it again on the returned list.
    return seen;
}

// The match is on the whole title, not a part of it: "Kelvo Screenshot" and "Kelvo-Enterprise" are
// told apart this way, and a window without a title matches neither.
bool has_title(std::vector<screenshot_capture::FacilityWindow> const& windows, std::string const& title)
{
    return std::ranges::any_of(windows, [&](auto const& window) { return window.title == title; });
}

// A private session bus for one test: its daemon, and the programs started on it.
class PrivateBus {
public:
    // Starts the daemon on a socket inside the given folder and returns once that socket exists,
    // so that a program given address() afterwards finds something to connect to. Failures are
    // recorded with EXPECT because the fatal assertions of GoogleTest cannot be used in a
    // constructor.
    explicit PrivateBus(fs::path const& folder) : m_socket(folder / "bus")
    {
        // With --nofork the daemon stays the very process that was spawned, so the handle kept in
        // m_daemon refers to the daemon and not to a parent that has already left.
        auto daemon = platform_process::spawn_process(platform_process::SpawnRequest{
            .program = "dbus-daemon",
            .args = {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + m_socket.string()},
            .stdin_stream = platform_process::ChildStream::Null,
            .stdout_stream = platform_process::ChildStream::Null,
            .stderr_stream = platform_process::ChildStream::Null,
        });
        EXPECT_TRUE(daemon) << daemon.error().message();
        if (daemon)
            m_daemon.emplace(std::move(*daemon));
        // Spawning returns before the daemon has created its socket. Without this wait the program
        // under test could look for the bus too early and behave as if there were none.
        EXPECT_TRUE(gateway_test::wait_until([&] { return fs::exists(m_socket); }, 10s));
    }
    [[nodiscard]] std::string address() const { return "unix:path=" + m_socket.string(); }

private:
    // The path lies in the caller's folder, so the folder must outlive the bus; the tests declare
    // the temporary home before it for that reason.
    fs::path m_socket;
    // Empty if the daemon could not be started; the constructor has then already recorded the
    // failure.
    std::optional<platform_process::ChildProcess> m_daemon;
};

// What a window manager sends when the user clicks a window's close button.
void request_close(std::string const& window_id)
{
    // A connection of its own is opened for the one message. If that fails, the assertion returns
    // from this function alone and the calling test carries on with its failure recorded.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XEvent event {};
    event.xclient.type = ClientMessage;
    // Screen capture gives window ids as decimal text, which is turned back into the X id here;
    // text that is not a number makes stoul throw.
    event.xclient.window = std::stoul(window_id);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 means the payload is read from data.l, whose items are longs even where a long has
    // 64 bits.
    event.xclient.format = 32;
    // This asks the program to close the window and leaves the decision to it. Destroying the
    // window from outside would bypass the choice between quitting and hiding that the test is
    // about.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the event to the client that created the
    // window, whatever events that client has selected.
    XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    // Waits until the server has processed the message before the connection is closed.
    XSync(display, False);
    XCloseDisplay(display);
}

// With no tray host, a hidden window could not come back: closing it quits, the Gateway with it. Once a host
// took the icon, the close hides the window to the tray and the program runs on.
TEST(KelvoInvokeGtk, ClosingTheMainWindowQuitsWithoutATrayHostAndHidesWithOne)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display";
    // Each case gets a fresh home, bus and program, so a tray host from one case cannot influence
    // the other.
    for (bool const with_host : {false, true}) {
        SCOPED_TRACE(with_host ? "a host appears" : "no host");
        test_support::TempDir home("kelvo-invoke-gtk-close");
        PrivateBus bus(home.path());
        auto env = gateway_test::demo_gateway_env(home.path() / "record.jsonl");
        // Pointing the program at the private bus keeps a tray host on the desktop's own session
        // bus out of the result; otherwise the "no host" case would depend on the machine.
        env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
        gateway_test::KelvoInvokeProcess invoke(home, env, {}, {"--gtk"});
        // The ready event has to be read before the record is opened: the start entry, from which
        // the gateway's process id is taken, is expected to be there by then.
        ASSERT_TRUE(invoke.read_event("gateway:ready"));
        auto const node = gateway_test::records_of_kind(home.path() / "record.jsonl", "start").at(0)["pid"].get<std::int64_t>();
        auto const shown = wait_for_windows(invoke.pid(), [](auto const& windows) { return has_title(windows, "Kelvo-Enterprise"); });
        // The search compares the title through a projection. The iterator points into `shown`,
        // which stays alive and unchanged until the close request has used its id.
        auto const main_window = std::ranges::find(shown, std::string("Kelvo-Enterprise"), &screenshot_capture::FacilityWindow::title);
        ASSERT_NE(main_window, shown.end());
        std::optional<test_support::FakeTrayWatcher> watcher;
        // The host is started only after the window is up, so the program has to notice one that
        // arrives late. Waiting for it to take the icon matters: a close sent earlier could still
        // meet the program without a host and make it quit.
        if (with_host) {
            watcher.emplace(home.path() / "items", bus.address());
            ASSERT_TRUE(watcher->took_an_item(30s));
        }

        request_close(main_window->id);
        if (!with_host) {
            // The predicate accepts no line, so this keeps reading until the output ends or the
            // minute is over. The two process checks that follow confirm that both the program and
            // the gateway it started are gone.
            EXPECT_FALSE(invoke.read_until([](Json const&) { return false; }, 60s)) << "the output ends with the program";
            EXPECT_TRUE(gateway_test::wait_until([&] { return gateway_test::process_is_gone(invoke.pid()); }, 10s));
            EXPECT_TRUE(gateway_test::wait_until([&] { return gateway_test::process_is_gone(node); }, 10s));
        } else {
            // A window hidden to the tray drops out of the process's listed windows, so the
            // absence of its title is what shows the hiding.
            auto const hidden = wait_for_windows(invoke.pid(), [](auto const& windows) { return !has_title(windows, "Kelvo-Enterprise"); });
            EXPECT_FALSE(has_title(hidden, "Kelvo-Enterprise"));
            // An answer to a new request shows that the program still serves its input, which a
            // process that merely had not exited yet would not do.
            EXPECT_TRUE(invoke.call("ping", Json::object())) << "the program runs on";
            EXPECT_FALSE(gateway_test::process_is_gone(node));
        }
        // Without a host the program has already left and this just collects its status; with one,
        // this is what ends it. Both ways out must give code 0.
        auto const status = invoke.finish(60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
    }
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
    // Both rows share the same expectations and differ just in how the session is cancelled. Each
    // starts its own program, so the ids and the lines read begin afresh.
    for (Row const& row : {Row{"cancel command", false}, Row{"Escape key", true}}) {
        SCOPED_TRACE(row.name);
        test_support::TempDir home("kelvo-invoke-gtk-capture");
        gateway_test::KelvoInvokeProcess invoke(home, {{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}}, {}, {"--gtk"});
        ASSERT_TRUE(invoke.call("ping", Json::object(), 120s));
        (void)wait_for_windows(invoke.pid(), [](auto const& windows) { return has_title(windows, "Kelvo-Enterprise"); });

        // Starting a session answers with a null result and id 2, because the ping above took id
        // 1.
        auto const started = invoke.call("start_screenshot_capture", Json::object(), 60s);
        ASSERT_TRUE(started);
        EXPECT_EQ(*started, (Json{{"id", 2}, {"ok", nullptr}}));
        // Both conditions must hold in the same look. The overlay appearing and the main window
        // disappearing are separate changes, and a look between them would show both windows or
        // neither.
        auto const covered = wait_for_windows(invoke.pid(), [](auto const& windows) {
            return has_title(windows, "Kelvo Screenshot") && !has_title(windows, "Kelvo-Enterprise");
        });
        // Fatal, because the iterator found below is dereferenced without a further check.
        ASSERT_TRUE(has_title(covered, "Kelvo Screenshot"));
        EXPECT_FALSE(has_title(covered, "Kelvo-Enterprise")) << "the main window is hidden";
        auto const overlay = std::ranges::find(covered, std::string("Kelvo Screenshot"),
                                               &screenshot_capture::FacilityWindow::title);
        auto const displays = platform_x11::make_x11_capture_facility()->list_displays();
        ASSERT_TRUE(displays && !displays->empty());
        // The overlay must start at the left edge of the first display and have its full size, so
        // that nothing of the desktop is left uncovered beside it.
        EXPECT_EQ(overlay->x, displays->front().x);
        EXPECT_EQ(overlay->width, displays->front().width);
        EXPECT_EQ(overlay->height, displays->front().height);

        // The key goes through the X server to whatever has the keyboard focus, so this row also
        // shows that the overlay takes the focus when it opens.
        if (row.by_escape)
            ASSERT_EQ(std::system("xdotool key Escape"), 0);
        else
            ASSERT_TRUE(invoke.call("cancel_screenshot_capture", Json::object()));
        // The events may have come before the cancel's answer, so they are looked for among every line read.
        auto const event_index = [&](std::string const& name) -> std::optional<std::size_t> {
            // Answers to calls are among the lines too; they have no "event" key, so the empty
            // default keeps them from matching a name.
            for (std::size_t i = 0; i < invoke.lines().size(); ++i) {
                if (invoke.lines()[i].value("event", "") == name)
                    return i;
            }
            return std::nullopt;
        };
        // Reading on is right only if the event has not been seen yet. If it had already arrived
        // before the cancel's answer, waiting would be for a second one.
        if (!event_index("screenshot:capture-settled"))
            (void)invoke.read_event("screenshot:capture-settled");
        // The positions are looked up after the settled event is known to have been read, so a
        // cancelled event that came before it is in the list as well. The order is part of the
        // check: first cancelled, then settled.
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

// What a capture session leaves behind it is looked for in its private scratch folder under TMPDIR and in the
// attachments folder of its home.
class CaptureSessionOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!x11_session::has_display())
            GTEST_SKIP() << "no X display";
        ASSERT_TRUE(m_held) << "cannot open the X display";
        // Set only once the display is known to be open. After a skip or a failure above it stays
        // null, and TearDown relies on that.
        m_display = m_held.get();
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp skipped or failed, and there is then no display to clean
        // up on.
        if (!m_display)
            return;
        // The windows have to go while the connection is still held, and the sync after the loop
        // makes sure the server has removed them before the next test lists windows.
        for (Window window : m_windows)
            XDestroyWindow(m_display, window);
        XSync(m_display, False);
    }

    // kelvo-invoke --gtk with its main window shown; the scratch folder goes under `temp`.
    std::unique_ptr<gateway_test::KelvoInvokeProcess> launch(test_support::TempDir const& home,
                                                             test_support::TempDir const& temp)
    {
        // TMPDIR is set to a folder of the test's own, so the scratch files found there can come
        // from this program alone.
        auto invoke = std::make_unique<gateway_test::KelvoInvokeProcess>(
            home,
            std::vector<std::pair<std::string, std::string>>{{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
                                                             {"TMPDIR", temp.path().string()}},
            std::vector<std::string>{}, std::vector<std::string>{"--gtk"});
        // This uses up id 1, so the first call of a test gets id 2. A function that returns a
        // value cannot use the fatal assertions, hence EXPECT.
        EXPECT_TRUE(invoke->call("ping", Json::object(), 120s));
        (void)wait_for_windows(invoke->pid(), [](auto const& windows) { return has_title(windows, "Kelvo-Enterprise"); });
        return invoke;
    }

    static std::filesystem::path scratch(test_support::TempDir const& temp)
    {
        // Mirrors where the program puts its files: for user id 1000 it is
        // kelvo-1000/kelvo-screenshot-capture under `temp`. The two must change together.
        return temp.path() / ("kelvo-" + std::to_string(getuid())) / "kelvo-screenshot-capture";
    }

    static std::vector<std::string> files_in(std::filesystem::path const& folder)
    {
        std::vector<std::string> names;
        std::error_code error;
        // With the error code a folder that does not exist yields an empty list instead of an
        // exception. The order of a directory is unspecified, so the names are sorted to be
        // compared with a sorted list.
        for (auto const& entry : std::filesystem::directory_iterator(folder, error))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    // The answer to the last call as printed, keys in their order.
    static OrderedJson printed_answer(gateway_test::KelvoInvokeProcess const& invoke, Json const& answer)
    {
        // Walks from the newest line to the oldest, with the decrement inside the condition so
        // that the unsigned index ends cleanly at 0: three lines are visited as 2, 1, 0. Parsed
        // lines and raw texts share their indexes, so the match leads to the text, which is parsed
        // again with its key order kept.
        for (std::size_t i = invoke.lines().size(); i-- > 0;) {
            if (invoke.lines()[i] == answer)
                return OrderedJson::parse(invoke.texts()[i]);
        }
        return nullptr;
    }

    static std::vector<std::string> keys_of(OrderedJson const& object)
    {
        std::vector<std::string> keys;
        for (auto const& item : object.items())
            keys.push_back(item.key());
        return keys;
    }

    // Index of the first line from `from` on that is the named event.
    static std::optional<std::size_t> event_index(gateway_test::KelvoInvokeProcess const& invoke,
                                                  std::string const& name, std::size_t from)
    {
        for (std::size_t i = from; i < invoke.lines().size(); ++i) {
            if (invoke.lines()[i].value("event", "") == name)
                return i;
        }
        return std::nullopt;
    }

    // The session has ended from line `from` on: completed with `record` (when one was saved) then settled; no
    // scratch file or overlay left, the main window back.
    void expect_session_ended(gateway_test::KelvoInvokeProcess& invoke, test_support::TempDir const& temp,
                              std::size_t from, std::optional<Json> const& record)
    {
        // `from` is the number of lines read before the finishing call. Events that arrived ahead
        // of its answer are thus found here, and reading on happens just when the settled event is
        // still to come.
        if (!event_index(invoke, "screenshot:capture-settled", from))
            (void)invoke.read_event("screenshot:capture-settled");
        auto const completed = event_index(invoke, "screenshot:capture-completed", from);
        auto const settled = event_index(invoke, "screenshot:capture-settled", from);
        // Stops this helper before the index is used; the caller goes on, with the failure
        // recorded.
        ASSERT_TRUE(settled);
        EXPECT_EQ(invoke.lines()[*settled]["payload"], (Json{{"reason", "completed"}}));
        if (record) {
            ASSERT_TRUE(completed);
            EXPECT_LT(*completed, *settled);
            EXPECT_EQ(invoke.lines()[*completed]["payload"], *record);
        } else {
            EXPECT_FALSE(completed) << "nothing was saved, so nothing completes";
        }
        // Checked after the settled event, so the scratch files must already be deleted when the
        // interface is told that the session is over.
        EXPECT_TRUE(files_in(scratch(temp)).empty());
        auto const back = wait_for_windows(invoke.pid(), [](auto const& windows) {
            return has_title(windows, "Kelvo-Enterprise") && !has_title(windows, "Kelvo Screenshot");
        });
        EXPECT_TRUE(has_title(back, "Kelvo-Enterprise"));
        EXPECT_FALSE(has_title(back, "Kelvo Screenshot"));
        // The program is ended here, so this helper has to be the last thing a test does with it.
        auto const status = invoke.finish(60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
    }

    // A plain client window of the test's own process, of one colour.
    Window make_client_window(int x, int y, int width, int height, std::string const& title)
    {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = 0x00ff00;
        Window const window = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y,
                                            static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                            CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
        // Remembered as soon as it exists, so TearDown destroys it however the test ends.
        m_windows.push_back(window);
        // Writes a text property as 8-bit items, so the length passed is the number of bytes.
        auto const text = [&](char const* property, char const* type, std::string const& value) {
            XChangeProperty(m_display, window, XInternAtom(m_display, property, False),
                            XInternAtom(m_display, type, False), 8, PropModeReplace,
                            reinterpret_cast<unsigned char const*>(value.data()), static_cast<int>(value.size()));
        };
        text("_NET_WM_NAME", "UTF8_STRING", title);
        // WM_CLASS holds two strings, each ended by a NUL: the instance name and then the class
        // name. The explicit length is needed because a string built from the bare literal would
        // stop after "probe". The class name is what the window list later reports as appName.
        text("WM_CLASS", "STRING", std::string("probe\0KelvoProbe\0", 18));
        // Xlib reads 32-bit property items from an array of longs, so the id is widened to a long
        // before its address is passed.
        long const pid = getpid();
        // Naming the test's own process as the owner makes this a foreign window to the program,
        // which leaves its own windows out of its list.
        XChangeProperty(m_display, window, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char const*>(&pid), 1);
        XMapRaised(m_display, window);
        XSync(m_display, False);
        return window;
    }

    x11_session::HeldDisplay m_held;
    Display* m_display = nullptr;
    std::vector<Window> m_windows;
};

using gateway_test::read_file;

// Two monitors side by side, the pointer on the right one: the session captures both, answers the previews'
// bytes, switches from its cache, refuses a one-pixel selection and saves a confirmed one.
TEST_F(CaptureSessionOnX, ASessionCapturesEveryMonitorSwitchesFromItsCacheAndSavesTheConfirmedArea)
{
    if (!x11_session::has_randr(m_display))
        GTEST_SKIP() << "the X server has no RandR";
    // Taken before the screen is split: the width of the right monitor is later worked out as what
    // remains of this total.
    int const width = DisplayWidth(m_display, DefaultScreen(m_display));
    int const height = DisplayHeight(m_display, DefaultScreen(m_display));
    x11_session::SplitScreen screen(m_display);
    auto const halves = screen.halves("KELVO-SESSION-LEFT", "KELVO-SESSION-RIGHT");
    ASSERT_TRUE(halves);
    // The x position where the right monitor begins. On a screen 1280 wide split at 640, the
    // pointer goes to x 740 and the right monitor is 640 wide.
    int const split = *halves;
    // RandR names a monitor by an atom, and the program uses that atom's number, in decimal, as
    // the monitor's id.
    std::string const left = std::to_string(XInternAtom(m_display, "KELVO-SESSION-LEFT", False));
    std::string const right = std::to_string(XInternAtom(m_display, "KELVO-SESSION-RIGHT", False));
    // The pointer must be in place before the session starts, because its position decides which
    // monitor is selected first.
    ASSERT_TRUE(x11_session::run("xdotool mousemove " + std::to_string(split + 100) + " 100"));

    test_support::TempDir home("kelvo-capture-session");
    test_support::TempDir temp("kelvo-capture-temp");
    auto invoke = launch(home, temp);
    auto const started = invoke->call("start_screenshot_capture", Json::object(), 60s);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, (Json{{"id", 2}, {"ok", nullptr}}));

    auto const state = invoke->call("get_screenshot_capture_state", Json::object());
    ASSERT_TRUE(state && state->contains("ok")) << (state ? state->dump() : "no answer");
    OrderedJson const printed = printed_answer(*invoke, *state)["ok"];
    // The order of the keys is checked on the printed text, as the parsed answer cannot show it.
    EXPECT_EQ(keys_of(printed),
              (std::vector<std::string>{"sessionId", "mode", "sourceWidth", "sourceHeight", "previewWidth",
                                        "previewHeight", "selectedMonitorId", "selectedWindowTitle", "monitors"}));
    Json const& active = (*state)["ok"];
    EXPECT_EQ(active["mode"], "region");
    EXPECT_EQ(active["selectedMonitorId"], right) << "the monitor under the pointer";
    EXPECT_EQ(active["sourceWidth"], width - split);
    EXPECT_EQ(active["previewWidth"], active["sourceWidth"]);
    EXPECT_EQ(active["sourceHeight"], height);
    std::vector<std::string> monitor_ids;
    for (auto const& monitor : active["monitors"])
        monitor_ids.push_back(monitor.value("id", ""));
    // The order in which the monitors are listed is not part of the check, so both lists are
    // sorted before comparing.
    std::ranges::sort(monitor_ids);
    std::vector<std::string> both{left, right};
    std::ranges::sort(both);
    EXPECT_EQ(monitor_ids, both);
    ASSERT_FALSE(printed["monitors"].empty());
    EXPECT_EQ(keys_of(printed["monitors"][0]),
              (std::vector<std::string>{"id", "name", "x", "y", "width", "height", "scaleFactor"}));

    // Each monitor has its raw pixels and its JPEG preview, readable by the user alone.
    auto const cached_left = invoke->call("get_screenshot_capture_state", Json{{"monitorId", left}});
    ASSERT_TRUE(cached_left && cached_left->contains("ok")) << (cached_left ? cached_left->dump() : "no answer");
    std::string const right_session = active["sessionId"];
    std::string const left_session = (*cached_left)["ok"]["sessionId"];
    EXPECT_EQ((*cached_left)["ok"]["selectedMonitorId"], left);
    std::vector<std::string> expected_files{left_session + ".jpg", left_session + ".rgba", right_session + ".jpg",
                                            right_session + ".rgba"};
    std::ranges::sort(expected_files);
    EXPECT_EQ(files_in(scratch(temp)), expected_files);
    struct stat folder_stat {};
    // lstat looks at the entry itself and does not follow a symbolic link, and the mask leaves
    // just the permission bits to compare.
    ASSERT_EQ(::lstat(scratch(temp).c_str(), &folder_stat), 0);
    EXPECT_EQ(folder_stat.st_mode & 0777, 0700u);
    for (auto const& name : expected_files) {
        struct stat file_stat {};
        ASSERT_EQ(::lstat((scratch(temp) / name).c_str(), &file_stat), 0);
        EXPECT_EQ(file_stat.st_mode & 0777, 0600u) << name;
    }
    // Four bytes for each pixel with no header: 640 by 800 pixels make 2,048,000 bytes. The cast
    // comes first so that the whole product is computed in the wide type.
    EXPECT_EQ(std::filesystem::file_size(scratch(temp) / (right_session + ".rgba")),
              static_cast<std::uintmax_t>(width - split) * height * 4);

    // Binary data is answered under "bytes" as base64 instead of under "ok", and it must match the
    // JPEG file on disk byte for byte.
    auto const preview = invoke->call("get_screenshot_preview", Json::object());
    ASSERT_TRUE(preview && preview->contains("bytes")) << (preview ? preview->dump() : "no answer");
    auto const preview_bytes = base64::decode((*preview)["bytes"].get<std::string>());
    ASSERT_TRUE(preview_bytes) << preview_bytes.error();
    EXPECT_EQ(*preview_bytes, read_file(scratch(temp) / (right_session + ".jpg")));

    // The other monitor was captured at the start, so the switch answers that capture.
    auto const switched = invoke->call("switch_screenshot_monitor", Json{{"monitorId", left}});
    ASSERT_TRUE(switched && switched->contains("ok")) << (switched ? switched->dump() : "no answer");
    // Equality of the whole state includes the session id, so a second capture of the same monitor
    // would be noticed here.
    EXPECT_EQ((*switched)["ok"], (*cached_left)["ok"]);
    EXPECT_EQ(files_in(scratch(temp)), expected_files) << "a cache hit captures nothing new";
    // The same request as before now answers the left monitor's picture, which shows that the
    // switch changed the selection.
    auto const left_preview = invoke->call("get_screenshot_preview", Json::object());
    ASSERT_TRUE(left_preview && left_preview->contains("bytes"));
    EXPECT_EQ(base64::decode((*left_preview)["bytes"].get<std::string>()).value_or(""),
              read_file(scratch(temp) / (left_session + ".jpg")));

    // A selection of 1 by 1 must be refused without side effects: the checks that follow want the
    // same session, still on the left monitor, and the same four files.
    auto const one_pixel = invoke->call(
        "finish_screenshot_capture",
        Json{{"selection", {{"x", 10}, {"y", 10}, {"width", 1}, {"height", 1}}}, {"action", "confirm"}});
    ASSERT_TRUE(one_pixel);
    EXPECT_TRUE(one_pixel->contains("error")) << one_pixel->dump();
    auto const still = invoke->call("get_screenshot_capture_state", Json::object());
    ASSERT_TRUE(still && still->contains("ok")) << "the session stays";
    EXPECT_EQ((*still)["ok"]["sessionId"], left_session);
    EXPECT_EQ(files_in(scratch(temp)), expected_files);

    // Counted before the call, because the events of the finish may be printed ahead of its
    // answer.
    std::size_t const before_finish = invoke->lines().size();
    // Milliseconds of the system clock, for comparison with the number in the saved file's name;
    // the steady clock has another starting point and would not do.
    auto const saved_from = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
    auto const confirmed = invoke->call(
        "finish_screenshot_capture",
        Json{{"selection", {{"x", 20}, {"y", 30}, {"width", 40}, {"height", 50}}}, {"action", "confirm"}});
    ASSERT_TRUE(confirmed && confirmed->contains("ok")) << (confirmed ? confirmed->dump() : "no answer");
    Json const& record = (*confirmed)["ok"];
    EXPECT_EQ(keys_of(printed_answer(*invoke, *confirmed)["ok"]),
              (std::vector<std::string>{"name", "path", "mimeType", "sizeBytes", "width", "height"}));
    std::filesystem::path const folder = home.path() / ".kelvo-enterprise" / "attachments" / "screenshots";
    std::string const name = record.value("name", "");
    std::smatch match;
    // The first group is the time of saving in milliseconds; it may equal the moment noted before
    // the call but not precede it.
    ASSERT_TRUE(std::regex_match(name, match, std::regex(R"(screenshot-(\d+)-\d+\.png)"))) << name;
    EXPECT_GE(std::stoll(match[1].str()), saved_from);
    std::string const saved = read_file(folder / name);
    EXPECT_EQ(record, (Json{{"name", name},
                            {"path", (folder / name).string()},
                            {"mimeType", "image/png"},
                            {"sizeBytes", saved.size()},
                            {"width", 40},
                            {"height", 50}}));
    // The size is read from the PNG itself, so a record that merely repeats the requested 40 by 50
    // would not be enough.
    EXPECT_EQ(test_support::png_size(saved), (std::pair<std::uint32_t, std::uint32_t>{40, 50}));

    expect_session_ended(*invoke, temp, before_finish, record);
}

// The other ends of a session: a window of someone else's is listed, captured and saved whole; an area is
// copied to the clipboard as a PNG, with no attachment. Either way the session is gone afterwards.
TEST_F(CaptureSessionOnX, AWindowIsSavedWholeAndAnAreaIsCopiedAndEitherEndsTheSession)
{
    if (!x11_session::has_program("xclip"))
        GTEST_SKIP() << "no xclip";
    struct Row {
        char const* name;
        bool window;
    };
    for (Row const& row : {Row{"window confirmed", true}, Row{"area copied", false}}) {
        SCOPED_TRACE(row.name);
        test_support::TempDir home("kelvo-capture-end");
        test_support::TempDir temp("kelvo-capture-end-temp");
        Window probe = 0;
        // Created before the program starts, so the window is already on the screen when the
        // session begins.
        if (row.window)
            probe = make_client_window(100, 120, 200, 150, "Kelvo Probe Window");
        auto invoke = launch(home, temp);
        auto const started = invoke->call("start_screenshot_capture", Json::object(), 60s);
        ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");
        std::size_t before_finish = 0;
        std::optional<Json> finished;
        if (row.window) {
            auto const listed = invoke->call("list_screenshot_windows", Json::object());
            ASSERT_TRUE(listed && listed->contains("ok")) << (listed ? listed->dump() : "no answer");
            // Points into `listed`, which stays alive for as long as the pointer is used; null
            // means the window was not offered.
            Json const* found = nullptr;
            for (auto const& window : (*listed)["ok"]) {
                if (window.value("id", "") == std::to_string(probe))
                    found = &window;
            }
            ASSERT_TRUE(found) << listed->dump();
            EXPECT_EQ(*found, (Json{{"id", std::to_string(probe)},
                                    {"appName", "KelvoProbe"},
                                    {"title", "Kelvo Probe Window"},
                                    {"x", 100},
                                    {"y", 120},
                                    {"width", 200},
                                    {"height", 150}}));
            // The program's own windows, its overlay among them, must not be offered for capture.
            for (auto const& ours : windows_of(invoke->pid())) {
                EXPECT_FALSE(std::ranges::any_of((*listed)["ok"], [&](Json const& window) {
                    return window.value("id", "") == ours.id;
                })) << "listed a window of ours: " << ours.title.value_or("");
            }
            auto const captured = invoke->call("capture_screenshot_window", Json{{"windowId", std::to_string(probe)}});
            ASSERT_TRUE(captured && captured->contains("ok")) << (captured ? captured->dump() : "no answer");
            EXPECT_EQ((*captured)["ok"]["mode"], "window");
            EXPECT_EQ((*captured)["ok"]["selectedWindowTitle"], "Kelvo Probe Window");
            EXPECT_EQ((*captured)["ok"]["sourceWidth"], 200);
            EXPECT_EQ((*captured)["ok"]["sourceHeight"], 150);
            before_finish = invoke->lines().size();
            // The selection does not narrow a window's capture.
            finished = invoke->call(
                "finish_screenshot_capture",
                Json{{"selection", {{"x", 5}, {"y", 5}, {"width", 10}, {"height", 10}}}, {"action", "confirm"}});
            ASSERT_TRUE(finished && finished->contains("ok")) << (finished ? finished->dump() : "no answer");
            Json const& record = (*finished)["ok"];
            EXPECT_EQ(record["width"], 200);
            EXPECT_EQ(record["height"], 150);
            // Read from the path in the record, which shows that the answer leads to the real file
            // and that its byte count is right.
            std::string const saved = read_file(record.value("path", ""));
            EXPECT_EQ(test_support::png_size(saved), (std::pair<std::uint32_t, std::uint32_t>{200, 150}));
            EXPECT_EQ(record["sizeBytes"], saved.size());
        } else {
            before_finish = invoke->lines().size();
            finished = invoke->call(
                "finish_screenshot_capture",
                Json{{"selection", {{"x", 10}, {"y", 10}, {"width", 30}, {"height", 20}}}, {"action", "copy"}});
            ASSERT_TRUE(finished);
            EXPECT_EQ((*finished)["ok"], nullptr) << finished->dump();
            test_support::TempDir out("kelvo-capture-clipboard");
            std::filesystem::path const pasted = out.path() / "pasted.png";
            // An X clipboard is served by the program that owns it, so the paste has to happen
            // while kelvo-invoke still runs, before the final helper ends it. The timeout keeps
            // xclip from waiting forever for an owner that does not answer.
            std::string const paste =
                "timeout 20 xclip -selection clipboard -t image/png -o > '" + pasted.string() + "'";
            ASSERT_EQ(std::system(paste.c_str()), 0);
            EXPECT_EQ(test_support::png_size(read_file(pasted)), (std::pair<std::uint32_t, std::uint32_t>{30, 20}));
            EXPECT_FALSE(std::filesystem::exists(home.path() / ".kelvo-enterprise" / "attachments" / "screenshots"))
                << "a copy saves no attachment";
        }

        // The saved window passes its record, which the completed event must repeat; the copied
        // area passes none, and a completed event would then be a failure.
        expect_session_ended(*invoke, temp, before_finish,
                             row.window ? std::optional<Json>((*finished)["ok"]) : std::nullopt);
    }
}

} // namespace
