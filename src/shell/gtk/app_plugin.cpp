// The app plugin: the application's name, version and identifier as the generated context gives them.
#include "shell/gtk/plugin_call.h"

#include "shell/gtk/shell_state.h"

namespace shell_gtk {

void handle_app_command(PluginCall&& call)
{
    auto const& context = call.state.context;
    if (call.command == "name")
        return call.answer(Json(context.config.product_name));
    if (call.command == "version" || call.command == "shell_version")
        return call.answer(Json(context.config.version));
    if (call.command == "identifier")
        return call.answer(Json(context.config.identifier));
    if (call.command == "supports_multiple_windows")
        return call.answer(Json(true));
    // Not installed from a bundle the shell knows.
    if (call.command == "bundle_type")
        return call.answer(Json());
    call.fail(unsupported_command(call));
}

} // namespace shell_gtk
