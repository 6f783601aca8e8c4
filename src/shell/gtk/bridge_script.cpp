/*
 * Builds the script that joins a page to the shell: a fixed head, one line with the window's label
 * and a fixed tail form a single function, so the token, maps and counters stay private to it. A
 * call leaves through `invoke`, which files its promise under a fresh id and posts JSON text;
 * `deliver` later settles the promise with that id. Callback values return the same way, but their
 * entries stay until used once or unregistered. Ids restart at 1 in each page load, so `deliver`
 * drops values that carry another page's token.
 */
#include "shell/gtk/bridge_script.h"

#include "support/json.h"
#include "support/str_cat.h"

namespace shell_gtk {

// NB: The page's own scripts run after this one and may not replace the delivery function or the internals,
// so both are defined as read-only, non-configurable properties.
static constexpr std::string_view BOOTSTRAP_HEAD = R"js(;(function () {
  'use strict';
  if (window.__KELVO_INTERNALS__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kelvoBridge;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const token = (function () {
    const bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  })();
  const pending = new Map();
  const callbacks = new Map();
  let nextCallId = 1;
  let nextCallbackId = 1;

  function invoke(cmd, args = {}, options) {
    return new Promise((resolve, reject) => {
      const id = nextCallId++;
      let text;
      try {
        text = JSON.stringify({ token, id, cmd, payload: args === undefined ? {} : args });
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve, reject });
      try {
        post(text);
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }
  function registerCallback(fn, once = false) {
    const id = nextCallbackId++;
    callbacks.set(id, { fn, once: Boolean(once) });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function deliver(kind, pageToken, id, message) {
    if (pageToken !== token) return;
    let value;
    try {
      value = JSON.parse(message);
    } catch (error) {
      return;
    }
    if (kind === 'answer') {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (value !== null && typeof value === 'object' && Object.prototype.hasOwnProperty.call(value, 'ok')) {
        call.resolve(value.ok);
      } else if (value !== null && typeof value === 'object' && typeof value.bytes === 'string') {
        const text = atob(value.bytes);
        const bytes = new Uint8Array(text.length);
        for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
        call.resolve(bytes.buffer);
      } else {
        call.reject(value === null || typeof value !== 'object' ? value : value.error);
      }
      return;
    }
    if (kind === 'callback') {
      const entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      try {
        entry.fn(value);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }
)js";

// Closes the function opened in the head, and reads the `label` constant declared between the two.
// `defineProperty` without flags makes a property read-only and non-configurable. `Object.freeze`
// is shallow, so each nested object is frozen on its own.
static constexpr std::string_view BOOTSTRAP_TAIL = R"js(
  Object.defineProperty(window, '__KELVO_BRIDGE_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__KELVO_INTERNALS__', {
    value: Object.freeze({
      invoke,
      registerCallback,
      unregisterCallback,
      metadata: Object.freeze({
        currentWindow: Object.freeze({ label }),
        currentWebview: Object.freeze({ label, windowLabel: label }),
      }),
    }),
  });
})();
)js";

// Non-ASCII characters are escaped, and bytes that are not valid UTF-8 become a replacement
// character, where the default handler of `dump` would throw.
std::string bridge_bootstrap_script(std::string_view window_label)
{
    // The label is our own configuration, but it still enters the script only as a JSON string literal.
    std::string label = Json(window_label).dump(-1, ' ', true, Json::error_handler_t::replace);
    // For the label `main` the middle line reads `const label = "main";`. It has to stand before
    // the tail, which uses the constant.
    return str_cat(BOOTSTRAP_HEAD, "  const label = ", label, ";", BOOTSTRAP_TAIL);
}

} // namespace shell_gtk
