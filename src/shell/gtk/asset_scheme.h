// The "kelvo" URI scheme of the shell's web context: every request is answered in memory, from the embedded
// asset table or from the handler given in the options. Private to the GTK shell. Main thread.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell_gtk {

struct ShellState;

// Registers the scheme on the context and marks it secure and CORS-enabled, so pages under it are a secure
// context. The state must outlive the web context.
void register_asset_scheme(WebKitWebContext* context, ShellState& state);

} // namespace shell_gtk
