// A user imports a template package in the real kelvo window, with the keyboard alone (XTest): signed in through
// the console (the fake Gateway takes the identity snapshot), "Import template…" pressed (Alt+I), and the real GTK
// chooser "Select Kelvo Template Package" answered with the fixture's full path. The panel shows the four phases
// of the commit and lists the imported template by its title.
// NB: GoogleTest comes before the X11 headers, whose macros would otherwise break it.
#include <gtest/gtest.h>

#include "gateway/runtime/gateway_test_support.h"
#include "shell/gtk/gui_support.h"
#include "shell/gtk/template_gui_support.h"
#include "shell/gtk/tray_quit.h"
#include "support/package_corpus.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto IMPORT_START_DEADLINE = 240s;
constexpr auto IMPORT_STEP_DEADLINE = 60s;
constexpr auto IMPORT_RETYPE_DEADLINE = 4s; // how long a typed path may take to reach the page as a begin
constexpr char const* IMPORT_WINDOW_TITLE = "Kelvo-Enterprise";

TEST(TemplateImportWindow, AUserImportsAPackageThroughTheOpenDialog)
{
    shell_test::TempFolder root("kelvo-import-gui");
    auto isolated = shell_test::isolated_home(root.path());
    fs::path const& home = isolated.home;
    // The connector check after the commit is answered as the Gateway answers it, so the exit need not wait.
    auto const env = shell_test::fake_gateway_env(isolated, root.path(), R"({"maintenance": true})");
    auto const package = root.path() / "fixture" / "demo.zip";
    fs::create_directories(package.parent_path());
    test_support::write_bytes(package, test_support::build_zip(test_support::package_entries(test_support::demo_files())));

    shell_test::XDisplay x;
    ASSERT_TRUE(x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";
    shell_test::BackgroundProgram kelvo({test_support::build_path("kelvo")}, env, root.path() / "kelvo");
    ASSERT_TRUE(kelvo.started());
    ASSERT_FALSE(shell_test::wait_for_record(home, "webview.renderer_startup", "phase=renderer.ready ",
                                             IMPORT_START_DEADLINE)
                     .is_null())
        << kelvo.standard_error();
    ASSERT_NE(shell_test::focus_window_titled(x, IMPORT_WINDOW_TITLE, IMPORT_STEP_DEADLINE), 0u);
    ASSERT_TRUE(shell_test::sign_in_through_console(
        x, home, shell_test::TEMPLATE_GUI_IDENTITY_ARGS, IMPORT_STEP_DEADLINE))
        << kelvo.standard_error();

    ASSERT_TRUE(shell_test::press_alt(XK_i));
    // The real chooser: Control+L opens its location field, which takes the whole path. Keys that reach the
    // dialog before GTK has realised its widgets are dropped, so the path is typed again while the dialog stays
    // open and no begin has been reported.
    constexpr char const* chooser = "Select Kelvo Template Package";
    ASSERT_NE(shell_test::focus_window_titled(x, chooser, IMPORT_STEP_DEADLINE), 0u) << kelvo.standard_error();
    bool begun = false;
    for (int attempt = 0; attempt < 6 && !begun; ++attempt) {
        if (x.windows_titled(chooser).empty())
            break;
        ASSERT_TRUE(shell_test::press_with(XK_Control_L, XK_l));
        ASSERT_TRUE(shell_test::press_with(XK_Control_L, XK_a));
        shell_test::type_keys(x, package.string());
        x.press(XK_Return);
        begun = !shell_test::next_renderer_report(home, "interface.template_import_begin", 0, IMPORT_RETYPE_DEADLINE).is_null();
    }
    ASSERT_TRUE(begun || !shell_test::wait_for_record(home, "webview.renderer_startup",
                                                      "phase=interface.template_import_begin ", IMPORT_STEP_DEADLINE)
                             .is_null())
        << kelvo.standard_error();

    Json const committed = shell_test::wait_for_record(home, "webview.renderer_startup",
                                                       "phase=interface.template_import_commit ", IMPORT_STEP_DEADLINE);
    ASSERT_FALSE(committed.is_null()) << kelvo.standard_error();
    auto const outcome = shell_test::renderer_report_payload(committed);
    ASSERT_TRUE(outcome.contains("receipt")) << committed.dump();

    std::vector<std::string> phases;
    for (auto const& record : shell_test::renderer_reports(home, "interface.template_import_phase"))
        phases.push_back(shell_test::renderer_report_payload(record).value("phase", ""));
    EXPECT_EQ(phases, (std::vector<std::string>{"checking", "awaiting_confirmation", "saving", "completed"}));

    // The list is read at sign-in (empty) and again after the import.
    Json operations;
    EXPECT_TRUE(shell_test::wait_until([&] {
        auto const lists = shell_test::renderer_reports(home, "interface.template_import_list");
        operations = lists.empty() ? Json::array()
                                   : shell_test::renderer_report_payload(lists.back()).value("operations", Json::array());
        return !operations.empty();
    }, IMPORT_STEP_DEADLINE));
    ASSERT_EQ(operations.size(), 1u) << operations.dump();
    EXPECT_EQ(operations[0].value("title", ""), "Demo");
    EXPECT_EQ(operations[0].value("state", ""), "committed");

    EXPECT_EQ(shell_test::quit_through_tray(kelvo, IMPORT_STEP_DEADLINE), 0);
}

} // namespace
