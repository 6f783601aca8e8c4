// What every view of the stand-in interface shares: the shell's global script API (core.invoke and
// event.listen), the start-up reports, error texts and a small element builder.

export const shellApi = window.__KELVO__;

export function report(phase, payload = {}) {
  if (typeof window.__KELVO_REPORT_STARTUP__ === 'function') window.__KELVO_REPORT_STARTUP__(phase, payload);
}

export function invoke(command, args = {}) {
  if (!shellApi) return Promise.reject(new Error('The shell script API is not available in this page.'));
  return shellApi.core.invoke(command, args);
}

export function listen(event, handler) {
  if (!shellApi) return;
  shellApi.event.listen(event, handler).catch((error) => {
    console.warn(`listen(${event}) failed:`, error);
  });
}

export const pretty = (value) => (value === undefined ? 'undefined' : JSON.stringify(value, null, 2));

export function describeError(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return pretty(error);
}

// What a failed command says to people: the message of a structured failure, or the text.
export function failureMessage(error) {
  if (error && typeof error === 'object' && typeof error.message === 'string') return error.message;
  return describeError(error);
}

// Builds an element; "on..." properties become listeners, null and false children are left out.
// NB: No inline styles: the page's content security policy refuses them, so looks come from classes only.
export function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'class') node.className = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  node.append(...children.filter((child) => child !== null && child !== undefined && child !== false));
  return node;
}

export function newId(prefix) {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') return `${prefix}-${window.crypto.randomUUID()}`;
  return `${prefix}-${Date.now()}-${Math.floor(Math.random() * 1e9)}`;
}

// How long a done-message stays before it fades; a page test may shorten it (data-status-fade-ms on <html>).
function fadeDelay() {
  const shortened = Number(document.documentElement?.dataset?.statusFadeMs);
  return Number.isFinite(shortened) && shortened > 0 ? shortened : 8000;
}

// A failure's sentence, and folded under Details the backend's code and words (for a bug report).
export function withDetail(sentence, detail) {
  if (!detail || detail === sentence) return [sentence];
  return [sentence, h('details', { class: 'status-detail' }, h('summary', {}, 'Details'), detail)];
}

// A status line that says what an action is doing or why it failed. A text with a line feed shows its second
// part folded under Details (a failure's code and the backend's own words). Every panel's line behaves alike: a
// done-message says what happened and then fades; failures, questions and work in progress stay until the next
// step. The line's place is kept from the start (empty, it is one line high), and a faded or cleared line keeps
// it, so nothing below it moves under the pointer when a line comes or goes.
export function statusLine(className) {
  const line = h('p', { class: `status ${className}`, 'aria-live': 'polite', 'data-faded': 'true' });
  let fading = null;
  const fade = () => {
    clearTimeout(fading);
    line.dataset.faded = 'true';
  };
  const show = (state, text) => {
    clearTimeout(fading);
    delete line.dataset.faded;
    line.dataset.state = state;
    const at = typeof text === 'string' ? text.indexOf('\n') : -1;
    if (at < 0) line.replaceChildren(text ?? '');
    else line.replaceChildren(...withDetail(text.slice(0, at), text.slice(at + 1)));
    if (!text) fade();
    if (state === 'ok' && text) fading = setTimeout(fade, fadeDelay());
  };
  return {
    element: line,
    show,
    clear() {
      fade();
      delete line.dataset.state;
    },
  };
}

// Scrolls the element into the visible part of its column, as little as needed; with 'follow' the keyboard goes
// there too (a keyboard user's next key acts on the answer, not on the far-away control that asked).
export function bringIntoView(element, focus) {
  if (!element || typeof element.scrollIntoView !== 'function') return;
  element.scrollIntoView({ block: 'nearest' });
  if (focus !== 'follow') return;
  if (element.tabIndex < 0 && !element.hasAttribute('tabindex')) element.setAttribute('tabindex', '-1');
  element.focus({ preventScroll: true });
}

// Who is signed in, as the Account panel last committed it ({ id, company } or null); panels that depend on the
// identity (the installed templates) follow it.
const identityListeners = new Set();
let signedIn = null;
export const identity = {
  current: () => signedIn,
  set(value) {
    signedIn = value;
    for (const listener of identityListeners) listener(value);
  },
  onChange: (listener) => identityListeners.add(listener),
};

export function formatBytes(size) {
  if (typeof size !== 'number' || !Number.isFinite(size) || size < 0) return '';
  if (size < 1024) return `${size} B`;
  if (size < 1024 * 1024) return `${(size / 1024).toFixed(1)} KB`;
  return `${(size / (1024 * 1024)).toFixed(1)} MB`;
}
