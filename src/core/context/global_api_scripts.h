// The global script API that the shell adds to the start-up scripts of every web view, after its own bootstrap
// scripts and the plugins' start-up scripts: the shell's script API, then one script per plugin API, in this
// order. The texts stay in the program's constant data. Constants; any thread.
//
// The scripts rely on the shell's internal object, which its bootstrap scripts define before them:
//   window.__KELVO_INTERNALS__.invoke(cmd, args, options) -> Promise of the answer (rejected with the error)
//   window.__KELVO_INTERNALS__.registerCallback(fn, once) -> id; the shell later calls fn(value) for that id
//   window.__KELVO_INTERNALS__.unregisterCallback(id)
//   window.__KELVO_INTERNALS__.metadata = { currentWindow: { label }, currentWebview: { label, windowLabel } }
// Events reach a listener as { event, id, payload } through the callback given to "plugin:event|listen".
//
// The first script defines window.__KELVO__ with the modules app, core, dpi, event, image, menu, mocks, path,
// tray, webview, webviewWindow and window; each plugin script does nothing unless that object exists, then adds
// its API to it as a read-only property (clipboardManager, dialog, fs, globalShortcut, shell).
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace app_context {

inline constexpr std::string_view SCRIPT_GLOBAL_OBJECT = "__KELVO__";
inline constexpr std::string_view SHELL_INTERNALS_OBJECT = "__KELVO_INTERNALS__";

[[nodiscard]] std::span<std::string_view const> global_api_scripts();

} // namespace app_context
