// A user checks for an update in the real kelvo window: the Updates panel of the stand-in page, where before any
// check Install does nothing and Download says to check first; the release resolver base typed into it with a keyboard (XTest) after a click into the field, Check pressed with Enter,
// first refused in a sentence for metadata behind an untrusted certificate, then the offer the panel shows,
// against the fake release service (resolver on HTTP, metadata on HTTPS); then
// Download fetches the installer into the cache while the panel's bar follows the progress record; Install asks
// first, Cancel holding the keyboard and Escape closing the question, and, answered, refuses the default release, whose metadata names no MD5 for its installer, before anything
// runs, and says so in a sentence taken from the reason the log holds.
// NB: GoogleTest comes before the X11 headers, whose macros would otherwise break it.
#include <gtest/gtest.h>

#include "gateway/runtime/gateway_test_support.h"
#include "shell/gtk/gui_support.h"
#include "shell/gtk/tray_quit.h"
#include "support/fake_http_service.h"

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto UPDATE_START_DEADLINE = 240s;
constexpr auto UPDATE_STEP_DEADLINE = 60s;
constexpr char const* UPDATE_WINDOW_TITLE = "Kelvo-Enterprise";

// The payload of a start-up report record ("phase=NAME payload={...}").
Json update_report_payload(Json const& record)
{
    auto const message = record.value("message", std::string());
    auto const at = message.find(" payload=");
    if (at == std::string::npos)
        return Json();
    return Json::parse(message.substr(at + 9), nullptr, false);
}

// The shell's keyboard helper types letters, digits and spaces; a URL also needs these.
void type_update_url(shell_test::XDisplay& x, std::string_view text)
{
    for (char c : text) {
        if (c == ':')
            x.press(XK_semicolon, true);
        else
            x.press(static_cast<KeySym>(static_cast<unsigned char>(c)));
    }
}

TEST(UpdateCheckWindow, AUserChecksForAnUpdateAndSeesTheOffer)
{
    auto service = test_support::FakeHttpService::start_fake("fake_release_service.mjs",
                                                             test_support::FakeHttpService::Tls::On);
    ASSERT_TRUE(service);
    shell_test::TempFolder root("kelvo-update-check");
    auto isolated = shell_test::isolated_home(root.path());
    fs::path const& home = isolated.home;
    auto env = isolated.env;
    env.insert({
        {"KELVO_DISABLE_GATEWAY_RUNTIME", "1"},
        {"KELVO_HTTP_CA_FILE", service->ca_file()},
        {"TMPDIR", root.path().string()},
    });
    shell_test::XDisplay x;
    ASSERT_TRUE(x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";

    shell_test::BackgroundProgram kelvo({test_support::build_path("kelvo")}, env, root.path() / "kelvo");
    ASSERT_TRUE(kelvo.started());
    Json const panel = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.updates_panel ",
                                                   UPDATE_START_DEADLINE);
    ASSERT_FALSE(panel.is_null()) << kelvo.standard_error();
    auto const field = update_report_payload(panel);
    ASSERT_TRUE(field.contains("x") && field.contains("y")) << panel.dump();

    Window const window = shell_test::focus_window_titled(x, UPDATE_WINDOW_TITLE, UPDATE_STEP_DEADLINE);
    ASSERT_NE(window, 0u);
    auto const origin = x.geometry_of(window);
    ASSERT_TRUE(field.contains("installX") && field.contains("downloadX")) << panel.dump();
    int const install_x = origin.x + field["installX"].get<int>();
    int const install_y = origin.y + field["installY"].get<int>();
    int const download_x = origin.x + field["downloadX"].get<int>();
    int const download_y = origin.y + field["downloadY"].get<int>();
    // Before any check: Install is not offered, and Download has nothing to fetch, which it says.
    x.drag(install_x, install_y, install_x, install_y, 1);
    x.drag(download_x, download_y, download_x, download_y, 1);
    Json const too_soon = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.update_failure ",
                                                      UPDATE_STEP_DEADLINE);
    ASSERT_FALSE(too_soon.is_null()) << kelvo.standard_error();
    EXPECT_EQ(update_report_payload(too_soon).value("text", ""), "Check for an update first.") << too_soon.dump();
    EXPECT_TRUE(shell_test::renderer_reports(home, "interface.update_install_question").empty())
        << "no question without an offered update (the click before Download's was handled first)";
    int const click_x = origin.x + field["x"].get<int>();
    int const click_y = origin.y + field["y"].get<int>();
    x.drag(click_x, click_y, click_x, click_y, 1); // a click: press and release in one place
    ASSERT_FALSE(shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.updates_field_focused ",
                                             UPDATE_STEP_DEADLINE)
                     .is_null())
        << "the click put the keyboard in the base field";

    // The first decision points at metadata behind a certificate of another CA: the check says so in a sentence.
    auto untrusted = test_support::FakeHttpService::start_fake("fake_release_service.mjs",
                                                               test_support::FakeHttpService::Tls::On);
    ASSERT_TRUE(untrusted);
    Json decision = {{"schemaVersion", "1"}, {"decisionId", "decision-untrusted"}, {"releaseId", "release-3.15.0"},
                     {"channel", "stable"}, {"version", "3.15.0"}, {"flavor", "personal"}, {"platform", "windows"},
                     {"arch", "x86_64"}, {"updateAvailable", true}, {"mandatory", false},
                     {"metaUrl", untrusted->https_base() + "/kelvo-app/desktop/v3/personal/update-meta-win.json"},
                     {"expiresAt", "2099-01-01T00:00:00Z"}};
    service->script("GET", "/api/v1/releases/kelvo-app/meta-info", Json::array({{{"bodyJson", decision}}}));
    type_update_url(x, service->http_base());
    x.press(XK_Return);
    Json const refused = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.update_check ",
                                                     UPDATE_STEP_DEADLINE);
    ASSERT_FALSE(refused.is_null()) << kelvo.standard_error();
    EXPECT_TRUE(update_report_payload(refused).value("text", "").starts_with(
        "The server's certificate is not trusted. For a local test service, set KELVO_HTTP_CA_FILE to its CA file."))
        << refused.dump();
    EXPECT_EQ(update_report_payload(refused).value("error", "").find("PowerShell"), std::string::npos)
        << "no PowerShell was tried on this desktop: " << refused.dump();

    // The same check again gets the default decision, on this service's own certificate.
    x.press(XK_Return);
    Json const checked = shell_test::next_renderer_report(home, "interface.update_check", 1, UPDATE_STEP_DEADLINE);
    ASSERT_FALSE(checked.is_null()) << kelvo.standard_error();
    auto const shown = update_report_payload(checked);
    EXPECT_EQ(shown.value("text", ""), "Update available: 3.15.0") << checked.dump();
    EXPECT_EQ(shown.value("notes", ""), "Faster start-up and a new Updates panel.") << checked.dump();
    auto const asked = service->requests_to("/api/v1/releases/kelvo-app/meta-info");
    ASSERT_EQ(asked.size(), 2u) << "one check each time";
    EXPECT_TRUE(asked[1]["target"].get<std::string>().starts_with(
        "/api/v1/releases/kelvo-app/meta-info?flavor=personal&platform=windows&arch=x86_64&currentVersion="));
    EXPECT_EQ(service->requests_to("/kelvo-app/desktop/v3/personal/update-meta-win.json").size(), 1u);

    x.drag(download_x, download_y, download_x, download_y, 1);
    Json const downloaded = shell_test::next_renderer_report(home, "interface.update_download", 1, UPDATE_STEP_DEADLINE);
    ASSERT_FALSE(downloaded.is_null()) << kelvo.standard_error();
    EXPECT_EQ(update_report_payload(downloaded).value("phase", ""), "downloaded") << downloaded.dump();
    EXPECT_FALSE(service->requests_to("/kelvo-app/desktop/v3/personal/kelvo-setup-3.15.0.exe").empty());
    std::size_t cached = 0;
    for (auto const& entry : fs::directory_iterator(root.path() / ("kelvo-" + std::to_string(::getuid())) / "kelvo-update-cache"))
        cached += entry.path().extension() == ".exe" && fs::file_size(entry.path()) == 1024 ? 1 : 0;
    EXPECT_EQ(cached, 1u) << "the installer waits in the cache";

    auto const installer_requests = service->requests_to("/kelvo-app/desktop/v3/personal/kelvo-setup-3.15.0.exe").size();
    x.drag(install_x, install_y, install_x, install_y, 1);
    // Install asks first, Cancel holding the keyboard; Escape closes the question.
    Json const asked_first = shell_test::wait_for_record(home, "webview.renderer_startup",
                                                         "phase=interface.update_install_question ", UPDATE_STEP_DEADLINE);
    ASSERT_FALSE(asked_first.is_null()) << kelvo.standard_error();
    EXPECT_EQ(update_report_payload(asked_first).value("text", ""), "Kelvo will close to install the update and start again.");
    EXPECT_EQ(update_report_payload(asked_first).value("focused", ""), "Cancel") << asked_first.dump();
    x.press(XK_Escape);
    ASSERT_FALSE(shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.update_install_question_closed ",
                                             UPDATE_STEP_DEADLINE)
                     .is_null());
    // Asked again, the user goes back from Cancel to the answer that installs, and says yes.
    x.drag(install_x, install_y, install_x, install_y, 1);
    ASSERT_FALSE(shell_test::next_renderer_report(home, "interface.update_install_question", 1, UPDATE_STEP_DEADLINE).is_null());
    x.press(XK_Tab, true);
    x.press(XK_Return);
    Json const installed = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.update_install ",
                                                       UPDATE_STEP_DEADLINE);
    ASSERT_FALSE(installed.is_null()) << kelvo.standard_error();
    EXPECT_EQ(update_report_payload(installed).value("phase", ""), "error") << installed.dump();
    Json const said = shell_test::next_renderer_report(home, "interface.update_failure", 1, UPDATE_STEP_DEADLINE);
    EXPECT_EQ(update_report_payload(said).value("text", ""),
              "The update could not be installed. The release names no MD5 digest for its installer, so Kelvo "
              "cannot check the file and did not install it.")
        << said.dump();
    EXPECT_FALSE(shell_test::wait_for_record(home, "update.error", "install_update_and_restart async failed: update metadata has no md5",
                                             UPDATE_STEP_DEADLINE)
                     .is_null());
    EXPECT_EQ(service->requests_to("/kelvo-app/desktop/v3/personal/kelvo-setup-3.15.0.exe").size(), installer_requests)
        << "an installer that cannot be checked is not fetched again";
    EXPECT_FALSE(fs::exists(root.path() / "kelvo" / "update.lock"));

    EXPECT_EQ(shell_test::quit_through_tray(kelvo, UPDATE_STEP_DEADLINE), 0);
}

// An installation that failed (its installer exited 3 twice) left the helper's notice beside the program, which
// the helper then started again: the old program's Updates panel says so in a sentence, the helper's own text
// in a detail line that stays closed until clicked.
TEST(UpdateCheckWindow, TheOldProgramBackFromAFailedInstallationSaysSoInASentence)
{
    shell_test::TempFolder root("kelvo-update-failed");
    auto isolated = shell_test::isolated_home(root.path());
    fs::path const app = root.path() / "app" / "kelvo";
    fs::create_directories(app.parent_path());
    fs::copy_file(test_support::build_path("kelvo"), app);
    std::string const helper_text = "installer failed after non-silent retry (exitCode=3, versionOk=False, "
                                    "current=3.14.0, expected=3.15.0) line=553 position=run_install stack=run_install <- main";
    gateway_test::write_file(app.parent_path() / "update-failure.json",
                             Json{{"createdAtMs", 1}, {"message", helper_text}, {"installerPath", "/tmp/md5-0.exe"},
                                  {"appPath", app.string()}, {"expectedVersion", "3.15.0"},
                                  {"currentVersion", "3.14.0"}, {"logPath", "/tmp/kelvo-update-helper.log"}}.dump());
    auto env = isolated.env;
    env.insert({{"KELVO_DISABLE_GATEWAY_RUNTIME", "1"}, {"TMPDIR", root.path().string()}});
    shell_test::BackgroundProgram kelvo({app.string()}, env, root.path() / "kelvo");
    ASSERT_TRUE(kelvo.started());
    Json const said = shell_test::wait_for_record(isolated.home, "webview.renderer_startup",
                                                  "phase=interface.update_last_failure ", UPDATE_START_DEADLINE);
    ASSERT_FALSE(said.is_null()) << kelvo.standard_error();
    auto const shown = update_report_payload(said);
    EXPECT_EQ(shown.value("text", ""), "The update to 3.15.0 could not be installed. Kelvo is still on 3.14.0.");
    EXPECT_EQ(shown.value("detail", ""), helper_text);
    EXPECT_EQ(shown.value("collapsed", false), true) << "the helper's text waits behind Details";
    EXPECT_FALSE(fs::exists(app.parent_path() / "update-failure.json")) << "the notice is shown once";
    EXPECT_EQ(shell_test::quit_through_tray(kelvo, UPDATE_STEP_DEADLINE), 0);
}

} // namespace
