// A user checks for an update in the real kelvo window: the Updates panel of the stand-in page, the release
// resolver base typed into it with a keyboard (XTest) after a click into the field, Check pressed with Enter,
// and the offer the panel shows, against the fake release service (resolver on HTTP, metadata on HTTPS); then
// Download fetches the installer into the cache while the panel's bar follows the progress record; Install asks
// first and, answered, refuses the default release, whose metadata names no MD5 for its installer, before anything runs.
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
    int const click_x = origin.x + field["x"].get<int>();
    int const click_y = origin.y + field["y"].get<int>();
    x.drag(click_x, click_y, click_x, click_y, 1); // a click: press and release in one place
    ASSERT_FALSE(shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.updates_field_focused ",
                                             UPDATE_STEP_DEADLINE)
                     .is_null())
        << "the click put the keyboard in the base field";

    type_update_url(x, service->http_base());
    x.press(XK_Return);

    Json const checked = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.update_check ",
                                                     UPDATE_STEP_DEADLINE);
    ASSERT_FALSE(checked.is_null()) << kelvo.standard_error();
    auto const shown = update_report_payload(checked);
    EXPECT_EQ(shown.value("text", ""), "Update available: 2.0.0") << checked.dump();
    EXPECT_EQ(shown.value("notes", ""), "Faster start-up and a new Updates panel.") << checked.dump();
    auto const asked = service->requests_to("/api/v1/releases/kelvo-app/meta-info");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0]["target"].get<std::string>().starts_with(
        "/api/v1/releases/kelvo-app/meta-info?flavor=personal&platform=windows&arch=x86_64&currentVersion="));
    EXPECT_EQ(service->requests_to("/kelvo-app/desktop/v3/personal/update-meta-win.json").size(), 1u);

    ASSERT_TRUE(field.contains("downloadX") && field.contains("downloadY")) << panel.dump();
    int const download_x = origin.x + field["downloadX"].get<int>();
    int const download_y = origin.y + field["downloadY"].get<int>();
    x.drag(download_x, download_y, download_x, download_y, 1);
    Json const downloaded = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.update_download ",
                                                        UPDATE_STEP_DEADLINE);
    ASSERT_FALSE(downloaded.is_null()) << kelvo.standard_error();
    EXPECT_EQ(update_report_payload(downloaded).value("phase", ""), "downloaded") << downloaded.dump();
    EXPECT_FALSE(service->requests_to("/kelvo-app/desktop/v3/personal/kelvo-setup-2.0.0.exe").empty());
    std::size_t cached = 0;
    for (auto const& entry : fs::directory_iterator(root.path() / ("kelvo-" + std::to_string(::getuid())) / "kelvo-update-cache"))
        cached += entry.path().extension() == ".exe" && fs::file_size(entry.path()) == 1024 ? 1 : 0;
    EXPECT_EQ(cached, 1u) << "the installer waits in the cache";

    ASSERT_TRUE(field.contains("installX") && field.contains("installY")) << panel.dump();
    auto const installer_requests = service->requests_to("/kelvo-app/desktop/v3/personal/kelvo-setup-2.0.0.exe").size();
    int const install_x = origin.x + field["installX"].get<int>();
    int const install_y = origin.y + field["installY"].get<int>();
    x.drag(install_x, install_y, install_x, install_y, 1);
    // Install asks first, its answer button holding the keyboard; Enter says yes.
    Json const asked_first = shell_test::wait_for_record(home, "webview.renderer_startup",
                                                         "phase=interface.update_install_question ", UPDATE_STEP_DEADLINE);
    ASSERT_FALSE(asked_first.is_null()) << kelvo.standard_error();
    EXPECT_EQ(update_report_payload(asked_first).value("text", ""), "Kelvo will close to install the update and start again.");
    x.press(XK_Return);
    Json const installed = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.update_install ",
                                                       UPDATE_STEP_DEADLINE);
    ASSERT_FALSE(installed.is_null()) << kelvo.standard_error();
    EXPECT_EQ(update_report_payload(installed).value("phase", ""), "error") << installed.dump();
    EXPECT_FALSE(shell_test::wait_for_record(home, "update.error", "install_update_and_restart async failed: update metadata has no md5",
                                             UPDATE_STEP_DEADLINE)
                     .is_null());
    EXPECT_EQ(service->requests_to("/kelvo-app/desktop/v3/personal/kelvo-setup-2.0.0.exe").size(), installer_requests)
        << "an installer that cannot be checked is not fetched again";
    EXPECT_FALSE(fs::exists(root.path() / "kelvo" / "update.lock"));

    EXPECT_EQ(shell_test::quit_through_tray(kelvo, UPDATE_STEP_DEADLINE), 0);
}

} // namespace
