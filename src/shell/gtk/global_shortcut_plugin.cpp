// The global-shortcut plugin's commands for the interface, over the shell's shortcut facility. Presses of what
// the page registers reach the application's shortcut handler like every other registered combination.
#include "shell/gtk/plugin_call.h"

#include "shell/gtk/shell_state.h"

namespace shell_gtk {

// Answers the `shortcuts` argument whole or not at all. Items that are not texts are skipped while
// collecting, so the size comparison exposes them: `["Ctrl+A", 5]` collects 1 of 2 and is refused,
// while an empty array collects 0 of 0 and passes.
static std::expected<std::vector<std::string>, std::string> shortcut_list(PluginCall const& call)
{
    Json const& value = json_argument(call, "shortcuts");
    std::vector<std::string> shortcuts;
    if (value.is_array()) {
        for (auto const& item : value) {
            if (item.is_string())
                shortcuts.push_back(item.get<std::string>());
        }
        if (shortcuts.size() == value.size())
            return shortcuts;
    }
    return std::unexpected("invalid args `shortcuts` for command `" + call.command + "`: expected texts");
}

void handle_global_shortcut_command(PluginCall&& call)
{
    if (call.command == "is_registered") {
        auto shortcut = text_argument(call, "shortcut");
        if (!shortcut)
            return call.fail(std::move(shortcut.error()));
        auto registered = call.state.app.is_global_shortcut_registered(*shortcut);
        if (!registered)
            return call.fail(std::move(registered.error()));
        return call.answer(Json(*registered));
    }
    // Checked before the argument is read, so that below this point whatever is not `register`
    // must be `unregister`.
    if (call.command != "register" && call.command != "unregister")
        return call.fail(unsupported_command(call));
    auto shortcuts = shortcut_list(call);
    if (!shortcuts)
        return call.fail(std::move(shortcuts.error()));
    // Shortcuts are handled in order and the first error ends the command: if the second of three
    // fails, the first keeps its new state and the third is not tried.
    for (auto const& shortcut : *shortcuts) {
        auto done = call.command == "register" ? call.state.app.register_global_shortcut(shortcut)
                                               : call.state.app.unregister_global_shortcut(shortcut);
        if (!done)
            return call.fail(std::move(done.error()));
    }
    call.answer(Json());
}

} // namespace shell_gtk
