// The shell's own start-up script, first in every page: it defines window.__KELVO_INTERNALS__ (invoke,
// registerCallback, unregisterCallback, metadata) over the web view's message channel, and the one function
// through which the shell hands answers and callback values back to the page. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace shell_gtk {

// The web view's message channel: window.webkit.messageHandlers.kelvoBridge.
inline constexpr std::string_view BRIDGE_CHANNEL = "kelvoBridge";

// The fixed body the shell runs in a page, with the arguments kind ("answer" or "callback"), token, id and
// message (JSON text) passed as values, never as script text.
inline constexpr std::string_view DELIVER_FUNCTION_BODY =
    "const deliver = window.__KELVO_BRIDGE_DELIVER__;\n"
    "if (typeof deliver === 'function') deliver(kind, token, id, message);\n";

// The bootstrap for a web view with this label.
[[nodiscard]] std::string bridge_bootstrap_script(std::string_view window_label);

} // namespace shell_gtk
