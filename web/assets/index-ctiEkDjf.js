// The stand-in interface of Kelvo Desktop. The main window shows the sessions, a chat pane with attachments
// and screenshots, and in the right column (which scrolls as one) the account, the update check, the templates,
// the settings, the Gateway's status and a console that calls any command; a capture overlay
// window (?kelvo-window=screenshot-capture) shows the capture page instead. It reaches the backend only
// through the shell's global script API and reports its start-up phases to the shell's diagnostics.
// The first frame holds the header, the sessions and the chat; the right column's panels are loaded and built
// just after it, so the first style and layout of the window stay small.

import { mountCapture } from './capture-Tw3pF8hc.js';
import { chatPane } from './chat-Qz8wL3fd.js';
import { describeError, h, identity, invoke, listen, pretty, report, shellApi } from './bridge-Rk4mT9qa.js';
import { explain, pageBusy } from './feedback-Hd3kV9qe.js';
import { armLayoutCheck } from './layout-check-Rb8tN2xm.js';
import { taskNotices } from './notices-Tn6qR2vb.js';
import { sessionsPanel } from './sessions-Bn5xJ1ku.js';

report('interface.module_loaded', { hasShellApi: Boolean(shellApi) });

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

  return h('details', { class: 'panel gateway' },
    h('summary', {}, h('h2', {}, 'Gateway'), badge, lastEvent),
    h('div', { class: 'row' }, h('button', { type: 'button', class: 'secondary', onclick: refresh }, 'Refresh')),
    snapshot);
}

// --- console ---------------------------------------------------------------------------------------------

// An identity committed from the console is the backend's identity as much as one the Account panel commits:
// the panels that follow who is signed in (the templates) follow it too.
function announceIdentity(config) {
  if (!config || typeof config !== 'object') return;
  const user = config.cloudExternalUserId;
  const signedIn = config.cloudAuthPhase === 'authenticated' && (typeof user === 'string' || typeof user === 'number')
    && String(user) !== '';
  const company = config.cloudCompanyId;
  identity.set(signedIn ? { id: String(user), company: company === undefined || company === null ? '' : String(company) }
    : null);
}

function consolePane() {
  // Alt+K reaches the console from anywhere on the page, as a keyboard user (or a window test) expects.
  const command = h('input', { placeholder: 'command, e.g. get_gateway_diagnostics', spellcheck: 'false',
    accesskey: 'k' });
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
    // A command may take its time (a Gateway wait runs up to 30 s): the panel and the page say it is running.
    submit.disabled = true;
    show('busy', `Running ${name}…`);
    const done = pageBusy();
    try {
      const result = await invoke(name, parsed);
      show('ok', `${name} answered in ${Math.round(performance.now() - started)} ms\n${pretty(result)}`);
      if (name === 'set_config_snapshot') announceIdentity(parsed.config);
      report('interface.console_result', { command: name, ok: true });
    } catch (error) {
      show('error', `${name} failed in ${Math.round(performance.now() - started)} ms\n${explain('The command failed.', error)}`);
      report('interface.console_result', { command: name, ok: false, error: describeError(error) });
    } finally {
      submit.disabled = false;
      done();
    }
  }

  const submit = h('button', { type: 'submit' }, 'Invoke');

  const pane = h('details', { class: 'panel console', open: true },
    h('summary', {}, h('h2', {}, 'Console')),
    h('form', { onsubmit: run }, command, args, submit),
    output);
  // NB: An access key does nothing while its field is folded away, so Alt+K opens a collapsed console first.
  document.addEventListener('keydown', (event) => {
    if (!event.altKey || event.ctrlKey || event.metaKey || event.key.toLowerCase() !== 'k' || pane.open) return;
    event.preventDefault();
    pane.open = true;
    command.focus();
  });
  return pane;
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

// The right column, in its order; its own modules load only now.
async function sidePanels() {
  const [{ accountPanel }, { updatesPanel }, { templatesPanel }, { settingsPanel }] = await Promise.all([
    import('./account-Wm4cS7tb.js'),
    import('./updates-Jm5tR2wc.js'),
    import('./templates-Kx7pE2nd.js'),
    import('./settings-Vy6sD0mg.js'),
  ]);
  return [accountPanel(), updatesPanel(), templatesPanel(), settingsPanel(), gatewayPanel(), consolePane()];
}

function mountMain(root) {
  const chat = chatPane();
  const sessions = sessionsPanel(chat);
  taskNotices(chat, sessions);
  const side = h('div', { class: 'side' });
  root.replaceChildren(h('div', { class: 'app' },
    h('header', { class: 'app-header' }, h('h1', {}, 'Kelvo-Enterprise'), identityLine(), backendLine(),
      h('span', { class: 'busy-indicator', role: 'status' }, 'Working…')),
    h('main', { class: 'layout' }, sessions.element, chat.element, side)));
  armLayoutCheck();
  window.__KELVO_BOOTSTRAP_RENDERED__ = true;
  report('interface.rendered', {});
  requestAnimationFrame(() => {
    report('renderer.ready', { rootChildCount: root.childElementCount });
    // NB: The modules arrive in tasks of their own, so the panels are built after this frame has been drawn.
    sidePanels().then((panels) => {
      side.append(...panels);
      report('interface.side_panels', { count: panels.length });
    }, (error) => {
      side.append(h('p', { class: 'status', 'data-state': 'error' }, `The panels could not be loaded: ${describeError(error)}`));
      report('interface.side_panels_failed', { error: describeError(error) });
    });
  });
}

function mount() {
  const root = document.getElementById('root');
  if (!root) return;
  const query = new URLSearchParams(window.location.search);
  if (query.get('kelvo-window') === 'screenshot-capture') mountCapture(root, query.get('monitor-id'));
  else mountMain(root);
}

mount();
