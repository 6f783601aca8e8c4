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
#include "support/file_text.h"
#include "support/package_corpus.h"

#include <cstdio>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto IMPORT_START_DEADLINE = 240s;
constexpr auto IMPORT_STEP_DEADLINE = 60s;
constexpr auto IMPORT_RETYPE_DEADLINE = 4s; // how long a typed path may take to reach the page as a begin
constexpr char const* IMPORT_WINDOW_TITLE = "Kelvo-Enterprise";

// Presses "Import template…" (Alt+I) and answers the real chooser "Select Kelvo Template Package" with the full
// path: Control+L opens its location field, which takes the whole path. Keys that reach the dialog before GTK has
// realised its widgets are dropped, so the path is typed again while the dialog stays open and no begin has been
// reported. True once the page reported the begin (or the begin's failure, which it reports as the commit's).
bool import_through_the_chooser(shell_test::XDisplay& x, fs::path const& home, fs::path const& package)
{
    auto const answered = [&](std::chrono::milliseconds deadline) {
        return shell_test::wait_until([&] {
            return !shell_test::renderer_reports(home, "interface.template_import_begin").empty()
                || !shell_test::renderer_reports(home, "interface.template_import_commit").empty();
        }, deadline);
    };
    if (!shell_test::press_alt(XK_i))
        return false;
    constexpr char const* chooser = "Select Kelvo Template Package";
    if (shell_test::focus_window_titled(x, chooser, IMPORT_STEP_DEADLINE) == 0)
        return false;
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (x.windows_titled(chooser).empty())
            break;
        if (!shell_test::press_with(XK_Control_L, XK_l) || !shell_test::press_with(XK_Control_L, XK_a))
            return false;
        shell_test::type_keys(x, package.string());
        x.press(XK_Return);
        if (answered(IMPORT_RETYPE_DEADLINE))
            return true;
    }
    return answered(IMPORT_STEP_DEADLINE);
}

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

    ASSERT_TRUE(import_through_the_chooser(x, home, package)) << kelvo.standard_error();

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

// A file that is no package, and a package on a disk too small for its copy (a tmpfs of 64 KiB over the
// template root, in a mount namespace of the program's own): each failure reads as a sentence that says what to
// do, with the backend's code below it, and leaves no import behind.
TEST(TemplateImportWindow, AFailedImportSaysWhatHappenedAndWhatToDo)
{
    struct Failure {
        char const* name;
        std::string bytes;
        bool small_disk;
        char const* sentence;
        char const* code;
    };
    Failure const failures[] = {
        {"not a package", "these are my notes, not a package\n", false,
         "This file is not a template package. Pick a package exported from Kelvo (Export) and try again.",
         "template.package.invalid_zip"},
        {"a full disk", std::string(1'048'576, 'z'), true,
         "There is not enough disk space to import the template. Free some space and try again.",
         "template.package.stage_failed: No space left on device (os error 28)"},
    };
    // A screen of its own: its chooser shares a title with the other import test's, which may run beside it.
    shell_test::TempFolder screen_folder("kelvo-import-failure-screen");
    shell_test::SessionServer screen("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                              "-noreset"}, screen_folder.path() / "xvfb");
    ASSERT_FALSE(screen.address().empty()) << "Xvfb did not start";
    gateway_test::ScopedEnv display;
    display.set("DISPLAY", ":" + screen.address());
    for (auto const& failure : failures) {
        SCOPED_TRACE(failure.name);
        if (failure.small_disk && ::geteuid() != 0) {
            // The other rows still run; this one says plainly that it did not.
            std::fprintf(stderr, "row \"%s\" not run: its tmpfs of the program's own needs root\n", failure.name);
            continue;
        }
        shell_test::TempFolder root("kelvo-import-failure-gui");
        auto isolated = shell_test::isolated_home(root.path());
        fs::path const& home = isolated.home;
        auto const env = shell_test::fake_gateway_env(isolated, root.path(), R"({"maintenance": true})");
        auto const package = root.path() / "fixture" / "picked.zip";
        test_support::write_file(package, failure.bytes);
        std::vector<std::string> argv{test_support::build_path("kelvo")};
        if (failure.small_disk) {
            auto const templates = shell_test::signed_in_template_root(home);
            fs::create_directories(templates);
            argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs -o size=65536,mode=0700 tmpfs \"$1\" && exec \"$2\"", "sh", templates.string(),
                    test_support::build_path("kelvo")};
        }

        shell_test::XDisplay x;
        ASSERT_TRUE(x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)";
        shell_test::BackgroundProgram kelvo(argv, env, root.path() / "kelvo");
        ASSERT_TRUE(kelvo.started());
        ASSERT_FALSE(shell_test::wait_for_record(home, "webview.renderer_startup", "phase=renderer.ready ",
                                                 IMPORT_START_DEADLINE).is_null())
            << kelvo.standard_error();
        ASSERT_NE(shell_test::focus_window_titled(x, IMPORT_WINDOW_TITLE, IMPORT_STEP_DEADLINE), 0u);
        ASSERT_TRUE(shell_test::sign_in_through_console(x, home, shell_test::TEMPLATE_GUI_IDENTITY_ARGS,
                                                        IMPORT_STEP_DEADLINE))
            << kelvo.standard_error();
        ASSERT_TRUE(import_through_the_chooser(x, home, package)) << kelvo.standard_error();
        Json const ended = shell_test::wait_for_record(home, "webview.renderer_startup",
                                                       "phase=interface.template_import_commit ", IMPORT_STEP_DEADLINE);
        ASSERT_FALSE(ended.is_null()) << kelvo.standard_error();
        std::string const shown = shell_test::renderer_report_payload(ended).value("shown", "");
        EXPECT_EQ(shown, std::string(failure.sentence) + "\n" + failure.code);
        EXPECT_EQ(shell_test::quit_through_tray(kelvo, IMPORT_STEP_DEADLINE), 0);
    }
}

} // namespace
