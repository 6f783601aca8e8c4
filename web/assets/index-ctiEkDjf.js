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

function newId(prefix) {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') return `${prefix}-${window.crypto.randomUUID()}`;
  return `${prefix}-${Date.now()}-${Math.floor(Math.random() * 1e9)}`;
}

// The data of a streamed event frame of the given name, or null.
function eventData(frame, name) {
  if (!frame || frame.type !== 'event' || !frame.payload || frame.payload.name !== name) return null;
  const data = frame.payload.data;
  return data && typeof data === 'object' ? data : null;
}

// What a failed command says to people: the message of a structured failure, or the text.
function failureMessage(error) {
  if (error && typeof error === 'object' && typeof error.message === 'string') return error.message;
  return describeError(error);
}

// One conversation in a session of our own making, created at the Gateway before its first message. Every turn
// shows the user's message and one assistant entry that grows with the turn's deltas and is marked complete
// when the Gateway says so.
function chatPane() {
  let sessionId = newId('session');
  let created = null; // the pending or fulfilled new_chat of this session; null until asked, or after a failure
  const sessionLabel = h('span', { class: 'muted session' }, sessionId);
  const message = h('textarea', { rows: 3, placeholder: 'Message (Enter sends, Shift+Enter adds a line)' });
  const log = h('div', { class: 'chat-log', 'aria-live': 'polite' });
  const replies = new Map(); // turn id -> assistant entry

  const append = (kind, text) => {
    const entry = h('div', { class: `entry ${kind}` }, text);
    log.append(entry);
    log.scrollTop = log.scrollHeight;
    return entry;
  };

  function ensureSession() {
    if (!created) {
      const id = sessionId;
      created = invoke('new_chat', { mode: 'chat', sessionId: id }).catch((error) => {
        if (sessionId === id) created = null; // the next message asks again
        throw error;
      });
    }
    return created;
  }

  function newSession() {
    sessionId = newId('session');
    created = null;
    sessionLabel.textContent = sessionId;
    replies.clear();
    log.replaceChildren();
    message.focus();
  }

  async function send() {
    const text = message.value;
    if (!text.trim()) return;
    message.value = '';
    append('user', text);
    const turnId = newId('turn');
    const reply = append('assistant pending', '');
    replies.set(turnId, reply);
    try {
      await ensureSession();
      await invoke('send_message', { message: text, mode: 'chat', sessionId, sessionTurnId: turnId, attachments: [] });
    } catch (error) {
      replies.delete(turnId);
      reply.className = 'entry error';
      reply.textContent = failureMessage(error);
    }
  }

  message.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    send();
  });

  listen('gateway:frame', (event) => {
    const frame = event.payload && event.payload.frame;
    const delta = eventData(frame, 'message.delta');
    const completed = eventData(frame, 'message.completed');
    const data = delta || completed;
    if (!data || data.sessionId !== sessionId) return;
    const reply = replies.get(data.turnId);
    if (!reply) return;
    if (delta) {
      if (typeof delta.text === 'string') reply.textContent += delta.text;
      log.scrollTop = log.scrollHeight;
      return;
    }
    if (typeof completed.text === 'string') reply.textContent = completed.text;
    reply.className = 'entry assistant complete';
    replies.delete(data.turnId);
    report('interface.chat_reply', { text: reply.textContent });
  });

  requestAnimationFrame(() => message.focus());

  return h('section', { class: 'panel chat' },
    h('header', {}, h('h2', {}, 'Chat'), sessionLabel,
      h('button', { type: 'button', onclick: newSession }, 'New session')),
    log,
    h('form', { class: 'composer', onsubmit: (event) => { event.preventDefault(); send(); } }, message,
      h('button', { type: 'submit' }, 'Send')));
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
