// The stand-in page in the real window, as a user works through it: the desktop application assembled as the
// program assembles it, with its embedded page, the demo Gateway and the fake HTTP service, on an X server and a
// session bus of its own; the 4480x1440 screen holds two RandR monitors side by side (1920x1080 and 2560x1440).
// The test acts through the page's own DOM events and through the X server's pointer and keyboard, waits for what
// the page shows, checks the capture overlays' geometry from the X server, and keeps a screenshot of every journey
// in build/gui-screenshots/ for a look by eye.
// NB: GoogleTest comes before the X11 headers, whose macros would otherwise break it.
#include <gtest/gtest.h>

#include "app/run/desktop_app.h"
#include "attachments/png_encode.h"
#include "gateway/runtime/gateway_test_support.h"
#include "platform/x11/display_connection.h"
#include "platform/x11/screen_grab.h"
#include "runtime/runtime.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/gui_support.h"
#include "shell/gtk/template_gui_support.h"
#include "support/fake_http_service.h"
#include "support/file_text.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// NB: last, for Xlib's macros.
#include "platform/x11/split_screen.h"
#include "support/png_size.h"

namespace stand_in_page_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Geometry = shell_test::XDisplay::Geometry;

// WebKit starts slowly on a busy machine; these bound the waits, they are not expected durations.
constexpr auto FIRST_PAINT_LIMIT = 240s;
constexpr auto PAGE_STEP_LIMIT = 60s;
constexpr Geometry LEFT_MONITOR{0, 0, 1920, 1080};
constexpr Geometry RIGHT_MONITOR{1920, 0, 2560, 1440};
constexpr char const* MAIN_TITLE = "Kelvo-Enterprise";
constexpr char const* OVERLAY_TITLE = "Kelvo Screenshot";
constexpr char const* STORED_KEY = "sk-kelvo-journey-7a1b2c3d4e5f";
constexpr Geometry PROBE{RIGHT_MONITOR.x + 400, 200, 1200, 700};
constexpr char const* PROBE_TITLE = "Kelvo Stand-in Probe";

// The sessions the demo Gateway knows from the start.
constexpr char const* GATEWAY_SCRIPT = R"({"demo": true, "sessions": [
  {"sessionId": "old-notes", "title": "Old notes", "messages": [{"role": "user", "text": "Remember the milk"}]},
  {"sessionId": "trip-planning", "title": "Trip planning", "messages": [
    {"role": "user", "text": "Plan a trip to Lisbon"},
    {"role": "assistant", "text": "Day one: Alfama and the castle."}]}]})";

// What the pages answered through the "test_report" command, by the name each question got.
class PageAnswers {
public:
    void add(std::string name, Json value)
    {
        std::lock_guard lock(m_mutex);
        m_answers[std::move(name)] = std::move(value);
        m_changed.notify_all();
    }

    Json wait_for(std::string const& name, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        Json found;
        m_changed.wait_for(lock, limit, [&] {
            auto entry = m_answers.find(name);
            if (entry == m_answers.end())
                return false;
            found = entry->second;
            return true;
        });
        return found;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Json> m_answers;
};

// The virtual screen a run gets: its size, its RandR monitors (none: the server's own one monitor), where the
// other application's window lies, and whether a window manager runs on it.
struct ScreenLayout {
    int width = 0;
    int height = 0;
    std::vector<std::pair<char const*, Geometry>> monitors;
    Geometry probe;
    bool window_manager = false;
};

ScreenLayout two_monitors()
{
    return {.width = 4480, .height = 1440,
            .monitors = {{"KELVO-STAND-IN-LEFT", LEFT_MONITOR}, {"KELVO-STAND-IN-RIGHT", RIGHT_MONITOR}},
            .probe = PROBE, .window_manager = false};
}

class StandInPage : public testing::Test {
protected:
    StandInPage() : StandInPage(two_monitors()) {}
    explicit StandInPage(ScreenLayout layout) : m_layout(std::move(layout)) {}

    void SetUp() override
    {
        fs::create_directories(home());
        fs::create_directories(m_root.path() / "run");
        fs::permissions(m_root.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(temp());
        // A screen of its own, as large as the two monitors side by side.
        m_screen = std::make_unique<shell_test::SessionServer>(
            "Xvfb",
            std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                     std::to_string(m_layout.width) + "x" + std::to_string(m_layout.height) + "x24",
                                     "-nolisten", "tcp", "-noreset"},
            m_root.path() / "xvfb");
        ASSERT_FALSE(m_screen->address().empty()) << "Xvfb did not start";
        if (m_layout.window_manager) {
            ASSERT_NO_FATAL_FAILURE(start_window_manager());
        }
        m_bus = shell_test::start_private_bus(m_root.path());
        ASSERT_FALSE(m_bus->address().empty()) << "dbus-daemon did not start";
        m_env.set("DISPLAY", ":" + m_screen->address());
        m_env.set("DBUS_SESSION_BUS_ADDRESS", m_bus->address());
        m_env.set("NO_AT_BRIDGE", "1");
        m_env.set("HOME", home().string());
        m_env.set("TMPDIR", temp().string());
        m_env.set("XDG_RUNTIME_DIR", (m_root.path() / "run").string());
        m_env.set("XDG_CONFIG_HOME", (home() / ".config").string());
        m_env.set("XDG_DATA_HOME", (home() / ".local/share").string());
        m_env.set("XDG_CACHE_HOME", (home() / ".cache").string());
        m_env.set("KELVO_DISABLE_GATEWAY_RUNTIME", "0");
        m_env.set("KELVO_GATEWAY_STDIO_PATH", gateway_test::fake_gateway_script().string());
        m_env.set("KELVO_NODE_BINARY", gateway_test::node_path());
        gateway_test::write_file(m_root.path() / "gateway.json", GATEWAY_SCRIPT);
        m_env.set("FAKE_GATEWAY_SCRIPT", (m_root.path() / "gateway.json").string());
        m_env.set("FAKE_GATEWAY_RECORD", gateway_record().string());

        m_grab = platform_x11::open_display();
        ASSERT_TRUE(m_grab) << "cannot open :" << m_screen->address();
        m_x = std::make_unique<shell_test::XDisplay>();
        m_split = std::make_unique<x11_session::SplitScreen>(m_grab.get());
        for (std::size_t i = 0; i < m_layout.monitors.size(); ++i) {
            auto const& [name, area] = m_layout.monitors[i];
            ASSERT_TRUE(m_split->add(name, area.x, area.y, area.width, area.height, i == 0, i == 0));
            (i == 0 ? m_left_id : m_right_id) = std::to_string(XInternAtom(m_grab.get(), name, False));
        }

        // Something to see on the second monitor, and a window of another application to capture.
        Geometry const& probe = m_layout.probe;
        m_probe = XCreateSimpleWindow(m_grab.get(), DefaultRootWindow(m_grab.get()), probe.x, probe.y,
                                      static_cast<unsigned>(probe.width), static_cast<unsigned>(probe.height), 0, 0,
                                      0x2a9d8f);
        XStoreName(m_grab.get(), m_probe, PROBE_TITLE);
        XClassHint probe_class{const_cast<char*>("probe"), const_cast<char*>("KelvoProbe")};
        XSetClassHint(m_grab.get(), m_probe, &probe_class);
        // NB: The capture lists no window of its own process, and this test is that process; the probe is
        // named as a window of the bus daemon's instead.
        long const owner = m_bus->pid();
        XChangeProperty(m_grab.get(), m_probe, XInternAtom(m_grab.get(), "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char const*>(&owner), 1);
        XMapRaised(m_grab.get(), m_probe);
        XSync(m_grab.get(), False);

        m_http = test_support::FakeHttpService::start();
        ASSERT_TRUE(m_http) << "the fake HTTP service did not start";
    }

    // Openbox, as a user's desktop has a window manager: it frames, places and stacks the windows.
    void start_window_manager()
    {
        auto const openbox = platform_process::find_in_path("openbox", "/usr/bin:/bin");
        ASSERT_TRUE(openbox) << "openbox is not installed";
        fs::create_directories(home());
        m_window_manager = std::make_unique<shell_test::BackgroundProgram>(
            std::vector<std::string>{*openbox, "--sm-disable"},
            std::map<std::string, std::string>{{"DISPLAY", ":" + m_screen->address()}, {"HOME", home().string()}},
            m_root.path() / "openbox");
        ASSERT_TRUE(m_window_manager->started());
        Display* display = XOpenDisplay((":" + m_screen->address()).c_str());
        ASSERT_TRUE(display);
        Atom const check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
        bool const running = shell_test::wait_until([&] {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0;
            unsigned long left = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                               &items, &left, &data);
            if (data)
                XFree(data);
            return items == 1;
        }, 30s);
        XCloseDisplay(display);
        ASSERT_TRUE(running) << "openbox did not take the screen: " << m_window_manager->standard_error();
    }

    fs::path home() const { return m_root.path() / "home"; }
    fs::path temp() const { return m_root.path() / "tmp"; }
    fs::path gateway_record() const { return m_root.path() / "gateway-record.jsonl"; }
    static std::string overlay(std::string const& monitor_id) { return "screenshot_capture_" + monitor_id; }

    // Runs the application on this thread, as the program does, until `drive` returns on a thread of its own.
    void run_application(std::function<void()> drive)
    {
        auto context = app_context::build_app_context(app_context::AssetProvider::embedded());
        ASSERT_TRUE(context) << context.error();
        app_run::DesktopState state;
        auto builder = app_run::assemble_desktop_app(state, {.single_instance = false});
        builder.invoke_handler([this, &state](shell::AppHandle&, Invocation&& call) {
            auto const* payload = std::get_if<Json>(&call.payload);
            if (call.command == "test_report" && payload) {
                m_answers.add(payload->value("name", ""), payload->value("value", Json()));
                return call.reply(Json());
            }
            state.backend->invoke(std::move(call));
        });
        auto app = shell_gtk::GtkApp::build(std::move(builder).take(), std::move(*context), {});
        ASSERT_TRUE(app) << app.error();
        m_app = app->get();
        std::thread driver([&] {
            drive();
            (*app)->request_exit(0);
        });
        auto ran = (*app)->run([&state](shell::AppHandle& handle, shell::RunEvent& event) {
            app_run::handle_run_event(handle, state, event);
        });
        driver.join();
        app_run::finish_desktop_app(**app, state);
        state.backend.reset();
        m_app = nullptr;
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(*ran, 0);
    }

    // Runs `body`, the body of an async function with $, $$, until(probe, what) and painted() at hand, in the
    // window's page, and answers what it returned. What it threw, or no answer at all, fails the test.
    Json page_value(std::string const& window, std::string const& body)
    {
        std::string const name = "answer-" + std::to_string(++m_questions);
        auto const page_limit = std::chrono::duration_cast<std::chrono::milliseconds>(PAGE_STEP_LIMIT - 10s).count();
        std::string script = R"js((async () => {
  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => Array.from(document.querySelectorAll(selector));
  const until = async (probe, what) => {
    const end = Date.now() + )js" + std::to_string(page_limit) + R"js(;
    for (;;) {
      const value = probe();
      if (value) return value;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  };
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  let outcome;
  try {
    outcome = { ok: (await (async () => {
)js" + body + R"js(
    })()) ?? null };
  } catch (error) {
    outcome = { error: String((error && error.message) || error) };
  }
  window.__KELVO_INTERNALS__.invoke('test_report', { name: )js" + Json(name).dump() + R"js(, value: outcome });
})();)js";
        auto const started = m_app->evaluate_script(window, std::move(script));
        Json const answer = started ? m_answers.wait_for(name, PAGE_STEP_LIMIT) : Json{{"error", started.error()}};
        EXPECT_TRUE(answer.contains("ok")) << window << ": " << (answer.is_null() ? "no answer" : answer.dump());
        return answer.contains("ok") ? answer["ok"] : Json();
    }

    // How many times the window's page has finished loading, by the shell's records.
    std::size_t page_loads(std::string const& window)
    {
        std::size_t loads = 0;
        for (auto const& record : shell_test::records_of(home(), "webview.page_load"))
            loads += shell_test::message_contains(record, "window=" + window + " ") &&
                     shell_test::message_contains(record, "event=Finished");
        return loads;
    }

    std::vector<Geometry> viewable(char const* title)
    {
        std::vector<Geometry> shown;
        for (Window window : m_x->windows_titled(title)) {
            if (m_x->is_viewable(window))
                shown.push_back(m_x->geometry_of(window));
        }
        std::ranges::sort(shown);
        return shown;
    }

    // Keeps what the screen shows in the rectangle as build/gui-screenshots/stand-in-<name>.png, once it holds
    // still: WebKit puts a frame on the screen a little after the page has drawn it.
    void keep_screenshot(std::string const& name, Geometry const& area)
    {
        std::optional<platform_x11::RootGrab> grabbed;
        int unchanged = 0;
        shell_test::wait_until([&] {
            auto next = platform_x11::grab_root_area(m_grab.get(), area.x, area.y, area.width, area.height);
            if (!next)
                return false;
            unchanged = grabbed && grabbed->bgrx == next->bgrx ? unchanged + 1 : 0;
            grabbed = std::move(*next);
            return unchanged >= 3;
        }, 10s);
        ASSERT_TRUE(grabbed) << "the screen could not be read";
        auto png = attachments::encode_rgba_png({.width = static_cast<std::uint32_t>(grabbed->width),
                                                 .height = static_cast<std::uint32_t>(grabbed->height),
                                                 .pixels = platform_x11::rgba_from_bgrx(grabbed->bgrx)});
        ASSERT_TRUE(png) << png.error();
        fs::path const file = fs::path(KELVO_BINARY_DIR) / "gui-screenshots" / ("stand-in-" + name + ".png");
        gateway_test::write_file(file, *png);
        EXPECT_EQ(test_support::png_size(gateway_test::read_file(file)),
                  (std::pair<std::uint32_t, std::uint32_t>(area.width, area.height)));
    }

    Geometry main_window()
    {
        auto const shown = viewable(MAIN_TITLE);
        return shown.empty() ? Geometry{} : shown.front();
    }

    // Where the page's element lies on the screen: the window's client area on the screen plus the element's
    // place in the page.
    // `element` is a script expression that finds the element.
    Geometry on_screen(std::string const& window, std::string const& title, std::string const& element)
    {
        Json rect = page_value(window, "const box = (" + element + R"js().getBoundingClientRect();
          return { x: Math.round(box.x), y: Math.round(box.y), width: Math.round(box.width),
                   height: Math.round(box.height) };)js");
        auto const shown = viewable(title.c_str());
        if (rect.is_null() || shown.empty())
            return {};
        return {shown.front().x + rect.value("x", 0), shown.front().y + rect.value("y", 0), rect.value("width", 0),
                rect.value("height", 0)};
    }

    void click(Geometry const& area) { m_x->click(area.x + area.width / 2, area.y + area.height / 2); }

    // The Gateway frames the fake received with this command name, as parsed JSON.
    std::vector<Json> gateway_frames(std::string const& name)
    {
        std::vector<Json> frames;
        for (auto const& record : gateway_test::records_of_kind(gateway_record(), "stdin")) {
            Json frame = Json::parse(record.value("line", ""), nullptr, false);
            // Control frames (template maintenance) carry no payload.
            if (!frame.is_discarded() && frame.contains("payload") && frame["payload"].is_object()
                && frame["payload"].value("name", "") == name)
                frames.push_back(std::move(frame));
        }
        return frames;
    }

public:
    // Each journey goes on from where the ones before it left the window.
    void journey_session_edit_and_reset();
    void journey_sessions();
    void journey_api_key();
    void journey_endpoint_test();
    void journey_paste_and_remove();
    void start_capture(std::size_t session);
    void journey_cancel_capture();
    void journey_region_screenshot_and_send();

protected:

    ScreenLayout m_layout;
    test_support::TempDir m_root{"kelvo-stand-in"};
    gateway_test::ScopedEnv m_env;
    std::unique_ptr<shell_test::SessionServer> m_screen;
    std::unique_ptr<shell_test::BackgroundProgram> m_window_manager;
    std::unique_ptr<shell_test::SessionServer> m_bus;
    platform_x11::DisplayConnection m_grab;
    std::unique_ptr<shell_test::XDisplay> m_x;
    std::unique_ptr<x11_session::SplitScreen> m_split;
    std::unique_ptr<test_support::FakeHttpService> m_http;
    Window m_probe = 0;
    std::string m_left_id;
    std::string m_right_id;
    shell::AppHandle* m_app = nullptr;
    PageAnswers m_answers;
    std::atomic<int> m_questions = 0;
};

// Edit an older session with the pointer and save it, then reset it: the list keeps its order under the pointer,
// the edit shows the stored scope, and Reset asks first. No entry carries its id as a tooltip.
void StandInPage::journey_session_edit_and_reset()
{
    Json before = page_value("main", R"js(
      await until(() => $$('.session-item').length === 2, 'both sessions');
      return { order: $$('.session-item').map((item) => item.dataset.sessionId),
               tooltips: $$('.session-open[title]').length };)js");
    EXPECT_EQ(before, (Json{{"order", {"trip-planning", "old-notes"}}, {"tooltips", 0}}));
    std::string const old_notes = "$('.session-item[data-session-id=\"old-notes\"] ";
    click(on_screen("main", MAIN_TITLE, old_notes + ".session-edit-open')"));
    Json form = page_value("main", "const scope = await until(() => " + old_notes + ".session-scope'), 'the edit form');"
                                   "return { value: scope.value, shown: scope.selectedOptions[0].textContent };");
    EXPECT_EQ(form, (Json{{"value", ""}, {"shown", "No scope"}}));
    click(on_screen("main", MAIN_TITLE, old_notes + ".session-edit button[type=\"submit\"]')"));
    Json saved = page_value("main", R"js(
      await until(() => $('.sessions-status').textContent === 'Updated Old notes.', 'the saved edit');
      await until(() => !$('.session-edit') && !$('.session-list').dataset.refreshing, 'the list read again');
      return $$('.session-item').map((item) => item.dataset.sessionId);)js");
    EXPECT_EQ(saved, Json({"trip-planning", "old-notes"})) << "the saved session stays under the pointer";
    ASSERT_EQ(gateway_frames("session.update").size(), 1u);

    click(on_screen("main", MAIN_TITLE, old_notes + ".session-reset')"));
    // NB: The click reaches the page through the X server and the web process, so the page is asked once the
    // button has changed, not after a fixed number of frames.
    EXPECT_EQ(page_value("main", "return (await until(() => " + old_notes + ".session-reset').textContent !== 'Reset' && " +
                                     old_notes + ".session-reset'), 'the reset to ask first')).textContent;"),
              "Confirm reset");
    EXPECT_TRUE(gateway_frames("session.reset").empty()) << "one click resets nothing";
    // A second click beside the first, so the two are not one double-click (which only arms).
    Geometry const armed = on_screen("main", MAIN_TITLE, old_notes + ".session-reset')");
    m_x->click(armed.x + armed.width * 3 / 4, armed.y + armed.height / 2);
    EXPECT_TRUE(shell_test::wait_until([&] { return gateway_frames("session.reset").size() == 1; }, PAGE_STEP_LIMIT));
}

// Open an older session from the list, then delete another (the delete button asks twice).
void StandInPage::journey_sessions()
{
    Json opened = page_value("main", R"js(
      const item = (id) => $(`.session-item[data-session-id="${id}"]`);
      await until(() => item('trip-planning') && item('old-notes'), 'the Gateway\'s sessions in the list');
      $('.session-item[data-session-id="trip-planning"] .session-open').click();
      await until(() => $$('.chat-log .entry.assistant').some((entry) => entry.textContent.includes('Day one')),
                  'the opened session in the chat pane');
      return { current: $('.session-item.current').dataset.sessionId,
               entries: $$('.chat-log .entry').map((entry) => entry.textContent) };
    )js");
    EXPECT_EQ(opened["current"], "trip-planning");
    EXPECT_EQ(opened["entries"], Json({"Plan a trip to Lisbon", "Day one: Alfama and the castle."}));
    auto const loads = gateway_frames("session.display_content");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]["payload"]["params"], (Json{{"sessionId", "trip-planning"}, {"cursor", "trip-planning:0"}}));

    Json deleted = page_value("main", R"js(
      const button = $('.session-item[data-session-id="old-notes"] .session-delete');
      button.click();
      const armed = button.textContent;
      const stillListed = Boolean($('.session-item[data-session-id="old-notes"]'));
      button.click();
      await until(() => !$('.session-item[data-session-id="old-notes"]'), 'the deleted session to leave the list');
      await painted();
      return { armed, stillListed, left: $$('.session-item').map((item) => item.dataset.sessionId) };
    )js");
    EXPECT_EQ(deleted["armed"], "Confirm delete");
    EXPECT_EQ(deleted["stillListed"], true) << "one click deletes nothing";
    EXPECT_EQ(deleted["left"], Json({"trip-planning"}));
    auto const deletes = gateway_frames("session.delete");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0]["payload"]["params"], (Json{{"sessionId", "old-notes"}}));
    keep_screenshot("sessions", main_window());
}

// Save a key, then see only its masked form anywhere in the page.
void StandInPage::journey_api_key()
{
    // The key is read once Settings is opened, never at start.
    Json shown = page_value("main", std::string(R"js(
      $('.settings').open = true;
      await until(() => $('.key-status').dataset.stored === 'false', 'the empty key store');
      const key = )js") + Json(STORED_KEY).dump() + R"js(;
      $('.new-api-key').value = key;
      $('.key-store button[type="submit"]').click();
      await until(() => $('.key-status').dataset.stored === 'true', 'the stored key');
      await painted();
      const inputs = $$('input').map((input) => input.value);
      const everywhere = [document.documentElement.outerHTML, document.body.innerText, ...inputs];
      return { status: $('.key-status').textContent, result: $('.key-result').textContent,
               leaked: everywhere.some((text) => text.includes(key)) };
    )js");
    EXPECT_EQ(shown["status"], "Stored key: sk-…4e5f");
    EXPECT_EQ(shown["result"], "The key was saved.");
    EXPECT_EQ(shown["leaked"], false) << "the stored key is never shown in full";
    keep_screenshot("api-key", main_window());
}

// Test an endpoint that answers, then one that refuses the key: the page shows both answers.
void StandInPage::journey_endpoint_test()
{
    m_http->script("POST", "/v1/chat/completions",
                   Json::parse(R"([
                     {"status": 200, "bodyJson": {"choices": [{"message": {"content": " OK from the fake service "}}]}},
                     {"status": 401, "bodyJson": {"error": {"message": "bad key"}}}])"));
    std::string const fill = R"js(
      $('.settings').open = true;
      $('.test-base-url').value = )js" + Json(m_http->http_base() + "/v1/").dump() + R"js(;
      $('.test-api-key').value = 'sk-endpoint-under-test';
      $('.test-model').value = 'gpt-fake';
      $('.endpoint-test button[type="submit"]').click();
      await until(() => ['ok', 'error'].includes($('.test-answer').dataset.state), 'the answer');
      await painted();
      return { state: $('.test-answer').dataset.state, text: $('.test-answer').textContent };
    )js";
    Json answered = page_value("main", fill);
    EXPECT_EQ(answered,
              (Json{{"state", "ok"}, {"text", "The endpoint answered (gpt-fake): OK from the fake service"}}));
    keep_screenshot("endpoint-test", main_window());
    Json refused = page_value("main", fill);
    EXPECT_EQ(refused, (Json{{"state", "error"},
                             {"text", "Authentication failed (401). Please check your API key in Settings."}}));

    auto const requests = m_http->requests_to("/v1/chat/completions");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(test_support::recorded_header(requests[0], "authorization"), "Bearer sk-endpoint-under-test");
    EXPECT_EQ(Json::parse(requests[0].value("body", "{}")).value("model", ""), "gpt-fake");
}

// Paste a text file and an image into the message box, see both chips (the image with its preview), then remove
// the text file. The image stays to go out with the next message.
void StandInPage::journey_paste_and_remove()
{
    Json pasted = page_value("main", R"js(
      const pixels = await new Promise((resolve) => {
        const canvas = document.createElement('canvas');
        canvas.width = 6;
        canvas.height = 4;
        const context = canvas.getContext('2d');
        context.fillStyle = '#2a9d8f';
        context.fillRect(0, 0, 6, 4);
        canvas.toBlob(resolve, 'image/png');
      });
      const data = new DataTransfer();
      data.items.add(new File(['first line\n'], 'notes.txt', { type: 'text/plain' }));
      data.items.add(new File([pixels], 'pixel.png', { type: 'image/png' }));
      const box = $('.composer textarea');
      const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
      if (!event.clipboardData || event.clipboardData.files.length === 0) {
        Object.defineProperty(event, 'clipboardData', { value: data });
      }
      box.dispatchEvent(event);
      await until(() => $$('.chip').length === 2 && $('.chip[data-kind="image"][data-preview="ready"]'),
                  'two chips, one with its preview');
      await $('.chip[data-kind="image"] img').decode();
      await painted();
      return { prevented: event.defaultPrevented, text: box.value,
               chips: $$('.chip').map((chip) => ({ kind: chip.dataset.kind, path: chip.title,
                                                   name: chip.querySelector('.chip-name').textContent })) };
    )js");
    EXPECT_EQ(pasted["prevented"], true);
    EXPECT_EQ(pasted["text"], "") << "the files did not go into the text";
    ASSERT_EQ(pasted["chips"].size(), 2u) << pasted.dump();
    fs::path const batch_root = temp() / ("kelvo-" + std::to_string(getuid())) / "kelvo-clipboard-files";
    for (auto const& [kind, name] : {std::pair{"file", "notes.txt"}, std::pair{"image", "pixel.png"}}) {
        auto const chip = std::ranges::find_if(pasted["chips"], [&](Json const& c) { return c["name"] == name; });
        ASSERT_NE(chip, pasted["chips"].end()) << name;
        EXPECT_EQ((*chip)["kind"], kind);
        fs::path const path = (*chip)["path"].get<std::string>();
        EXPECT_EQ(path.parent_path().parent_path(), batch_root) << path;
        EXPECT_TRUE(path.filename().string().ends_with(name)) << path;
    }
    EXPECT_EQ(gateway_test::read_file(pasted["chips"][0]["path"].get<std::string>()), "first line\n");
    keep_screenshot("attachments", main_window());

    Json left = page_value("main", R"js(
      $('.chip[data-kind="file"] .chip-remove').click();
      await until(() => $$('.chip').length === 1, 'one chip left');
      return $$('.chip .chip-name').map((name) => name.textContent);
    )js");
    EXPECT_EQ(left, Json({"pixel.png"}));
}

// Starts a capture from the Screenshot button and waits until both overlays show their monitor's capture; this is
// the `session`-th capture of the run.
void StandInPage::start_capture(std::size_t session)
{
    ASSERT_TRUE(page_value("main", "$('.chat .screenshot').click(); return true;") == true);
    std::vector<Geometry> const monitors{LEFT_MONITOR, RIGHT_MONITOR};
    ASSERT_TRUE(shell_test::wait_until([&] { return viewable(OVERLAY_TITLE).size() == 2; }, PAGE_STEP_LIMIT))
        << "overlays shown: " << viewable(OVERLAY_TITLE).size();
    shell_test::wait_until([&] { return viewable(OVERLAY_TITLE) == monitors; }, PAGE_STEP_LIMIT);
    auto const covered = viewable(OVERLAY_TITLE);
    ASSERT_EQ(covered.size(), 2u);
    for (std::size_t i = 0; i < covered.size(); ++i) {
        EXPECT_EQ(covered[i], monitors[i]) << "overlay at " << covered[i].width << "x" << covered[i].height << "+"
                                           << covered[i].x << "+" << covered[i].y << " covers its own monitor";
    }
    EXPECT_TRUE(viewable(MAIN_TITLE).empty()) << "the main window is out of the way";
    for (auto const& [id, other] : {std::pair{m_left_id, m_right_id}, std::pair{m_right_id, m_left_id}}) {
        ASSERT_TRUE(shell_test::wait_until([&] { return page_loads(overlay(id)) >= session; }, PAGE_STEP_LIMIT)) << id;
        Json ready = page_value(overlay(id), R"js(
          await until(() => $('.capture[data-state="ready"]'), 'the frozen capture');
          await painted();
          return { monitor: $('.capture').dataset.monitorId, mode: $('.capture').dataset.mode,
                   monitors: $$('.capture-monitor option').map((option) => option.value).sort(),
                   labels: $$('.capture-monitor option').map((option) => option.textContent).sort() };
        )js");
        std::vector<std::string> both{id, other};
        std::ranges::sort(both);
        EXPECT_EQ(ready, (Json{{"monitor", id}, {"mode", "region"}, {"monitors", both},
                               {"labels", {"Left · 1920×1080", "Right · 2560×1440"}}}));
    }
}

// Start a capture and cancel it with Escape: the overlays go, the main window comes back and says so.
void StandInPage::journey_cancel_capture()
{
    ASSERT_NO_FATAL_FAILURE(start_capture(1));
    keep_screenshot("capture-overlay", RIGHT_MONITOR);
    // The first Escape closes a window list open on one monitor and the capture goes on on both; the overlay
    // that showed no list does not take the press as a cancel.
    page_value(overlay(m_right_id), R"js(
      const listed = () => !$('.capture-windows').hidden && !$('.capture-windows-open').disabled;
      $('.capture-windows-open').click();
      await until(() => listed() && $$('.capture-window').length > 0, 'the window list');)js");
    m_x->press(XK_Escape);
    EXPECT_EQ(page_value(overlay(m_right_id), "await until(() => $('.capture-windows').hidden, 'the list to close');"
                                              "return $('.capture').dataset.state;"), "ready");
    EXPECT_EQ(page_value(overlay(m_left_id), "return $('.capture').dataset.state;"), "ready");
    EXPECT_EQ(viewable(OVERLAY_TITLE).size(), 2u) << "Escape with the list open ended the capture";
    // Another application's window can be taken instead; Escape still ends the session.
    Json window = page_value(overlay(m_right_id), std::string(R"js(
      $('.capture-windows-open').click();
      const title = )js") + Json(PROBE_TITLE).dump() + R"js(;
      const probe = () => $$('.capture-window').find((button) => button.textContent === 'KelvoProbe — ' + title);
      const listed = () => !$('.capture-windows').hidden && !$('.capture-windows-open').disabled && probe();
      const pick = await until(listed, 'the probe in the window list');
      pick.click();
      await until(() => $('.capture').dataset.mode === 'window' && $('.capture').dataset.state === 'ready',
                  'the window capture');
      await painted();
      return { size: $('.capture-size').textContent, confirm: !$('.capture-confirm').disabled };
    )js");
    EXPECT_EQ(window, (Json{{"size", std::string(PROBE_TITLE) + " · 1200×700"}, {"confirm", true}}));
    keep_screenshot("capture-window", RIGHT_MONITOR);
    m_x->press(XK_Escape);
    ASSERT_TRUE(shell_test::wait_until([&] { return viewable(OVERLAY_TITLE).empty() && !viewable(MAIN_TITLE).empty(); },
                                       PAGE_STEP_LIMIT));
    Json cancelled = page_value("main", R"js(
      await until(() => $('.composer-status').textContent === 'Screenshot cancelled.', 'the cancel notice');
      await painted();
      return { state: $('.composer-status').dataset.state, screenshots: $$('.chip[data-source="screenshot"]').length };
    )js");
    EXPECT_EQ(cancelled, (Json{{"state", "info"}, {"screenshots", 0}}));
    keep_screenshot("capture-cancelled", main_window());
}

// Drag out a region on the second monitor, confirm it, see its chip, and send it with a message.
void StandInPage::journey_region_screenshot_and_send()
{
    ASSERT_NO_FATAL_FAILURE(start_capture(2));
    m_x->drag(RIGHT_MONITOR.x + 200, 300, RIGHT_MONITOR.x + 600, 560);
    Json selected = page_value(overlay(m_right_id), R"js(
      await until(() => $('.capture').dataset.selection === 'ready' && $('.capture-size').textContent === '400×260',
                  'the selection');
      await painted();
      return !$('.capture-confirm').disabled;
    )js");
    EXPECT_EQ(selected, true);
    keep_screenshot("capture-selection", RIGHT_MONITOR);
    // The overlay closes as the capture finishes, so the page answers before it confirms.
    EXPECT_EQ(page_value(overlay(m_right_id), "setTimeout(() => $('.capture-confirm').click(), 0); return true;"),
              true);

    Json chip = page_value("main", R"js(
      await until(() => $('.chip[data-source="screenshot"][data-preview="ready"]'), 'the screenshot chip');
      const chip = $('.chip[data-source="screenshot"]');
      await chip.querySelector('img').decode();
      await painted();
      return { name: chip.querySelector('.chip-name').textContent, path: chip.title,
               size: chip.querySelector('.chip-size').textContent };
    )js");
    ASSERT_TRUE(chip.contains("path")) << chip.dump();
    fs::path const saved = chip["path"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), home() / ".kelvo-enterprise" / "attachments" / "screenshots");
    std::string const bytes = gateway_test::read_file(saved);
    EXPECT_EQ(test_support::png_size(bytes), (std::pair<std::uint32_t, std::uint32_t>(400, 260)));
    EXPECT_TRUE(chip["size"].get<std::string>().ends_with("400×260")) << chip["size"];
    EXPECT_TRUE(viewable(OVERLAY_TITLE).empty());
    EXPECT_FALSE(viewable(MAIN_TITLE).empty());
    keep_screenshot("screenshot-chip", main_window());

    Json sent = page_value("main", R"js(
      $('.composer textarea').value = 'here is my screen';
      $('.composer').requestSubmit();
      const replies = () => $$('.chat-log .entry.assistant.complete').map((entry) => entry.textContent);
      const replied = () => replies().some((text) => text.endsWith('here is my screen'));
      await until(replied, 'the reply');
      await painted();
      const asked = $$('.chat-log .entry.user').pop().querySelector('.entry-attachments');
      return { chips: $$('.chip').length, attached: asked ? asked.textContent : null };
    )js");
    EXPECT_EQ(sent["chips"], 0);
    EXPECT_EQ(sent["attached"], "Attached: pixel.png, " + chip.value("name", ""));
    keep_screenshot("message-sent", main_window());

    auto const sends = gateway_frames("session.send");
    ASSERT_EQ(sends.size(), 1u);
    Json const& params = sends[0]["payload"]["params"];
    EXPECT_EQ(params["sessionId"], "trip-planning") << "the opened session goes on";
    EXPECT_EQ(params["message"], "here is my screen");
    ASSERT_EQ(params["attachments"].size(), 2u) << params.dump();
    Json const& pixel = params["attachments"][0];
    EXPECT_EQ(pixel["name"], "pixel.png");
    EXPECT_EQ(pixel["kind"], "image");
    EXPECT_TRUE(pixel["imageRef"].value("dataUrl", "").starts_with("data:image/png;base64,")) << pixel.dump();
    Json const& screenshot = params["attachments"][1];
    EXPECT_EQ(screenshot["name"], chip["name"]);
    EXPECT_EQ(screenshot["kind"], "image");
    EXPECT_EQ(screenshot["mimeType"], "image/png");
    EXPECT_EQ(screenshot["sizeBytes"], bytes.size());
    EXPECT_EQ(screenshot["imageRef"]["localPath"], saved.string());
    EXPECT_EQ(screenshot["imageRef"]["hasInlineData"], true);
}

TEST_F(StandInPage, AUserWorksThroughSessionsSettingsAttachmentsAndScreenshotsOnTwoMonitors)
{
    run_application([&] {
        ASSERT_FALSE(shell_test::wait_for_record(home(), "webview.renderer_startup", "phase=renderer.ready ",
                                                 FIRST_PAINT_LIMIT).is_null());
        ASSERT_TRUE(shell_test::wait_for_side_panels(home(), PAGE_STEP_LIMIT));
        for (auto const& [name, journey] : std::initializer_list<std::pair<char const*, void (StandInPage::*)()>>{
                 {"session edit and reset", &StandInPage::journey_session_edit_and_reset},
                 {"sessions", &StandInPage::journey_sessions},
                 {"API key", &StandInPage::journey_api_key},
                 {"endpoint test", &StandInPage::journey_endpoint_test},
                 {"paste and remove", &StandInPage::journey_paste_and_remove},
                 {"cancel a capture", &StandInPage::journey_cancel_capture},
                 {"region screenshot", &StandInPage::journey_region_screenshot_and_send}}) {
            SCOPED_TRACE(name);
            (this->*journey)();
            if (HasFatalFailure())
                return;
        }
    });
}

// One monitor as small as a laptop's, with a window manager, the capture driven by the pointer and keyboard
// alone: every control and window-list entry shows and takes a click, no toolbar button moves between modes, and
// Escape closes the list before it cancels.
class SmallScreenCapture : public StandInPage, public testing::WithParamInterface<std::pair<int, int>> {
protected:
    SmallScreenCapture()
        : StandInPage({.width = GetParam().first, .height = GetParam().second, .monitors = {},
                       .probe = {120, 90, 640, 420}, .window_manager = true})
    {
    }


    // The toolbar's controls where the user sees them, each wholly on the screen and the topmost thing at its
    // centre.
    Json toolbar(std::string const& window)
    {
        return page_value(window, R"js(
          const controls = ['.capture-monitor', '.capture-windows-open', '.capture-copy', '.capture-confirm',
                            '.capture-cancel'];
          return controls.map((selector) => {
            const box = $(selector).getBoundingClientRect();
            const inside = box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight;
            const top = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
            return { selector, x: Math.round(box.x), y: Math.round(box.y), width: Math.round(box.width),
                     inside, reachable: top === $(selector) || $(selector).contains(top) };
          });)js");
    }
};

TEST_P(SmallScreenCapture, EveryControlShowsTakesAClickAndStaysInPlace)
{
    auto const [width, height] = GetParam();
    Geometry const screen{0, 0, width, height};
    std::string const tag = std::to_string(width) + "x" + std::to_string(height);
    run_application([&] {
        ASSERT_FALSE(shell_test::wait_for_record(home(), "webview.renderer_startup", "phase=renderer.ready ",
                                                 FIRST_PAINT_LIMIT).is_null());
        ASSERT_TRUE(shell_test::wait_for_side_panels(home(), PAGE_STEP_LIMIT));
        Geometry const shot = on_screen("main", MAIN_TITLE, "$('.chat .screenshot')");
        ASSERT_GT(shot.width, 0);
        click(shot);
        ASSERT_TRUE(shell_test::wait_until([&] { return viewable(OVERLAY_TITLE) == std::vector{screen}; },
                                           PAGE_STEP_LIMIT))
            << "overlays shown: " << viewable(OVERLAY_TITLE).size();
        std::string monitor;
        ASSERT_TRUE(shell_test::wait_until([&] {
            for (auto const& record : shell_test::records_of(home(), "webview.page_load")) {
                auto const message = record.value("message", std::string());
                auto const at = message.find("window=screenshot_capture_");
                if (at != std::string::npos && shell_test::message_contains(record, "event=Finished"))
                    monitor = message.substr(at + 7, message.find(' ', at) - at - 7);
            }
            return !monitor.empty();
        }, PAGE_STEP_LIMIT));
        Json ready = page_value(monitor, R"js(
          await until(() => $('.capture[data-state="ready"]'), 'the frozen capture');
          await painted();
          return $$('.capture-monitor option').map((option) => option.textContent);)js");
        EXPECT_EQ(ready, Json({"Screen · " + std::to_string(width) + "×" + std::to_string(height)}));

        Json const at_start = toolbar(monitor);
        for (auto const& control : at_start) {
            EXPECT_TRUE(control["inside"].get<bool>()) << control.dump();
            EXPECT_TRUE(control["reachable"].get<bool>()) << control.dump();
        }
        keep_screenshot("small-" + tag + "-toolbar", screen);

        // A selection adds its size to the toolbar; the buttons stay where they were.
        m_x->drag(width / 2 - 200, 200, width / 2 + 100, 380);
        page_value(monitor, "await until(() => $('.capture').dataset.selection === 'ready', 'the selection');");
        EXPECT_EQ(toolbar(monitor), at_start);

        // The window list opens on a click, and Escape closes it without ending the capture.
        click(on_screen(monitor, OVERLAY_TITLE, "$('.capture-windows-open')"));
        Json listed = page_value(monitor, R"js(
          await until(() => !$('.capture-windows').hidden && $$('.capture-window').length > 0, 'the window list');
          await painted();
          const list = $('.capture-windows').getBoundingClientRect();
          const bar = $('.capture-toolbar').getBoundingClientRect();
          return { clear: list.bottom <= bar.top && list.top >= 0,
                   entries: $$('.capture-window').map((entry) => {
                     const box = entry.getBoundingClientRect();
                     const top = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
                     return { text: entry.textContent, reachable: top === entry || entry.contains(top) };
                   }) };)js");
        EXPECT_EQ(listed["clear"], true) << "the toolbar covers the list";
        Json const probe_entry = {{"text", std::string("KelvoProbe — ") + PROBE_TITLE}, {"reachable", true}};
        EXPECT_NE(std::ranges::find(listed["entries"], probe_entry), listed["entries"].end()) << listed.dump();
        keep_screenshot("small-" + tag + "-window-list", screen);
        m_x->press(XK_Escape);
        EXPECT_EQ(page_value(monitor, "await until(() => $('.capture-windows').hidden, 'the list to close');"
                                      "return $('.capture').dataset.state;"), "ready");
        EXPECT_EQ(viewable(OVERLAY_TITLE), std::vector{screen}) << "Escape with the list open ended the capture";

        // A click on the probe's entry captures that window; the buttons are still where they were.
        click(on_screen(monitor, OVERLAY_TITLE, "$('.capture-windows-open')"));
        page_value(monitor, "await until(() => !$('.capture-windows').hidden && $$('.capture-window').length > 0,"
                            " 'the window list again'); await painted();");
        click(on_screen(monitor, OVERLAY_TITLE, "$$('.capture-window').find((entry) => entry.textContent === " +
                                                    Json(probe_entry["text"]).dump() + ")"));
        Json picked = page_value(monitor, R"js(
          await until(() => $('.capture').dataset.mode === 'window' && $('.capture').dataset.state === 'ready',
                      'the window capture');
          await painted();
          return $('.capture-size').textContent;)js");
        EXPECT_EQ(picked, std::string(PROBE_TITLE) + " · 640×420");
        EXPECT_EQ(toolbar(monitor), at_start);
        keep_screenshot("small-" + tag + "-window-mode", screen);

        // With the list closed, Escape ends the capture.
        m_x->press(XK_Escape);
        EXPECT_TRUE(shell_test::wait_until(
            [&] { return viewable(OVERLAY_TITLE).empty() && !viewable(MAIN_TITLE).empty(); }, PAGE_STEP_LIMIT));
    });
}

INSTANTIATE_TEST_SUITE_P(LaptopScreens, SmallScreenCapture,
                         testing::Values(std::pair{1280, 800}, std::pair{1024, 768}),
                         [](auto const& info) {
                             return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

// The Settings panel on a laptop's screen with a window manager, driven by the pointer and keyboard alone, on a
// session bus with no Secret Service or with the fake one (tests/fakes/fake_secret_service.py).
class KeyStoreWindow : public StandInPage {
protected:
    KeyStoreWindow()
        : StandInPage({.width = 1280, .height = 800, .monitors = {}, .probe = {0, 0, 1, 1}, .window_manager = true})
    {
    }

    // The fake Secret Service on this test's bus, `env` its settings; true once it owns its name.
    bool start_secret_service(std::map<std::string, std::string> env)
    {
        env["DBUS_SESSION_BUS_ADDRESS"] = m_bus->address();
        auto const script = (fs::path(KELVO_SOURCE_DIR) / "tests/fakes/fake_secret_service.py").string();
        auto const ready = secret_record().string() + ".ready";
        m_secret_service = std::make_unique<shell_test::BackgroundProgram>(
            std::vector<std::string>{"/usr/bin/python3", script, secret_record().string(), ready}, env,
            m_root.path() / "secret-service");
        return shell_test::wait_until([&] { return fs::exists(ready); }, PAGE_STEP_LIMIT);
    }
    fs::path secret_record() const { return m_root.path() / "secret-calls.txt"; }

    // The user closes the keyring's waiting unlock prompt.
    void dismiss_prompt()
    {
        ASSERT_TRUE(shell_test::wait_until([&] {
            return shell_test::read_text(secret_record()).find("Prompt.Prompt") != std::string::npos;
        }, PAGE_STEP_LIMIT));
        auto const run = test_support::run_program(
            {"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
             "/org/freedesktop/secrets/prompt/1", "--method", "org.freedesktop.Secret.Prompt.Dismiss"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::filesystem::rename(secret_record(), secret_record().string() + ".seen"); // the next prompt is new
    }

    // Scrolls the element into the middle of the window, as a user scrolls the right column, and clicks it.
    void scroll_to_and_click(std::string const& selector)
    {
        page_value("main", "$('" + selector + "').scrollIntoView({ block: 'center' }); await painted();");
        click(on_screen("main", MAIN_TITLE, "$('" + selector + "')"));
    }

    // Opens the folded Settings panel with a click on its heading, as a user does; its key is read only then.
    void open_settings()
    {
        scroll_to_and_click(".settings > summary");
        ASSERT_EQ(page_value("main", "await until(() => $('.settings').open, 'Settings open'); return true;"), true);
    }

    // Types a key into the New key field and presses Save key with the pointer.
    void type_key_and_save(std::string const& key)
    {
        scroll_to_and_click(".new-api-key");
        ASSERT_EQ(page_value("main", "await until(() => document.activeElement === $('.new-api-key'), 'the field');"
                                     "return true;"), true);
        shell_test::type_keys(*m_x, key);
        ASSERT_EQ(page_value("main", "const key = " + Json(key).dump() + ";"
                                     "await until(() => $('.new-api-key').value === key, 'the typed key');"
                                     "return true;"), true);
        scroll_to_and_click(".key-store button[type=\"submit\"]");
    }

    std::unique_ptr<shell_test::BackgroundProgram> m_secret_service;
};

// Where keys are kept is said as the rule it is, with or without a keyring.
constexpr char const* KEY_HOME_RULE
    = "Keys are kept in the keyring when the desktop runs one, otherwise in a private file that only you can read.";

// A saved key shows masked beside where keys are kept, the done-message then fades, and nothing below it moves.
class KeyStoreHome : public KeyStoreWindow, public testing::WithParamInterface<bool> {};

TEST_P(KeyStoreHome, ASavedKeySaysWhereItIsKeptAndItsDoneMessageFadesInPlace)
{
    bool const keyring = GetParam();
    // An unlocked keyring that holds no item for the key's account yet.
    if (keyring) {
        ASSERT_TRUE(start_secret_service({{"FAKE_SECRET_LOCKED", "0"}, {"FAKE_SECRET_ACCOUNT", "api_key_other"}}));
    }
    run_application([&] {
        ASSERT_FALSE(shell_test::wait_for_record(home(), "webview.renderer_startup", "phase=renderer.ready ",
                                                 FIRST_PAINT_LIMIT).is_null());
        ASSERT_TRUE(shell_test::wait_for_side_panels(home(), PAGE_STEP_LIMIT));
        ASSERT_NO_FATAL_FAILURE(open_settings());
        Json empty = page_value("main", R"js(
          await until(() => $('.key-status').dataset.stored === 'false', 'the empty store');
          document.documentElement.dataset.statusFadeMs = '300';
          return { text: $('.key-home').textContent };)js");
        EXPECT_EQ(empty, (Json{{"text", KEY_HOME_RULE}}));
        type_key_and_save("sk-kelvo-where-7a1b2c3d4e5f");
        Json saved = page_value("main", R"js(
          await until(() => $('.key-status').dataset.stored === 'true', 'the stored key');
          const button = () => JSON.stringify($('.key-store button[type="submit"]').getBoundingClientRect());
          const before = button();
          const result = $('.key-result').textContent;
          await until(() => $('.key-result').dataset.faded, 'the done-message to fade');
          await painted();
          return { status: $('.key-status').textContent, home: $('.key-home').textContent, result,
                   moved: button() !== before };)js");
        EXPECT_EQ(saved, (Json{{"status", "Stored key: sk-…4e5f"},
                               {"home", KEY_HOME_RULE},
                               {"result", "The key was saved."}, {"moved", false}}));
        keep_screenshot(keyring ? "key-in-keyring" : "key-in-file", main_window());
    });
}

// NB: testing::Bool() would meet Xlib's Bool macro.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutAKeyring, KeyStoreHome, testing::Values(false, true),
                         [](auto const& info) { return std::string(info.param ? "Keyring" : "NoKeyring"); });

// A locked keyring whose prompts wait for the user: Save key shows it is busy while a prompt waits; a dismissed
// prompt leaves one sentence with Unlock, and Unlock asks again and reads the key once the user unlocks.
TEST_F(KeyStoreWindow, ALockedKeyringSaysSoOnceAndUnlockReadsTheKey)
{
    ASSERT_TRUE(start_secret_service({{"FAKE_SECRET_PROMPT", "wait"}}));
    run_application([&] {
        ASSERT_FALSE(shell_test::wait_for_record(home(), "webview.renderer_startup", "phase=renderer.ready ",
                                                 FIRST_PAINT_LIMIT).is_null());
        ASSERT_TRUE(shell_test::wait_for_side_panels(home(), PAGE_STEP_LIMIT));
        ASSERT_NO_FATAL_FAILURE(open_settings());
        type_key_and_save("sk-kelvo-locked-7a1b2c3d4e5f");
        Json waiting = page_value("main", R"js(
          await until(() => $('.key-result').dataset.state === 'busy', 'the busy save');
          return { status: $('.key-status').textContent, result: $('.key-result').textContent,
                   disabled: $('.key-store button[type="submit"]').disabled,
                   busy: document.documentElement.dataset.busy === 'true' };)js");
        EXPECT_EQ(waiting, (Json{{"status", "Waiting for the keyring…"},
                                 {"result", "Saving the key… (the keyring may ask to be unlocked)"},
                                 {"disabled", true}, {"busy", true}}));

        // The read's prompt, then the save's, dismissed: each failure says so once, in its own line.
        ASSERT_NO_FATAL_FAILURE(dismiss_prompt());
        ASSERT_NO_FATAL_FAILURE(dismiss_prompt());
        Json refused = page_value("main", R"js(
          await until(() => $('.key-result').dataset.state === 'error', 'the refusals');
          await painted();
          const text = $('.key-store').innerText;
          return { status: $('.key-status').innerText, result: $('.key-result').innerText,
                   home: $('.key-home').textContent, locked: text.split(/keyring is locked/i).length - 1 };)js");
        EXPECT_EQ(refused, (Json{{"status", "The keyring is locked. Unlock it to use the stored key. Unlock"},
                                 {"result", "The keyring is locked, so the key was not saved. Save again and unlock "
                                            "the keyring when it asks."},
                                 {"home", KEY_HOME_RULE}, {"locked", 2}}));
        keep_screenshot("key-locked", main_window());

        scroll_to_and_click(".key-unlock");
        ASSERT_TRUE(shell_test::wait_until([&] {
            return shell_test::read_text(secret_record()).find("Prompt.Prompt") != std::string::npos;
        }, PAGE_STEP_LIMIT));
        gateway_test::write_file(secret_record().string() + ".unlock", "");
        EXPECT_EQ(page_value("main", R"js(
          await until(() => $('.key-status').dataset.stored === 'true', 'the key read after the unlock');
          return $('.key-status').textContent;)js"), "Stored key: sto…fore");
    });
}

// What a user typed and attached but did not send comes back after a restart: the addresses (never a key or a
// token), and the chips whose files are still there.
TEST_F(KeyStoreWindow, TypedAddressesAndUnsentChipsComeBackAfterARestart)
{
    fs::path const kept = m_root.path() / "notes.txt";
    fs::path const gone = m_root.path() / "draft.txt";
    gateway_test::write_file(kept, "notes\n");
    gateway_test::write_file(gone, "draft\n");
    std::vector<std::pair<std::string, std::string>> const typed{
        {".update-base-url", "https://releases.example.test"},
        {".test-base-url", "http://127.0.0.1:9/v1"},
        {".marketplace-base", "http://127.0.0.1:9"},
        {".test-api-key", "sk-kelvo-typed-7a1b2c3d4e5f"},
        {".marketplace-token", "token-kelvo-typed-7a1b"},
    };
    run_application([&] {
        ASSERT_FALSE(shell_test::wait_for_record(home(), "webview.renderer_startup", "phase=renderer.ready ",
                                                 FIRST_PAINT_LIMIT).is_null());
        ASSERT_TRUE(shell_test::wait_for_side_panels(home(), PAGE_STEP_LIMIT));
        ASSERT_NO_FATAL_FAILURE(open_settings());
        for (auto const& [field, text] : typed) {
            SCOPED_TRACE(field);
            scroll_to_and_click(field);
            page_value("main", "await until(() => document.activeElement === $('" + field + "'), 'the field');");
            shell_test::type_keys(*m_x, text);
            EXPECT_EQ(page_value("main", "const text = " + Json(text).dump() + "; await until(() => $('" + field
                                             + "').value === text, 'the typed text'); return true;"), true);
        }
        // Two files dropped on the window from a file manager, as the shell tells the page of a drop.
        m_app->emit_event_to("main", "window:file-drop", Json{{"paths", {kept.string(), gone.string()}}});
        EXPECT_EQ(page_value("main", "return await until(() => $$('.chip').length === 2, 'the chips');"), true);
    });
    fs::remove(gone);
    // The same home keeps the first run's records: the second run's are the ones after them.
    auto const seen = [&](char const* phase) { return shell_test::renderer_reports(home(), phase).size(); };
    std::size_t const readies = seen("renderer.ready");
    std::size_t const panels = seen("interface.side_panels");
    std::size_t const restores = seen("interface.attachments_restored");
    run_application([&] {
        ASSERT_FALSE(shell_test::next_renderer_report(home(), "renderer.ready", readies, FIRST_PAINT_LIMIT).is_null());
        ASSERT_FALSE(shell_test::next_renderer_report(home(), "interface.side_panels", panels, PAGE_STEP_LIMIT).is_null());
        ASSERT_FALSE(shell_test::next_renderer_report(home(), "interface.attachments_restored", restores,
                                                      PAGE_STEP_LIMIT).is_null());
        Json back = page_value("main", R"js(
          const fields = ['.update-base-url', '.test-base-url', '.marketplace-base', '.test-api-key',
                          '.marketplace-token'];
          return { values: fields.map((field) => $(field).value),
                   chips: $$('.chip .chip-name').map((name) => name.textContent),
                   stored: JSON.stringify(Object.entries(localStorage)) };)js");
        EXPECT_EQ(back["values"], Json({"https://releases.example.test", "http://127.0.0.1:9/v1", "http://127.0.0.1:9",
                                        "", ""}));
        EXPECT_EQ(back["chips"], Json({"notes.txt"})) << "the chip of the removed file stays away";
        std::string const stored = back.value("stored", "");
        EXPECT_EQ(stored.find("7a1b"), std::string::npos) << "no key or token in the page's storage: " << stored;
    });
}

// Alt+K reaches the console's command field while the Console is folded away.
TEST_F(KeyStoreWindow, AltKOpensAFoldedConsole)
{
    run_application([&] {
        ASSERT_FALSE(shell_test::wait_for_record(home(), "webview.renderer_startup", "phase=renderer.ready ",
                                                 FIRST_PAINT_LIMIT).is_null());
        ASSERT_TRUE(shell_test::wait_for_side_panels(home(), PAGE_STEP_LIMIT));
        scroll_to_and_click(".panel.console > summary");
        EXPECT_EQ(page_value("main", "await until(() => !$('.panel.console').open, 'the folded console'); return true;"),
                  true);
        ASSERT_TRUE(shell_test::press_alt(XK_k));
        shell_test::type_keys(*m_x, "ping");
        EXPECT_EQ(page_value("main", R"js(
          const field = $('.panel.console input');
          await until(() => $('.panel.console').open && document.activeElement === field && field.value === 'ping',
                      'the console to open with the typed command in its field');
          return field.value;)js"), "ping");
    });
}

// The window on a laptop's screen with a window manager, driven by the pointer and keyboard: the buttons that ask
// first and Sign in, and the failures that must read as sentences.
class LaptopWindow : public StandInPage, public testing::WithParamInterface<std::pair<int, int>> {
protected:
    LaptopWindow()
        : StandInPage({.width = GetParam().first, .height = GetParam().second, .monitors = {}, .probe = {0, 0, 1, 1},
                       .window_manager = true})
    {
    }

    // A template of the signed-in user's, put in place before the window starts.
    void install_template(std::string const& folder, std::string const& title, bool from_marketplace,
                          std::uint64_t installed_at)
    {
        auto const root = shell_test::signed_in_template_root(home()) / folder;
        test_support::write_file(root / "TEMPLATE.md", "# " + title + "\n");
        test_support::write_file(root / "template-instance.json",
                                 Json{{"schema_version", 1}, {"template_instance_id", "tinst_" + folder},
                                      {"created_at", installed_at}}.dump());
        if (from_marketplace)
            test_support::write_file(root / "template-local-metadata.json", "{}");
    }

    // Starts the window and waits for its whole page; false (with a failure) when it did not come.
    bool started()
    {
        if (shell_test::wait_for_record(home(), "webview.renderer_startup", "phase=renderer.ready ",
                                        FIRST_PAINT_LIMIT).is_null()
            || !shell_test::wait_for_side_panels(home(), PAGE_STEP_LIMIT)) {
            ADD_FAILURE() << "the page did not start";
            return false;
        }
        return true;
    }

    // Scrolls the element into view and answers where it lies on the screen.
    Geometry shown_at(std::string const& element)
    {
        page_value("main", "(" + element + ").scrollIntoView({ block: 'center' }); await painted();");
        return on_screen("main", MAIN_TITLE, element);
    }

    // A click at `fraction` of the way across the area: two clicks far enough apart are two clicks, not one
    // double-click.
    void click_across(Geometry const& area, double fraction)
    {
        m_x->click(area.x + static_cast<int>(area.width * fraction), area.y + area.height / 2);
    }

    void double_click(Geometry const& area)
    {
        click(area);
        click(area);
    }

    // Where every session card, its buttons and the template Delete row lie in the page.
    Json layout()
    {
        return page_value("main", R"js(
          await painted();
          return [...$$('.session-item'), ...$$('.session-actions button'), $('.template-delete'),
                  $('.template-delete-pick')].filter(Boolean).map((node) => {
            const box = node.getBoundingClientRect();
            return [box.x, box.y, box.width, box.height].map(Math.round);
          });)js");
    }

    std::string text_of(std::string const& element) { return page_value("main", "return (" + element + ").textContent;"); }
};

TEST_P(LaptopWindow, AConfirmArmsOnADoubleClickKeepsItsPlaceAndDisarms)
{
    Json script = Json::parse(GATEWAY_SCRIPT);
    script["maintenance"] = true; // the demo's grants, so a template can be deleted
    gateway_test::write_file(m_root.path() / "gateway.json", script.dump());
    install_template("alpha", "Alpha", true, 1700000000000);
    install_template("alpha-copy", "Alpha", false, 1710000000000);
    run_application([&] {
        ASSERT_TRUE(started());
        ASSERT_TRUE(shell_test::sign_in_through_console(*m_x, home(), shell_test::TEMPLATE_GUI_IDENTITY_ARGS,
                                                        PAGE_STEP_LIMIT));
        // Two templates of one title are told apart by where they came from and when they were installed.
        Json names;
        ASSERT_TRUE(shell_test::wait_until([&] {
            auto const lists = shell_test::renderer_reports(home(), "interface.template_installed_list");
            names = lists.empty() ? Json() : shell_test::renderer_report_payload(lists.back())["names"];
            return names.is_array() && names.size() == 2;
        }, PAGE_STEP_LIMIT)) << names.dump();
        std::set<std::string> const told{names[0].get<std::string>(), names[1].get<std::string>()};
        EXPECT_EQ(told, (std::set<std::string>{"Alpha (marketplace, installed 2023-11-14)",
                                               "Alpha (imported, installed 2024-03-09)"}));
        // The first template in Delete's list, picked with the keyboard.
        ASSERT_TRUE(shell_test::press_alt(XK_d));
        m_x->press(XK_Down);
        page_value("main", "await until(() => $('.template-delete-pick').value, 'the picked template'); "
                           "await until(() => $$('.session-item').length === 2, 'both sessions');");

        std::string const old_notes = "$('.session-item[data-session-id=\"old-notes\"] ";
        fs::path const templates = shell_test::signed_in_template_root(home());
        struct Confirm {
            char const* name;
            std::string button;
            char const* idle;
            char const* armed;
            std::function<bool()> done;
        };
        Confirm const confirms[] = {
            {"session reset", old_notes + ".session-reset')", "Reset", "Confirm reset",
             [&] { return gateway_frames("session.reset").size() == 1; }},
            {"template delete", "$('.template-delete')", "Delete", "Confirm delete",
             [&] { return !shell_test::renderer_reports(home(), "interface.template_delete").empty(); }},
            {"session delete", old_notes + ".session-delete')", "Delete", "Confirm delete",
             [&] { return gateway_frames("session.delete").size() == 1; }},
        };
        auto const is = [&](std::string const& button, char const* label) {
            return page_value("main", "return await until(() => (" + button + ").textContent === " + Json(label).dump()
                                          + ", 'the label " + label + "');") == true;
        };
        for (auto const& confirm : confirms) {
            SCOPED_TRACE(confirm.name);
            Geometry const at = shown_at(confirm.button);
            ASSERT_GT(at.width, 0);
            Json const before = layout();

            // A double-click only arms it, and nothing moves or wraps.
            double_click(at);
            ASSERT_TRUE(is(confirm.button, confirm.armed));
            EXPECT_EQ(layout(), before);
            EXPECT_EQ(on_screen("main", MAIN_TITLE, confirm.button), at);
            EXPECT_FALSE(confirm.done());

            // Escape disarms it; so does a press anywhere else, and the time running out.
            m_x->press(XK_Escape);
            EXPECT_TRUE(is(confirm.button, confirm.idle));
            click_across(at, 0.3);
            ASSERT_TRUE(is(confirm.button, confirm.armed));
            click(on_screen("main", MAIN_TITLE, "$('.sessions > header h2')"));
            EXPECT_TRUE(is(confirm.button, confirm.idle));
            page_value("main", "document.documentElement.dataset.confirmMs = '200';");
            click_across(at, 0.3);
            EXPECT_TRUE(is(confirm.button, confirm.idle)) << "an armed button waits a few seconds at most";
            page_value("main", "delete document.documentElement.dataset.confirmMs;");
            EXPECT_FALSE(confirm.done());

            // Two separate clicks do it.
            click_across(at, 0.3);
            ASSERT_TRUE(is(confirm.button, confirm.armed));
            click_across(at, 0.7);
            EXPECT_TRUE(shell_test::wait_until(confirm.done, PAGE_STEP_LIMIT));
        }
        auto const deleted = shell_test::renderer_reports(home(), "interface.template_delete");
        ASSERT_EQ(deleted.size(), 1u);
        EXPECT_TRUE(shell_test::renderer_report_payload(deleted[0]).contains("result")) << deleted[0].dump();
        EXPECT_NE(fs::exists(templates / "alpha" / "TEMPLATE.md"), fs::exists(templates / "alpha-copy" / "TEMPLATE.md"));
        keep_screenshot("confirms-" + std::to_string(GetParam().first), main_window());
    });
}

// Sign in with a browser that opens, then with none: a double-click starts one sign-in, Cancel appears beside
// Sign in rather than under the pointer, and without a browser the sign-in ends with a sentence that says what
// to do, so the next Sign in opens the browser again.
TEST_P(LaptopWindow, SignInStartsOnceAndWithoutABrowserEndsAtOnce)
{
    fs::path const opened = m_root.path() / "opened.txt";
    fs::path const bin = shell_test::make_fake_opener(m_root.path() / "bin", opened);
    m_env.set("PATH", shell_test::path_with_first(bin));
    run_application([&] {
        ASSERT_TRUE(started());
        Geometry const sign_in = shown_at("$('.account-sign-in')");
        ASSERT_GT(sign_in.width, 0);
        double_click(sign_in);
        Json waiting = page_value("main", R"js(
          await until(() => !$('.account-cancel').hidden, 'Cancel');
          await painted();
          const box = (node) => { const b = node.getBoundingClientRect(); return [b.left, b.right, b.top]; };
          return { signIn: box($('.account-sign-in')), cancel: box($('.account-cancel')),
                   disabled: $('.account-sign-in').disabled };)js");
        EXPECT_EQ(waiting["disabled"], true);
        EXPECT_GE(waiting["cancel"][0].get<double>(), waiting["signIn"][1].get<double>()) << waiting.dump();
        Geometry const still = on_screen("main", MAIN_TITLE, "$('.account-sign-in')");
        EXPECT_LE(std::abs(still.x - sign_in.x) + std::abs(still.y - sign_in.y), 1) << "Sign in stays where it was";
        EXPECT_EQ(std::pair(still.width, still.height), std::pair(sign_in.width, sign_in.height));
        ASSERT_TRUE(shell_test::wait_until([&] { return fs::exists(opened); }, PAGE_STEP_LIMIT));
        EXPECT_EQ(shell_test::read_text(opened).find("argc=1"), 0u);
        EXPECT_EQ(shell_test::read_text(opened).find("argc=1", 1), std::string::npos) << "one sign-in started";
        click(on_screen("main", MAIN_TITLE, "$('.account-cancel')"));
        EXPECT_EQ(page_value("main", "return await until(() => $('.account-cancel').hidden && "
                                     "!$('.account-sign-in').disabled && $('.account-answer').textContent, 'the cancel');"),
                  "Sign-in cancelled.");

        // No browser: the opener fails, and the sign-in is over; the opener's words are the detail.
        std::ofstream(bin / "xdg-open", std::ios::trunc) << "#!/bin/sh\nexit 3\n";
        click(sign_in);
        Json failed = page_value("main", R"js(
          const line = await until(() => $('.account-answer[data-state="error"]'), 'the failure');
          return { text: line.firstChild.textContent, detail: line.querySelector('.status-detail').lastChild.textContent,
                   cancel: !$('.account-cancel').hidden, disabled: $('.account-sign-in').disabled };)js");
        EXPECT_EQ(failed.value("text", ""), "No web browser could be opened for sign-in. Set BROWSER to one and try again.");
        EXPECT_EQ(failed.value("detail", ""), "failed to open path via xdg-open: exit status 3");
        EXPECT_EQ(failed["cancel"], false);
        EXPECT_EQ(failed["disabled"], false);

        // With a browser again, Sign in opens it: no sign-in of before is still in the way.
        shell_test::make_fake_opener(bin, opened);
        click(sign_in);
        ASSERT_TRUE(shell_test::wait_until([&] {
            auto const record = shell_test::read_text(opened);
            return record.find("argc=1", record.find("argc=1") + 1) != std::string::npos;
        }, PAGE_STEP_LIMIT));
        click(on_screen("main", MAIN_TITLE, "$('.account-cancel')"));
    });
}

// The failures a user meets first, each in a sentence with the backend's words below it where it has any:
// Export with nothing picked, List without a token, and List with the marketplace's service stopped.
TEST_P(LaptopWindow, FailuresReadAsSentencesThatSayWhatToDo)
{
    // A port that nothing listens on: the marketplace's service, stopped.
    auto stopped = test_support::FakeHttpService::start_fake("fake_marketplace.mjs");
    ASSERT_NE(stopped, nullptr);
    std::string const base = stopped->http_base();
    stopped.reset();
    run_application([&] {
        ASSERT_TRUE(started());
        struct Failure {
            char const* name;
            std::vector<std::pair<std::string, std::string>> typed; // field, text
            std::string button;
            std::string report; // the page's report of the outcome, which holds what it showed
            std::string sentence;
            bool detail;
        };
        Failure const failures[] = {
            {"export with nothing picked", {}, "$('.template-export')", "interface.template_export",
             "Pick a template to export.", false},
            {"list without a token", {{"$('.marketplace-base')", base}}, "$('.marketplace-list')", "interface.marketplace_list",
             "Type your marketplace token first; the marketplace needs it to list its templates.", false},
            {"list with the service stopped", {{"$('.marketplace-token')", "t"}}, "$('.marketplace-list')",
             "interface.marketplace_list", "The marketplace cannot be reached. Check the address and your connection.", true},
        };
        for (auto const& failure : failures) {
            SCOPED_TRACE(failure.name);
            for (auto const& [field, text] : failure.typed) {
                click(shown_at(field));
                page_value("main", "await until(() => document.activeElement === " + field + ", 'the focused field');");
                shell_test::type_keys(*m_x, text);
                Json const typed = page_value("main", "const field = " + field + "; const text = " + Json(text).dump()
                    + "; const end = Date.now() + 10000; while (field.value !== text && Date.now() < end) await painted();"
                      "return { value: field.value, focused: document.activeElement === field };");
                ASSERT_EQ(typed.value("value", ""), text) << typed.dump();
            }
            auto const seen = shell_test::renderer_reports(home(), failure.report).size();
            click(shown_at(failure.button));
            Json const outcome = shell_test::next_renderer_report(home(), failure.report, seen, PAGE_STEP_LIMIT);
            std::string const shown = shell_test::renderer_report_payload(outcome).value("shown", "");
            EXPECT_EQ(shown.substr(0, shown.find('\n')), failure.sentence) << shown;
            EXPECT_EQ(shown.find('\n') != std::string::npos && shown.size() > shown.find('\n') + 1, failure.detail)
                << shown;
        }
        // No sentence, code or address runs past the edge of its panel.
        Json past = page_value("main", R"js(
          await painted();
          return $$('.panel .status:not([hidden])').filter((line) => {
            const panel = line.closest('.panel').getBoundingClientRect();
            return line.scrollWidth > line.clientWidth + 1 || line.getBoundingClientRect().right > panel.right + 0.5;
          }).map((line) => line.className);)js");
        EXPECT_EQ(past, Json::array());
    });
}

INSTANTIATE_TEST_SUITE_P(LaptopScreens, LaptopWindow, testing::Values(std::pair{1280, 800}, std::pair{1024, 768}),
                         [](auto const& info) {
                             return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

} // namespace stand_in_page_test
