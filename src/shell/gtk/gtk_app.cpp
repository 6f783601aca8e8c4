#include "shell/gtk/gtk_app.h"

#include "app/context/app_origin.h"
#include "shell/bridge_message.h"
#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/plugin_call.h"
#include "shell/gtk/shell_state.h"
#include "shell/gtk/single_instance_watch.h"
#include "shell/gtk/web_window.h"
#include "support/str_cat.h"

#include <filesystem>
#include <iostream>

namespace shell_gtk {

// ---- ShellState ---------------------------------------------------------------------------------------------

ShellState::ShellState(GtkApp& app, shell::AppAssembly assembly, app_context::AppContext context, GtkAppOptions options)
    : app(app)
    , assembly(std::move(assembly))
    , context(std::move(context))
    , options(std::move(options))
    , runtime(runtime::Runtime::create())
    , path_variables(app_context::system_path_variables())
{
}

ShellState::~ShellState()
{
    windows.clear();
    single_instance_watch.reset();
    single_instance_claim.reset();
    if (web_context)
        g_object_unref(web_context);
    if (loop)
        g_main_loop_unref(loop);
}

WebWindow* ShellState::find_window(std::string_view label)
{
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second.get();
}

std::vector<std::string> ShellState::window_labels() const
{
    std::vector<std::string> labels;
    for (auto const& [label, window] : windows)
        labels.push_back(label);
    return labels;
}

void ShellState::on_main(std::move_only_function<void(ShellState&)> task)
{
    if (on_main_thread()) {
        task(*this);
        return;
    }
    run_on_main([weak = weak_from_this(), task = std::move(task)]() mutable {
        if (auto state = weak.lock())
            task(*state);
    });
}

void ShellState::note_window_url(std::string_view label, std::string url)
{
    std::lock_guard lock(directory_mutex);
    directory[std::string(label)] = std::move(url);
}

static app_context::PageOrigin origin_of(std::string const& url)
{
    std::string_view text = url;
    std::string_view origin = app_context::CUSTOM_SCHEME_ORIGIN;
    if (text.starts_with(origin) && (text.size() == origin.size() || text[origin.size()] == '/'))
        return app_context::PageOrigin { .kind = app_context::OriginKind::Local, .url = {} };
    return app_context::PageOrigin { .kind = app_context::OriginKind::Remote, .url = url };
}

void ShellState::handle_bridge_message(WebWindow& window, std::string_view text)
{
    auto call = shell::parse_bridge_message(text);
    if (!call) {
        if (call.error().token && call.error().id)
            answer_call(window.label(), *call.error().token, *call.error().id, command_failure(call.error().message));
        else
            std::cerr << "[desktop-webview] dropped a bridge message of window=" << window.label() << ": "
                      << call.error().message << '\n';
        return;
    }
    ReplyChannel reply = [weak = weak_from_this(), label = window.label(), token = call->token, id = call->id](
                             CommandResult result) {
        // The answer text is made here, on whatever thread finished the call; only the main thread touches
        // the state and the page.
        std::string answer = shell::bridge_answer_text(result);
        run_on_main([weak, label, token, id, answer = std::move(answer)] {
            auto state = weak.lock();
            if (!state)
                return;
            if (WebWindow* target = state->find_window(label))
                target->deliver("answer", token, id, answer);
        });
    };

    auto permit = app_context::check_call(context.permissions, call->command, window.label(), origin_of(window.current_url()));
    if (!permit) {
        reply(command_failure(std::move(permit.error())));
        return;
    }
    std::string_view command = call->command;
    if (command.starts_with("plugin:")) {
        auto bar = command.find('|');
        std::string plugin(command.substr(7, bar == std::string_view::npos ? std::string_view::npos : bar - 7));
        std::string name(bar == std::string_view::npos ? std::string_view() : command.substr(bar + 1));
        route_plugin_call(PluginCall { .state = *this,
            .window_label = window.label(),
            .page_token = call->token,
            .plugin = std::move(plugin),
            .command = std::move(name),
            .payload = std::move(call->payload),
            .permit = std::move(*permit),
            .reply = std::move(reply) });
        return;
    }
    if (!assembly.invoke_handler) {
        reply(command_failure(str_cat("Command ", command, " not found")));
        return;
    }
    (*assembly.invoke_handler)(app,
        Invocation { .command = std::move(call->command),
            .payload = std::move(call->payload),
            .reply = std::move(reply),
            .window_label = window.label() });
}

void ShellState::answer_call(std::string label, std::string token, std::uint64_t id, CommandResult const& result)
{
    std::string answer = shell::bridge_answer_text(result);
    on_main([label = std::move(label), token = std::move(token), id, answer = std::move(answer)](ShellState& state) {
        if (WebWindow* window = state.find_window(label))
            window->deliver("answer", token, id, answer);
    });
}

void ShellState::handle_page_load(WebWindow& window, shell::PageLoadPhase phase)
{
    // A new page starts without the listeners of the one it replaces.
    if (phase == shell::PageLoadPhase::Started)
        listeners.forget_window(window.label());
    shell::PageLoadEvent event { .window_label = window.label(), .url = window.current_url(), .phase = phase };
    note_window_url(event.window_label, event.url);
    for (auto const& hook : assembly.page_load_hooks)
        hook(app, event);
}

bool ShellState::allow_navigation(WebWindow& window, std::string const& url)
{
    shell::NavigationRequest request { .window_label = window.label(), .url = url, .parts = shell::parse_url_parts(url) };
    for (auto const& plugin : assembly.navigation_plugins) {
        if (plugin.on_navigation(app, request) == shell::NavigationVerdict::Deny)
            return false;
    }
    return true;
}

void ShellState::handle_close_request(WebWindow& window)
{
    shell::RunEvent event(shell::RunEventKind::CloseRequested, window.label());
    if (run_handler)
        (*run_handler)(app, event);
    if (event.close_prevented())
        return;
    // NB: The window is inside its own signal handler here, so it goes on the next turn of the loop.
    run_on_main([weak = weak_from_this(), label = window.label()] {
        if (auto state = weak.lock())
            state->close_window(label);
    });
}

void ShellState::handle_second_launch(shell::SecondLaunch const& launch)
{
    if (assembly.plugins.single_instance)
        (*assembly.plugins.single_instance)(app, launch);
}

void ShellState::deliver_event(std::string_view event, Json const& payload, std::optional<std::string_view> window_label)
{
    for (auto const& listener : listeners.listeners_of(event, window_label)) {
        WebWindow* window = find_window(listener.window_label);
        if (!window)
            continue;
        Json message { { "event", event }, { "id", listener.id }, { "payload", payload } };
        window->deliver("callback", listener.page_token, listener.handler,
                        message.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

void ShellState::close_window(std::string_view label)
{
    auto found = windows.find(label);
    if (found == windows.end())
        return;
    listeners.forget_window(label);
    {
        std::lock_guard lock(directory_mutex);
        directory.erase(std::string(label));
    }
    windows.erase(found);
    if (windows.empty())
        quit(0);
}

void ShellState::quit(int code)
{
    if (!exit_code)
        exit_code = code;
    if (loop)
        g_main_loop_quit(loop);
}

// ---- GtkApp -------------------------------------------------------------------------------------------------

std::expected<std::unique_ptr<GtkApp>, std::string> GtkApp::build(
    shell::AppAssembly assembly, app_context::AppContext context, GtkAppOptions options)
{
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("cannot open the display; is DISPLAY set?"));
    std::unique_ptr<GtkApp> app(new GtkApp(nullptr));
    app->m_state = std::make_shared<ShellState>(*app, std::move(assembly), std::move(context), std::move(options));
    return app;
}

GtkApp::~GtkApp()
{
    // Tasks may still answer calls or emit events; they must end while the state they reach is whole.
    m_state->runtime->shutdown();
}

app_context::AppContext const& GtkApp::context() const
{
    return m_state->context;
}

static std::string page_scripts(ShellState const& state, std::string_view label)
{
    std::string scripts = bridge_bootstrap_script(label);
    scripts += state.assembly.initialization_script;
    for (auto script : state.context.global_api_scripts)
        scripts += str_cat("\n;", script);
    return scripts;
}

// Handed-over launches and the claim's errors; the claim itself stays in the state until exit.
static std::expected<bool, std::string> claim_instance(ShellState& state)
{
    if (!state.assembly.plugins.single_instance)
        return true;
    auto folder = state.options.single_instance_folder
        ? std::expected<std::filesystem::path, std::string>(*state.options.single_instance_folder)
        : shell::single_instance_folder();
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    std::error_code no_folder;
    shell::SecondLaunch launch { .args = state.options.args, .cwd = std::filesystem::current_path(no_folder).string() };
    auto outcome = shell::claim_single_instance(*folder, state.context.config.identifier, launch);
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    if (std::holds_alternative<shell::HandedOver>(*outcome))
        return false;
    state.single_instance_claim = std::move(std::get<std::unique_ptr<shell::SingleInstanceClaim>>(*outcome));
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
        auto window = WebWindow::create(state, config, page_scripts(state, config.label));
        state.note_window_url(config.label, window->current_url());
        state.windows[config.label] = std::move(window);
    }
    if (state.assembly.setup) {
        auto setup = (*state.assembly.setup)(state.app);
        if (!setup) {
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
    if (!*claimed)
        return 0;

    state.web_context = webkit_web_context_new();
    register_asset_scheme(state.web_context, state);
    state.loop = g_main_loop_new(nullptr, FALSE);

    std::optional<std::string> failure;
    run_on_main([weak = state.weak_from_this(), &failure] {
        if (auto locked = weak.lock())
            start_application(*locked, failure);
    });
    g_main_loop_run(state.loop);

    if (failure) {
        state.windows.clear();
        return std::unexpected(std::move(*failure));
    }
    int code = state.exit_code.value_or(0);
    shell::RunEvent exit(shell::RunEventKind::Exit, "", code);
    if (state.run_handler)
        (*state.run_handler)(*this, exit);
    state.windows.clear();
    state.single_instance_watch.reset();
    state.single_instance_claim.reset();
    return code;
}

void GtkApp::emit_event(std::string_view event, Json const& payload)
{
    if (!shell::is_valid_event_name(event)) {
        std::cerr << "[desktop-webview] dropped an event with an invalid name: " << event << '\n';
        return;
    }
    m_state->on_main([event = std::string(event), payload](ShellState& state) {
        state.deliver_event(event, payload, std::nullopt);
    });
}

void GtkApp::emit_event_to(std::string_view window_label, std::string_view event, Json const& payload)
{
    if (!shell::is_valid_event_name(event)) {
        std::cerr << "[desktop-webview] dropped an event with an invalid name: " << event << '\n';
        return;
    }
    m_state->on_main([label = std::string(window_label), event = std::string(event), payload](ShellState& state) {
        state.deliver_event(event, payload, std::string_view(label));
    });
}

std::optional<std::pair<double, double>> GtkApp::cursor_position()
{
    if (!m_state->on_main_thread())
        return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return std::pair<double, double>(x, y);
}

runtime::Runtime& GtkApp::runtime()
{
    return *m_state->runtime;
}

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
    if (!m_state->on_main_thread())
        return std::unexpected(std::string("window visibility is only known on the event-loop thread"));
    WebWindow* window = m_state->find_window(label);
    if (!window)
        return std::unexpected(str_cat("window not found: ", label));
    return window->is_visible();
}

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
    m_state->on_main([label = std::string(label), script = std::move(script)](ShellState& state) {
        if (WebWindow* window = state.find_window(label))
            window->evaluate(script);
    });
    return {};
}

void GtkApp::request_exit(int exit_code)
{
    m_state->on_main([exit_code](ShellState& state) { state.quit(exit_code); });
}

std::expected<void, std::string> GtkApp::register_global_shortcut(std::string_view)
{
    return std::unexpected(std::string("global shortcuts are not supported by this shell yet"));
}

// Nothing is ever registered, so there is nothing to remove.
std::expected<void, std::string> GtkApp::unregister_global_shortcut(std::string_view)
{
    return {};
}

} // namespace shell_gtk
