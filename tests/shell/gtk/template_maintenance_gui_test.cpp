// A user picks a template by its title and deletes it in the real kelvo window with the keyboard alone (XTest),
// and the Gateway's finish fails, so the deletion is left settled but unfinished; the Templates panel then lists it
// under "Pending maintenance" by its title and its Retry button ends it "recovered", in a sentence. Delete asks
// first. The deletion is cut short two ways: the Gateway refuses its finish, or the demo Gateway ends at the
// finish and the program starts it again.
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

// The Gateway grants every begin and refuses the first finish only.
std::string refused_finish_script()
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

// The demo Gateway, which ends as it is asked to finish the first time and is started again by the program; the
// grants it gave are in its file, so the restarted one finishes what the first one began.
std::string restarted_demo_script()
{
    Json const ends_at_finish{{"maintenance", true},
                              {"controls", {{"template.maintenance.finish", Json::array({{{"exit", 1}}})}}}};
    return Json{{"runs", Json::array({ends_at_finish, {{"maintenance", true}}})}}.dump();
}

struct Interruption {
    char const* name;
    std::string script;
    char const* delete_error; // what the cut-short delete answered
};

void PrintTo(Interruption const& interruption, std::ostream* out) { *out << interruption.name; }

class TemplateMaintenanceWindow : public testing::TestWithParam<Interruption> {};

TEST_P(TemplateMaintenanceWindow, AUserDeletesATemplateAndRetriesTheUnfinishedDeletion)
{
    shell_test::TempFolder root("kelvo-maintenance-gui");
    auto isolated = shell_test::isolated_home(root.path());
    fs::path const& home = isolated.home;
    auto const env = shell_test::fake_gateway_env(isolated, root.path(), GetParam().script);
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

    // The console's commit reaches the Templates panel, which lists the template by its title, Delete too.
    ASSERT_TRUE(shell_test::wait_until([&] {
        auto const lists = shell_test::renderer_reports(home, "interface.template_installed_list");
        return !lists.empty() && shell_test::renderer_report_payload(lists.back())["titles"] == Json({"Alpha"});
    }, MAINTENANCE_GUI_STEP_DEADLINE));
    ASSERT_TRUE(shell_test::press_alt(XK_d));
    x.press(XK_Down); // the first template in the list
    x.press(XK_Tab);
    // Delete asks first; the second press, on Confirm delete, deletes.
    x.press(XK_Return);
    Json const asked = shell_test::wait_for_record(home, "webview.renderer_startup",
                                                   "phase=interface.template_delete_question ",
                                                   MAINTENANCE_GUI_STEP_DEADLINE);
    EXPECT_EQ(shell_test::renderer_report_payload(asked).value("title", ""), "Alpha") << asked.dump();
    EXPECT_TRUE(fs::exists(templates / "alpha" / "TEMPLATE.md")) << "one press deletes nothing";
    x.press(XK_Return);
    Json const deleted = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.template_delete ",
                                                     MAINTENANCE_GUI_STEP_DEADLINE);
    ASSERT_FALSE(deleted.is_null()) << kelvo.standard_error();
    EXPECT_EQ(shell_test::renderer_report_payload(deleted).value("error", ""), GetParam().delete_error)
        << deleted.dump();
    EXPECT_FALSE(fs::exists(templates / "alpha"));
    EXPECT_TRUE(fs::exists(templates / ".alpha.maintenance.json"));

    // The panel lists again after the delete; Alt+M lists once more (again while a restarted Gateway is not back
    // yet) and brings the keyboard to Retry.
    ASSERT_FALSE(shell_test::next_renderer_report(home, "interface.template_maintenance_list", 0,
                                                  MAINTENANCE_GUI_STEP_DEADLINE)
                     .is_null());
    Json operations;
    ASSERT_TRUE(shell_test::wait_until([&] {
        auto const seen = shell_test::renderer_reports(home, "interface.template_maintenance_list").size();
        if (!shell_test::press_alt(XK_m))
            return false;
        Json const listed = shell_test::next_renderer_report(home, "interface.template_maintenance_list", seen,
                                                             MAINTENANCE_GUI_STEP_DEADLINE);
        operations = shell_test::renderer_report_payload(listed).value("operations", Json::array());
        return operations.size() == 1 && operations[0].value("recoverable", false);
    }, MAINTENANCE_GUI_STEP_DEADLINE)) << operations.dump();

    auto const lists = shell_test::renderer_reports(home, "interface.template_maintenance_list").size();
    x.press(XK_Return); // the keyboard followed the list to its Retry
    Json const retried = shell_test::wait_for_record(home, "webview.renderer_startup",
                                                     "phase=interface.template_maintenance_retry ",
                                                     MAINTENANCE_GUI_STEP_DEADLINE);
    ASSERT_FALSE(retried.is_null()) << kelvo.standard_error();
    EXPECT_EQ(shell_test::renderer_report_payload(retried)["result"],
              (Json{{"status", "recovered"}, {"operation", "delete"}, {"requiresReinstall", false}}))
        << retried.dump();
    EXPECT_EQ(shell_test::renderer_report_payload(retried).value("text", ""), "The deletion of “Alpha” is finished.");
    EXPECT_FALSE(fs::exists(templates / ".alpha.maintenance.json"));
    EXPECT_TRUE(fs::exists(templates / ".alpha.maintenance-completed.json"));
    // The list read after the retry is empty: the panel says "Nothing pending".
    Json const after = shell_test::next_renderer_report(home, "interface.template_maintenance_list", lists,
                                                        MAINTENANCE_GUI_STEP_DEADLINE);
    EXPECT_EQ(shell_test::renderer_report_payload(after).value("operations", Json()), Json::array()) << after.dump();

    EXPECT_EQ(shell_test::quit_through_tray(kelvo, MAINTENANCE_GUI_STEP_DEADLINE), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, TemplateMaintenanceWindow,
    testing::Values(Interruption{"RefusedFinish", refused_finish_script(), "template.maintenance.unavailable"},
                    Interruption{"RestartedDemoGateway", restarted_demo_script(),
                                 "template.package.maintenance_recovery_required"}),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace template_maintenance_gui_test
