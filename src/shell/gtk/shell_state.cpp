/*
 * Holds what the GTK shell shares between its windows and carries page messages to commands and
 * their answers back. A message is parsed, checked against the permissions, and handed to a plugin
 * or to the program's invoke handler together with a reply callback. Replies may come from other
 * threads, so they are posted to the main thread, where the window is looked up again by label.
 * The same state passes page loads, navigation, close requests and shortcuts to the program's
 * hooks, and ends the loop when the last window closes.
 */
#include "shell/gtk/shell_state.h"

#include "core/context/app_origin.h"
#include "logging/stderr_line.h"
#include "shell/bridge_message.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/plugin_call.h"
#include "shell/gtk/shell_shortcuts.h"
#include "shell/gtk/single_instance_watch.h"
#include "shell/gtk/web_window.h"
#include "support/ready_json.h"
#include "support/str_cat.h"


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

// The order matters: the shortcuts and windows go while the web context and the loop still exist,
// and the shell's own references to those two are dropped last. Both may be null if they were
// never created.
ShellState::~ShellState()
{
    shortcuts.reset();
    windows.clear();
    single_instance_watch.reset();
    single_instance_claim.reset();
    if (web_context)
        g_object_unref(web_context);
    if (loop)
        g_main_loop_unref(loop);
}

// The pointer is borrowed from `windows` and dies with the entry, so look the label up again in a
// later task and do not keep it.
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

std::string ShellState::page_scripts(std::string_view label) const
{
    std::string scripts = bridge_bootstrap_script(label);
    scripts += assembly.initialization_script;
    for (auto script : context.global_api_scripts)
        scripts += str_cat("\n;", script);
    return scripts;
}

// On the main thread the task has run by the time this returns; from other threads it is only
// queued, and it is dropped if the state has gone by then.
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
    // Other threads may read the directory, so it has its own lock.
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
        // With a token and an id the error can go back to the waiting call in the page; without
        // them there is nobody to answer, so it is only logged.
        if (call.error().token && call.error().id)
            answer_call(window.label(), *call.error().token, *call.error().id, command_failure(call.error().message));
        else
            logging::write_stderr_line(str_cat("[desktop-webview] dropped a bridge message of window=", window.label(), ": ",
                                               call.error().message));
        return;
    }
    // Captures the label and not the window, which may be closed before a slow command finishes.
    // An answer to a window that has gone is dropped.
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

    // This check comes before both the plugin and the program's own commands, so a new route must
    // stay below it. The origin is taken from the window's current address, not from the message.
    auto permit = app_context::check_call(context.permissions, call->command, window.label(), origin_of(window.current_url()));
    if (!permit) {
        reply(command_failure(std::move(permit.error())));
        return;
    }
    std::string_view command = call->command;
    if (command.starts_with("plugin:")) {
        auto bar = command.find('|');
        // The prefix "plugin:" has 7 characters. In "plugin:path|join" the bar is at 11, so the
        // plugin is the 11 - 7 = 4 characters "path" and the command is "join". Without a bar the
        // whole rest names the plugin and the command is empty.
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
    // Through on_main the answer is delivered at once when already on the main thread, unlike the
    // reply callback above, which posts it.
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
    // The directory is updated before the hooks run, so a hook that reads it finds the new
    // address.
    note_window_url(event.window_label, event.url);
    for (auto const& hook : assembly.page_load_hooks)
        hook(app, event);
}

bool ShellState::allow_navigation(WebWindow& window, std::string const& url)
{
    shell::NavigationRequest request { .window_label = window.label(), .url = url, .parts = shell::parse_url_parts(url) };
    for (auto const& plugin : assembly.navigation_plugins) {
        // The first Deny settles it and later plugins are not asked. With no plugins, navigation
        // is allowed.
        if (plugin.on_navigation(app, request) == shell::NavigationVerdict::Deny)
            return false;
    }
    return true;
}

void ShellState::handle_close_request(WebWindow& window)
{
    shell::RunEvent event(shell::RunEventKind::CloseRequested, window.label());
    // The handler may mark the event as prevented, which keeps the window open; without a handler
    // the close goes ahead.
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

void ShellState::handle_shortcut(shell::ShortcutEvent const& event)
{
    if (assembly.plugins.global_shortcut)
        (*assembly.plugins.global_shortcut)(app, event);
}

void ShellState::handle_second_launch(shell::SecondLaunch const& launch)
{
    if (assembly.plugins.single_instance)
        (*assembly.plugins.single_instance)(app, launch);
}

void ShellState::deliver_event(std::string_view event, OrderedJson const& payload, std::optional<std::string_view> window_label)
{
    deliver_event_text(event, ready_json::dump_json(payload), window_label);
}

void ShellState::deliver_event_text(std::string_view event, std::string_view payload,
                                    std::optional<std::string_view> window_label)
{
    // Dumping the name as JSON adds the quotes and escapes. The payload is inserted as it stands,
    // so it must already be valid JSON text. Event "saved" with id 7 and payload {"n":1} gives
    // {"event":"saved","id":7,"payload":{"n":1}}.
    auto const event_text = ready_json::dump_json(OrderedJson(event));
    for (auto const& listener : listeners.listeners_of(event, window_label)) {
        WebWindow* window = find_window(listener.window_label);
        if (!window)
            continue;
        // As {"event": NAME, "id": ID, "payload": VALUE} is written, the payload's text written once for all.
        window->deliver("callback", listener.page_token, listener.handler,
                        str_cat(R"({"event":)", event_text, R"(,"id":)", listener.id, R"(,"payload":)", payload, "}"));
    }
}

void ShellState::close_window(std::string_view label)
{
    auto found = windows.find(label);
    if (found == windows.end())
        return;
    // Listeners and the address are forgotten along with the window, so a later window with the
    // same label does not inherit them.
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
    // The first code is kept: quit(3) followed by the quit(0) of the last closing window still
    // ends with 3. Before the loop exists, only the code is recorded.
    if (!exit_code)
        exit_code = code;
    if (loop)
        g_main_loop_quit(loop);
}

} // namespace shell_gtk
