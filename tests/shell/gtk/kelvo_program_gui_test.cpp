// The real kelvo program on a virtual X display: start-up records, the main window, a second launch and the
// toast-activation mode. Each test gives the program its own HOME and runtime folder.
// NB: GoogleTest comes before the X11 headers, whose macros would otherwise break it.
#include <gtest/gtest.h>

#include "gateway/runtime/gateway_test_support.h"
#include "support/fake_tray_watcher.h"
#include "shell/gtk/gui_support.h"
#include "shell/gtk/tray_client.h"
#include "shell/gtk/tray_quit.h"

#include <regex>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_test::BackgroundProgram;
using gateway_test::fake_gateway_script;
using gateway_test::node_path;
using gateway_test::process_is_gone;
using gateway_test::records_of_kind;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto START_DEADLINE = 240s;
constexpr auto STEP_DEADLINE = 60s;
// The main window is looked up by this title alone. If the program's title changes,
// wait_for_main_window runs out its deadline and returns 0.
constexpr char const* WINDOW_TITLE = "Kelvo-Enterprise";

// The constructor prepares folders and an environment, SetUp opens the test's own X connection,
// and each test then launches kelvo with m_env. A running process keeps the environment it was
// given, so a test that needs other settings must change m_env before the launch.
class KelvoProgram : public testing::Test {
protected:
    KelvoProgram() : m_root("kelvo-gui")
    {
        fs::create_directories(home());
        fs::create_directories(runtime_folder());
        // The XDG rules want a runtime folder only its owner can enter (mode 0700). With replace
        // the bits become exactly that, whatever the umask left when the folder was created.
        fs::permissions(runtime_folder(), fs::perms::owner_all, fs::perm_options::replace);
        // All the folders lie below m_root, so the log records a test finds under home() come from
        // its own launches. The Gateway is off by default; the tray test turns it back on. The
        // fake opener's folder comes first in PATH, so it is found before a real one.
        m_env = {
            { "HOME", home().string() },
            { "XDG_RUNTIME_DIR", runtime_folder().string() },
            { "XDG_CONFIG_HOME", (home() / ".config").string() },
            { "XDG_DATA_HOME", (home() / ".local/share").string() },
            { "XDG_CACHE_HOME", (home() / ".cache").string() },
            { "KELVO_DISABLE_GATEWAY_RUNTIME", "1" },
            { "PATH", shell_test::path_with_first(shell_test::make_fake_opener(m_root.path() / "bin", opener_record())) },
        };
    }

    // A fatal assertion needs a function returning void, so the display is opened here and not in
    // the constructor. When it fails, GoogleTest skips the test's body.
    void SetUp() override { ASSERT_TRUE(m_x.open()) << "the GUI tests need an X display (scripts/run-tests gives one)"; }

    fs::path home() const { return m_root.path() / "home"; }
    fs::path runtime_folder() const { return m_root.path() / "run"; }
    fs::path opener_record() const { return m_root.path() / "opened.txt"; }

    // Returns without waiting for the program to come up: callers check started() and then wait
    // for a log record. The returned object has to be kept for as long as the test talks to the
    // program.
    std::unique_ptr<BackgroundProgram> start(std::string const& name, std::vector<std::string> extra_args = {})
    {
        std::vector<std::string> argv { test_support::build_path("kelvo") };
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        return std::make_unique<BackgroundProgram>(argv, m_env, m_root.path() / name);
    }

    // Gives a null Json when no matching record came in time, so callers test is_null() before
    // they read fields. The first wait after a launch passes START_DEADLINE, because the default
    // only suits a program that is already up.
    Json wait_for(std::string_view event, std::string_view message_part, std::chrono::milliseconds deadline = STEP_DEADLINE)
    {
        return shell_test::wait_for_record(home(), event, message_part, deadline);
    }

    // The kelvo main window once it is on the screen; 0 when none appeared.
    Window wait_for_main_window()
    {
        Window found = 0;
        // The result is dropped on purpose: on a timeout `found` is still 0, which is the answer.
        // The titles are listed afresh on every poll, since the window may not exist yet or may
        // exist without being mapped.
        shell_test::wait_until([&] {
            for (Window window : m_x.windows_titled(WINDOW_TITLE)) {
                if (m_x.is_viewable(window)) {
                    found = window;
                    return true;
                }
            }
            return false;
        }, STEP_DEADLINE);
        return found;
    }

    // Declared first because the constructor derives every path from it, and so also destroyed
    // last among the members.
    shell_test::TempFolder m_root;
    std::map<std::string, std::string> m_env;
    shell_test::XDisplay m_x;
};

TEST_F(KelvoProgram, StartsTheMainWindowAndLogsItsStartUp)
{
    // The old cache has to be in place before the launch, as its removal is part of the start-up
    // checked below. It holds a nested file, so removing it takes more than deleting an empty
    // folder.
    fs::path cache = home() / std::string(logging::app_data_dir_name()) / "data" / "v1" / "knowledge-preview-cache";
    fs::create_directories(cache / "entries");
    std::ofstream(cache / "entries" / "old.json") << "{}";

    auto kelvo = start("first");
    ASSERT_TRUE(kelvo->started());
    // The space at the end closes the phase name: without it, a longer name that begins with
    // "renderer.ready" would match as well.
    Json ready = wait_for("webview.renderer_startup", "phase=renderer.ready ", START_DEADLINE);
    ASSERT_FALSE(ready.is_null()) << kelvo->standard_error();

    // The build stamp, the same on standard error and in the log.
    std::smatch stamp;
    // This one copy, taken after renderer.ready arrived, serves both the stamp and the page-load
    // checks, so those lines must be written by then. The matches in `stamp` point into this
    // string, which therefore must stay alive and unchanged while they are used.
    std::string err = kelvo->standard_error();
    ASSERT_TRUE(std::regex_search(err, stamp, std::regex(R"(\[desktop-webview\] embedded frontend build nonce=(\d+-\d+)\n)"))) << err;
    auto nonce_records = shell_test::records_of(home(), "webview.frontend_build_nonce");
    // Fatal, because the next checks read element 0. Exactly one record also shows that the stamp
    // is logged once per start.
    ASSERT_EQ(nonce_records.size(), 1u);
    EXPECT_EQ(nonce_records[0]["message"], "Embedded frontend build nonce=" + stamp[1].str());
    EXPECT_EQ(nonce_records[0]["component"], "desktop-app");

    // Page loads, on standard error and in the log.
    for (char const* phase : { "Started", "Finished" }) {
        std::string message = std::string("window=main url=kelvo://localhost/index.html event=") + phase;
        EXPECT_NE(err.find("[desktop-webview] " + message + "\n"), std::string::npos) << message;
        EXPECT_FALSE(wait_for("webview.page_load", message).is_null()) << message;
    }

    // The renderer's own start-up phases and those of the interface.
    for (char const* phase : { "renderer.initialization_script", "renderer.initialization_retry",
             "renderer.dom_content_loaded", "renderer.window_load", "interface.module_loaded", "interface.rendered" }) {
        Json record = wait_for("webview.renderer_startup", std::string("phase=") + phase + " ");
        EXPECT_FALSE(record.is_null()) << phase;
    }
    EXPECT_TRUE(shell_test::message_contains(ready, R"("href":"kelvo://localhost/index.html")")) << ready.dump();
    EXPECT_TRUE(shell_test::message_contains(ready, R"("rootPresent":true)")) << ready.dump();

    // The retired cache is gone, once.
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(shell_test::records_of(home(), "knowledge.preview.legacy_cache_removed").size(), 1u);

    Window window = wait_for_main_window();
    ASSERT_NE(window, 0u);
    EXPECT_EQ(m_x.size_of(window), std::make_pair(1280, 900));
    fs::path screenshot = fs::path(KELVO_BINARY_DIR) / "gui-screenshots" / "main_window.png";
    EXPECT_TRUE(shell_test::save_screenshot_of_content(screenshot, 1280, 900, STEP_DEADLINE)) << screenshot;

    // Checked late, so that a timeout recorded during any of the waits above is seen too.
    EXPECT_TRUE(shell_test::records_of(home(), "webview.renderer_ready_timeout").empty());
    EXPECT_EQ(shell_test::quit_through_tray(*kelvo, STEP_DEADLINE), 0);
}

TEST_F(KelvoProgram, ASecondLaunchBringsTheRunningWindowForwardAndEndsWithZero)
{
    auto first = start("first");
    // Waiting for Finished also settles the count used at the end: by now the first launch has
    // logged its Started and its Finished record.
    ASSERT_FALSE(wait_for("webview.page_load", "event=Finished", START_DEADLINE).is_null()) << first->standard_error();
    Window window = wait_for_main_window();
    ASSERT_NE(window, 0u);

    // Out of sight and out of focus, as if it were hidden and another program were in front.
    m_x.unmap(window);
    // Unmapping takes effect some time after the request. Without this wait, the later "shown
    // again" check could pass on a window that had never gone away.
    ASSERT_TRUE(shell_test::wait_until([&] { return !m_x.is_viewable(window); }, STEP_DEADLINE));
    Window other = m_x.take_focus();
    ASSERT_NE(m_x.focused_top_level(), window);

    // The same m_env gives the second launch the HOME and runtime folder of the first; with
    // folders of its own it would have no running program to find.
    test_support::ProgramOptions options { .input = {}, .env = m_env, .unset_env = {}, .deadline = START_DEADLINE };
    auto second = test_support::run_program({ test_support::build_path("kelvo"), "--from-second-launch" }, options);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_FALSE(second.timed_out);

    EXPECT_TRUE(shell_test::wait_until([&] { return m_x.is_viewable(window); }, STEP_DEADLINE)) << "shown again";
    EXPECT_TRUE(shell_test::wait_until([&] { return m_x.focused_top_level() == window; }, STEP_DEADLINE)) << "focused";
    EXPECT_NE(m_x.focused_top_level(), other);
    EXPECT_TRUE(first->running());
    // One Started and one Finished from the first launch make two; a window built by the second
    // launch would have added its own page loads.
    EXPECT_EQ(shell_test::records_of(home(), "webview.page_load").size(), 2u) << "the second launch built no window";
    EXPECT_EQ(shell_test::quit_through_tray(*first, STEP_DEADLINE), 0);
}

TEST_F(KelvoProgram, TheStandInInterfaceReachesTheBackend)
{
    auto kelvo = start("first");
    Json ping = wait_for("webview.renderer_startup", "phase=interface.backend_ping ", START_DEADLINE);
    ASSERT_FALSE(ping.is_null()) << kelvo->standard_error();
    EXPECT_TRUE(shell_test::message_contains(ping, R"("answer":"pong")")) << ping.dump();
    EXPECT_EQ(shell_test::quit_through_tray(*kelvo, STEP_DEADLINE), 0);
}

// Closing only hides the window to the tray; the tray brings it back; Quit ends the program and the Gateway's
// whole process tree.
TEST_F(KelvoProgram, TheTrayHidesShowsAndQuitsKillingTheGatewayTree)
{
    fs::path script = m_root.path() / "gateway.json";
    std::ofstream(script) << R"({"afterReady": [{"grandchild": true}]})";
    fs::path record = m_root.path() / "gateway-record.jsonl";
    // Overrides the fixture's "1". These entries and the script file must be in place before
    // start().
    m_env["KELVO_DISABLE_GATEWAY_RUNTIME"] = "0";
    m_env["KELVO_GATEWAY_STDIO_PATH"] = fake_gateway_script().string();
    m_env["KELVO_NODE_BINARY"] = node_path();
    m_env["FAKE_GATEWAY_SCRIPT"] = script.string();
    m_env["FAKE_GATEWAY_RECORD"] = record.string();

    // A tray host shows the icon, so closing the main window hides it to the tray.
    test_support::FakeTrayWatcher watcher(m_root.path() / "tray-items");
    auto kelvo = start("first");
    ASSERT_FALSE(wait_for("webview.page_load", "event=Finished", START_DEADLINE).is_null()) << kelvo->standard_error();
    Window window = wait_for_main_window();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(watcher.took_an_item(STEP_DEADLINE)) << kelvo->standard_error();
    shell_test::TrayClient tray(kelvo->pid());
    ASSERT_TRUE(tray.connected());
    ASSERT_TRUE(shell_test::wait_until([&] { return tray.icon_on_bus(); }, STEP_DEADLINE)) << kelvo->standard_error();
    // The menu follows the window with a delay, so the labels are polled. The comparison covers
    // the whole list in order: the first entry reads Hide while the window is shown and Show while
    // it is hidden, and Quit stays second.
    auto labels_become = [&](std::vector<std::string> const& wanted) {
        return shell_test::wait_until([&] { return tray.labels() == wanted; }, STEP_DEADLINE);
    };
    EXPECT_TRUE(labels_become({ "Hide Kelvo", "Quit" })) << tray.labels()[0];

    m_x.request_close(window);
    EXPECT_TRUE(shell_test::wait_until([&] { return !m_x.is_viewable(window); }, STEP_DEADLINE)) << "hidden";
    EXPECT_TRUE(labels_become({ "Show Kelvo", "Quit" })) << tray.labels()[0];
    EXPECT_TRUE(kelvo->running()) << "closing the main window does not end the program";

    ASSERT_TRUE(tray.activate()) << tray.last_error();
    EXPECT_TRUE(shell_test::wait_until([&] { return m_x.is_viewable(window); }, STEP_DEADLINE)) << "shown again";
    EXPECT_TRUE(labels_become({ "Hide Kelvo", "Quit" })) << tray.labels()[0];

    ASSERT_TRUE(tray.click("Hide Kelvo")) << tray.last_error();
    EXPECT_TRUE(shell_test::wait_until([&] { return !m_x.is_viewable(window); }, STEP_DEADLINE)) << "hidden by the menu";
    EXPECT_TRUE(labels_become({ "Show Kelvo", "Quit" })) << tray.labels()[0];

    // Quitting before this record exists would leave no process tree to check, and the lines below
    // read element 0.
    ASSERT_TRUE(shell_test::wait_until([&] { return !records_of_kind(record, "grandchild").empty(); }, STEP_DEADLINE))
        << kelvo->standard_error();
    // One record holds both numbers: `pid` is the Gateway's own process and `child` the one it
    // started. They are read before Quit, while both are expected to run.
    auto const gateway = records_of_kind(record, "grandchild")[0]["pid"].get<std::int64_t>();
    auto const grandchild = records_of_kind(record, "grandchild")[0]["child"].get<std::int64_t>();

    ASSERT_TRUE(tray.click("Quit")) << tray.last_error();
    // Standard error is read only after the exit, so the lines written while shutting down are in
    // it.
    EXPECT_EQ(kelvo->wait_for_exit(STEP_DEADLINE), 0);
    std::string const err = kelvo->standard_error();
    // The line break after the number makes the match exact: PID 412 would otherwise also be found
    // in a line that names 4123.
    EXPECT_NE(err.find("App exiting \u2014 killing Gateway runtime PID " + std::to_string(gateway) + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Killed PID " + std::to_string(gateway) + "\n"), std::string::npos) << err;
    EXPECT_FALSE(wait_for("app.exit.kill_gateway_runtime", std::to_string(gateway)).is_null());
    // The Gateway must be gone by the time the program has ended, so this is checked at once,
    // while its child is given until the step deadline to disappear.
    EXPECT_TRUE(process_is_gone(gateway));
    EXPECT_TRUE(shell_test::wait_until([&] { return process_is_gone(grandchild); }, STEP_DEADLINE));
}

TEST_F(KelvoProgram, ToastActivationEndsWithZeroBeforeAnyWindowOrRecord)
{
    test_support::ProgramOptions options { .input = {}, .env = m_env, .unset_env = {}, .deadline = START_DEADLINE };
    auto run = test_support::run_program({ test_support::build_path("kelvo"), "--kelvo-toast-activation" }, options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Three traces show how early this mode ends: no build stamp on standard error, no log record
    // and no lock file.
    EXPECT_EQ(run.err.find("build nonce"), std::string::npos) << run.err;
    EXPECT_TRUE(shell_test::read_log_records(home()).empty());
    EXPECT_FALSE(fs::exists(runtime_folder() / "com.kelvo.desktop.lock")) << "the single-instance claim comes later";
}

TEST_F(KelvoProgram, WithoutADisplayTheApplicationCannotBeBuilt)
{
    // Both variables are removed, as GTK could otherwise still reach a Wayland display when only
    // DISPLAY is missing.
    test_support::ProgramOptions options { .input = {}, .env = m_env, .unset_env = { "DISPLAY", "WAYLAND_DISPLAY" },
        .deadline = START_DEADLINE };
    auto run = test_support::run_program({ test_support::build_path("kelvo") }, options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("kelvo: the application could not be built: cannot open the display"), std::string::npos)
        << run.err;
}

// Without a session bus there is neither tray nor notifications: the start ends with the set-up's error, and the
// notification worker still inside its set-up is joined before the program's exit handlers run, never after.
TEST_F(KelvoProgram, WithoutASessionBusEveryStartEndsWithItsErrorAndNoSignal)
{
    auto env = m_env;
    // Nothing creates this path in the test's fresh folder, so connecting to the bus fails. The
    // change is made to a copy, and m_env keeps its values.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (m_root.path() / "no-bus").string();
    test_support::ProgramOptions options { .input = {}, .env = env, .unset_env = {}, .deadline = START_DEADLINE };
    // How far the worker has come when the start fails can differ from run to run, so one good
    // start proves little. Each of the four must end with exactly 1, which a death by signal would
    // not give.
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("start " + std::to_string(run + 1));
        auto started = test_support::run_program({ test_support::build_path("kelvo") }, options);
        EXPECT_EQ(started.exit_code, 1) << started.err;
        EXPECT_NE(started.err.find("could not create the tray icon"), std::string::npos) << started.err;
    }
}

} // namespace

