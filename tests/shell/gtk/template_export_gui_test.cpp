// A user exports a template in the real kelvo window, with the keyboard alone (XTest): signed in through the
// console (Alt+K; the fake Gateway takes the identity snapshot), the template's folder typed into the Templates
// panel (Alt+T), Export pressed, and the real GTK save dialog "Export Kelvo Template" answered: the proposed name
// replaced by a full path, then Enter. The panel reports the saved package, and the file is a package there.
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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto EXPORT_START_DEADLINE = 240s;
constexpr auto EXPORT_RETYPE_DEADLINE = 4s; // how long a typed path may take to reach the page as an export
constexpr auto EXPORT_STEP_DEADLINE = 60s;
constexpr char const* EXPORT_WINDOW_TITLE = "Kelvo-Enterprise";

TEST(TemplateExportWindow, AUserExportsATemplateThroughTheSaveDialog)
{
    shell_test::TempFolder root("kelvo-export-gui");
    auto isolated = shell_test::isolated_home(root.path());
    fs::path const& home = isolated.home;
    auto const env = shell_test::fake_gateway_env(isolated, root.path(), "{}");
    auto const templates = shell_test::signed_in_template_root(home);
    test_support::write_file(templates / "my-template" / "TEMPLATE.md", "# Mine\n");
    test_support::write_file(templates / "my-template" / "template-dependencies.json",
                             R"({"schema_version":1,"dependencies":[]})");
    auto const target = root.path() / "saved" / "exported.zip";
    fs::create_directories(target.parent_path());

    shell_test::XDisplay x;
    ASSERT_TRUE(x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";
    shell_test::BackgroundProgram kelvo({test_support::build_path("kelvo")}, env, root.path() / "kelvo");
    ASSERT_TRUE(kelvo.started());
    ASSERT_FALSE(shell_test::wait_for_record(home, "webview.renderer_startup", "phase=renderer.ready ",
                                             EXPORT_START_DEADLINE)
                     .is_null())
        << kelvo.standard_error();
    ASSERT_NE(shell_test::focus_window_titled(x, EXPORT_WINDOW_TITLE, EXPORT_STEP_DEADLINE), 0u);

    // Sign in: the console sends the identity snapshot, again until the Gateway has finished starting.
    ASSERT_TRUE(shell_test::sign_in_through_console(
        x, home, shell_test::TEMPLATE_GUI_IDENTITY_ARGS, EXPORT_STEP_DEADLINE)) << kelvo.standard_error();

    ASSERT_TRUE(shell_test::press_alt(XK_t));
    shell_test::type_keys(x, "my-template");
    x.press(XK_Tab);
    x.press(XK_Tab);
    x.press(XK_Return);

    // The real chooser: its name field has the keyboard and proposes "my-template.zip". Keys that reach the
    // dialog before GTK has realised its widgets are dropped, so the path is typed again while the dialog stays
    // open and no export has been reported.
    constexpr char const* chooser = "Export Kelvo Template";
    ASSERT_NE(shell_test::focus_window_titled(x, chooser, EXPORT_STEP_DEADLINE), 0u);
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (x.windows_titled(chooser).empty())
            break;
        x.press(XK_End);
        for (int n = 0; n < 200; ++n)
            x.press(XK_BackSpace);
        shell_test::type_keys(x, target.string());
        x.press(XK_Return);
        if (!shell_test::next_renderer_report(home, "interface.template_export", 0, EXPORT_RETYPE_DEADLINE).is_null())
            break;
    }

    Json const exported = shell_test::wait_for_record(home, "webview.renderer_startup", "phase=interface.template_export ",
                                                      EXPORT_STEP_DEADLINE);
    ASSERT_FALSE(exported.is_null()) << kelvo.standard_error();
    auto const result = shell_test::renderer_report_payload(exported);
    ASSERT_TRUE(result.contains("result")) << exported.dump();
    EXPECT_EQ(result["result"].value("targetPath", ""), target.string()) << exported.dump();
    EXPECT_EQ(result["result"].value("overImportLimit", true), false);
    EXPECT_EQ(test_support::file_text(target).substr(0, 2), "PK");

    EXPECT_EQ(shell_test::quit_through_tray(kelvo, EXPORT_STEP_DEADLINE), 0);
}

} // namespace
