// The real `actuator` on the virtual X server: pointer, keys, typing and screenshots, as a recording test
// client sees them.
#include "x11_recorder.h"

#include "support/base64.h"
#include "support/json.h"
#include "support/program_runner.h"

#include <X11/extensions/Xrandr.h>

#include <cstdio>

namespace {

using x11_recorder::Recorder;
using x11_recorder::wait_for;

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

    x11_session::HeldDisplay m_held;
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

TEST_F(Typing, EmptyTextSendsNothing)
{
    EXPECT_EQ(act({{"action", "type"}, {"params", {{"text", ""}}}}), (Json{{"ok", true}}));
    (void)act({{"action", "press"}, {"params", {{"key", "z"}}}});
    ASSERT_TRUE(wait_for([&] { return m_recorder.keys().size() >= 2; }));
    EXPECT_EQ(m_recorder.keys(), (std::vector<std::string>{"down z", "up z"}));
}

} // namespace
