// What the real kelvo window says when things go wrong, driven with real X input (XTest, xdotool), one program
// run for the whole table, each row at 1280x800 and then at 1024x768: a locked keyring opens no prompt at start
// and typed text stays in the chat box; the Updates panel names an empty address, one that is no web address and
// a service whose certificate is refused, keeps Install disabled while a download runs, says where the
// connection was lost and that a release without an MD5 cannot be installed; Retry of a change the Gateway never
// answers says the Gateway is not answering (the program's waits shortened by KELVO_TEST_WAIT_SCALE); the session
// Edit form closes unsaved on Escape and refuses a file as its work folder; an import onto a full disk (every
// write below the template root fails with ENOSPC, tests/support/disk_full_preload.c) says there is not enough
// space; no developer text shows; and after the capture's window list was opened and closed with its own button,
// the first Escape cancels the capture.
// NB: GoogleTest comes before the X11 headers, whose macros would otherwise break it.
#include <gtest/gtest.h>

#include "gateway/runtime/gateway_test_support.h"
#include "shell/gtk/gui_support.h"
#include "shell/gtk/template_gui_support.h"
#include "shell/gtk/tray_quit.h"
#include "support/fake_http_service.h"
#include "support/file_text.h"
#include "support/package_corpus.h"

#include <functional>

namespace window_sentences_gui_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto START_DEADLINE = 240s;
constexpr auto STEP_DEADLINE = 60s;
constexpr char const* WINDOW_TITLE = "Kelvo-Enterprise";
constexpr char const* OVERLAY_TITLE = "Kelvo Screenshot";
constexpr char const* CHOOSER_TITLE = "Select Kelvo Template Package";
// A tenth of the program's fixed waits: an unanswered Gateway request fails after 3 s instead of 30 s.
constexpr char const* WAIT_SCALE = "0.1";
// Well past the shortened wait, well short of the unshortened one: an answer later than this waited out 30 s.
constexpr auto SHORTENED_WAIT_DEADLINE = 20s;

struct Size {
    int width;
    int height;
};
constexpr Size SIZES[] = {{1280, 800}, {1024, 768}};

class WindowSentences : public testing::Test {
protected:
    WindowSentences() : m_isolated(shell_test::isolated_home(m_root.path())) { }

    fs::path const& home() const { return m_isolated.home; }
    std::size_t seen(std::string const& phase) { return shell_test::renderer_reports(home(), phase).size(); }
    Json report_after(std::string const& phase, std::size_t before, std::chrono::milliseconds deadline = STEP_DEADLINE)
    {
        return shell_test::renderer_report_payload(shell_test::next_renderer_report(home(), phase, before, deadline));
    }
    // Where the page's controls lie and what its status lines say now (Ctrl+Alt+P).
    Json places()
    {
        auto const before = seen("interface.places");
        EXPECT_TRUE(shell_test::press_control_alt(XK_p));
        return report_after("interface.places", before);
    }
    void click_at(int x, int y)
    {
        auto const origin = m_x.geometry_of(m_window);
        m_x.click(origin.x + x, origin.y + y);
    }
    void click(Json const& box)
    {
        click_at(box.value("x", 0) + box.value("width", 0) / 2, box.value("y", 0) + box.value("height", 0) / 2);
    }
    // The window at `size`, once the page has laid itself out for it.
    void resize_to(Size size)
    {
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        XMoveResizeWindow(display, m_window, 0, 0, static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
        XSync(display, False);
        XCloseDisplay(display);
        Json shown;
        ASSERT_TRUE(shell_test::wait_until([&] {
            shown = places();
            return shown.value("width", 0) == size.width && shown.value("height", 0) == size.height;
        }, STEP_DEADLINE)) << shown.dump();
    }
    // No status line of the page shows a developer's words.
    static void expect_no_developer_text(Json const& shown)
    {
        for (auto const& text : shown.value("statuses", Json::array())) {
            auto const line = text.get<std::string>();
            for (char const* word : {"(the Gateway is asked first)", "Current identity is not ready"})
                EXPECT_EQ(line.find(word), std::string::npos) << line;
        }
    }

    shell_test::TempFolder m_root{"kelvo-sentences-gui"};
    shell_test::IsolatedHome m_isolated;
    shell_test::XDisplay m_x;
    Window m_window = 0;
};

TEST_F(WindowSentences, EachFailureSaysItsCauseInASentence)
{
    // The release service: the default decision, whose metadata names an installer that goes silent after each
    // 1 KiB of its 16 KiB, so the download of each size ends cut short (the stall window and the pauses between
    // attempts shortened). Another service's certificate is one the program does not trust.
    auto releases = test_support::FakeHttpService::start_fake("fake_release_service.mjs",
                                                              test_support::FakeHttpService::Tls::On);
    ASSERT_TRUE(releases);
    releases->script("GET", "/kelvo-app/desktop/v3/personal/update-meta-win.json",
                     Json::array({{{"bodyJson", {{"releaseVersion", "3.15.0"}, {"notes", "n"},
                                                 {"artifacts", Json::array({{{"relativePath",
                                                     "/installer/stall=1024,stallTimes=9/16384/kelvo-setup.exe"},
                                                                             {"size", 16384}}})}}},
                                   {"repeat", true}}}));
    auto untrusted = test_support::FakeHttpService::start_fake("fake_release_service.mjs",
                                                               test_support::FakeHttpService::Tls::On);
    ASSERT_TRUE(untrusted);
    // The Gateway: demo sessions; a deletion whose first finish is refused, and whose every Retry (its begin) it
    // never answers; the deletion waits for the test's go-ahead.
    fs::path const go_ahead = m_root.path() / "go-ahead";
    Json const grant{{"operationId", "$params.operationId"}, {"templateId", "$params.templateId"},
                     {"templateInstanceId", "$params.templateInstanceId"}, {"operation", "$params.operation"},
                     {"identityKey", "ik"}, {"maintenanceToken", "mt"}, {"state", "active"}};
    Json const controls{
        {"template.maintenance.begin", {{"each", Json::array({Json::array({{{"waitForFile", go_ahead.string()}},
                                                                           {{"reply", grant}}}),
                                                              Json::array({{{"silent", true}}})})}}},
        {"template.maintenance.finish", Json::array({{{"replyError", {{"code", "template.maintenance.unavailable"}}}}})}};
    Json const script{{"demo", true}, {"maintenance", true}, {"controls", controls},
                      {"sessions", Json::array({{{"sessionId", "notes"}, {"title", "Notes"},
                                                 {"messages", Json::array({{{"role", "user"}, {"text", "hi"}}})}}})}};
    auto env = shell_test::fake_gateway_env(m_isolated, m_root.path(), script.dump());
    auto const templates = shell_test::signed_in_template_root(home());
    test_support::write_file(templates / "alpha" / "TEMPLATE.md", "# Alpha\n");
    test_support::write_file(templates / "alpha" / "template-instance.json", R"({"template_instance_id":"inst_a"})");
    auto const package = m_root.path() / "fixture" / "demo.zip";
    fs::create_directories(package.parent_path());
    test_support::write_bytes(package, test_support::build_zip(test_support::package_entries(test_support::demo_files())));
    fs::path const not_a_folder = m_root.path() / "notes.txt";
    test_support::write_file(not_a_folder, "a file\n");
    // A session bus of its own, with a locked keyring on it.
    auto bus = shell_test::start_private_bus(m_root.path());
    ASSERT_FALSE(bus->address().empty());
    fs::path const secret_record = m_root.path() / "secret-calls.txt";
    shell_test::BackgroundProgram secrets({"/usr/bin/python3",
                                           (fs::path(KELVO_SOURCE_DIR) / "tests/fakes/fake_secret_service.py").string(),
                                           secret_record.string(), secret_record.string() + ".ready"},
                                          {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}}, m_root.path() / "secrets");
    ASSERT_TRUE(shell_test::wait_until([&] { return fs::exists(secret_record.string() + ".ready"); }, STEP_DEADLINE));
    gateway_test::ScopedEnv session_bus; // the tray's Quit is found on the same bus
    session_bus.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    env.insert({{"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                {"KELVO_HTTP_CA_FILE", releases->ca_file()},
                {"TMPDIR", m_root.path().string()},
                {"KELVO_UPDATE_STALL_WINDOW_MS", "300"},
                {"KELVO_UPDATE_RETRY_UNIT_MS", "10"},
                {"KELVO_TEST_WAIT_SCALE", WAIT_SCALE},
                {"LD_PRELOAD", test_support::build_path("libkelvo_disk_full_preload.so")},
                {"KELVO_TEST_DISK_FULL_BELOW", (templates / ".imports").string()}});

    ASSERT_TRUE(m_x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";
    shell_test::BackgroundProgram kelvo({test_support::build_path("kelvo")}, env, m_root.path() / "kelvo");
    ASSERT_TRUE(kelvo.started());
    Json const panel = shell_test::renderer_report_payload(shell_test::wait_for_record(
        home(), "webview.renderer_startup", "phase=interface.updates_panel ", START_DEADLINE));
    ASSERT_TRUE(panel.contains("x")) << kelvo.standard_error();
    m_window = shell_test::focus_window_titled(m_x, WINDOW_TITLE, STEP_DEADLINE);
    ASSERT_NE(m_window, 0u);

    auto const update_check = [&](std::string_view typed) {
        // NB: The page has handled the click before Control+A: a click handled after it would put the caret back
        // inside the old address, and the new one would be typed into it. The field keeps the focus from the row
        // before, so Tab takes it away first, and the focus coming back shows the click handled.
        if (places().value("focused", "") == "update-base-url") {
            m_x.press(XK_Tab);
            EXPECT_TRUE(shell_test::wait_until([&] { return places().value("focused", "") != "update-base-url"; },
                                               STEP_DEADLINE));
        }
        click(places()["places"]["updateBase"]);
        EXPECT_TRUE(shell_test::wait_until([&] { return places().value("focused", "") == "update-base-url"; },
                                           STEP_DEADLINE));
        shell_test::press_with(XK_Control_L, XK_a);
        m_x.press(XK_BackSpace);
        shell_test::type_keys(m_x, typed);
        auto const checks = seen("interface.update_check");
        m_x.press(XK_Return);
        return report_after("interface.update_check", checks).value("text", "");
    };

    // How many control requests of `name` the Gateway has been sent so far.
    auto const gateway_asked = [&](std::string_view name) {
        std::size_t count = 0;
        for (auto const& entry : gateway_test::records_of_kind(m_root.path() / "gateway-record.jsonl", "stdin")) {
            Json const frame = Json::parse(entry.value("line", ""), nullptr, false);
            count += frame.is_object() && frame.value("type", "") == "control" && frame.value("name", "") == name;
        }
        return count;
    };
    // Signed in, Alpha's deletion begins, waits for the go-ahead, and is left unfinished by the refused finish.
    bool deleted = false;
    auto const delete_alpha = [&] {
        ASSERT_TRUE(shell_test::sign_in_through_console(m_x, home(), shell_test::TEMPLATE_GUI_IDENTITY_ARGS,
                                                        STEP_DEADLINE));
        ASSERT_TRUE(shell_test::wait_until([&] {
            auto const lists = shell_test::renderer_reports(home(), "interface.template_installed_list");
            return !lists.empty() && shell_test::renderer_report_payload(lists.back())["titles"] == Json({"Alpha"});
        }, STEP_DEADLINE));
        auto const deletes = seen("interface.template_delete");
        ASSERT_TRUE(shell_test::press_alt(XK_d));
        m_x.press(XK_Down);
        m_x.press(XK_Tab);
        m_x.press(XK_Return); // Delete asks first
        m_x.press(XK_Return);
        Json busy;
        ASSERT_TRUE(shell_test::wait_until([&] {
            busy = places();
            return busy.dump().find("Deleting “Alpha”…") != std::string::npos;
        }, STEP_DEADLINE)) << busy.dump();
        expect_no_developer_text(busy);
        test_support::write_file(go_ahead, "");
        ASSERT_TRUE(report_after("interface.template_delete", deletes).is_object());
    };

    struct Row {
        char const* name;
        std::function<void()> run;
    };
    Row const rows[] = {
        {"a locked keyring opens no prompt at start", [&] {
            shell_test::type_keys(m_x, "hello"); // the message box has had the keyboard since the start
            Json const shown = places();
            EXPECT_EQ(shown.value("messageLength", -1), 5) << "the typed text is in the chat box";
            EXPECT_EQ(shell_test::read_text(secret_record).find("Prompt"), std::string::npos)
                << shell_test::read_text(secret_record);
            for (int n = 0; n < 5; ++n)
                m_x.press(XK_BackSpace);
        }},
        {"an empty update address", [&] {
            EXPECT_TRUE(update_check("").starts_with("The address is empty."));
        }},
        {"an update address that is no web address", [&] {
            EXPECT_TRUE(update_check("releases").starts_with("The address is not a web address."));
        }},
        {"an update service whose certificate is refused", [&] {
            std::string const text = update_check(untrusted->https_base());
            EXPECT_TRUE(text.starts_with("The server's certificate is not trusted.")) << text;
            EXPECT_TRUE(untrusted->requests().empty()) << "refused at the handshake, before any request was sent";
        }},
        {"Install during a download, then the connection lost", [&] {
            ASSERT_EQ(update_check(releases->http_base()), "Update available: 3.15.0");
            Json const at = places();
            auto const failures = seen("interface.update_failure");
            click(at["places"]["updateDownload"]);
            click(at["places"]["updateInstall"]); // handled after Download's click
            Json const failed = report_after("interface.update_failure", failures);
            std::string said;
            for (auto const& record : shell_test::records_of(home(), "webview.renderer_startup"))
                said += record.value("message", "").substr(0, 160) + "\n";
            EXPECT_TRUE(shell_test::renderer_reports(home(), "interface.update_install_question").empty())
                << "Install could not be pressed during the download\n" << said;
            std::string const text = failed.value("text", "");
            EXPECT_TRUE(text.starts_with("The update could not be downloaded. The connection was lost at ")) << text;
            EXPECT_NE(text.find(" % of the download. Press Download to go on from there."), std::string::npos) << text;
        }},
        {"an installer whose release names no MD5", [&] {
            releases->clear(); // the default release from here on: a whole installer, and no MD5 for it
            ASSERT_EQ(update_check(releases->http_base()), "Update available: 3.15.0");
            Json const at = places();
            auto const downloads = seen("interface.update_download");
            click(at["places"]["updateDownload"]);
            ASSERT_EQ(report_after("interface.update_download", downloads).value("phase", ""), "downloaded");
            auto const questions = seen("interface.update_install_question");
            auto const failures = seen("interface.update_failure");
            click(at["places"]["updateInstall"]);
            ASSERT_TRUE(report_after("interface.update_install_question", questions).is_object());
            m_x.press(XK_Tab, true); // from Cancel back to the answer that installs
            m_x.press(XK_Return);
            EXPECT_EQ(report_after("interface.update_failure", failures).value("text", ""),
                      "The update could not be installed. The release names no MD5 digest for its installer, so "
                      "Kelvo cannot check the file and did not install it.");
        }},
        {"the changes of someone not signed in", [&] {
            auto const listed = seen("interface.template_maintenance_list");
            ASSERT_TRUE(shell_test::press_alt(XK_m));
            ASSERT_TRUE(report_after("interface.template_maintenance_list", listed).is_object());
            Json const shown = places();
            EXPECT_NE(shown.dump().find("Sign in first: templates need a signed-in account."), std::string::npos)
                << shown.dump();
            expect_no_developer_text(shown);
        }},
        {"the Edit form: Escape, then a file as work folder", [&] {
            Json const shown = places();
            ASSERT_TRUE(shown["places"].contains("firstSessionEdit")) << shown.dump();
            auto const closed = seen("interface.session_edit_closed");
            click(shown["places"]["firstSessionEdit"]);
            shell_test::type_keys(m_x, "x");
            m_x.press(XK_Escape);
            EXPECT_EQ(report_after("interface.session_edit_closed", closed).value("saved", true), false);
            click(shown["places"]["firstSessionEdit"]);
            shell_test::press_with(XK_Control_L, XK_a);
            shell_test::type_keys(m_x, not_a_folder.string());
            auto const refused = seen("interface.session_edit_refused");
            m_x.press(XK_Return);
            EXPECT_EQ(report_after("interface.session_edit_refused", refused).value("shown", ""),
                      "That is a file, not a folder. Type the path of a folder as the work folder.");
            m_x.press(XK_Escape);
            for (auto const& entry : gateway_test::records_of_kind(m_root.path() / "gateway-record.jsonl", "stdin"))
                EXPECT_EQ(entry.value("line", "").find("session.update"), std::string::npos) << "nothing was saved";
        }},
        {"a deletion left unfinished, then Retry that the Gateway never answers", [&] {
            if (!deleted) {
                delete_alpha();
                if (HasFatalFailure())
                    return;
                deleted = true;
            }
            auto const retries = seen("interface.template_maintenance_retry");
            auto const listed = seen("interface.template_maintenance_list");
            ASSERT_TRUE(shell_test::press_alt(XK_m));
            ASSERT_TRUE(report_after("interface.template_maintenance_list", listed).is_object());
            EXPECT_EQ(places().value("focused", ""), "template-maintenance-retry") << "the keyboard went to Retry";
            auto const begun = gateway_asked("template.maintenance.begin");
            m_x.press(XK_Return);
            std::string const shown = report_after("interface.template_maintenance_retry", retries,
                                                   SHORTENED_WAIT_DEADLINE).value("shown", "");
            EXPECT_TRUE(shown.starts_with("The Gateway is not answering, so the deletion of “Alpha” could not be "
                                          "finished now. Press Retry again once the Gateway is back.\n"))
                << shown;
            EXPECT_EQ(gateway_asked("template.maintenance.begin"), begun + 1) << "Retry asked the Gateway, in vain";
        }},
        {"an import onto a full disk", [&] {
            auto const ended = seen("interface.template_import_commit");
            ASSERT_TRUE(shell_test::press_alt(XK_i));
            ASSERT_NE(shell_test::focus_window_titled(m_x, CHOOSER_TITLE, STEP_DEADLINE), 0u);
            ASSERT_TRUE(shell_test::wait_until([&] {
                if (m_x.windows_titled(CHOOSER_TITLE).empty())
                    return true;
                shell_test::press_with(XK_Control_L, XK_l);
                shell_test::press_with(XK_Control_L, XK_a);
                shell_test::type_keys(m_x, package.string());
                m_x.press(XK_Return);
                return shell_test::wait_until([&] { return seen("interface.template_import_commit") > ended; }, 4s);
            }, STEP_DEADLINE));
            std::string const shown = report_after("interface.template_import_commit", ended).value("shown", "");
            EXPECT_TRUE(shown.starts_with("There is not enough disk space to import the template. Free some space "
                                          "and try again.\ntemplate.package.stage_failed: No space left on device"))
                << shown;
            ASSERT_NE(shell_test::focus_window_titled(m_x, WINDOW_TITLE, STEP_DEADLINE), 0u);
        }},
        {"the first Escape after the window list was closed by its button", [&] {
            auto const rendered = seen("interface.rendered");
            auto const toolbars = seen("interface.capture_toolbar");
            ASSERT_TRUE(shell_test::press_alt(XK_k));
            shell_test::type_keys(m_x, "start_screenshot_capture");
            m_x.press(XK_Tab);
            shell_test::press_with(XK_Control_L, XK_a);
            shell_test::type_keys(m_x, "{}");
            m_x.press(XK_Tab);
            m_x.press(XK_Return);
            Window const overlay = shell_test::focus_window_titled(m_x, OVERLAY_TITLE, STEP_DEADLINE);
            ASSERT_NE(overlay, 0u) << kelvo.standard_error();
            ASSERT_TRUE(shell_test::wait_until([&] { return seen("interface.rendered") > rendered; }, STEP_DEADLINE));
            Json const toolbar = report_after("interface.capture_toolbar", toolbars);
            auto const origin = m_x.geometry_of(overlay);
            int const x = origin.x + toolbar.value("windowsX", 0);
            int const y = origin.y + toolbar.value("windowsY", 0);
            auto const opened = seen("interface.capture_window_list_opened");
            auto const closed = seen("interface.capture_window_list_closed");
            m_x.click(x, y);
            ASSERT_TRUE(report_after("interface.capture_window_list_opened", opened).is_object());
            m_x.click(x, y);
            ASSERT_TRUE(report_after("interface.capture_window_list_closed", closed).is_object());
            m_x.press(XK_Escape); // once
            EXPECT_TRUE(shell_test::wait_until([&] {
                auto const overlays = m_x.windows_titled(OVERLAY_TITLE);
                return std::ranges::none_of(overlays, [&](Window shown) { return m_x.is_viewable(shown); });
            }, STEP_DEADLINE)) << "the first Escape cancelled the capture";
        }},
    };
    // Each row at each size in turn, so a row that changes what the next one finds (a sign-in, a deletion) runs
    // whole before it.
    for (auto const& row : rows) {
        for (Size const size : SIZES) {
            SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(size.width) + "x" + std::to_string(size.height));
            resize_to(size);
            if (!HasFatalFailure())
                row.run();
            if (HasFatalFailure())
                break;
        }
        if (HasFatalFailure())
            break;
    }
    EXPECT_EQ(shell_test::quit_through_tray(kelvo, STEP_DEADLINE), 0) << kelvo.standard_error();
}

} // namespace window_sentences_gui_test
