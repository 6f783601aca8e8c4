/*
 * Holds the JavaScript that gives a page its API object, as string constants handed out in one
 * ordered list. The first script builds a root object on the window from the internals object that
 * must already be there; each later script adds one plugin's module to that root. The functions
 * turn their arguments into a command name of the form "plugin:name|command" plus an argument
 * object, and pass both to the internals' invoke, whose promise carries the result back. A script
 * that finds the internals or the root absent returns without doing anything.
 */
#include "core/context/global_api_scripts.h"

namespace app_context {

namespace {

// Builds the root and its core modules, and leaves an existing root alone. Commands here go
// through a local invoke, so a mock handler replaces them, while callbacks are still registered
// with the internals. Command lists become methods by camel-casing: "get_by_id" is called as
// getById, and its argument is sent as "value" unless undefined. Listening registers the callback
// first because its id is part of the request, and releases it if the request fails. The modules
// are frozen but the root is not, since later scripts extend it. The window module's variable is
// windowModule because a local "window" would shadow the global one.
constexpr std::string_view SHELL_API = R"js((function () {
  'use strict';
  const internals = window.__KELVO_INTERNALS__;
  if (!internals || window.__KELVO__) return;

  let mockHandler = null;
  function invoke(cmd, args = {}, options) {
    if (mockHandler) {
      try {
        return Promise.resolve(mockHandler(cmd, args));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    return internals.invoke(cmd, args, options);
  }
  const call = (plugin, command, args = {}) => invoke('plugin:' + plugin + '|' + command, args);
  const camel = (name) => name.replace(/_([a-z])/g, (_, letter) => letter.toUpperCase());
  function commandsOf(plugin, names, fixedArgs = () => ({})) {
    const module = {};
    for (const name of names) {
      module[camel(name)] = (value) =>
        call(plugin, name, value === undefined ? fixedArgs() : { ...fixedArgs(), value });
    }
    return module;
  }
  const metadata = () => internals.metadata || {};
  const eventTarget = (target) =>
    typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target || { kind: 'Any' };

  const core = {
    invoke,
    isShell: () => true,
    registerCallback: (fn, once = false) => internals.registerCallback(fn, once),
    unregisterCallback: (id) => internals.unregisterCallback(id),
  };

  async function listen(event, handler, options = {}) {
    const handlerId = internals.registerCallback(handler, false);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, target: eventTarget(options.target), handler: handlerId });
    } catch (error) {
      internals.unregisterCallback(handlerId);
      throw error;
    }
    return async () => {
      internals.unregisterCallback(handlerId);
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  }
  async function once(event, handler, options = {}) {
    let fired = false;
    let unlisten = null;
    unlisten = await listen(event, (message) => {
      if (fired) return;
      fired = true;
      Promise.resolve().then(() => unlisten && unlisten());
      handler(message);
    }, options);
    return unlisten;
  }
  const event = {
    listen,
    once,
    emit: (name, payload) => invoke('plugin:event|emit', { event: name, payload }),
    emitTo: (target, name, payload) =>
      invoke('plugin:event|emit_to', { target: eventTarget(target), event: name, payload }),
  };

  const app = {
    getName: () => call('app', 'name'),
    getVersion: () => call('app', 'version'),
    getIdentifier: () => call('app', 'identifier'),
    getShellVersion: () => call('app', 'shell_version'),
    getBundleType: () => call('app', 'bundle_type'),
    supportsMultipleWindows: () => call('app', 'supports_multiple_windows'),
  };

  class LogicalSize { constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height; }
    toPhysical(scale) { return new PhysicalSize(this.width * scale, this.height * scale); } }
  class PhysicalSize { constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height; }
    toLogical(scale) { return new LogicalSize(this.width / scale, this.height / scale); } }
  class LogicalPosition { constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y; }
    toPhysical(scale) { return new PhysicalPosition(this.x * scale, this.y * scale); } }
  class PhysicalPosition { constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y; }
    toLogical(scale) { return new LogicalPosition(this.x / scale, this.y / scale); } }
  const dpi = { LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition };

  const image = {
    fromBytes: (bytes) => call('image', 'from_bytes', { bytes: Array.from(bytes) }),
    fromPath: (path) => call('image', 'from_path', { path }),
    create: (rgba, width, height) => call('image', 'new', { rgba: Array.from(rgba), width, height }),
    rgba: (rid) => call('image', 'rgba', { rid }),
    size: (rid) => call('image', 'size', { rid }),
  };

  const menu = commandsOf('menu', ['append', 'create_default', 'get', 'insert', 'is_checked', 'is_enabled',
    'items', 'new', 'popup', 'prepend', 'remove', 'remove_at', 'set_accelerator', 'set_as_app_menu',
    'set_as_window_menu', 'set_checked', 'set_enabled', 'set_icon', 'set_text', 'text']);
  const tray = commandsOf('tray', ['get_by_id', 'new', 'remove_by_id', 'set_icon', 'set_icon_as_template',
    'set_menu', 'set_show_menu_on_left_click', 'set_temp_dir_path', 'set_title', 'set_tooltip', 'set_visible']);

  const mocks = {
    mockIPC: (handler) => { mockHandler = handler; },
    clearMocks: () => { mockHandler = null; },
  };

  const path = {
    sep: () => '/',
    join: (...paths) => call('path', 'join', { paths }),
    normalize: (value) => call('path', 'normalize', { path: value }),
    resolve: (...paths) => call('path', 'resolve', { paths }),
    dirname: (value) => call('path', 'dirname', { path: value }),
    basename: (value, ext) => call('path', 'basename', { path: value, ext }),
    extname: (value) => call('path', 'extname', { path: value }),
    isAbsolute: (value) => call('path', 'is_absolute', { path: value }),
    resolveDirectory: (directory, value) => call('path', 'resolve_directory', { directory, path: value }),
  };

  const windowCommands = ['activity_name', 'available_monitors', 'center', 'current_monitor', 'cursor_position',
    'inner_position', 'inner_size', 'internal_toggle_maximize', 'is_always_on_top', 'is_closable', 'is_decorated',
    'is_enabled', 'is_focused', 'is_fullscreen', 'is_maximizable', 'is_maximized', 'is_minimizable',
    'is_minimized', 'is_resizable', 'is_visible', 'minimize', 'monitor_from_point', 'outer_position',
    'outer_size', 'primary_monitor', 'scale_factor', 'scene_identifier', 'set_focus', 'set_min_size',
    'set_size', 'set_theme', 'show', 'start_dragging', 'theme', 'title', 'unminimize'];
  const windowHandle = (label) => ({ label, ...commandsOf('window', windowCommands, () => ({ label })) });
  const webviewHandle = (label, windowLabel) => ({
    label,
    windowLabel,
    position: () => call('webview', 'webview_position', { label }),
    size: () => call('webview', 'webview_size', { label }),
    toggleDevtools: () => call('webview', 'internal_toggle_devtools', { label }),
  });
  const currentWindowLabel = () => (metadata().currentWindow || {}).label;
  const currentWebview = () => metadata().currentWebview || {};
  const windowModule = {
    getCurrentWindow: () => windowHandle(currentWindowLabel()),
    getAllWindows: () => call('window', 'get_all_windows').then((labels) => labels.map(windowHandle)),
  };
  const webview = {
    getCurrentWebview: () => webviewHandle(currentWebview().label, currentWebview().windowLabel),
    getAllWebviews: () => call('webview', 'get_all_webviews'),
  };
  const webviewWindow = {
    getCurrentWebviewWindow: () => ({ ...windowHandle(currentWindowLabel()),
      webview: webviewHandle(currentWebview().label, currentWebview().windowLabel) }),
  };

  const root = {};
  const modules = { app, core, dpi, event, image, menu, mocks, path, tray, webview, webviewWindow, window: windowModule };
  for (const [name, module] of Object.entries(modules)) {
    Object.defineProperty(root, name, { value: Object.freeze(module), enumerable: true });
  }
  Object.defineProperty(window, '__KELVO__', { value: root, enumerable: false });
})();
)js";

// Adds the clipboard module. It calls the internals' invoke directly, not the first script's
// wrapper, so a mock handler set there does not see these commands. The label of writeText is
// optional: without it the field is undefined, and the text is still sent. As a strict-mode
// function called at once, the script leaves no names of its own in the page's global scope.
constexpr std::string_view CLIPBOARD_API = R"js((function () {
  'use strict';
  const root = window.__KELVO__;
  const internals = window.__KELVO_INTERNALS__;
  if (!root || !internals) return;
  const invoke = (command, args = {}) => internals.invoke('plugin:clipboard-manager|' + command, args);
  Object.defineProperty(root, 'clipboardManager', {
    enumerable: true,
    value: Object.freeze({
      readText: () => invoke('read_text'),
      writeText: (text, options = {}) => invoke('write_text', { label: options.label, text }),
      clear: () => invoke('clear'),
    }),
  });
})();
)js";

// Adds the dialog module. The open and save functions forward their options object whole, while
// message picks out single fields, so a new message option has to be added to that call by hand. A
// string in place of the options is taken as the title: message('Done', 'Export') sends the title
// "Export" with kind and button label undefined. The caller's okLabel travels under the name
// okButtonLabel.
constexpr std::string_view DIALOG_API = R"js((function () {
  'use strict';
  const root = window.__KELVO__;
  const internals = window.__KELVO_INTERNALS__;
  if (!root || !internals) return;
  const invoke = (command, args = {}) => internals.invoke('plugin:dialog|' + command, args);
  Object.defineProperty(root, 'dialog', {
    enumerable: true,
    value: Object.freeze({
      open: (options = {}) => invoke('open', { options }),
      save: (options = {}) => invoke('save', { options }),
      message: (message, options = {}) => {
        const settings = typeof options === 'string' ? { title: options } : options;
        return invoke('message', { message, title: settings.title, kind: settings.kind,
          okButtonLabel: settings.okLabel });
      },
    }),
  });
})();
)js";

// Adds the file-system module. File contents cross invoke as plain arrays of numbers: writes
// convert with bytes(), and readFile wraps the answer in a Uint8Array again. Reading by lines
// first obtains a resource id, then asks for one line per step; only null ends the loop, so an
// empty line is delivered as a normal value. The id belongs to the returned object and not to the
// iterator, so a second loop over the same object carries on where the first stopped. An opened
// file likewise keeps its id, which each write sends along.
constexpr std::string_view FS_API = R"js((function () {
  'use strict';
  const root = window.__KELVO__;
  const internals = window.__KELVO_INTERNALS__;
  if (!root || !internals) return;
  const invoke = (command, args = {}) => internals.invoke('plugin:fs|' + command, args);
  const bytes = (data) => Array.from(data instanceof Uint8Array ? data : new Uint8Array(data));

  async function readTextFileLines(path, options = {}) {
    const rid = await invoke('read_text_file_lines', { path, options });
    return {
      [Symbol.asyncIterator]() {
        return {
          async next() {
            const line = await invoke('read_text_file_lines_next', { rid });
            return line === null ? { done: true, value: undefined } : { done: false, value: line };
          },
        };
      },
    };
  }
  async function open(path, options = {}) {
    const rid = await invoke('open', { path, options });
    return { rid, write: (data) => invoke('write', { rid, data: bytes(data) }) };
  }

  Object.defineProperty(root, 'fs', {
    enumerable: true,
    value: Object.freeze({
      readFile: (path, options = {}) => invoke('read_file', { path, options }).then((data) => new Uint8Array(data)),
      readTextFile: (path, options = {}) => invoke('read_text_file', { path, options }),
      readTextFileLines,
      readDir: (path, options = {}) => invoke('read_dir', { path, options }),
      exists: (path, options = {}) => invoke('exists', { path, options }),
      mkdir: (path, options = {}) => invoke('mkdir', { path, options }),
      writeFile: (path, data, options = {}) => invoke('write_file', { path, data: bytes(data), options }),
      writeTextFile: (path, data, options = {}) => invoke('write_text_file', { path, data, options }),
      copyFile: (fromPath, toPath, options = {}) => invoke('copy_file', { fromPath, toPath, options }),
      remove: (path, options = {}) => invoke('remove', { path, options }),
      rename: (oldPath, newPath, options = {}) => invoke('rename', { oldPath, newPath, options }),
      stat: (path, options = {}) => invoke('stat', { path, options }),
      lstat: (path, options = {}) => invoke('lstat', { path, options }),
      open,
    }),
  });
})();
)js";

// Adds the global shortcut module. Both register and unregister accept one shortcut or an array,
// and list() wraps a single one, so the command is always sent an array: 'F5' becomes ['F5']. The
// query isRegistered takes a single shortcut and sends it as it is. A function cannot be sent as a
// command argument, so register stores the handler with the internals first and sends its id; one
// call shares that id among all its shortcuts.
constexpr std::string_view GLOBAL_SHORTCUT_API = R"js((function () {
  'use strict';
  const root = window.__KELVO__;
  const internals = window.__KELVO_INTERNALS__;
  if (!root || !internals) return;
  const invoke = (command, args = {}) => internals.invoke('plugin:global-shortcut|' + command, args);
  const list = (shortcuts) => (Array.isArray(shortcuts) ? shortcuts : [shortcuts]);
  Object.defineProperty(root, 'globalShortcut', {
    enumerable: true,
    value: Object.freeze({
      register: (shortcuts, handler) =>
        invoke('register', { shortcuts: list(shortcuts), handler: internals.registerCallback(handler, false) }),
      unregister: (shortcuts) => invoke('unregister', { shortcuts: list(shortcuts) }),
      isRegistered: (shortcut) => invoke('is_registered', { shortcut }),
    }),
  });
})();
)js";

// Adds the shell module, which has just the open function. The second parameter is called openWith
// because "with" is a reserved word in JavaScript and cannot name a parameter, though it is
// allowed as the key the command is sent. Left out, it is passed as undefined.
constexpr std::string_view SHELL_COMMAND_API = R"js((function () {
  'use strict';
  const root = window.__KELVO__;
  const internals = window.__KELVO_INTERNALS__;
  if (!root || !internals) return;
  Object.defineProperty(root, 'shell', {
    enumerable: true,
    value: Object.freeze({
      open: (path, openWith) => internals.invoke('plugin:shell|open', { path, with: openWith }),
    }),
  });
})();
)js";

// The order matters: the first script creates the root object, and the other five return early
// without it, so their modules would be missing if they ran before it. Among themselves the five
// are independent. The size is written out, so a new script needs it raised; a size larger than
// the list would compile and leave empty entries at the end.
constexpr std::array<std::string_view, 6> GLOBAL_API_SCRIPTS {
    SHELL_API,
    CLIPBOARD_API,
    DIALOG_API,
    FS_API,
    GLOBAL_SHORTCUT_API,
    SHELL_COMMAND_API,
};

} // namespace

// The span refers to a constant array with static storage, whose views point at string literals,
// so callers may keep it for the whole run. Scripts must be run in the order given.
std::span<std::string_view const> global_api_scripts()
{
    return GLOBAL_API_SCRIPTS;
}

} // namespace app_context
