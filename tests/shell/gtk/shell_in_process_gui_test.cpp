// The GTK shell in this process, assembled as the program assembles it, with pages of the tests' own served
// under the "kelvo" scheme: the script bridge, events, the navigation guard and the renderer-ready watchdog.
// A test thread drives the running application through its thread-safe handle while the main thread runs the
// event loop.
// NB: GoogleTest comes before the X11 headers, whose macros would otherwise break it.
#include <gtest/gtest.h>

#include "app/run/desktop_app.h"
#include "app/run/renderer_ready.h"
#include "runtime/runtime.h"
#include "support/fake_tray_watcher.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/gui_support.h"

#include <atomic>
#include <condition_variable>
#include <gtk/gtk.h>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// For waits that include the start of the web view and the first page load; the steps after that
// use the shorter deadline.
constexpr auto LOAD_DEADLINE = 240s;
constexpr auto SHELL_STEP_DEADLINE = 60s;

// The reports that test pages send with the "test_report" command, by name.
class Reports {
public:
    // Runs in the command handler while the driver thread may be blocked in wait_for. The list
    // changes under the lock, so a waiter cannot check it, miss the new report and then sleep
    // through the notification.
    void add(std::string name, Json value)
    {
        std::lock_guard lock(m_mutex);
        m_reports.emplace_back(std::move(name), std::move(value));
        m_changed.notify_all();
    }

    // The first report of that name, or null at the deadline.
    Json wait_for(std::string const& name, std::chrono::milliseconds deadline)
    {
        // The condition is tested once before sleeping, so a report that came earlier is returned
        // at once. Reports are not removed: a second one of the same name stays hidden behind the
        // first. A report whose value is null looks the same as a missed deadline, so pages should
        // send something else.
        std::unique_lock lock(m_mutex);
        Json found;
        m_changed.wait_for(lock, deadline, [&] {
            for (auto const& [report, value] : m_reports) {
                if (report == name) {
                    found = value;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    // Guards m_reports, which the command handler fills and the driver thread searches.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, Json>> m_reports;
};

// GoogleTest builds a new fixture for each test, so the reports and the page settings start
// afresh, while the environment and the renderer-ready state belong to the whole process and are
// reset by hand. A test calls run_with_page, collects values in its own variables from the driver
// thread, and checks them after the application has ended.
class ShellInProcess : public testing::Test {
protected:
    ShellInProcess() : m_root("kelvo-shell-gui"), m_home(m_root.path() / "home")
    {
        fs::create_directories(m_root.path() / "home");
        // Set before the application is assembled, so that no Gateway runtime is started for these
        // tests.
        setenv("KELVO_DISABLE_GATEWAY_RUNTIME", "1", 1);
        // Copied into a string because the pointer from getenv may no longer hold after the setenv
        // below. An unset PATH is kept as an empty one.
        m_saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        // The fake opener comes first on the PATH, so an address handed to the system ends up in
        // opened.txt instead of starting a browser.
        setenv("PATH", shell_test::path_with_first(shell_test::make_fake_opener(m_root.path() / "bin", opener_record())).c_str(), 1);
        // The ready state outlives a single application. Left over from an earlier test, it could
        // make the watchdog take a silent page for a ready one.
        renderer_diagnostics::clear_renderer_ready();
    }
    ~ShellInProcess() override
    {
        setenv("PATH", m_saved_path.c_str(), 1);
        renderer_diagnostics::clear_renderer_ready();
    }

    fs::path home() const { return m_root.path() / "home"; }
    // Needs m_root alone, which is why the constructor can already call it.
    fs::path opener_record() const { return m_root.path() / "opened.txt"; }

    // Runs the application with `page` as its index.html until `drive` (on a thread of its own) returns.
    void run_with_page(std::string page, std::function<void(shell_gtk::GtkApp&)> drive,
                       std::chrono::milliseconds ready_timeout = renderer_diagnostics::RENDERER_READY_TIMEOUT)
    {
        // An ASSERT in this method leaves this method only; the calling test runs on with its
        // variables unfilled, so its own checks have to notice that.
        auto context = app_context::build_app_context(app_context::AssetProvider::embedded());
        ASSERT_TRUE(context) << context.error();
        // Declared before the application and the driver, because the handlers below hold a
        // reference to it for as long as the application exists.
        app_run::DesktopState state;
        // Without the single-instance rule, the run does not depend on another kelvo being open.
        auto builder = app_run::assemble_desktop_app(state, { .renderer_ready_timeout = ready_timeout, .single_instance = false });
        // Two commands exist for the tests alone and are answered here; the others go on to the
        // real backend, so pages meet the program's own answers and refusals. Both branches return
        // before the call is moved away, which keeps it to one answer per call.
        builder.invoke_handler([this, &state](shell::AppHandle&, Invocation&& call) {
            auto const* payload = std::get_if<Json>(&call.payload);
            if (call.command == "test_report" && payload) {
                // The report is stored before the reply goes out, so a page that awaits its report
                // knows that the test can already see it.
                m_reports.add(payload->value("name", ""), payload->value("value", Json()));
                return call.reply(Json());
            }
            // Gives the text back unchanged, which lets a page check that awkward characters
            // survive the way there and back.
            if (call.command == "test_echo" && payload)
                return call.reply(payload->value("text", Json()));
            state.backend->invoke(std::move(call));
        });
        shell_gtk::GtkAppOptions options;
        options.first_show_wait = m_first_show_wait;
        // The handler owns copies of the page and the status because it is called later, during
        // run. Changing m_page_status therefore affects the next run, not the current one.
        options.scheme_handler = [page = std::move(page), status = m_page_status](std::string_view uri) {
            // The address must match in full. Other requests, such as one for an icon, get an
            // empty 404.
            if (uri != "kelvo://localhost/index.html")
                return app_context::AppResponse { .status = 404, .headers = { { "Content-Type", "text/plain" } }, .body = {} };
            return app_context::AppResponse { .status = status,
                .headers = { { "Content-Type", "text/html; charset=utf-8" } },
                .body = std::vector<std::uint8_t>(page.begin(), page.end()) };
        };
        // The result holds a pointer, hence the two dereferences below: the first opens the
        // result, the second reaches the application.
        auto app = shell_gtk::GtkApp::build(std::move(builder).take(), std::move(*context), std::move(options));
        ASSERT_TRUE(app) << app.error();

        // Starts before the event loop does, so drive has to wait for a report, a record or a
        // window before it relies on the page. The exit request follows drive on every normal
        // return, so an early return or a failed ASSERT inside it still ends the run. An exception
        // leaving this thread would end the whole process.
        std::thread driver([&] {
            drive(**app);
            (*app)->request_exit(0);
        });
        // Holds the main thread until the exit request, passing run events to the program's own
        // handler with the same state.
        auto ran = (*app)->run([&state](shell::AppHandle& handle, shell::RunEvent& event) {
            app_run::handle_run_event(handle, state, event);
        });
        // Joined before the result is checked: leaving the method with the thread still joinable
        // would terminate the process. After the join, the variables that drive has written can be
        // read without a lock.
        driver.join();
        app_run::finish_desktop_app(**app, state);
        // The backend goes after the shutdown steps but while the application still exists.
        state.backend.reset();
        ASSERT_TRUE(ran) << ran.error();
        // The code given to request_exit has to come back unchanged.
        EXPECT_EQ(*ran, 0);
    }

    Json wait_for_record(std::string_view event, std::string_view part, std::chrono::milliseconds deadline = SHELL_STEP_DEADLINE)
    {
        return shell_test::wait_for_record(home(), event, part, deadline);
    }

    // Asks the page to report a value computed by the expression.
    static void ask_page(shell::AppHandle& app, std::string const& name, std::string const& expression)
    {
        (void)app.evaluate_script("main", "window.__KELVO_INTERNALS__.invoke('test_report', { name: " + Json(name).dump()
            + ", value: (" + expression + ") });");
    }

    // Declared before m_home, whose path is built from it, and so destroyed after it.
    shell_test::TempFolder m_root;
    shell_test::ScopedHome m_home;
    std::string m_saved_path;
    Reports m_reports;
    // Read when run_with_page is called, so a test sets this and the wait below beforehand.
    int m_page_status = 200;
    std::chrono::milliseconds m_first_show_wait = 2000ms;
};

// First posts malformed messages straight to the native channel; the proper calls that follow show
// that it still works. The helper settle turns a refusal into a value, so one rejected call does
// not stop the rest. The tricky text mixes quotes, a closing script tag, a backslash and U+2028,
// and the page itself compares the echo. The bridge report is sent before the listener exists, and
// the listening report after it.
constexpr char const* BRIDGE_PAGE = R"html(<!doctype html>
<html><head><title>bridge</title></head><body><div id="root"></div><script>
const shellApi = window.__KELVO__;
const report = (name, value) => window.__KELVO_INTERNALS__.invoke('test_report', { name, value });
async function settle(promise) { try { return { ok: await promise }; } catch (error) { return { error }; } }
(async () => {
  const channel = window.webkit.messageHandlers.kelvoBridge;
  for (const junk of ['', 'not json', '[]', '{"token":"x","id":1}', JSON.stringify({ cmd: 'ping' }), 42, null]) {
    channel.postMessage(junk);
  }
  const tricky = "'); document.title = 'changed'; //\u2028<\/script><b>\"\\";
  const results = {
    ping: await settle(shellApi.core.invoke('ping')),
    unknown: await settle(shellApi.core.invoke('no_such_command')),
    name: await settle(shellApi.app.getName()),
    version: await settle(shellApi.app.getVersion()),
    clipboard: await settle(shellApi.clipboardManager.readText()),
    menu: await settle(shellApi.core.invoke('plugin:menu|new', {})),
    badArgs: await settle(shellApi.core.invoke('renderer_startup_diagnostic', { phase: 5 })),
    shellOpenFile: await settle(shellApi.shell.open('file:///etc/passwd')),
    echoSame: (await settle(shellApi.core.invoke('test_echo', { text: tricky }))).ok === tricky,
    logPathKeys: Object.keys(await shellApi.core.invoke('get_log_paths')),
    title: document.title,
    marker: window.__KELVO_INIT_MARKER__,
    reportFunction: typeof window.__KELVO_REPORT_STARTUP__,
  };
  await report('bridge', results);
  await shellApi.event.listen('test:hello', (message) => report('event', message));
  await report('listening', true);
})();
</script></body></html>)html";

TEST_F(ShellInProcess, TheBridgeAnswersEveryCallOnceAndCarriesEventsToListeners)
{
    Json bridge;
    Json event;
    run_with_page(BRIDGE_PAGE, [&](shell_gtk::GtkApp& app) {
        bridge = m_reports.wait_for("bridge", LOAD_DEADLINE);
        // An event sent before the page listens would be lost, so nothing is emitted until this
        // report arrives.
        if (m_reports.wait_for("listening", SHELL_STEP_DEADLINE).is_null())
            return;
        // The event for the other window is sent first on purpose. The wait returns the first
        // event report, so seeing n as 2 shows that the one with n as 1 did not reach this page.
        app.emit_event_to("screenshot_capture_1", "test:hello", Json { { "n", 1 } });
        app.emit_event("test:hello", Json { { "n", 2 }, { "text", "</script>" } });
        event = m_reports.wait_for("event", SHELL_STEP_DEADLINE);
    });

    ASSERT_FALSE(bridge.is_null()) << "the page never reported";
    EXPECT_EQ(bridge["ping"], Json({ { "ok", "pong" } }));
    // An unknown command is rejected with a message, so the page's promise settles instead of
    // hanging.
    EXPECT_EQ(bridge["unknown"], Json({ { "error", "Command no_such_command not found" } }));
    EXPECT_EQ(bridge["name"], Json({ { "ok", "Kelvo-Enterprise" } }));
    EXPECT_EQ(bridge["version"], Json({ { "ok", "3.14.0" } }));
    EXPECT_EQ(bridge["clipboard"], Json({ { "error", "Command plugin:clipboard-manager|read_text not allowed by ACL" } }));
    EXPECT_EQ(bridge["menu"], Json({ { "error", "plugin:menu|new is not supported by this shell" } }));
    // The page sent the number 5 where a text belongs. The check covers the beginning of the
    // message, which names the argument.
    EXPECT_TRUE(bridge["badArgs"]["error"].get<std::string>().starts_with("invalid args `phase`")) << bridge["badArgs"];
    EXPECT_TRUE(bridge["shellOpenFile"].contains("error")) << bridge["shellOpenFile"];
    EXPECT_EQ(bridge["echoSame"], true) << "an answer is data, whatever it holds";
    EXPECT_EQ(bridge["logPathKeys"], Json({ "appHome", "logDir", "appLogPath" })) << "a record keeps its field order";
    // The title would read "changed" if some part of the tricky text had been run as script.
    EXPECT_EQ(bridge["title"], "bridge");
    EXPECT_EQ(bridge["marker"], "renderer-startup-diagnostic-v1");
    EXPECT_EQ(bridge["reportFunction"], "function");

    ASSERT_FALSE(event.is_null()) << "the listener got nothing";
    EXPECT_EQ(event["event"], "test:hello");
    EXPECT_EQ(event["payload"], Json({ { "n", 2 }, { "text", "</script>" } })) << "the event for another window stays away";
    EXPECT_TRUE(event["id"].is_number_unsigned());
    EXPECT_TRUE(shell_test::read_text(opener_record()).empty()) << "shell.open refused the file address";
}

// Has a working script but sends no ready report. Its one script element, its title and its root
// element are the facts that the probe is expected to find.
constexpr char const* NEVER_READY_PAGE = R"html(<!doctype html>
<html><head><title>never ready</title></head><body><div id="root"></div><script>window.pageScript = 1;</script></body></html>)html";

TEST_F(ShellInProcess, APageThatNeverReportsReadyIsRecordedAndProbed)
{
    Json title;
    run_with_page(NEVER_READY_PAGE, [&](shell_gtk::GtkApp& app) {
        // Waits for the probe, the last step of the watchdog that this test looks at, before
        // asking for the title.
        if (wait_for_record("webview.renderer_startup", "phase=renderer.native_timeout_direct_probe ", LOAD_DEADLINE).is_null())
            return;
        ask_page(app, "title", "document.title");
        title = m_reports.wait_for("title", SHELL_STEP_DEADLINE);
    }, 300ms);

    // Read after the run has ended, as the log file remains in the test's home.
    Json timeout = wait_for_record("webview.renderer_ready_timeout", "window=main");
    ASSERT_FALSE(timeout.is_null());
    EXPECT_EQ(timeout["level"], "error");
    EXPECT_EQ(timeout["message"], "window=main url=kelvo://localhost/index.html");
    Json probe = wait_for_record("webview.renderer_startup", "phase=renderer.native_timeout_direct_probe ");
    ASSERT_FALSE(probe.is_null());
    // The probe still saw the page's own title. The later question gets the diagnostic one, so the
    // probe reads the page before the title is replaced.
    for (char const* part : { R"("initMarker":"renderer-startup-diagnostic-v1")", R"("hasInvoke":true)",
             R"("hasKelvoInternals":true)", R"("scriptCount":1)", R"("title":"never ready")", R"("rootPresent":true)" })
        EXPECT_TRUE(shell_test::message_contains(probe, part)) << part << " in " << probe["message"];
    EXPECT_EQ(title, "Kelvo [diag scripts=1 init=yes]");
    // An empty list means that the probe script could be evaluated in the page.
    EXPECT_TRUE(shell_test::records_of(home(), "webview.renderer_timeout_eval_failed").empty());
}

// The main window goes on screen when its page commits, so no empty page is painted first; a page that never
// commits (a 204 answer) still gets its window after the wait.
TEST_F(ShellInProcess, TheMainWindowShowsWhenItsPageCommitsOrWhenTheWaitIsOver)
{
    struct Case {
        char const* name;
        int status;
        std::chrono::milliseconds wait;
    };
    // The numbers keep the two causes apart. In the first case the wait of 600 s is longer than
    // the load deadline of 240 s, so a window seen in time must come from the commit. In the
    // second the 204 answer commits no page, so the window can come only from the 300 ms wait
    // running out.
    for (auto const& [name, status, wait] : { Case { "commits", 200, 600s }, Case { "never commits", 204, 300ms } }) {
        SCOPED_TRACE(name);
        m_page_status = status;
        m_first_show_wait = wait;
        bool shown = false;
        shell_test::XDisplay x;
        // Opened anew for each case, on the test's own connection to the X server.
        ASSERT_TRUE(x.open());
        // Windows of the runs before may linger on the server a moment after they are gone.
        auto const before = x.windows_titled("Kelvo-Enterprise");
        run_with_page("<!doctype html><html><head><title>shown</title></head><body>shown</body></html>",
            [&](shell_gtk::GtkApp&) {
                // Looks for a viewable window that was not there before the run; without that
                // comparison, a leftover from the first case could pass for the window of the
                // second.
                shown = shell_test::wait_until([&] {
                    return std::ranges::any_of(x.windows_titled("Kelvo-Enterprise"), [&](Window window) {
                        return std::ranges::find(before, window) == before.end() && x.is_viewable(window);
                    });
                }, LOAD_DEADLINE);
            });
        EXPECT_TRUE(shown);
    }
}

// The first link has a query with an escaped ampersand, which the browser decodes, so the opener
// should receive a plain one. The second asks for a new window and so tests that way out of the
// page as well.
constexpr char const* LINKS_PAGE = R"html(<!doctype html>
<html><head><title>links</title></head><body><div id="root">
<a id="web" href="https://example.com/docs/page?q=1&amp;r=two">web</a>
<a id="popup" href="https://popup.example/" target="_blank">popup</a>
</div></body></html>)html";

TEST_F(ShellInProcess, WebLinksGoToTheSystemHandlerAndOtherSchemesAreRefusedWhileThePageStays)
{
    std::string after_web;
    Json location;
    run_with_page(LINKS_PAGE, [&](shell_gtk::GtkApp& app) {
        // The links can be looked up once the document has loaded.
        if (wait_for_record("webview.page_load", "event=Finished", LOAD_DEADLINE).is_null())
            return;
        (void)app.evaluate_script("main", "document.getElementById('web').click();");
        // The first address has to be written down before the second link is clicked; otherwise
        // the order in the opener's file would be left to chance.
        shell_test::wait_until([&] { return !shell_test::read_text(opener_record()).empty(); }, SHELL_STEP_DEADLINE);
        after_web = shell_test::read_text(opener_record());
        (void)app.evaluate_script("main", "document.getElementById('popup').click();");
        // The result is dropped here and in the waits below. They hold the next step back until
        // the shell has dealt with this one, and the checks after the run judge the outcome.
        wait_for_record("webview.external_navigation_handoff", "host=popup.example");
        // A page cannot even start a file navigation (the web view refuses it before asking the hooks); a
        // dropped file or the shell itself can.
        (void)app.evaluate_script("main", "location.href = 'file:///etc/hostname';");
        (void)app.navigate("main", "file:///etc/hostname");
        wait_for_record("webview.navigation_blocked", "protocol=file");
        (void)app.navigate("main", "about:blank");
        wait_for_record("webview.navigation_blocked", "protocol=about");
        // An answer also shows that the page's script and bridge outlived the refused navigations.
        ask_page(app, "location", "location.href");
        location = m_reports.wait_for("location", SHELL_STEP_DEADLINE);
    });

    // The address contains characters that mean something to a command line, yet it arrives whole
    // and as a single argument.
    EXPECT_EQ(after_web, "argc=1\nhttps://example.com/docs/page?q=1&r=two\n") << "one argument, the whole address";
    Json handoff = wait_for_record("webview.external_navigation_handoff", "host=example.com");
    ASSERT_FALSE(handoff.is_null());
    EXPECT_EQ(handoff["message"], "window=main protocol=https host=example.com");
    Json blocked = wait_for_record("webview.navigation_blocked", "protocol=file");
    ASSERT_FALSE(blocked.is_null());
    // A file address with three slashes has an empty host, so nothing follows the equals sign.
    EXPECT_EQ(blocked["message"], "window=main protocol=file host=");
    EXPECT_EQ(shell_test::read_text(opener_record()),
              "argc=1\nhttps://example.com/docs/page?q=1&r=two\nargc=1\nhttps://popup.example/\n")
        << "the file address never reached the opener";
    EXPECT_EQ(location, "kelvo://localhost/index.html") << "the page stayed";
    // A refused navigation starts no load, so the count stays at the two records of the first
    // page.
    EXPECT_EQ(shell_test::records_of(home(), "webview.page_load").size(), 2u) << "one load, started and finished";
}

} // namespace

namespace {

// Both listeners are in place before Escape is registered, and the registered report comes last,
// so a key pressed after it finds its listener. Escape is registered twice and released twice to
// show that repeating either does no harm. The escape handler awaits its report before it releases
// the key.
constexpr char const* SHORTCUT_PAGE = R"html(<!doctype html>
<html><head><title>shortcuts</title></head><body><div id="root"></div><script>
const shellApi = window.__KELVO__;
const report = (name, value) => window.__KELVO_INTERNALS__.invoke('test_report', { name, value });
(async () => {
  await shellApi.event.listen('global:abort-cua', (message) => report('abort', message.payload));
  await shellApi.event.listen('global:cua-turn-escape', async (message) => {
    await report('escape', message.payload);
    await shellApi.globalShortcut.unregister('Escape');
    await shellApi.globalShortcut.unregister('Escape');
    report('unregistered', await shellApi.globalShortcut.isRegistered('Escape'));
  });
  const before = await shellApi.globalShortcut.isRegistered('Escape');
  await shellApi.globalShortcut.register('Escape', () => {});
  await shellApi.globalShortcut.register('Escape', () => {});
  report('registered', { before, after: await shellApi.globalShortcut.isRegistered('Escape') });
})();
</script></body></html>)html";

// Sends the keys through the X server from another program, so they pass through the system-wide
// grab and not through the page's own key handling. Names are joined with a plus sign, as in
// ctrl+shift+2. False means that xdotool failed.
bool press_keys(std::string const& keys)
{
    auto pressed = test_support::run_program({ "/usr/bin/xdotool", "key", keys });
    return pressed.exit_code == 0;
}

// Ctrl+Shift+2 is grabbed at start-up; Escape once the page registers it. Both reach the page from the X server.
TEST_F(ShellInProcess, SystemWideShortcutsReachThePage)
{
    // Leaves the test before an application is started.
    if (!fs::exists("/usr/bin/xdotool"))
        GTEST_SKIP() << "xdotool is not installed";
    Json registered;
    Json abort;
    Json escape;
    Json unregistered;
    run_with_page(SHORTCUT_PAGE, [&](shell_gtk::GtkApp&) {
        registered = m_reports.wait_for("registered", LOAD_DEADLINE);
        // The page's report stands for the abort listener too, so the first shortcut is held back
        // until then.
        if (registered.is_null() || !press_keys("ctrl+shift+2"))
            return;
        abort = m_reports.wait_for("abort", SHELL_STEP_DEADLINE);
        if (press_keys("Escape"))
            escape = m_reports.wait_for("escape", SHELL_STEP_DEADLINE);
        // Comes from the page's escape handler, after both of its unregister calls.
        unregistered = m_reports.wait_for("unregistered", SHELL_STEP_DEADLINE);
    });
    ASSERT_FALSE(registered.is_null()) << "the page never registered Escape";
    EXPECT_EQ(registered, Json({ { "before", false }, { "after", true } }));
    // A missed deadline gives null, which differs from the empty object, so an event that did not
    // arrive fails here.
    EXPECT_EQ(abort, Json::object()) << "global:abort-cua carries the empty object";
    EXPECT_EQ(escape, Json::object()) << "global:cua-turn-escape carries the empty object";
    EXPECT_EQ(unregistered, false) << "unregistering twice is fine and releases the key";
    // The page did not ask for this shortcut; the record comes from the program's own start-up.
    EXPECT_FALSE(wait_for_record("shortcut.registered", "Registered Cmd/Ctrl+Shift+2 abort shortcut").is_null());
    EXPECT_FALSE(wait_for_record("shortcut.pressed", "Ctrl+Shift+Digit2").is_null());
}

} // namespace

namespace {

// Puts a function on the window object that the test calls by script, so it decides when the
// overlay changes. The report name is a parameter, which keeps the answers to showing and hiding
// apart. The file dialog test borrows this page just to have one on screen.
constexpr char const* OVERLAY_PAGE = R"html(<!doctype html>
<html><head><title>overlay</title></head><body><div id="root"></div><script>
const shellApi = window.__KELVO__;
const report = (name, value) => window.__KELVO_INTERNALS__.invoke('test_report', { name, value });
async function settle(promise) { try { return { ok: await promise }; } catch (error) { return { error }; } }
window.setOverlay = async (name, args) => report(name, await settle(shellApi.core.invoke('set_cua_takeover_overlay', args)));
report('loaded', true);
</script></body></html>)html";

// The command reaches the GTK shell's own overlay window.
TEST_F(ShellInProcess, TheTakeoverOverlayCommandShowsAndClosesTheOverlayWindow)
{
    shell_test::XDisplay x;
    ASSERT_TRUE(x.open());
    Json shown;
    Json hidden;
    bool appeared = false;
    bool vanished = false;
    // Asks the X server instead of GTK, because it runs on the driver thread while GTK belongs to
    // the main thread. Several windows may carry the title, and one viewable window is enough.
    auto overlay_viewable = [&] {
        for (Window window : x.windows_titled("CUA Takeover Overlay")) {
            if (x.is_viewable(window))
                return true;
        }
        return false;
    };
    run_with_page(OVERLAY_PAGE, [&](shell_gtk::GtkApp& app) {
        if (m_reports.wait_for("loaded", LOAD_DEADLINE).is_null())
            return;
        (void)app.evaluate_script("main", "setOverlay('shown', { enabled: true })");
        shown = m_reports.wait_for("shown", SHELL_STEP_DEADLINE);
        // The answer to the command and the appearance of the window are separate events, so the
        // screen is polled after the answer has come.
        appeared = shell_test::wait_until(overlay_viewable, SHELL_STEP_DEADLINE);
        (void)app.evaluate_script("main", "setOverlay('hidden', { enabled: false })");
        hidden = m_reports.wait_for("hidden", SHELL_STEP_DEADLINE);
        vanished = shell_test::wait_until([&] { return !overlay_viewable(); }, SHELL_STEP_DEADLINE);
    });
    // The command succeeds with null as its value. A missed report would be a bare null without
    // the ok field, and so would fail.
    EXPECT_EQ(shown, Json({ { "ok", nullptr } }));
    EXPECT_TRUE(appeared);
    EXPECT_EQ(hidden, Json({ { "ok", nullptr } }));
    EXPECT_TRUE(vanished);
}

// Answers the file chooser titled `title` on the main thread, once it is shown, with `act`.
static bool answer_chooser(std::string const& title, std::function<void(GtkWidget*)> const& act)
{
    // State of one try. It is shared with the function posted to the main thread, which may still
    // be waiting to run when this side has given up after 5 s.
    struct Look {
        std::atomic<bool> looked = false;
        std::atomic<bool> done = false;
    };
    // Shared by the tries, so that a late one does not answer a chooser again once an earlier one
    // has.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return shell_test::wait_until([&] {
        auto look = std::make_shared<Look>();
        shell_gtk::run_on_main([look, answered, title, act] {
            // GTK may be used on the main thread only, hence the posted function. The list belongs
            // to the caller but the windows in it do not, so the list alone is freed.
            GList* windows = gtk_window_list_toplevels();
            // Stops as soon as a chooser is answered: the action may close windows, and the list
            // holds no references that would keep the later ones alive.
            for (GList* item = windows; item && !*answered; item = item->next) {
                auto* window = static_cast<GtkWidget*>(item->data);
                char const* shown_title = gtk_window_get_title(GTK_WINDOW(window));
                // A window without a title gives a null pointer, which has to be ruled out before
                // the comparison.
                if (GTK_IS_FILE_CHOOSER(window) && gtk_widget_get_visible(window) && shown_title && title == shown_title) {
                    act(window);
                    *answered = true;
                }
            }
            g_list_free(windows);
            // Set last, after the list is freed, so the waiting thread goes on when this pass is
            // complete.
            look->looked = true;
        });
        (void)shell_test::wait_until([&] { return look->looked.load(); }, 5s);
        // False leads to another try, since the dialog may not have been shown yet.
        return answered->load();
    }, SHELL_STEP_DEADLINE);
}

// NB: Accepting is left out: the chooser checks a choice asynchronously and may hold back a scripted accept.
TEST_F(ShellInProcess, FileDialogsShowTheirRequestAndAnswerOnTheirSlot)
{
    std::string open_filter;
    std::string save_name;
    std::optional<shell::FileDialogAnswer> opened;
    std::optional<shell::FileDialogAnswer> saved;
    run_with_page(OVERLAY_PAGE, [&](shell_gtk::GtkApp& app) {
        // Turns a missed deadline into an empty optional, so that the checks after the run can
        // tell no answer from a cancelled one.
        auto take = [](runtime::ReplyReceiver<shell::FileDialogAnswer>& receiver) {
            auto answer = receiver.wait_for(SHELL_STEP_DEADLINE);
            return answer ? std::optional(std::move(*answer)) : std::nullopt;
        };
        // The application takes the sending half, and the answer is collected from the receiving
        // half on this thread.
        auto open = runtime::make_reply_slot<shell::FileDialogAnswer>();
        app.show_open_file_dialog({.title = "Open Test Package", .filter_name = "Skill Package", .filter_extensions = {"zip"}},
                                  std::move(open.sender));
        EXPECT_TRUE(answer_chooser("Open Test Package", [&](GtkWidget* dialog) {
            // The caller frees the list itself but not the filters in it. The name of the first
            // filter is taken, as the request gave just one.
            GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
            if (filters)
                open_filter = gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data));
            g_slist_free(filters);
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        }));
        // The first dialog is finished before the second is opened, so each answer is read from
        // its own slot.
        opened = take(open.receiver);

        auto save = runtime::make_reply_slot<shell::FileDialogAnswer>();
        app.show_save_file_dialog({.title = "Save Test Package", .filter_name = "Kelvo Connector Package",
                                   .filter_extensions = {"kelvo-connector"}, .proposed_name = "x.kelvo-connector"},
                                  std::move(save.sender));
        EXPECT_TRUE(answer_chooser("Save Test Package", [&](GtkWidget* dialog) {
            // The name is a new string that has to be released with g_free, and it may be null.
            gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
            save_name = name ? name : "";
            g_free(name);
            // Closing the dialog window has to count as cancelling, just like the cancel button's
            // response used for the first dialog.
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
        }));
        saved = take(save.receiver);
    });
    EXPECT_EQ(open_filter, "Skill Package");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->outcome, shell::FileDialogOutcome::Cancelled);
    EXPECT_EQ(save_name, "x.kelvo-connector");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->outcome, shell::FileDialogOutcome::Cancelled);
}

} // namespace

namespace {

constexpr char const* PLAIN_PAGE = "<!doctype html><html><body>plain</body></html>";

// The PNG's width and height from its header, or nothing when the bytes are not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string const& bytes)
{
    // The shortest input that holds both numbers is 24 bytes: 8 of signature, 4 of chunk length, 4
    // of chunk type, then 4 each for width and height.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return std::nullopt;
    // PNG numbers have the high byte first: the bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258. The cast
    // to unsigned char keeps a byte of 128 or more from turning negative and filling the upper
    // bits.
    auto const word = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    // The width starts at 8 + 4 + 4 = 16 and the height 4 bytes later.
    return std::pair{word(16), word(20)};
}

// Runs the command through the shell and returns what it prints. A command that cannot be run or
// prints nothing gives an empty string, which png_size then turns down.
std::string command_output(std::string const& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    std::size_t got = 0;
    // Appends by length and not as text, because a PNG contains zero bytes.
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    pclose(pipe);
    return output;
}

bool has_label(std::vector<std::string> const& labels, std::string const& label)
{
    return std::ranges::find(labels, label) != labels.end();
}

// Windows built while the application runs, placed in physical pixels, and closed by the close rule: a capture
// overlay closes, the main window goes to the tray. Also the display list and the clipboard image.
TEST_F(ShellInProcess, RunTimeWindowsAreBuiltPlacedAndClosedByTheirRule)
{
    // A tray host shows the icon, so closing the main window hides it to the tray.
    test_support::FakeTrayWatcher watcher(m_root.path() / "tray-items");
    shell_test::XDisplay x;
    ASSERT_TRUE(x.open());
    // A second connection, for the Xlib calls that need the plain pointer. This thread uses it
    // before the run and closes it after, and the driver thread uses it in between, so two threads
    // do not use it at once.
    Display* raw = XOpenDisplay(nullptr);
    ASSERT_NE(raw, nullptr);
    int const screen_width = DisplayWidth(raw, DefaultScreen(raw));
    int const screen_height = DisplayHeight(raw, DefaultScreen(raw));
    std::string const label = "screenshot_capture_4242";
    // Starts hidden, at another place and in another size than the test asks for later, so the
    // final geometry must come from the physical calls and not from these settings.
    shell::WindowSettings settings{.label = label, .url = "index.html?kelvo-window=screenshot-capture&monitor-id=4242",
                                   .title = "Kelvo Screenshot Test", .decorations = false, .always_on_top = true,
                                   .skip_taskbar = true, .shadow = false, .resizable = false, .visible = false,
                                   .x = 10, .y = 10, .width = 100, .height = 100};
    std::vector<std::string> labels_after_build;
    std::string second_build_error;
    std::optional<std::tuple<int, int, int, int>> geometry;
    std::vector<shell::DisplayInfo> displays;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> clipboard_size;
    std::vector<std::string> labels_after_close;
    bool overlay_gone = false;
    bool main_hidden = false;
    // The window's place and size as the X server sees them, or nothing while it is not viewable.
    auto overlay_geometry = [&]() -> std::optional<std::tuple<int, int, int, int>> {
        for (Window window : x.windows_titled("Kelvo Screenshot Test")) {
            if (!x.is_viewable(window))
                continue;
            XWindowAttributes attributes{};
            XGetWindowAttributes(raw, window, &attributes);
            int left = 0;
            int top = 0;
            Window child = 0;
            // The position in the attributes is relative to the parent, which may be a window
            // manager's frame. Translating the window's own corner 0,0 to the root window gives
            // its place on the screen.
            XTranslateCoordinates(raw, window, DefaultRootWindow(raw), 0, 0, &left, &top, &child);
            return std::tuple{left, top, attributes.width, attributes.height};
        }
        return std::nullopt;
    };
    run_with_page(PLAIN_PAGE, [&](shell_gtk::GtkApp& app) {
        // The main window is on screen (it shows once its page commits) before the user closes it later on.
        auto const main_title = app.context().config.app.windows.front().title;
        if (!shell_test::wait_until([&] {
                return std::ranges::any_of(x.windows_titled(main_title), [&](Window w) { return x.is_viewable(w); });
            }, LOAD_DEADLINE))
            return;
        // A failing ASSERT in here leaves the driver function, and run_with_page then still
        // requests the exit.
        auto built = app.build_window(settings);
        ASSERT_TRUE(built) << built.error();
        labels_after_build = app.window_labels();
        // The same label a second time has to be refused, as the label is how the calls below find
        // their window.
        auto again = app.build_window(settings);
        second_build_error = again ? "" : again.error();

        ASSERT_TRUE(app.set_window_position_physical(label, 120, 60));
        ASSERT_TRUE(app.set_window_size_physical(label, 320, 240));
        ASSERT_TRUE(app.show_window(label));
        // An empty geometry is unequal to the wanted one, so this keeps polling both while the
        // window is unmapped and while it is still being moved or resized.
        shell_test::wait_until([&] { return overlay_geometry() == std::tuple{120, 60, 320, 240}; }, SHELL_STEP_DEADLINE);
        geometry = overlay_geometry();

        // An error becomes an empty list, which the check for one display then reports.
        displays = app.list_displays().value_or(std::vector<shell::DisplayInfo>{});
        // Six opaque red pixels of four bytes: 3 * 2 * 4 = 24 bytes. A size of 2 by 2 would need
        // 16, so the second call below does not fit.
        std::vector<std::uint8_t> const red = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
                                               255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
        auto copied = app.set_clipboard_image(red, 3, 2);
        ASSERT_TRUE(copied) << copied.error();
        EXPECT_FALSE(app.set_clipboard_image(red, 2, 2)) << "pixels that do not fit the size are refused";
        // Another program reads the image, which shows that it is offered to the desktop as PNG.
        // In X the owner of the clipboard supplies the data, so this has to happen while the
        // application runs.
        clipboard_size = png_size(command_output("xclip -selection clipboard -t image/png -o 2>/dev/null"));

        ASSERT_TRUE(app.close_window(label));
        overlay_gone = shell_test::wait_until([&] { return !app.window_exists(label); }, SHELL_STEP_DEADLINE);
        // The icon has to be with the tray host before the main window is closed, since hiding to
        // the tray depends on it.
        ASSERT_TRUE(watcher.took_an_item(SHELL_STEP_DEADLINE));
        ASSERT_TRUE(app.close_window("main"));
        main_hidden = shell_test::wait_until(
            [&] {
                // The test for an empty list matters: none_of is true for no windows, so a main
                // window that was destroyed would otherwise count as hidden.
                auto const windows = x.windows_titled(app.context().config.app.windows.front().title);
                return !windows.empty() && std::ranges::none_of(windows, [&](Window w) { return x.is_viewable(w); });
            },
            SHELL_STEP_DEADLINE);
        // Taken after both closes have had their effect: the overlay's label should be gone and
        // main should remain.
        labels_after_close = app.window_labels();
        // Closing a label that does not exist reports failure instead of passing silently.
        EXPECT_FALSE(app.close_window("nowhere"));
    });
    XCloseDisplay(raw);
    EXPECT_TRUE(has_label(labels_after_build, "main"));
    EXPECT_TRUE(has_label(labels_after_build, label));
    EXPECT_EQ(second_build_error, "a window labelled " + label + " already exists");
    EXPECT_EQ(geometry, (std::tuple{120, 60, 320, 240}));
    // Checked with ASSERT because the next line reads the first element.
    ASSERT_EQ(displays.size(), 1u);
    // One display, starting at the origin and as large as the X screen measured before the run.
    EXPECT_EQ(displays[0], (shell::DisplayInfo{0, 0, static_cast<std::uint32_t>(screen_width),
                                               static_cast<std::uint32_t>(screen_height), 1.0}));
    EXPECT_EQ(clipboard_size, (std::pair<std::uint32_t, std::uint32_t>{3, 2}));
    EXPECT_TRUE(overlay_gone);
    EXPECT_TRUE(main_hidden);
    EXPECT_TRUE(has_label(labels_after_close, "main")) << "the main window is hidden to the tray, not closed";
    EXPECT_FALSE(has_label(labels_after_close, label));
}

} // namespace
