// One permitted call of a shell plugin ("plugin:NAME|COMMAND") and the plugins' entry points. Private to the
// GTK shell. A handler runs on the main thread and answers through `reply` exactly once, at once or later (from
// the blocking pool or a dialog's response).
#pragma once

#include "core/bridge/invocation.h"
#include "core/context/acl_check.h"
#include "support/json.h"

#include <string>
#include <string_view>

namespace shell_gtk {

struct ShellState;

struct PluginCall {
    ShellState& state;
    std::string window_label;
    std::string page_token;
    std::string plugin;
    std::string command;
    Json payload;
    app_context::CallPermit permit;
    ReplyChannel reply;

    void answer(CommandResult result) { reply(std::move(result)); }
    void fail(std::string message) { reply(command_failure(std::move(message))); }
};

// "plugin:NAME|COMMAND is not supported by this shell".
[[nodiscard]] std::string unsupported_command(PluginCall const& call);

// Answers the call with the plugin's handler, or the unsupported error for a plugin this build lacks.
void route_plugin_call(PluginCall&& call);

// The handlers, one per plugin. Each answers the unsupported error for a command it does not implement.
void handle_event_command(PluginCall&& call);
void handle_app_command(PluginCall&& call);
void handle_window_command(PluginCall&& call);
void handle_webview_command(PluginCall&& call);
void handle_path_command(PluginCall&& call);
void handle_dialog_command(PluginCall&& call);
void handle_fs_command(PluginCall&& call);
void handle_shell_command(PluginCall&& call);
void handle_global_shortcut_command(PluginCall&& call);

// Argument reading for the handlers: the member of the payload object, or an error text naming it.
[[nodiscard]] std::expected<std::string, std::string> text_argument(PluginCall const& call, std::string_view key);
[[nodiscard]] std::optional<std::string> optional_text_argument(PluginCall const& call, std::string_view key);
[[nodiscard]] Json const& json_argument(PluginCall const& call, std::string_view key);

} // namespace shell_gtk
