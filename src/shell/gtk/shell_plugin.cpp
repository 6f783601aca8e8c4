// The shell plugin's one command the interface may use: open a web, mail or telephone address with the system's
// handler. Other paths and named programs are refused, so a page cannot start local programs or files.
#include "shell/gtk/plugin_call.h"

#include "platform/shell_open.h"
#include "shell/gtk/shell_state.h"
#include "shell/url_parts.h"
#include "support/str_cat.h"

namespace shell_gtk {

static bool may_open(std::string_view address)
{
    auto parts = shell::parse_url_parts(address);
    if (!parts)
        return false;
    if (parts->scheme == "http" || parts->scheme == "https")
        return !parts->host.empty();
    return parts->scheme == "mailto" || parts->scheme == "tel";
}

void handle_shell_command(PluginCall&& call)
{
    if (call.command != "open")
        return call.fail(unsupported_command(call));
    auto path = text_argument(call, "path");
    if (!path)
        return call.fail(std::move(path.error()));
    if (!json_argument(call, "with").is_null())
        return call.fail("opening with a named program is not supported");
    if (!may_open(*path))
        return call.fail(str_cat("refusing to open `", *path, "`: only http, https, mailto and tel addresses may be opened"));
    call.state.runtime->spawn_blocking([address = std::move(*path), reply = std::move(call.reply)]() mutable {
        auto opened = platform_shell::open_path(address);
        if (!opened)
            return reply(command_failure(std::move(opened.error())));
        reply(Json());
    });
}

} // namespace shell_gtk
