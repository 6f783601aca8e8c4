/*
 * Sends a plugin call to its handler by plugin name and gives the handlers a common way to read
 * their arguments. A fixed table is searched first, then the plugins that depend on the program's
 * assembly; when neither has the name, the call is answered with an error here. The argument
 * readers all go through json_argument, which turns a missing member into a null value, so their
 * callers have a single case to check.
 */
#include "shell/gtk/plugin_call.h"

#include "shell/gtk/shell_state.h"
#include "support/str_cat.h"

#include <array>
#include <utility>

namespace shell_gtk {

std::string unsupported_command(PluginCall const& call)
{
    return str_cat("plugin:", call.plugin, "|", call.command, " is not supported by this shell");
}

using PluginHandler = void (*)(PluginCall&&);

// The plugins each build carries: the shell's own plugins always, the others when the program added them.
static PluginHandler handler_for(ShellState const& state, std::string_view plugin)
{
    static constexpr std::array<std::pair<std::string_view, PluginHandler>, 5> BUILT_IN { {
        { "event", handle_event_command },
        { "app", handle_app_command },
        { "window", handle_window_command },
        { "webview", handle_webview_command },
        { "path", handle_path_command },
    } };
    for (auto const& [name, handler] : BUILT_IN) {
        if (name == plugin)
            return handler;
    }
    // A plugin the program did not add gives the same null handler as an unknown name, so the page
    // gets the same error for both.
    auto const& plugins = state.assembly.plugins;
    if (plugin == "dialog" && plugins.dialog)
        return handle_dialog_command;
    if (plugin == "fs" && plugins.file_system)
        return handle_fs_command;
    if (plugin == "shell" && plugins.shell_open)
        return handle_shell_command;
    if (plugin == "global-shortcut" && plugins.global_shortcut)
        return handle_global_shortcut_command;
    return nullptr;
}

void route_plugin_call(PluginCall&& call)
{
    PluginHandler handler = handler_for(call.state, call.plugin);
    if (!handler) {
        // The message is built from `call` before fail sends it; once a handler has taken the
        // call, answering is that handler's duty.
        call.fail(unsupported_command(call));
        return;
    }
    handler(std::move(call));
}

// A static object, so json_argument can return a reference even when there is no member to refer
// to.
static Json const& null_json()
{
    static Json const NULL_VALUE;
    return NULL_VALUE;
}

Json const& json_argument(PluginCall const& call, std::string_view key)
{
    if (!call.payload.is_object())
        return null_json();
    auto found = call.payload.find(key);
    return found == call.payload.end() ? null_json() : *found;
}

std::expected<std::string, std::string> text_argument(PluginCall const& call, std::string_view key)
{
    Json const& value = json_argument(call, key);
    if (!value.is_string())
        return std::unexpected(str_cat("invalid args `", key, "` for command `", call.command, "`: expected a text"));
    return value.get<std::string>();
}

// A value of the wrong type counts as absent: {"ext": 5} gives nullopt, not an error.
std::optional<std::string> optional_text_argument(PluginCall const& call, std::string_view key)
{
    Json const& value = json_argument(call, key);
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

} // namespace shell_gtk
