// The real `actuator` on the virtual X server: pointer, keys, typing, screenshots and application launch, as a
// recording test client and the server see them.
#include "x11_recorder.h"

#include "logging/log_test_support.h"

#include "cua_actions/x11/actions.h"
#include "support/base64.h"
#include "support/json.h"
#include "support/program_runner.h"

#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

using x11_recorder::Recorder;
using x11_recorder::wait_for;

// NB: The recorder's thread and this one both use Xlib, and the in-process actions prepare Xlib for threads too:
// that must come before any other Xlib call of the program.
[[maybe_unused]] bool const s_xlib_threads = XInitThreads() != 0;

Json act(Json const& request, test_support::ProgramRun* run_out = nullptr)
{
    auto run = test_support::run_program({test_support::build_path("actuator")},
                                         {.input = request.dump() + "\n", .unset_env = {"KELVO_CUA_VERBOSE_LOG"}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (run_out)
        *run_out = run;
    return Json::parse(run.out);
}

std::string command_output(std::string const& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

std::vector<KeySym> keyboard_mapping(Display* display)
{
    int min_keycode = 0;
    int max_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    int per = 0;
    KeySym* keysyms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode), max_keycode - min_keycode + 1, &per);
    std::vector<KeySym> copy(keysyms, keysyms + (max_keycode - min_keycode + 1) * per);
    XFree(keysyms);
    return copy;
}

class DesktopActions : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!x11_session::has_display())
            GTEST_SKIP() << "no X display";
        ASSERT_TRUE(m_held) << "cannot open the X display";
        ASSERT_TRUE(m_recorder) << "the recording client cannot connect";
    }

    x11_recorder::ServerConnection m_held;
    Recorder m_recorder;
};

TEST_F(DesktopActions, ClickGivesThePointReportAndTheButtonThroughTheRing)
{
    struct Row {
        char const* action;
        unsigned button;
    };
    for (Row const row : {Row{"click", 1}, Row{"right_click", 3}}) {
        SCOPED_TRACE(row.action);
        m_recorder.clear();
        auto const result = act({{"action", row.action}, {"params", {{"position", {500, 500}}}}});
        int const width = DisplayWidth(m_held.get(), 0);
        int const height = DisplayHeight(m_held.get(), 0);
        EXPECT_EQ(result["ok"], true);
        EXPECT_EQ(result["data"]["global"], (Json{width / 2, height / 2}));
        EXPECT_EQ(result["data"]["normalized"], (Json{0.5, 0.5}));
        ASSERT_TRUE(wait_for([&] { return !m_recorder.buttons().empty(); }));
        auto const press = m_recorder.buttons().front();
        EXPECT_EQ(press.button, row.button);
        EXPECT_EQ(press.x, width / 2);
        EXPECT_EQ(press.y, height / 2);
    }
}

TEST_F(DesktopActions, ScrollSendsOneWheelButtonPerNotch)
{
    struct Row {
        Json amount;
        unsigned button;
        std::size_t notches;
    };
    Row const rows[] = {{100, 4, 25}, {-3, 5, 3}, {2.5, 4, 5}, {"7", 4, 5}, {0, 4, 0}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.amount.dump());
        m_recorder.clear();
        auto const result = act({{"action", "scroll"}, {"params", {{"position", {100, 100}}, {"amount", row.amount}}}});
        EXPECT_EQ(result["ok"], true);
        // A click after the wheel marks the end of what the scroll sent.
        (void)act({{"action", "click"}, {"params", {{"position", {100, 100}}}}});
        ASSERT_TRUE(wait_for([&] { return !m_recorder.buttons().empty() && m_recorder.buttons().back().button == 1; }));
        auto const buttons = m_recorder.buttons();
        ASSERT_EQ(buttons.size(), row.notches + 1);
        for (std::size_t notch = 0; notch < row.notches; ++notch)
            EXPECT_EQ(buttons[notch].button, row.button);
    }
}

TEST_F(DesktopActions, KeysArriveAsTheirKeysyms)
{
    struct Row {
        Json request;
        std::vector<std::string> keys;
    };
    Row const rows[] = {
        {{{"action", "press_combination"}, {"params", {{"key1", "cmd"}, {"key2", "c"}}}},
         {"down Control_L", "down c", "up c", "up Control_L"}},
        {{{"action", "press_combination"}, {"params", {{"key1", "'ctrl'"}, {"key2", "alt"}, {"key3", "delete"}}}},
         {"down Control_L", "down Alt_L", "down BackSpace", "up BackSpace", "up Alt_L", "up Control_L"}},
        {{{"action", "press_combination"}, {"params", {{"key1", "ctrl"}, {"key2", "shift"}}}},
         // Shift goes down as modifier and as main key; the server passes on a key held twice once.
         {"down Control_L", "down Shift_L", "up Shift_L", "up Control_L"}},
        {{{"action", "press"}, {"params", {{"key", "Key.ENTER"}}}}, {"down Return", "up Return"}},
        {{{"action", "press"}, {"params", {{"key", "a"}}}}, {"down a", "up a"}},
        {{{"action", "press"}, {"params", {{"key", "forward_delete"}}}}, {"down Delete", "up Delete"}},
        {{{"action", "press"}, {"params", {{"key", "f5"}}}}, {"down F5", "up F5"}},
        {{{"action", "press"}, {"params", {{"key", "."}}}}, {"down period", "up period"}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.request.dump());
        m_recorder.clear();
        auto const result = act(row.request);
        EXPECT_EQ(result, (Json{{"ok", true}}));
        EXPECT_TRUE(wait_for([&] { return m_recorder.keys().size() >= row.keys.size(); }));
        EXPECT_EQ(m_recorder.keys(), row.keys);
    }
}

TEST_F(DesktopActions, KeyFailuresAnswerWithTheirTexts)
{
    struct Row {
        Json request;
        char const* error;
    };
    Row const rows[] = {
        {{{"action", "press"}, {"params", {{"key", "key.enter"}}}}, "Unknown key: key.enter"},
        {{{"action", "press"}, {"params", {{"key", "'a'"}}}}, "Unknown key: 'a'"},
        {{{"action", "press"}, {"params", Json::object()}}, "Missing key"},
        {{{"action", "press_combination"}, {"params", {{"key1", "ctrl"}, {"key2", 7}}}}, "Need at least 2 keys"},
        {{{"action", "press_combination"}, {"params", {{"key1", "nokey"}, {"key2", "alsonokey"}}}}, "Unknown key: nokey"},
        {{{"action", "type"}, {"params", {{"text", 5}}}}, "Missing text"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.request.dump());
        EXPECT_EQ(act(row.request), (Json{{"error", row.error}, {"ok", false}}));
    }
}

class Typing : public DesktopActions {
protected:
    void SetUp() override
    {
        DesktopActions::SetUp();
        if (IsSkipped())
            return;
        if (!x11_session::has_program("xclip"))
            GTEST_SKIP() << "xclip is not installed";
        // xclip stays in the background as the clipboard's owner.
        ASSERT_TRUE(x11_session::run("printf 'before paste' | xclip -selection clipboard -i"));
        ASSERT_EQ(clipboard(), "before paste");
        m_keymap = keyboard_mapping(m_held.get());
    }
    void TearDown() override
    {
        if (!m_filled.empty()) {
            std::vector<KeySym> empty(static_cast<std::size_t>(m_per), NoSymbol);
            for (int keycode : m_filled)
                XChangeKeyboardMapping(m_held.get(), keycode, m_per, empty.data(), 1);
            XSync(m_held.get(), False);
        }
    }

    static std::string clipboard() { return command_output("xclip -selection clipboard -o 2>/dev/null"); }

    // Gives every keycode without keysyms one, so nothing is spare.
    void fill_spare_keycodes()
    {
        int min_keycode = 0;
        int max_keycode = 0;
        XDisplayKeycodes(m_held.get(), &min_keycode, &max_keycode);
        m_per = static_cast<int>(m_keymap.size()) / (max_keycode - min_keycode + 1);
        for (int keycode = min_keycode; keycode <= max_keycode; ++keycode) {
            auto const row = m_keymap.begin() + (keycode - min_keycode) * m_per;
            if (std::all_of(row, row + m_per, [](KeySym k) { return k == NoSymbol; })) {
                std::vector<KeySym> levels(static_cast<std::size_t>(m_per), XK_F35);
                XChangeKeyboardMapping(m_held.get(), keycode, m_per, levels.data(), 1);
                m_filled.push_back(keycode);
            }
        }
        XSync(m_held.get(), False);
    }

    std::vector<KeySym> m_keymap;
    std::vector<int> m_filled;
    int m_per = 0;
};

TEST_F(Typing, TextArrivesByKeysWithKeymapAndClipboardUnchanged)
{
    test_support::ProgramRun run;
    auto const result = act({{"action", "type"}, {"params", {{"text", "héllo ✓\tA!"}}}}, &run);
    EXPECT_EQ(result, (Json{{"ok", true}}));
    ASSERT_TRUE(wait_for([&] { return m_recorder.text() == "héllo ✓\tA!"; })) << m_recorder.text();
    EXPECT_EQ(run.err, "[CUA-type-win] text_chars=10\n") << "the typed text is never written out";
    EXPECT_EQ(keyboard_mapping(m_held.get()), m_keymap);
    EXPECT_EQ(clipboard(), "before paste");
}

TEST_F(Typing, WithoutSpareKeycodesTheTextIsPastedAndTheClipboardComesBack)
{
    fill_spare_keycodes();
    ASSERT_FALSE(m_filled.empty()) << "the server's keymap has no spare keycodes to fill";
    auto const filled = keyboard_mapping(m_held.get());
    auto const result = act({{"action", "type"}, {"params", {{"text", "héllo ✓"}}}});
    EXPECT_EQ(result, (Json{{"ok", true}}));
    ASSERT_TRUE(wait_for([&] { return m_recorder.text() == "héllo ✓"; })) << m_recorder.text();
    EXPECT_EQ(keyboard_mapping(m_held.get()), filled);
    EXPECT_EQ(clipboard(), "before paste") << "served by the detached owner after actuator exited";
}

TEST_F(DesktopActions, AnOpenInputMethodPastesAndAnEmptyClipboardIsEmptyAgain)
{
    // Taking the clipboard and letting it go leaves it without an owner, whoever served it before.
    Display* display = m_held.get();
    Atom const clipboard = XInternAtom(display, "CLIPBOARD", False);
    Window const owner = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, clipboard, owner, CurrentTime);
    XSetSelectionOwner(display, clipboard, None, CurrentTime);
    XDestroyWindow(display, owner);
    XSync(display, False);
    ASSERT_EQ(XGetSelectionOwner(display, clipboard), static_cast<Window>(None));

    auto const keymap = keyboard_mapping(display);
    auto const result = cua_actions::x11::type_text(Json{{"text", "abc"}}, [] { return true; });
    EXPECT_EQ(result, (Json{{"ok", true}}));
    ASSERT_TRUE(wait_for([&] { return m_recorder.text() == "abc"; })) << m_recorder.text();
    auto const keys = m_recorder.keys();
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), "down Control_L") << "pasted, not typed";
    EXPECT_EQ(XGetSelectionOwner(display, clipboard), static_cast<Window>(None));
    EXPECT_EQ(keyboard_mapping(display), keymap);
}

TEST_F(Typing, EmptyTextSendsNothing)
{
    EXPECT_EQ(act({{"action", "type"}, {"params", {{"text", ""}}}}), (Json{{"ok", true}}));
    (void)act({{"action", "press"}, {"params", {{"key", "z"}}}});
    ASSERT_TRUE(wait_for([&] { return m_recorder.keys().size() >= 2; }));
    EXPECT_EQ(m_recorder.keys(), (std::vector<std::string>{"down z", "up z"}));
}

// The RandR monitors for as long as it lives (the right half as a second monitor).
class RightHalfMonitor {
public:
    explicit RightHalfMonitor(Display* display, int x, int width, int height) : m_display(display)
    {
        XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
        monitor->name = m_name = XInternAtom(display, "KELVO-SECOND", False);
        monitor->x = x;
        monitor->width = width;
        monitor->height = height;
        monitor->mwidth = width / 4;
        monitor->mheight = height / 4;
        XRRSetMonitor(display, DefaultRootWindow(display), monitor);
        XRRFreeMonitors(monitor);
        XSync(display, False);
    }
    ~RightHalfMonitor()
    {
        XRRDeleteMonitor(m_display, DefaultRootWindow(m_display), m_name);
        XSync(m_display, False);
    }
    RightHalfMonitor(RightHalfMonitor const&) = delete;
    RightHalfMonitor& operator=(RightHalfMonitor const&) = delete;

private:
    Display* m_display;
    Atom m_name;
};

TEST(Screenshot, TheNamedMonitorIsCapturedAndABlackRootRefused)
{
    if (!x11_session::has_display())
        GTEST_SKIP() << "no X display";
    x11_recorder::ServerConnection held;
    ASSERT_TRUE(held);
    int event_base = 0;
    int error_base = 0;
    if (!XRRQueryExtension(held.get(), &event_base, &error_base))
        GTEST_SKIP() << "the X server has no RandR";
    Display* display = held.get();
    Window const root = DefaultRootWindow(display);
    int const width = DisplayWidth(display, 0);
    int const height = DisplayHeight(display, 0);

    XSetWindowBackground(display, root, BlackPixel(display, 0));
    XClearWindow(display, root);
    XSync(display, False);
    auto const refused = act({{"action", "screenshot"}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["data"], (Json{{"code", "windows_secure_desktop_blocked"}}));
    EXPECT_EQ(refused["error"].get<std::string>().size(), 183u);

    // The left half stays black, the right half is white: only the second monitor is seen.
    XSetWindowAttributes attributes{};
    attributes.background_pixel = WhitePixel(display, 0);
    attributes.override_redirect = True;
    Window const white = XCreateWindow(display, root, width / 2, 0, static_cast<unsigned>(width - width / 2),
                                       static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWBackPixel | CWOverrideRedirect, &attributes);
    XMapRaised(display, white);
    XSync(display, False);
    RightHalfMonitor const second(display, width / 2, width - width / 2, height);
    std::string const id = std::to_string(width / 2) + ",0," + std::to_string(width - width / 2) + "," +
                           std::to_string(height);
    Json result;
    ASSERT_TRUE(wait_for([&] {
        result = act({{"action", "screenshot"}, {"params", {{"display_id", id}}}});
        return result["ok"] == true;
    })) << result.dump();
    auto const& data = result["data"];
    EXPECT_EQ(data["display_id"], id);
    EXPECT_EQ(data["sourceWidth"], width - width / 2);
    EXPECT_EQ(data["sourceHeight"], height);
    int const factor = data["scaleFactor"].get<int>();
    EXPECT_EQ(factor, std::max(width - width / 2, height) >= 2201 ? 2 : 1);
    EXPECT_EQ(data["width"], (width - width / 2) / factor);
    std::string const image = data["image"];
    std::string const prefix = "data:image/png;base64,";
    ASSERT_EQ(image.substr(0, prefix.size()), prefix);
    auto const png = base64::decode(image.substr(prefix.size()));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->substr(1, 3), "PNG");
    XDestroyWindow(display, white);
    XSync(display, False);
}

// A desktop entry in its own data folder, so the index holds only it and the built-ins.
class OpenApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!x11_session::has_display())
            GTEST_SKIP() << "no X display";
        if (!x11_session::has_program("xmessage"))
            GTEST_SKIP() << "xmessage is not installed";
        ASSERT_TRUE(m_held);
        std::filesystem::create_directories(m_home.path() / "share" / "applications");
        std::ofstream(m_home.path() / "share" / "applications" / "kelvo-fixture.desktop")
            << "[Desktop Entry]\nType=Application\nName=Kelvo Fixture Viewer\n"
            << "Exec=xmessage -title \"Kelvo Fixture Viewer\" \"hi; touch " << marker().string() << "\" %U\n";
        std::ofstream(m_home.path() / "share" / "applications" / "hidden.desktop")
            << "[Desktop Entry]\nType=Application\nName=Kelvo Hidden\nNoDisplay=true\nExec=xmessage hidden\n";
    }
    void TearDown() override
    {
        for (int pid : m_started)
            ::kill(pid, SIGTERM);
        // The next test on this server must not find the window of this one.
        EXPECT_TRUE(wait_for([&] { return !has_fixture_window(); }));
    }

    bool has_fixture_window() const
    {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        bool found = false;
        if (XQueryTree(m_held.get(), DefaultRootWindow(m_held.get()), &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) {
                char* name = nullptr;
                if (XFetchName(m_held.get(), children[i], &name) && name) {
                    found = std::string(name) == "Kelvo Fixture Viewer";
                    XFree(name);
                }
            }
            if (children)
                XFree(children);
        }
        return found;
    }

    Json open(std::string const& name)
    {
        auto run = test_support::run_program(
            {test_support::build_path("actuator")},
            {.input = Json{{"action", "open_app"}, {"params", {{"app_name", name}}}}.dump() + "\n",
             .env = {{"HOME", m_home.path().string()},
                     {"XDG_DATA_HOME", (m_home.path() / "share").string()},
                     {"XDG_DATA_DIRS", (m_home.path() / "none").string()}},
             .unset_env = {"KELVO_CUA_VERBOSE_LOG"}});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        auto result = Json::parse(run.out);
        if (result.contains("data") && result["data"]["pid"].get<int>() > 0)
            m_started.push_back(result["data"]["pid"].get<int>());
        return result;
    }

    std::filesystem::path marker() const { return m_home.path() / "shell-ran"; }

    x11_recorder::ServerConnection m_held;
    log_test::TempDir m_home;
    std::vector<int> m_started;
};

TEST_F(OpenApp, StartsTheEntryMaximisedAndFocusedAndReusesItsWindow)
{
    auto const first = open("kelvo fixture");
    ASSERT_EQ(first["ok"], true) << first.dump();
    auto const& data = first["data"];
    EXPECT_EQ(data["app_name"], "Kelvo Fixture Viewer");
    EXPECT_EQ(data["target_title"], "Kelvo Fixture Viewer");
    EXPECT_EQ(data["foreground_title"], "Kelvo Fixture Viewer");
    EXPECT_EQ(data["focused"], true);
    EXPECT_EQ(data["maximized"], true);
    EXPECT_GT(data["pid"].get<int>(), 0);

    auto const second = open("Kelvo Fixture Viewer");
    ASSERT_EQ(second["ok"], true) << second.dump();
    EXPECT_EQ(second["data"]["pid"], data["pid"]) << "the open window is reused, nothing is started";
    EXPECT_FALSE(std::filesystem::exists(marker())) << "the Exec line never reaches a shell";
}

TEST_F(OpenApp, NamesThatFindNothingFailWithoutAShell)
{
    std::string const name = "kelvo-none; touch " + marker().string();
    EXPECT_EQ(open(name), (Json{{"error", "Application '" + name + "' not found or cannot be launched"}, {"ok", false}}));
    EXPECT_EQ(open("Kelvo Hidden"),
              (Json{{"error", "Application 'Kelvo Hidden' not found or cannot be launched"}, {"ok", false}}));
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

// A window manager that announces itself, keeps its own window active and ignores every request: the
// properties alone, since nobody answers the messages.
class RefusingWindowManager {
public:
    explicit RefusingWindowManager(Display* display) : m_display(display)
    {
        Window const root = DefaultRootWindow(display);
        m_window = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
        XStoreName(display, m_window, "Fake WM");
        XChangeProperty(display, root, XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char const*>(&m_window), 1);
        XChangeProperty(display, root, XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char const*>(&m_window), 1);
        XSync(display, False);
    }
    ~RefusingWindowManager()
    {
        Window const root = DefaultRootWindow(m_display);
        XDeleteProperty(m_display, root, XInternAtom(m_display, "_NET_SUPPORTING_WM_CHECK", False));
        XDeleteProperty(m_display, root, XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False));
        XDestroyWindow(m_display, m_window);
        XSync(m_display, False);
    }
    RefusingWindowManager(RefusingWindowManager const&) = delete;
    RefusingWindowManager& operator=(RefusingWindowManager const&) = delete;

private:
    Display* m_display;
    Window m_window;
};

TEST_F(OpenApp, AWindowManagerThatRefusesTheFocusGetsTheFailureWithTheWindowsData)
{
    RefusingWindowManager const manager(m_held.get());
    auto const result = open("Kelvo Fixture Viewer");
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], "Application 'Kelvo Fixture Viewer' opened but did not receive foreground focus");
    auto const& data = result["data"];
    EXPECT_EQ(data["focused"], false);
    EXPECT_EQ(data["maximized"], true);
    EXPECT_EQ(data["target_title"], "Kelvo Fixture Viewer");
    EXPECT_EQ(data["foreground_title"], "Fake WM");
    EXPECT_GT(data["pid"].get<int>(), 0);
}

} // namespace
