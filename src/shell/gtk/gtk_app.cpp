/*
 * Starts the application, runs its main loop and lets other threads reach windows that only the
 * main thread may touch. The shared ShellState holds the windows, loop, shortcuts and instance
 * claim; GtkApp is a thin front over it. Window operations check the label against a mutex-guarded
 * directory, then post the work to the main thread, where the window is looked up again. Tasks
 * that may outlive the application hold the state weakly. `build` must come first, then `run`,
 * which blocks until the loop quits and then takes the windows and claim down in order.
 */
#include "shell/gtk/gtk_app.h"

#include "logging/stderr_line.h"
#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/native_file_dialog.h"
#include "shell/gtk/shell_shortcuts.h"
#include "shell/gtk/shell_state.h"
#include "shell/gtk/single_instance_watch.h"
#include "shell/gtk/web_window.h"
#include "shell/overlay/gtk_overlay_host.h"
#include "support/str_cat.h"
#include "support/strict_json.h"

#include <filesystem>
#include <future>

namespace shell_gtk {

std::expected<std::unique_ptr<GtkApp>, std::string> GtkApp::build(
    shell::AppAssembly assembly, app_context::AppContext context, GtkAppOptions options)
{
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("cannot open the display; is DISPLAY set?"));
    std::unique_ptr<GtkApp> app(new GtkApp());
    // The state keeps a reference to the application, which is why GtkApp lives on the heap and is
    // neither copied nor moved.
    app->m_state = std::make_shared<ShellState>(*app, std::move(assembly), std::move(context), std::move(options));
    // The state owns the shortcuts, so a strong pointer in their callback would form a cycle and
    // neither would ever be freed. The event is posted to the main loop, and is dropped if the
    // state has gone by the time the task runs.
    app->m_state->shortcuts = std::make_unique<ShellShortcuts>(
        [weak = std::weak_ptr<ShellState>(app->m_state)](shell::ShortcutEvent event) {
            run_on_main([weak, event = std::move(event)] {
                if (auto state = weak.lock())
                    state->handle_shortcut(event);
            });
        });
    app->m_overlay = std::make_unique<cua_overlay::GtkTakeoverOverlayHost>();
    return app;
}

GtkApp::GtkApp() = default;

GtkApp::~GtkApp()
{
    // Tasks may still answer calls or emit events; they must end while the state they reach is whole.
    m_state->runtime->shutdown();
    // `takeover_overlay_host` hands out a bare pointer to this object, so it goes only after the
    // runtime has been shut down.
    m_overlay.reset();
}

app_context::AppContext const& GtkApp::context() const
{
    return m_state->context;
}

// Handed-over launches and the claim's errors; the claim itself stays in the state until exit.
static std::expected<bool, std::string> claim_instance(ShellState& state)
{
    // True tells `run` to go on starting, with or without a claim; false means a running instance
    // has taken this launch over.
    if (!state.assembly.plugins.single_instance)
        return true;
    auto folder = state.options.single_instance_folder
        ? std::expected<std::filesystem::path, std::string>(*state.options.single_instance_folder)
        : shell::single_instance_folder();
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    // A working folder that cannot be read, for example because it was deleted, must not stop the
    // launch: the error is dropped and an empty `cwd` is sent.
    std::error_code no_folder;
    shell::SecondLaunch launch { .args = state.options.args, .cwd = std::filesystem::current_path(no_folder).string() };
    auto outcome = shell::claim_single_instance(*folder, state.context.config.identifier, launch);
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    if (std::holds_alternative<shell::HandedOver>(*outcome))
        return false;
    state.single_instance_claim = std::move(std::get<std::unique_ptr<shell::SingleInstanceClaim>>(*outcome));
    // The watch works on the claim it is given here, so wherever both are released the watch has
    // to go first.
    state.single_instance_watch = std::make_unique<SingleInstanceWatch>(*state.single_instance_claim,
        [&state](shell::SecondLaunch const& second) { state.handle_second_launch(second); });
    return true;
}

// Runs once the loop turns: the configured windows, then the setup hook, then Ready.
static void start_application(ShellState& state, std::optional<std::string>& failure)
{
    for (auto const& config : state.context.config.app.windows) {
        if (!config.create)
            continue;
        // Only the window labelled "main" has its place kept; the others open as configured.
        auto place_file = config.label == "main" ? state.options.main_window_place_file : std::nullopt;
        auto window = WebWindow::create(state, config, state.page_scripts(config.label), std::move(place_file),
                                        state.options.first_show_wait);
        state.note_window_url(config.label, window->current_url());
        state.windows[config.label] = std::move(window);
    }
    if (state.assembly.setup) {
        auto setup = (*state.assembly.setup)(state.app);
        if (!setup) {
            // `failure` belongs to the frame of `run`, which reads it once the loop has quit. It
            // then answers this error, so the code 1 given to `quit` is not what the caller sees,
            // and Ready is not delivered.
            failure = std::move(setup.error());
            state.quit(1);
            return;
        }
    }
    shell::RunEvent ready(shell::RunEventKind::Ready, "");
    if (state.run_handler)
        (*state.run_handler)(state.app, ready);
}

std::expected<int, std::string> GtkApp::run(shell::RunEventHandler handler)
{
    ShellState& state = *m_state;
    state.run_handler = std::move(handler);
    auto claimed = claim_instance(state);
    if (!claimed)
        return std::unexpected(str_cat("single instance: ", claimed.error()));
    // Handed over: answers before a web context, loop or window is made, and without Ready or
    // Exit.
    if (!*claimed)
        return 0;

    state.web_context = webkit_web_context_new();
    register_asset_scheme(state.web_context, state);
    state.loop = g_main_loop_new(nullptr, FALSE);

    std::optional<std::string> failure;
    // Posting before the loop runs is enough, because `run_on_main` only queues the task.
    // `failure` can be captured by reference since this frame stays in place while
    // `g_main_loop_run` blocks.
    run_on_main([weak = state.weak_from_this(), &failure] {
        if (auto locked = weak.lock())
            start_application(*locked, failure);
    });
    g_main_loop_run(state.loop);

    // After a failed setup the handler gets no Exit, just as it got no Ready. Windows created
    // before the hook ran are still closed here.
    if (failure) {
        state.windows.clear();
        return std::unexpected(std::move(*failure));
    }
    // A loop that ended without a recorded exit code counts as success, 0.
    int code = state.exit_code.value_or(0);
    shell::RunEvent exit(shell::RunEventKind::Exit, "", code);
    if (state.run_handler)
        (*state.run_handler)(*this, exit);
    // Closed only after the Exit handler has returned, so the handler still finds the windows. The
    // watch then goes before the claim it works on.
    state.windows.clear();
    state.single_instance_watch.reset();
    state.single_instance_claim.reset();
    return code;
}

void GtkApp::run_on_main_thread(std::move_only_function<void(shell::AppHandle&)> task)
{
    m_state->on_main([task = std::move(task)](ShellState& state) mutable { task(state.app); });
}

// Callable from any thread. The tap sees the event first, on the calling thread; the windows get
// it from a task on the main thread, which owns copies of the name and payload because the
// caller's references may be gone by then.
void GtkApp::emit_event(std::string_view event, OrderedJson const& payload)
{
    if (!shell::is_valid_event_name(event)) {
        logging::write_stderr_line(str_cat("[desktop-webview] dropped an event with an invalid name: ", event));
        return;
    }
    if (m_state->options.event_tap)
        m_state->options.event_tap(event, payload);
    m_state->on_main([event = std::string(event), payload](ShellState& state) {
        state.deliver_event(event, payload, std::nullopt);
    });
}

// Works like `emit_event` but for one window. The tap is not told the label, and a label without a
// window is not reported to the caller.
void GtkApp::emit_event_to(std::string_view window_label, std::string_view event, OrderedJson const& payload)
{
    if (!shell::is_valid_event_name(event)) {
        logging::write_stderr_line(str_cat("[desktop-webview] dropped an event with an invalid name: ", event));
        return;
    }
    if (m_state->options.event_tap)
        m_state->options.event_tap(event, payload);
    m_state->on_main([label = std::string(window_label), event = std::string(event), payload](ShellState& state) {
        // The view points into the task's own copy of the label, which lives until the delivery
        // returns.
        state.deliver_event(event, payload, std::string_view(label));
    });
}

void GtkApp::emit_ready_event(std::string_view event, ReadyJson const& payload)
{
    if (!shell::is_valid_event_name(event)) {
        logging::write_stderr_line(str_cat("[desktop-webview] dropped an event with an invalid name: ", event));
        return;
    }
    // The payload is already text, so it is parsed only when a tap wants a value. Text that does
    // not parse is kept from the tap but still delivered to the windows.
    if (m_state->options.event_tap) {
        if (auto value = strict_json::parse_outside_ordered(payload.text()))
            m_state->options.event_tap(event, *value);
    }
    // NB: The task holds the one text, shared, not a copy of it.
    m_state->on_main([event = std::string(event), payload](ShellState& state) {
        state.deliver_event_text(event, payload.text(), std::nullopt);
    });
}

runtime::Runtime& GtkApp::runtime()
{
    return *m_state->runtime;
}

// Reads the directory under its mutex and not `windows`, which belongs to the main thread; that is
// what makes the check usable from any thread.
bool GtkApp::window_exists(std::string_view label)
{
    std::lock_guard lock(m_state->directory_mutex);
    return m_state->directory.contains(label);
}

// Checks that the window exists, then runs the operation on the main thread (now, when called there).
static std::expected<void, std::string> window_operation(GtkApp& app, ShellState& state, std::string_view label,
                                                         void (WebWindow::*operation)())
{
    if (!app.window_exists(label))
        return std::unexpected(str_cat("window not found: ", label));
    // The window can close between the check above and this task, so it is looked up again and a
    // missing one is skipped. Success therefore means that the request was accepted, not that the
    // operation has happened.
    state.on_main([label = std::string(label), operation](ShellState& main) {
        if (WebWindow* window = main.find_window(label))
            (window->*operation)();
    });
    return {};
}

std::expected<void, std::string> GtkApp::show_window(std::string_view label)
{
    return window_operation(*this, *m_state, label, &WebWindow::show);
}

std::expected<void, std::string> GtkApp::hide_window(std::string_view label)
{
    return window_operation(*this, *m_state, label, &WebWindow::hide);
}

std::expected<void, std::string> GtkApp::unminimize_window(std::string_view label)
{
    return window_operation(*this, *m_state, label, &WebWindow::unminimize);
}

std::expected<void, std::string> GtkApp::focus_window(std::string_view label)
{
    return window_operation(*this, *m_state, label, &WebWindow::focus);
}

std::expected<bool, std::string> GtkApp::is_window_visible(std::string_view label)
{
    // The answer has to come from the live window at once, so a call from another thread gets an
    // error instead of waiting for the main thread.
    if (!m_state->on_main_thread())
        return std::unexpected(std::string("window visibility is only known on the event-loop thread"));
    WebWindow* window = m_state->find_window(label);
    if (!window)
        return std::unexpected(str_cat("window not found: ", label));
    return window->is_visible();
}

std::expected<bool, std::string> GtkApp::is_window_focused(std::string_view label)
{
    if (!m_state->on_main_thread())
        return std::unexpected(std::string("window focus is only known on the event-loop thread"));
    WebWindow* window = m_state->find_window(label);
    if (!window)
        return std::unexpected(str_cat("window not found: ", label));
    return window->is_focused();
}

// Answers a copy of the address noted in the directory, taken under the lock, so any thread may
// ask without touching the web view.
std::expected<std::string, std::string> GtkApp::window_url(std::string_view label)
{
    std::lock_guard lock(m_state->directory_mutex);
    auto found = m_state->directory.find(label);
    if (found == m_state->directory.end())
        return std::unexpected(str_cat("window not found: ", label));
    return found->second;
}

std::expected<void, std::string> GtkApp::evaluate_script(std::string_view label, std::string script)
{
    if (!window_exists(label))
        return std::unexpected(str_cat("window not found: ", label));
    // The script's own result or error does not come back through this call; an empty answer only
    // says that the window existed when asked.
    m_state->on_main([label = std::string(label), script = std::move(script)](ShellState& state) {
        if (WebWindow* window = state.find_window(label))
            window->evaluate(script);
    });
    return {};
}

std::expected<void, std::string> GtkApp::navigate(std::string_view label, std::string url)
{
    if (!window_exists(label))
        return std::unexpected(str_cat("window not found: ", label));
    m_state->on_main([label = std::string(label), url = std::move(url)](ShellState& state) {
        if (WebWindow* window = state.find_window(label))
            window->load(url);
    });
    return {};
}

void GtkApp::request_exit(int exit_code)
{
    m_state->on_main([exit_code](ShellState& state) { state.quit(exit_code); });
}

void GtkApp::release_single_instance()
{
    // Resetting an empty pointer does nothing, so a second release, or the one at the end of
    // `run`, is harmless.
    auto release = [](ShellState& state) {
        state.single_instance_watch.reset();
        state.single_instance_claim.reset();
    };
    if (m_state->on_main_thread()) {
        release(*m_state);
        return;
    }
    // NB: The caller starts the next instance right after this, so it waits for the release (bounded, in case
    // the loop has already gone).
    auto released = std::make_shared<std::promise<void>>();
    // The promise is shared because the task may run after the wait below has given up and this
    // frame is gone. A task dropped unrun costs the full 2 seconds, since the reference held here
    // keeps the promise from breaking early.
    auto done = released->get_future();
    m_state->on_main([release, released](ShellState& state) {
        release(state);
        released->set_value();
    });
    (void)done.wait_for(std::chrono::seconds(2));
}

std::expected<void, std::string> GtkApp::register_global_shortcut(std::string_view accelerator)
{
    // Not posted like the window operations: the facility is called on the caller's thread, so its
    // own result is what comes back.
    return m_state->shortcuts->register_shortcut(accelerator);
}

std::expected<void, std::string> GtkApp::unregister_global_shortcut(std::string_view accelerator)
{
    return m_state->shortcuts->unregister_shortcut(accelerator);
}

std::expected<bool, std::string> GtkApp::is_global_shortcut_registered(std::string_view accelerator)
{
    return m_state->shortcuts->is_registered(accelerator);
}

cua_overlay::TakeoverOverlayHost* GtkApp::takeover_overlay_host()
{
    return m_overlay.get();
}

void GtkApp::show_open_file_dialog(shell::FileDialogRequest request, shell::FileDialogSender answer)
{
    // The state is passed on as a weak pointer, so a waiting dialog request does not keep the
    // application's state alive.
    show_native_file_dialog(m_state, FileDialogAction::Open, std::move(request), std::move(answer));
}

void GtkApp::show_save_file_dialog(shell::FileDialogRequest request, shell::FileDialogSender answer)
{
    show_native_file_dialog(m_state, FileDialogAction::Save, std::move(request), std::move(answer));
}

} // namespace shell_gtk
