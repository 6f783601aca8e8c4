// The stand-in interface of Kelvo Desktop: the Gateway's status, a chat pane and a console that calls any
// command. It reaches the backend only through the shell's global script API (core.invoke and event.listen)
// and reports its start-up phases to the shell's diagnostics when that function exists.

const shellApi = window.__KELVO__;

function report(phase, payload = {}) {
  if (typeof window.__KELVO_REPORT_STARTUP__ === 'function') window.__KELVO_REPORT_STARTUP__(phase, payload);
}

report('interface.module_loaded', { hasShellApi: Boolean(shellApi) });

// --- bridge ----------------------------------------------------------------------------------------------

function invoke(command, args = {}) {
  if (!shellApi) return Promise.reject(new Error('The shell script API is not available in this page.'));
  return shellApi.core.invoke(command, args);
}

function listen(event, handler) {
  if (!shellApi) return;
  shellApi.event.listen(event, handler).catch((error) => {
    console.warn(`listen(${event}) failed:`, error);
  });
}

const pretty = (value) => (value === undefined ? 'undefined' : JSON.stringify(value, null, 2));

function describeError(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return pretty(error);
}

// --- DOM -------------------------------------------------------------------------------------------------

// Builds an element; "on..." properties become listeners. No inline styles: the page's policy refuses them.
function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'class') node.className = value;
    else node.setAttribute(key, String(value));
  }
  node.append(...children);
  return node;
}

// --- Gateway status --------------------------------------------------------------------------------------

const GATEWAY_EVENTS = ['disabled', 'starting', 'version', 'schema', 'health', 'capability', 'ready', 'failed',
  'exited', 'restarting', 'restartFailed', 'debug'];
const STATUS_OF_EVENT = { disabled: 'disabled', starting: 'starting', ready: 'ready', failed: 'failed',
  exited: 'exited', restarting: 'restarting', restartFailed: 'failed' };

function gatewayPanel() {
  const badge = h('span', { class: 'badge', 'data-state': 'unknown' }, 'unknown');
  const lastEvent = h('span', { class: 'muted' });
  const snapshot = h('pre', { class: 'json' }, '…');

  const setStatus = (status) => {
    badge.textContent = status;
    badge.dataset.state = status;
  };

  async function refresh() {
    try {
      const diagnostics = await invoke('get_gateway_diagnostics', {});
      if (diagnostics && typeof diagnostics.status === 'string') setStatus(diagnostics.status);
      snapshot.textContent = pretty(diagnostics);
    } catch (error) {
      snapshot.textContent = `get_gateway_diagnostics failed: ${describeError(error)}`;
    }
  }

  for (const name of GATEWAY_EVENTS) {
    listen(`gateway:${name}`, (message) => {
      lastEvent.textContent = `gateway:${name} ${new Date().toLocaleTimeString()}`;
      if (STATUS_OF_EVENT[name]) setStatus(STATUS_OF_EVENT[name]);
      if (name !== 'debug') refresh();
      if (name === 'failed' || name === 'exited') lastEvent.title = pretty(message.payload);
    });
  }
  refresh();

  return h('section', { class: 'panel gateway' },
    h('header', {}, h('h2', {}, 'Gateway'), badge, lastEvent,
      h('button', { type: 'button', onclick: refresh }, 'Refresh')),
    snapshot);
}

// --- chat ------------------------------------------------------------------------------------------------

function sessionIdOf(result) {
  if (typeof result === 'string') return result;
  if (!result || typeof result !== 'object') return '';
  return result.sessionId || (result.session && result.session.id) || result.id || '';
}

function newTurnId() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  return `turn-${Date.now()}-${Math.floor(Math.random() * 1e9)}`;
}

function summarizeFrame(frame) {
  const name = (frame.payload && frame.payload.name) || frame.name || '';
  const text = JSON.stringify(frame);
  return `${frame.type || 'frame'} ${name}\n${text.length > 2000 ? `${text.slice(0, 2000)}…` : text}`;
}

function chatPane() {
  const session = h('input', { class: 'session', placeholder: 'session id (empty: every frame is shown)' });
  const message = h('textarea', { rows: 3, placeholder: 'Message' });
  const log = h('div', { class: 'chat-log', 'aria-live': 'polite' });

  const append = (kind, text) => {
    log.append(h('div', { class: `entry ${kind}` }, text));
    log.scrollTop = log.scrollHeight;
  };

  async function createSession() {
    try {
      const result = await invoke('new_chat', { mode: 'chat' });
      const id = sessionIdOf(result);
      if (id) session.value = id;
      append('system', `new_chat → ${JSON.stringify(result)}`);
    } catch (error) {
      append('error', `new_chat failed: ${describeError(error)}`);
    }
  }

  async function send(event) {
    event.preventDefault();
    const text = message.value.trim();
    if (!text) return;
    message.value = '';
    append('user', text);
    const sessionId = session.value.trim() || undefined;
    try {
      await invoke('send_message', { message: text, mode: 'chat', sessionId, sessionTurnId: newTurnId(), attachments: [] });
    } catch (error) {
      append('error', `send_message failed: ${describeError(error)}`);
    }
  }

  listen('gateway:frame', (event) => {
    const frame = event.payload && event.payload.frame;
    if (!frame) return;
    const sessionId = session.value.trim();
    if (sessionId && !JSON.stringify(frame).includes(sessionId)) return;
    append('frame', summarizeFrame(frame));
  });

  return h('section', { class: 'panel chat' },
    h('header', {}, h('h2', {}, 'Chat'), session,
      h('button', { type: 'button', onclick: createSession }, 'New session')),
    log,
    h('form', { class: 'composer', onsubmit: send }, message, h('button', { type: 'submit' }, 'Send')));
}

// --- console ---------------------------------------------------------------------------------------------

function consolePane() {
  const command = h('input', { placeholder: 'command, e.g. get_gateway_diagnostics', spellcheck: 'false' });
  const args = h('textarea', { rows: 6, spellcheck: 'false' });
  args.value = '{}';
  const output = h('pre', { class: 'json' });

  const show = (state, text) => {
    output.dataset.state = state;
    output.textContent = text;
  };

  async function run(event) {
    event.preventDefault();
    const name = command.value.trim();
    if (!name) return;
    let parsed;
    try {
      parsed = JSON.parse(args.value.trim() || '{}');
    } catch (error) {
      show('error', `The arguments are not valid JSON: ${error.message}`);
      return;
    }
    if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
      show('error', 'The arguments must be a JSON object.');
      return;
    }
    const started = performance.now();
    try {
      const result = await invoke(name, parsed);
      show('ok', `${name} answered in ${Math.round(performance.now() - started)} ms\n${pretty(result)}`);
    } catch (error) {
      show('error', `${name} failed in ${Math.round(performance.now() - started)} ms\n${describeError(error)}`);
    }
  }

  return h('section', { class: 'panel console' },
    h('header', {}, h('h2', {}, 'Console')),
    h('form', { onsubmit: run }, command, args, h('button', { type: 'submit' }, 'Invoke')),
    output);
}

// --- start -----------------------------------------------------------------------------------------------

// The first call of the page: proves the command bridge works and reports the outcome as a start-up phase.
function backendLine() {
  const line = h('span', { class: 'muted' }, 'backend: …');
  invoke('ping', {})
    .then((answer) => {
      line.textContent = `backend: ${answer}`;
      report('interface.backend_ping', { answer });
    })
    .catch((error) => {
      line.textContent = `backend unreachable: ${describeError(error)}`;
      report('interface.backend_ping_failed', { error: describeError(error) });
    });
  return line;
}

function identityLine() {
  const line = h('span', { class: 'muted' });
  if (shellApi) {
    Promise.all([shellApi.app.getName(), shellApi.app.getVersion()])
      .then(([name, version]) => { line.textContent = `${name} ${version}`; })
      .catch(() => {});
  } else {
    line.textContent = 'not running inside the shell';
  }
  return line;
}

function mount() {
  const root = document.getElementById('root');
  if (!root) return;
  root.replaceChildren(h('div', { class: 'app' },
    h('header', { class: 'app-header' }, h('h1', {}, 'Kelvo'), identityLine(), backendLine()),
    h('main', { class: 'layout' }, chatPane(), h('div', { class: 'side' }, gatewayPanel(), consolePane()))));
  window.__KELVO_BOOTSTRAP_RENDERED__ = true;
  report('interface.rendered', {});
  requestAnimationFrame(() => report('renderer.ready', { rootChildCount: root.childElementCount }));
}

mount();
