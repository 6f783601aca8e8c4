// What a new user meets in the real kelvo window, driven with real X input (XTest): at each common screen size
// every control, scrolled into view, lies inside the window and is what the window shows at its centre (the page
// checks itself on Ctrl+Alt+L); signing in and out through the browser (a fake xdg-open that fetches the pages of
// the fake identity service, which send it back to the program's loopback listener); and a deletion that waits
// for the Gateway shows the page busy, then says in words why it failed.
// NB: GoogleTest comes before the X11 headers, whose macros would otherwise break it.
#include <gtest/gtest.h>

#include "gateway/runtime/gateway_test_support.h"
#include "logging/app_home.h"
#include "shell/gtk/gui_support.h"
#include "shell/gtk/template_gui_support.h"
#include "shell/gtk/tray_quit.h"
#include "support/fake_http_service.h"
#include "support/file_text.h"

#include <strings.h>
#include <unistd.h>

namespace window_journeys_gui_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto JOURNEY_START_DEADLINE = 240s;
constexpr auto JOURNEY_STEP_DEADLINE = 60s;
constexpr char const* JOURNEY_WINDOW_TITLE = "Kelvo-Enterprise";

// The window and its page, started in a home of their own with the fake Gateway playing `script`.
struct JourneyWindow {
    shell_test::TempFolder root;
    shell_test::IsolatedHome isolated;
    std::map<std::string, std::string> env;

    JourneyWindow(char const* name, std::string_view script)
        : root(name)
        , isolated(shell_test::isolated_home(root.path()))
        , env(shell_test::fake_gateway_env(isolated, root.path(), script))
    {
    }
    fs::path const& home() const { return isolated.home; }
};

// Starts kelvo and waits until its whole page is built and its window has the keyboard; the window, or 0.
Window start_and_focus(shell_test::BackgroundProgram& kelvo, shell_test::XDisplay& x, fs::path const& home)
{
    if (!kelvo.started() || shell_test::wait_for_record(home, "webview.renderer_startup", "phase=renderer.ready ",
                                                        JOURNEY_START_DEADLINE).is_null()
        || !shell_test::wait_for_side_panels(home, JOURNEY_STEP_DEADLINE))
        return 0;
    return shell_test::focus_window_titled(x, JOURNEY_WINDOW_TITLE, JOURNEY_STEP_DEADLINE);
}

// The payload of the report of the phase that came right after the first `seen` ones, or null at the deadline.
Json report_after(fs::path const& home, std::string const& phase, std::size_t seen)
{
    Json found;
    shell_test::wait_until([&] {
        auto const reports = shell_test::renderer_reports(home, phase);
        if (reports.size() <= seen)
            return false;
        found = shell_test::renderer_report_payload(reports[seen]);
        return true;
    }, JOURNEY_STEP_DEADLINE);
    return found;
}

// What a user does when dragging the window's corner: the window becomes width x height.
void resize_window(Window window, int width, int height)
{
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XMoveResizeWindow(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display, False);
    XCloseDisplay(display);
}

TEST(WindowJourneys, EveryControlIsInsideTheWindowAndUncoveredAtEachCommonSize)
{
    JourneyWindow window("kelvo-layout-gui", "{}");
    shell_test::XDisplay x;
    ASSERT_TRUE(x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";
    shell_test::BackgroundProgram kelvo({test_support::build_path("kelvo")}, window.env, window.root.path() / "kelvo");
    Window const main = start_and_focus(kelvo, x, window.home());
    ASSERT_NE(main, 0u) << kelvo.standard_error();

    struct Size {
        int width;
        int height;
    };
    for (Size const size : {Size{1280, 800}, Size{1280, 900}, Size{1920, 1080}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        resize_window(main, size.width, size.height);
        // The page checks itself once it has the new size; until then the chord is pressed again.
        Json check;
        bool const resized = shell_test::wait_until([&] {
            auto const seen = shell_test::renderer_reports(window.home(), "interface.layout_check").size();
            EXPECT_TRUE(shell_test::press_control_alt(XK_l));
            Json const record = shell_test::next_renderer_report(window.home(), "interface.layout_check", seen, 10s);
            check = shell_test::renderer_report_payload(record);
            return check.is_object() && check.value("width", 0) == size.width && check.value("height", 0) == size.height;
        }, JOURNEY_STEP_DEADLINE);
        ASSERT_TRUE(resized) << check.dump();
        EXPECT_GT(check.value("checked", 0), 30) << check.dump();
        EXPECT_EQ(check.value("failed", -1), 0) << check.dump(1);
    }

    EXPECT_EQ(shell_test::quit_through_tray(kelvo, JOURNEY_STEP_DEADLINE), 0);
}

std::string header_value(Json const& request, std::string_view name)
{
    for (auto const& pair : request.value("headers", Json::array())) {
        if (pair.size() == 2 && strcasecmp(pair[0].get<std::string>().c_str(), std::string(name).c_str()) == 0)
            return pair[1].get<std::string>();
    }
    return {};
}

TEST(WindowJourneys, AUserSignsInThroughTheBrowserAndSignsOut)
{
    auto service = test_support::FakeHttpService::start_fake("fake_identity_service.mjs");
    ASSERT_NE(service, nullptr);
    JourneyWindow window("kelvo-sign-in-gui", "{}");
    auto const& home = window.home();
    // The browser: the fake xdg-open, which fetches what it is asked to open, following redirects.
    fs::path const bin = window.root.path() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(KELVO_SOURCE_DIR) / "tests/fakes/fake_xdg_open.sh", bin / "xdg-open");
    fs::path const opened = window.root.path() / "opened.txt";
    window.env["PATH"] = shell_test::path_with_first(bin);
    window.env["FAKE_XDG_OPEN_RECORD"] = opened.string();
    window.env["FAKE_XDG_OPEN_FETCH"] = "1";
    // Where `make run` tells the page its identity service is.
    test_support::write_file(home / ".config/com.kelvo.desktop/demo-services.json",
                             Json{{"identityServiceBase", service->http_base()}}.dump());

    shell_test::XDisplay x;
    ASSERT_TRUE(x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";
    shell_test::BackgroundProgram kelvo({test_support::build_path("kelvo")}, window.env, window.root.path() / "kelvo");
    ASSERT_NE(start_and_focus(kelvo, x, home), 0u) << kelvo.standard_error();

    ASSERT_TRUE(shell_test::press_alt(XK_n));
    Json const signed_in = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.sign_in ",
                                                       JOURNEY_STEP_DEADLINE);
    ASSERT_FALSE(signed_in.is_null()) << kelvo.standard_error();
    auto const who = shell_test::renderer_report_payload(signed_in);
    EXPECT_EQ(who.value("ok", false), true) << signed_in.dump();
    EXPECT_EQ(who.value("userId", ""), "user-1") << signed_in.dump();
    auto const exchanges = service->requests_to("/api/corvenath/auth/desktop/exchange");
    ASSERT_EQ(exchanges.size(), 1u);
    auto const exchanged = Json::parse(exchanges[0].value("body", "{}"));
    EXPECT_EQ(exchanged.value("code", ""), "fake-desktop-code");
    EXPECT_FALSE(exchanged.value("device_id", "").empty());
    auto const asked = service->requests_to("/api/corvenath/auth/me");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(header_value(asked.back(), "authorization"), "Bearer fake-access-token");

    ASSERT_TRUE(shell_test::press_alt(XK_u));
    Json const signed_out = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.sign_out ",
                                                        JOURNEY_STEP_DEADLINE);
    ASSERT_FALSE(signed_out.is_null()) << kelvo.standard_error();
    EXPECT_EQ(shell_test::renderer_report_payload(signed_out).value("ok", false), true) << signed_out.dump();
    EXPECT_EQ(service->requests_to("/api/corvenath/auth/logout").size(), 1u) << "the token ended at the service";
    // The browser came back to the loopback listener from the logout page.
    EXPECT_TRUE(shell_test::wait_until([&] { return !service->requests_to("/logout").empty(); }, JOURNEY_STEP_DEADLINE));
    auto const browser = shell_test::read_text(opened);
    EXPECT_NE(browser.find(service->http_base() + "/authorize?"), std::string::npos) << browser;
    EXPECT_NE(browser.find(service->http_base() + "/logout?activate_url="), std::string::npos) << browser;

    EXPECT_EQ(shell_test::quit_through_tray(kelvo, JOURNEY_STEP_DEADLINE), 0);
    for (auto const& entry : fs::recursive_directory_iterator(home / std::string(logging::app_data_dir_name()) / "logs"))
        EXPECT_EQ(shell_test::read_text(entry.path()).find("fake-access-token"), std::string::npos) << entry.path();
}

TEST(WindowJourneys, ADeletionThatWaitsForTheGatewayShowsBusyThenSaysWhyItFailed)
{
    shell_test::TempFolder signals("kelvo-feedback-go");
    fs::path const go_ahead = signals.path() / "go-ahead";
    Json const controls{{"template.maintenance.begin",
                         Json::array({{{"waitForFile", go_ahead.string()}},
                                      {{"replyError", {{"code", "template.package.maintenance_recovery_required"}}}}})},
                        // A Gateway that lets the listing run out of time (the backend's answer then).
                        {"template.maintenance.list", Json::array({{{"replyError",
                            {{"code", "template.package.maintenance_recovery_required"}}}}})}};
    JourneyWindow window("kelvo-feedback-gui", Json{{"controls", controls}}.dump());
    auto const& home = window.home();
    auto const templates = shell_test::signed_in_template_root(home);
    test_support::write_file(templates / "alpha" / "TEMPLATE.md", "# Alpha\n");
    test_support::write_file(templates / "alpha" / "template-instance.json", R"({"template_instance_id":"inst_a"})");

    shell_test::XDisplay x;
    ASSERT_TRUE(x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";
    shell_test::BackgroundProgram kelvo({test_support::build_path("kelvo")}, window.env, window.root.path() / "kelvo");
    ASSERT_NE(start_and_focus(kelvo, x, home), 0u) << kelvo.standard_error();

    // Before signing in there is nothing to pick: Delete says so and asks nothing of the backend.
    ASSERT_TRUE(shell_test::press_alt(XK_d));
    x.press(XK_Tab);
    x.press(XK_Return);
    Json const nothing = shell_test::next_renderer_report(home, "interface.template_delete", 0, JOURNEY_STEP_DEADLINE);
    EXPECT_EQ(shell_test::renderer_report_payload(nothing).value("shown", ""), "There is no template to delete.");
    EXPECT_TRUE(shell_test::renderer_reports(home, "interface.busy").empty());

    // Signed in, Delete lists the template by its title; the Gateway holds the deletion, so the page stays busy
    // until it answers, then says in words why it failed.
    ASSERT_TRUE(shell_test::sign_in_through_console(x, home, shell_test::TEMPLATE_GUI_IDENTITY_ARGS, JOURNEY_STEP_DEADLINE));
    ASSERT_TRUE(shell_test::wait_until([&] {
        auto const lists = shell_test::renderer_reports(home, "interface.template_installed_list");
        return !lists.empty() && shell_test::renderer_report_payload(lists.back())["titles"] == Json({"Alpha"});
    }, JOURNEY_STEP_DEADLINE));
    auto const busy_before = shell_test::renderer_reports(home, "interface.busy").size();
    ASSERT_TRUE(shell_test::press_alt(XK_d));
    x.press(XK_Down); // the first template in the list
    x.press(XK_Tab);
    x.press(XK_Return); // Delete asks first
    x.press(XK_Return);
    Json const busy = report_after(home, "interface.busy", busy_before);
    EXPECT_EQ(busy.value("busy", false), true) << busy.dump();
    EXPECT_EQ(shell_test::renderer_reports(home, "interface.template_delete").size(), 1u);
    test_support::write_file(go_ahead, "");
    Json const deleted = shell_test::next_renderer_report(home, "interface.template_delete", 1, JOURNEY_STEP_DEADLINE);
    ASSERT_FALSE(deleted.is_null()) << kelvo.standard_error();
    auto const shown = shell_test::renderer_report_payload(deleted).value("shown", "");
    std::string const sentence = "This template has an unfinished change. Open Pending maintenance and retry it.";
    EXPECT_TRUE(shown.starts_with(sentence + "\n")) << shown;
    EXPECT_GT(shown.size(), sentence.size() + 1) << "the detail line holds the backend's text";
    Json const idle = report_after(home, "interface.busy", busy_before + 1);
    EXPECT_EQ(idle.value("busy", true), false) << idle.dump();
    EXPECT_TRUE(fs::exists(templates / "alpha" / "TEMPLATE.md"));
    // The pending changes, listed again after the delete, do not send the user back to themselves: they say the
    // Gateway is not answering and what to do then.
    Json const listed = shell_test::next_renderer_report(home, "interface.template_maintenance_list", 0,
                                                         JOURNEY_STEP_DEADLINE);
    auto const listing = shell_test::renderer_report_payload(listed).value("shown", "");
    EXPECT_TRUE(listing.starts_with("The Gateway is not answering, so the unfinished changes cannot be listed now. "
                                    "Press Pending maintenance again once it answers; Retry then finishes them.\n"))
        << listing;

    EXPECT_EQ(shell_test::quit_through_tray(kelvo, JOURNEY_STEP_DEADLINE), 0);
}

// A screenshot confirmed onto a full disk (a tmpfs of one page over the screenshots folder, filled before the
// program starts, in a mount namespace of the program's own, on a screen of the test's own, since the capture covers
// it): the overlay says in a sentence that there is not enough space, with the backend's words below it.
// NB: Filled, since a capture of an all but empty screen can encode into less than the one page.
TEST(WindowJourneys, AScreenshotOnAFullDiskSaysThereIsNotEnoughSpace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a tmpfs of the program's own needs root here";
    shell_test::TempFolder screen_folder("kelvo-full-disk-screen");
    shell_test::SessionServer screen("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                              "-noreset"}, screen_folder.path() / "xvfb");
    ASSERT_FALSE(screen.address().empty()) << "Xvfb did not start";
    gateway_test::ScopedEnv display;
    display.set("DISPLAY", ":" + screen.address());
    JourneyWindow window("kelvo-full-disk-gui", "{}");
    auto const& home = window.home();
    fs::path const screenshots = home / std::string(logging::app_data_dir_name()) / "attachments" / "screenshots";
    fs::create_directories(screenshots);
    shell_test::XDisplay x;
    ASSERT_TRUE(x.open());
    shell_test::BackgroundProgram kelvo({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                         "mount -t tmpfs -o size=4096,mode=0700 tmpfs \"$1\" && head -c 4096 /dev/zero >\"$1/.full\" && "
                                         "exec \"$2\"", "sh",
                                         screenshots.string(), test_support::build_path("kelvo")},
                                        window.env, window.root.path() / "kelvo");
    ASSERT_NE(start_and_focus(kelvo, x, home), 0u) << kelvo.standard_error();

    // The capture started as the Screenshot button starts it, from the console.
    ASSERT_TRUE(shell_test::press_alt(XK_k));
    shell_test::type_keys(x, "start_screenshot_capture");
    x.press(XK_Tab);
    x.press(XK_Tab);
    x.press(XK_Return);
    ASSERT_NE(shell_test::focus_window_titled(x, "Kelvo Screenshot", JOURNEY_STEP_DEADLINE), 0u) << kelvo.standard_error();
    ASSERT_TRUE(shell_test::wait_until([&] {
        return shell_test::renderer_reports(home, "interface.rendered").size() >= 2;
    }, JOURNEY_STEP_DEADLINE));
    // An area is dragged out until the overlay takes it, then Enter confirms it.
    Json failed;
    ASSERT_TRUE(shell_test::wait_until([&] {
        x.drag(100, 100, 900, 600);
        x.press(XK_Return);
        failed = shell_test::next_renderer_report(home, "interface.capture_failure", 0, 5s);
        return !failed.is_null();
    }, JOURNEY_STEP_DEADLINE)) << kelvo.standard_error();
    std::string const shown = shell_test::renderer_report_payload(failed).value("shown", "");
    std::string const sentence = "There is not enough disk space to save the screenshot. Free some space and try again.\n";
    EXPECT_TRUE(shown.starts_with(sentence)) << shown;
    EXPECT_NE(shown.find("No space left on device"), std::string::npos) << shown;
    // Escape ends the capture; the program then quits as usual.
    EXPECT_TRUE(shell_test::wait_until([&] {
        x.press(XK_Escape);
        auto const overlays = x.windows_titled("Kelvo Screenshot");
        return std::ranges::none_of(overlays, [&](Window overlay) { return x.is_viewable(overlay); });
    }, JOURNEY_STEP_DEADLINE));
    EXPECT_EQ(shell_test::quit_through_tray(kelvo, JOURNEY_STEP_DEADLINE), 0) << kelvo.standard_error();
}

} // namespace window_journeys_gui_test
