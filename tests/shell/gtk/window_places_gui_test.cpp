// Controls stay where the pointer aims in the real kelvo window, driven with real X input (XTest, xdotool, xclip)
// at 1280x800 and 1024x768: a status line above the sessions, a removed chip and an armed Delete move nothing a
// pointer aims at (within 2 px), the message box comes back to its place once the chips are gone, and the answers
// of Pending maintenance (Alt+M) and Import (Alt+I) are written inside the visible part of the right column. The
// page says where its controls lie on Ctrl+Alt+P.
// NB: GoogleTest comes before the X11 headers, whose macros would otherwise break it.
#include <gtest/gtest.h>

#include "gateway/runtime/gateway_test_support.h"
#include "shell/gtk/gui_support.h"
#include "shell/gtk/template_gui_support.h"
#include "shell/gtk/tray_quit.h"
#include "support/file_text.h"

#include <functional>

namespace window_places_gui_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto START_DEADLINE = 240s;
constexpr auto STEP_DEADLINE = 60s;
constexpr char const* WINDOW_TITLE = "Kelvo-Enterprise";
// The limit is inclusive: a control that shifts by 2 pixels passes, one that shifts by 3 fails.
constexpr int SLACK = 2; // pixels

// Moves the pointer without pressing a button, over a connection of its own. The ASSERT returns
// from this helper alone, so a caller carries on after a failed open until something looks at
// HasFatalFailure.
void move_pointer(int x, int y)
{
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // Screen -1 means the screen the pointer is already on, and CurrentTime as the delay means at
    // once.
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    // The sync makes the server handle the motion before the connection closes; without it the
    // request could still be in the client's buffer.
    XSync(display, False);
    XCloseDisplay(display);
}

// Steps here share one pattern: take seen(phase), act, then pass that count to report_after(),
// which waits for a report beyond it. The page's layout is obtained the same way through places(),
// and two such layouts are compared to tell whether anything moved.
class WindowPlaces : public testing::Test {
protected:
    WindowPlaces()
        : m_isolated(shell_test::isolated_home(m_root.path()))
    {
    }

    fs::path const& home() const { return m_isolated.home; }

    // The payload of the report of the phase that came after the first `seen` ones, or null at the deadline.
    Json report_after(std::string const& phase, std::size_t seen)
    {
        return shell_test::renderer_report_payload(
            shell_test::next_renderer_report(home(), phase, seen, STEP_DEADLINE));
    }
    // Take this count before the action that causes the report. Taken afterwards, it could already
    // include the awaited report, and report_after() would then wait for another one until the
    // deadline.
    std::size_t seen(std::string const& phase) { return shell_test::renderer_reports(home(), phase).size(); }

    // Where the page's controls lie now (Ctrl+Alt+P).
    Json places()
    {
        auto const before = seen("interface.places");
        EXPECT_TRUE(shell_test::press_control_alt(XK_p));
        return report_after("interface.places", before);
    }

    // The centre of a reported box on the screen.
    std::pair<int, int> centre(Json const& box)
    {
        // The page reports boxes relative to its window, so the window's origin is added, read
        // afresh on each call. With the window at (10, 20), a box at x 100 of width 41 gives 10 +
        // 100 + 20 = 130, the half being rounded down.
        auto const origin = m_x.geometry_of(m_window);
        return {origin.x + box.value("x", 0) + box.value("width", 0) / 2,
                origin.y + box.value("y", 0) + box.value("height", 0) / 2};
    }
    void click(Json const& box)
    {
        auto const [x, y] = centre(box);
        m_x.click(x, y);
    }

    // Every named control of `names` lies within SLACK of where it lay before.
    static void expect_in_place(Json const& before, Json const& after, std::vector<std::string> const& names)
    {
        for (auto const& name : names) {
            SCOPED_TRACE(name);
            // Both layouts must name the control before either is indexed below. A missing name
            // ends this helper at once, leaving the remaining names unchecked, and the row loop of
            // the test stops on the fatal failure.
            ASSERT_TRUE(before["places"].contains(name) && after["places"].contains(name)) << after.dump();
            // Only the top left corner is compared, so a control that grows or shrinks with its
            // corner in place still passes.
            EXPECT_LE(std::abs(before["places"][name].value("x", 0) - after["places"][name].value("x", 0)), SLACK);
            EXPECT_LE(std::abs(before["places"][name].value("y", 0) - after["places"][name].value("y", 0)), SLACK)
                << before["places"][name].dump() << " -> " << after["places"][name].dump();
        }
    }

    // The answer lies inside the visible part of the right column, and of the window.
    static void expect_in_view(Json const& shown, std::string const& name)
    {
        SCOPED_TRACE(name);
        ASSERT_TRUE(shown["places"].contains(name)) << shown.dump();
        Json const& box = shown["places"][name];
        Json const& side = shown["side"];
        // The visible part is the column clipped to the window. A column at y -20 with height 700
        // in a window 768 high gives top 0 and bottom min(680, 768) = 680.
        int const top = std::max(side.value("y", 0), 0);
        int const bottom = std::min(side.value("y", 0) + side.value("height", 0), shown.value("height", 0));
        // The default of -1 makes a box that reports no y fail, because top is at least 0.
        EXPECT_GE(box.value("y", -1), top) << shown.dump();
        // An answer may be longer than the column, so just its first 40 pixels have to fit. With
        // bottom at 680, a box 200 high passes at y 630 (670) and fails at y 650 (690).
        EXPECT_LE(box.value("y", 0) + std::min(box.value("height", 0), 40), bottom) << shown.dump();
    }

    // Must stay declared before m_isolated: members are initialised in this order, and the
    // constructor builds the isolated home from this folder's path.
    shell_test::TempFolder m_root{"kelvo-places-gui"};
    shell_test::IsolatedHome m_isolated;
    shell_test::XDisplay m_x;
    // Zero until the test has found the program's window. centre() and click() depend on it, so
    // they cannot be used before that.
    Window m_window = 0;
};

// xclip offering the file's bytes as the clipboard's one target until it is dropped.
std::unique_ptr<shell_test::BackgroundProgram> offer_on_clipboard(std::string const& target, fs::path const& file)
{
    // With -quiet xclip stays in the foreground, so the process held here is the one that owns the
    // clipboard. Otherwise it would fork into the background and the returned handle would no
    // longer control it.
    return std::make_unique<shell_test::BackgroundProgram>(
        std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i",
                                 file.string()},
        std::map<std::string, std::string>{}, file.string() + ".xclip");
}

TEST_F(WindowPlaces, StatusLinesChipsAndConfirmsMoveNothingAndAnswersLandInView)
{
    auto const templates = shell_test::signed_in_template_root(home());
    test_support::write_file(templates / "alpha" / "TEMPLATE.md", "# Alpha\n");
    test_support::write_file(templates / "alpha" / "template-instance.json", R"({"template_instance_id":"inst_a"})");
    fs::path const files = m_root.path() / "files";
    for (char const* name : {"first-notes.txt", "second-notes.txt"})
        test_support::write_file(files / name, std::string(name) + "\n");
    fs::path const uris = m_root.path() / "copied.uris";
    // A text/uri-list ends its lines with CR LF. The two files listed here are the two attachments
    // the chip row waits for.
    test_support::write_file(uris, "file://" + (files / "first-notes.txt").string() + "\r\nfile://"
                                       + (files / "second-notes.txt").string() + "\r\n");
    Json const script{{"demo", true}, {"maintenance", true},
                      {"sessions", Json::array({{{"sessionId", "older"}, {"title", "Older notes"},
                                                 {"messages", Json::array({{{"role", "user"}, {"text", "hi"}}})}},
                                                {{"sessionId", "newer"}, {"title", "Newer notes"},
                                                 {"messages", Json::array({{{"role", "user"}, {"text", "hello"}}})}}})}};
    auto const env = shell_test::fake_gateway_env(m_isolated, m_root.path(), script.dump());
    ASSERT_TRUE(m_x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";
    shell_test::BackgroundProgram kelvo({test_support::build_path("kelvo")}, env, m_root.path() / "kelvo");
    ASSERT_TRUE(kelvo.started());
    ASSERT_FALSE(shell_test::wait_for_record(home(), "webview.renderer_startup", "phase=renderer.ready ", START_DEADLINE)
                     .is_null()) << kelvo.standard_error();
    m_window = shell_test::focus_window_titled(m_x, WINDOW_TITLE, STEP_DEADLINE);
    ASSERT_NE(m_window, 0u);
    ASSERT_TRUE(shell_test::sign_in_through_console(m_x, home(), shell_test::TEMPLATE_GUI_IDENTITY_ARGS, STEP_DEADLINE));
    // Only the newest list report counts, and it must hold exactly Alpha. The Delete row relies on
    // this, since it picks the template with a single Down.
    ASSERT_TRUE(shell_test::wait_until([&] {
        auto const lists = shell_test::renderer_reports(home(), "interface.template_installed_list");
        return !lists.empty() && shell_test::renderer_report_payload(lists.back())["titles"] == Json({"Alpha"});
    }, STEP_DEADLINE));

    struct Size {
        int width;
        int height;
    };
    // Both sizes run in the same program, so what a row leaves behind is found again at the second
    // size. That is why the chip row removes both chips and the Delete row ends with Escape.
    for (Size const size : {Size{1280, 800}, Size{1024, 768}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        {
            Display* display = XOpenDisplay(nullptr);
            ASSERT_NE(display, nullptr);
            XMoveResizeWindow(display, m_window, 0, 0, static_cast<unsigned>(size.width),
                              static_cast<unsigned>(size.height));
            XSync(display, False);
            XCloseDisplay(display);
        }
        Json start;
        // The sync above shows that the server took the request, not that the page has laid itself
        // out again. So the layout is asked for until it reports the new size and lists the first
        // session, which the rows below click.
        ASSERT_TRUE(shell_test::wait_until([&] {
            start = places();
            return start.value("width", 0) == size.width && start.value("height", 0) == size.height
                && start["places"].contains("firstSession");
        }, STEP_DEADLINE)) << start.dump();

        struct Row {
            char const* name;
            std::function<void()> run;
        };
        Row const rows[] = {
            {"a status line above the sessions", [&] {
                Json const before = places();
                auto const opened = seen("interface.chat_session_opened");
                click(before["places"]["firstSession"]);
                ASSERT_TRUE(report_after("interface.chat_session_opened", opened).is_object());
                expect_in_place(before, places(), {"firstSession", "messageBox"});
            }},
            {"a chip removed under the pointer", [&] {
                // The layout without chips serves twice: to find the message box now, and as the
                // reference at the end of the row.
                Json const empty = places();
                click(empty["places"]["messageBox"]);
                auto const added = seen("interface.attachment_added");
                // Kept in a variable for the whole row, because the clipboard's contents are
                // served by the running xclip.
                auto clip = offer_on_clipboard("text/uri-list", uris);
                // A paste may come to nothing, so it is repeated about every 5 seconds until two
                // more attachments are reported. The size check after it then insists on exactly
                // two chips.
                ASSERT_TRUE(shell_test::wait_until([&] {
                    test_support::run_program({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+v"});
                    return shell_test::wait_until([&] { return seen("interface.attachment_added") >= added + 2; }, 5s);
                }, STEP_DEADLINE));
                Json const two = places();
                ASSERT_EQ(two["chipRemoves"].size(), 2u) << two.dump();
                auto const removed = seen("interface.attachment_removed");
                click(two["chipRemoves"][0]);
                ASSERT_TRUE(report_after("interface.attachment_removed", removed).is_object());
                Json const one = places();
                ASSERT_EQ(one["chipRemoves"].size(), 1u) << one.dump();
                // The remaining chip was the second one, so its new place is compared with the old
                // second place. If the two × lay at x 300 and 420, it must now be within 418 to
                // 422; sliding to 300 would fail.
                EXPECT_LE(std::abs(one["chipRemoves"][0].value("x", 0) - two["chipRemoves"][1].value("x", 0)), SLACK)
                    << "the next × stays where it was while the pointer is there";
                EXPECT_LE(std::abs(one["chipRemoves"][0].value("y", 0) - two["chipRemoves"][1].value("y", 0)), SLACK);
                // Compared with the layout of two chips, not the empty one: while the pointer is
                // still on the chips the box has to hold its place.
                expect_in_place(two, one, {"messageBox"});
                click(one["chipRemoves"][0]);
                // The count was taken before the first removal, so one is added to skip that
                // report and wait for the second.
                ASSERT_TRUE(report_after("interface.attachment_removed", removed + 1).is_object());
                auto const [x, y] = centre(empty["places"]["firstSession"]);
                move_pointer(x, y); // the pointer leaves the chips
                expect_in_place(empty, places(), {"messageBox", "firstSession"});
            }},
            {"an armed Delete", [&] {
                ASSERT_TRUE(shell_test::press_alt(XK_d));
                m_x.press(XK_Down); // Alpha
                m_x.press(XK_Tab);
                Json const before = places();
                // Checked before Return is pressed, so that the key is known to reach the Delete
                // button and not another control.
                ASSERT_EQ(before.value("focused", ""), "template-delete confirm-button") << before.dump();
                auto const asked = seen("interface.template_delete_question");
                m_x.press(XK_Return);
                ASSERT_TRUE(report_after("interface.template_delete_question", asked).is_object());
                expect_in_place(before, places(), {"templateDelete", "templateDeletePick", "pendingMaintenance",
                                                   "marketplaceBase", "marketplaceList", "firstSession"});
                // The question is left unconfirmed, so Alpha is still there when this row runs at
                // the second size.
                m_x.press(XK_Escape);
            }},
            {"the pending changes after Alt+M", [&] {
                auto const listed = seen("interface.template_maintenance_list");
                ASSERT_TRUE(shell_test::press_alt(XK_m));
                ASSERT_TRUE(report_after("interface.template_maintenance_list", listed).is_object());
                expect_in_view(places(), "maintenanceList");
            }},
            {"the import's answer after Alt+I", [&] {
                auto const begun = seen("interface.template_import_begin");
                // Both counts are taken before Alt+I, so neither report can be missed however soon
                // it follows the chooser's closing.
                auto const listed = seen("interface.template_import_list");
                ASSERT_TRUE(shell_test::press_alt(XK_i));
                ASSERT_NE(shell_test::focus_window_titled(m_x, "Select Kelvo Template Package", STEP_DEADLINE), 0u);
                // Escape is pressed again on each try until the page reports the end of the
                // choice, as a single key could arrive before the chooser takes input.
                ASSERT_TRUE(shell_test::wait_until([&] {
                    m_x.press(XK_Escape);
                    return seen("interface.template_import_begin") > begun;
                }, STEP_DEADLINE));
                ASSERT_TRUE(report_after("interface.template_import_list", listed).is_object());
                // The chooser had the keyboard, so the main window needs it back before places()
                // sends Ctrl+Alt+P.
                ASSERT_NE(shell_test::focus_window_titled(m_x, WINDOW_TITLE, STEP_DEADLINE), 0u);
                expect_in_view(places(), "importAnswer");
            }},
        };
        for (auto const& row : rows) {
            SCOPED_TRACE(row.name);
            row.run();
            // An ASSERT inside a row returns from that row's lambda alone. This check ends the
            // test, while failed EXPECTs let the later rows run.
            if (HasFatalFailure())
                return;
        }
    }
    EXPECT_EQ(shell_test::quit_through_tray(kelvo, STEP_DEADLINE), 0);
}

} // namespace window_places_gui_test
