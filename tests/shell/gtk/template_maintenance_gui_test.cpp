// A user deletes a template in the real kelvo window with the keyboard alone (XTest), and the Gateway's finish
// fails, so the deletion is left settled but unfinished; the Templates panel then lists it under "Pending
// maintenance" by its title and its Retry button ends it "recovered", in a sentence. Delete asks first. The fake
// Gateway grants every begin and refuses the first finish only.
// NB: GoogleTest comes before the X11 headers, whose macros would otherwise break it.
#include <gtest/gtest.h>

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/identity_paths.h"
#include "gateway/runtime/gateway_test_support.h"
#include "logging/app_home.h"
#include "shell/gtk/gui_support.h"
#include "shell/gtk/template_gui_support.h"
#include "shell/gtk/tray_quit.h"
#include "support/file_text.h"

namespace template_maintenance_gui_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto MAINTENANCE_GUI_START_DEADLINE = 240s;
constexpr auto MAINTENANCE_GUI_STEP_DEADLINE = 60s;
constexpr char const* MAINTENANCE_GUI_WINDOW_TITLE = "Kelvo-Enterprise";

std::string maintenance_gui_script()
{
    Json const grant{{"operationId", "$params.operationId"}, {"templateId", "$params.templateId"},
                     {"templateInstanceId", "$params.templateInstanceId"}, {"operation", "$params.operation"},
                     {"identityKey", "ik"}, {"maintenanceToken", "mt"}};
    auto active = grant;
    active["state"] = "active";
    auto finished = grant;
    finished["state"] = "finished";
    Json const controls{
        {"template.maintenance.begin", Json::array({{{"reply", active}}})},
        {"template.maintenance.finish",
         {{"each", Json::array({Json::array({{{"replyError", {{"code", "template.maintenance.unavailable"}}}}}),
                                Json::array({{{"reply", finished}}})})}}},
        {"template.maintenance.list", Json::array({{{"reply", {{"operations", Json::array()}}}}})}};
    return Json{{"controls", controls}}.dump();
}

TEST(TemplateMaintenanceWindow, AUserDeletesATemplateAndRetriesTheUnfinishedDeletion)
{
    shell_test::TempFolder root("kelvo-maintenance-gui");
    auto isolated = shell_test::isolated_home(root.path());
    fs::path const& home = isolated.home;
    auto const env = shell_test::fake_gateway_env(isolated, root.path(), maintenance_gui_script());
    auto const templates = shell_test::signed_in_template_root(home);
    test_support::write_file(templates / "alpha" / "TEMPLATE.md", "# Alpha\n");
    test_support::write_file(templates / "alpha" / "template-instance.json", R"({"template_instance_id":"inst_a"})");

    shell_test::XDisplay x;
    ASSERT_TRUE(x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";
    shell_test::BackgroundProgram kelvo({test_support::build_path("kelvo")}, env, root.path() / "kelvo");
    ASSERT_TRUE(kelvo.started());
    ASSERT_FALSE(shell_test::wait_for_record(home, "webview.renderer_startup", "phase=renderer.ready ",
                                             MAINTENANCE_GUI_START_DEADLINE)
                     .is_null())
        << kelvo.standard_error();
    ASSERT_NE(shell_test::focus_window_titled(x, MAINTENANCE_GUI_WINDOW_TITLE, MAINTENANCE_GUI_STEP_DEADLINE), 0u);
    ASSERT_TRUE(shell_test::sign_in_through_console(
        x, home, shell_test::TEMPLATE_GUI_IDENTITY_ARGS, MAINTENANCE_GUI_STEP_DEADLINE))
        << kelvo.standard_error();

    ASSERT_TRUE(shell_test::press_alt(XK_d));
    shell_test::type_keys(x, "alpha");
    x.press(XK_Tab);
    shell_test::type_keys(x, (templates / "alpha" / "TEMPLATE.md").string());
    x.press(XK_Tab);
    // Delete asks first; the second press, on Confirm delete, deletes.
    x.press(XK_Return);
    Json const asked = shell_test::wait_for_record(home, "webview.renderer_startup",
                                                   "phase=interface.template_delete_question ",
                                                   MAINTENANCE_GUI_STEP_DEADLINE);
    // NB: The console's sign-in does not reach the Account panel, so the page has listed no titles: the folder
    // name stands in for the title.
    EXPECT_EQ(shell_test::renderer_report_payload(asked).value("title", ""), "alpha") << asked.dump();
    EXPECT_TRUE(fs::exists(templates / "alpha" / "TEMPLATE.md")) << "one press deletes nothing";
    x.press(XK_Return);
    Json const deleted = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.template_delete ",
                                                     MAINTENANCE_GUI_STEP_DEADLINE);
    ASSERT_FALSE(deleted.is_null()) << kelvo.standard_error();
    EXPECT_EQ(shell_test::renderer_report_payload(deleted).value("error", ""), "template.maintenance.unavailable")
        << deleted.dump();
    EXPECT_FALSE(fs::exists(templates / "alpha"));

    // The panel lists again after the delete; Alt+M lists once more and leaves the keyboard just before Retry.
    ASSERT_FALSE(shell_test::next_renderer_report(home, "interface.template_maintenance_list", 0,
                                                  MAINTENANCE_GUI_STEP_DEADLINE)
                     .is_null());
    ASSERT_TRUE(shell_test::press_alt(XK_m));
    Json const listed = shell_test::next_renderer_report(home, "interface.template_maintenance_list", 1,
                                                         MAINTENANCE_GUI_STEP_DEADLINE);
    ASSERT_FALSE(listed.is_null());
    auto const operations = shell_test::renderer_report_payload(listed).value("operations", Json::array());
    ASSERT_EQ(operations.size(), 1u) << listed.dump();
    EXPECT_EQ(operations[0].value("phase", ""), "settled");
    EXPECT_EQ(operations[0].value("recoverable", false), true);

    x.press(XK_Tab);
    x.press(XK_Return);
    Json const retried = shell_test::wait_for_record(home, "webview.renderer_startup",
                                                     "phase=interface.template_maintenance_retry ",
                                                     MAINTENANCE_GUI_STEP_DEADLINE);
    ASSERT_FALSE(retried.is_null()) << kelvo.standard_error();
    EXPECT_EQ(shell_test::renderer_report_payload(retried)["result"],
              (Json{{"status", "recovered"}, {"operation", "delete"}, {"requiresReinstall", false}}))
        << retried.dump();
    EXPECT_EQ(shell_test::renderer_report_payload(retried).value("text", ""), "The deletion of “alpha” is finished.");
    EXPECT_FALSE(fs::exists(templates / ".alpha.maintenance.json"));
    EXPECT_TRUE(fs::exists(templates / ".alpha.maintenance-completed.json"));

    EXPECT_EQ(shell_test::quit_through_tray(kelvo, MAINTENANCE_GUI_STEP_DEADLINE), 0);
}

} // namespace template_maintenance_gui_test
