// Runs the six global API scripts and the stand-in interface's module in Node against a fake shell and a small
// fake DOM, and checks what they send to the shell. Usage: node global_api_harness.mjs <scripts dir> <module>
// Exits 0 after printing "ok"; a failed check throws, which exits non-zero with the reason on stderr.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import vm from 'node:vm';

const [scriptsDir, modulePath] = process.argv.slice(2);
const scripts = [0, 1, 2, 3, 4, 5].map((i) => readFileSync(join(scriptsDir, `${i}.js`), 'utf8'));
const settle = () => new Promise((resolve) => setImmediate(resolve));

// --- the fake shell ---------------------------------------------------------------------------------------

function makeShell() {
  const calls = [];
  const callbacks = new Map();
  let nextCallback = 1;
  let nextEvent = 100;
  const answers = {
    get_gateway_diagnostics: () => ({ status: 'ready', pid: 4242 }),
    new_chat: () => ({ sessionId: 'session-7' }),
    send_message: () => null,
    'plugin:event|listen': () => nextEvent++,
    'plugin:app|name': () => 'Kelvo-Enterprise',
    'plugin:app|version': () => '3.14.0',
  };
  const failures = {}; // command -> the error its next call fails with
  const internals = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (cmd === 'broken_command') return Promise.reject('broken_command failed on purpose');
      if (cmd in failures) {
        const error = failures[cmd];
        delete failures[cmd];
        return Promise.reject(error);
      }
      const answer = answers[cmd];
      return Promise.resolve(answer ? answer(args) : { echo: args });
    },
    registerCallback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    metadata: { currentWindow: { label: 'main' }, currentWebview: { label: 'main', windowLabel: 'main' } },
  };
  const emit = (event, payload) => {
    for (const call of calls) {
      if (call.cmd === 'plugin:event|listen' && call.args.event === event) {
        const handler = callbacks.get(call.args.handler);
        if (handler) handler({ event, id: 0, payload });
      }
    }
  };
  return { internals, calls, callbacks, emit, failures };
}

// --- plugin scripts need the global object ----------------------------------------------------------------

{
  const shell = makeShell();
  const context = vm.createContext({ __KELVO_INTERNALS__: shell.internals });
  context.window = context;
  vm.runInContext(scripts[1], context);
  assert.equal(context.__KELVO__, undefined, 'a plugin script alone must not create the global object');
  for (const script of scripts) vm.runInContext(script, context);
  assert.deepEqual(Object.keys(context.__KELVO__),
    ['app', 'core', 'dpi', 'event', 'image', 'menu', 'mocks', 'path', 'tray', 'webview', 'webviewWindow', 'window',
      'clipboardManager', 'dialog', 'fs', 'globalShortcut', 'shell']);
  const root = context.__KELVO__;
  const before = root.fs;
  assert.throws(() => vm.runInContext("'use strict'; __KELVO__.fs = null;", context));
  assert.equal(root.fs, before, 'plugin APIs are read-only');
}

// --- the APIs call the shell's commands -------------------------------------------------------------------

const shell = makeShell();
globalThis.window = globalThis;
globalThis.__KELVO_INTERNALS__ = shell.internals;
for (const script of scripts) vm.runInThisContext(script);
const api = globalThis.__KELVO__;
const lastCall = () => shell.calls[shell.calls.length - 1];

assert.deepEqual(await api.core.invoke('ping', { a: 1 }), { echo: { a: 1 } });
assert.deepEqual(lastCall(), { cmd: 'ping', args: { a: 1 } });

const unlisten = await api.event.listen('gateway:ready', () => {});
const listenCall = lastCall();
assert.equal(listenCall.cmd, 'plugin:event|listen');
assert.deepEqual(listenCall.args.target, { kind: 'Any' });
assert.ok(shell.callbacks.has(listenCall.args.handler));
await unlisten();
assert.deepEqual(lastCall(), { cmd: 'plugin:event|unlisten', args: { event: 'gateway:ready', eventId: 100 } });
assert.ok(!shell.callbacks.has(listenCall.args.handler));

let onceCount = 0;
await api.event.once('tick', () => onceCount++);
shell.emit('tick', 1);
shell.emit('tick', 2);
await settle();
assert.equal(onceCount, 1);
assert.deepEqual(lastCall(), { cmd: 'plugin:event|unlisten', args: { event: 'tick', eventId: 101 } });

await api.fs.readTextFile('/home/ada/.kelvo/a.txt');
assert.deepEqual(lastCall(), { cmd: 'plugin:fs|read_text_file', args: { path: '/home/ada/.kelvo/a.txt', options: {} } });
await api.window.getCurrentWindow().setSize(new api.dpi.LogicalSize(800, 600));
assert.equal(lastCall().cmd, 'plugin:window|set_size');
assert.equal(lastCall().args.label, 'main');
assert.equal(lastCall().args.value.width, 800);
await api.shell.open('https://example.com');
assert.deepEqual(lastCall(), { cmd: 'plugin:shell|open', args: { path: 'https://example.com', with: undefined } });
assert.equal(await api.app.getVersion(), '3.14.0');

api.mocks.mockIPC((cmd) => `mocked ${cmd}`);
const callCount = shell.calls.length;
assert.equal(await api.core.invoke('ping'), 'mocked ping');
assert.equal(shell.calls.length, callCount);
api.mocks.clearMocks();

// --- the stand-in interface -------------------------------------------------------------------------------

class FakeText {
  constructor(data) { this.data = String(data); }
  get text() { return this.data; }
  get length() { return this.data.length; }
  appendData(more) { this.data += more; }
}

class FakeElement {
  constructor(tagName) {
    this.tagName = tagName.toUpperCase();
    this.children = [];
    this.attributes = {};
    this.dataset = {};
    this.listeners = {};
    this.className = '';
    this.value = '';
    this.ownText = '';
    this.scrollTop = 0;
    this.scrollHeight = 0;
  }
  append(...nodes) {
    for (const node of nodes) {
      if (node instanceof FakeElement) node.parent = this;
      this.children.push(typeof node === 'string' ? { text: node } : node);
    }
  }
  remove() {
    if (this.parent) this.parent.children = this.parent.children.filter((child) => child !== this);
    this.parent = null;
  }
  get firstChild() { return this.children[0] ?? null; }
  get lastElementChild() { return this.children.filter((child) => child instanceof FakeElement).at(-1) ?? null; }
  replaceChildren(...nodes) {
    this.children = [];
    this.append(...nodes);
  }
  setAttribute(name, value) { this.attributes[name] = value; }
  get classList() {
    const element = this;
    const names = () => element.className.split(' ').filter(Boolean);
    const list = {
      toggle(name, on) {
        const kept = new Set(names());
        if (on) kept.add(name);
        else kept.delete(name);
        element.className = [...kept].join(' ');
      },
      contains: (name) => names().includes(name),
      add: (...added) => added.forEach((name) => list.toggle(name, true)),
      remove: (...removed) => removed.forEach((name) => list.toggle(name, false)),
    };
    return list;
  }
  // Class selectors only (".a", ".a.b").
  querySelectorAll(selector) {
    const wanted = selector.split('.').filter(Boolean);
    return [...this.walk()].slice(1).filter((element) => wanted.every((name) => element.className.split(' ').includes(name)));
  }
  addEventListener(type, listener) { (this.listeners[type] ||= []).push(listener); }
  focus() { globalThis.document.activeElement = this; }
  get childElementCount() { return this.children.filter((child) => child instanceof FakeElement).length; }
  get textContent() {
    return this.ownText + this.children.map((child) => (child instanceof FakeElement ? child.textContent : child.text)).join('');
  }
  set textContent(text) {
    this.children = [];
    this.ownText = String(text);
  }
  *walk() {
    yield this;
    for (const child of this.children) if (child instanceof FakeElement) yield* child.walk();
  }
  find(predicate) {
    for (const element of this.walk()) if (predicate(element)) return element;
    return null;
  }
  dispatch(type, fields = {}) {
    const event = { type, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; }, ...fields };
    this.lastEvent = event;
    return Promise.all((this.listeners[type] || []).map((listener) => listener(event)));
  }
}

const root = new FakeElement('div');
// The document takes listeners as elements do: the page cancels file drops anywhere in the window.
// Its <html> asks for short fades, so no done-message's timer outlives the checks.
const html = Object.assign(new FakeElement('html'), { dataset: { statusFadeMs: '1' } });
globalThis.document = Object.assign(new FakeElement('#document'), {
  documentElement: html,
  createElement: (tag) => new FakeElement(tag),
  createTextNode: (data) => new FakeText(data),
  getElementById: (id) => (id === 'root' ? root : null),
});
globalThis.location = { search: '' }; // the main window's address has no query
globalThis.requestAnimationFrame = (callback) => setImmediate(callback);
const reports = [];
const panelAt = (className) => Boolean(root.find((element) => element.className === className));
let shownAtReady = null; // the main window's parts when the page said its first frame was ready
let sidePanelsLoaded;
const sidePanelsReported = new Promise((resolve) => { sidePanelsLoaded = resolve; });
globalThis.__KELVO_REPORT_STARTUP__ = (phase, payload) => {
  reports.push({ phase, payload });
  if (phase === 'renderer.ready') shownAtReady = { chat: panelAt('panel chat'), console: panelAt('panel console') };
  if (phase.startsWith('interface.side_panels')) sidePanelsLoaded();
};

shell.calls.length = 0;
await import(pathToFileURL(modulePath).href);
// The right column's modules load after the first frame, read from disk by Node's worker threads, so on a busy
// machine they take longer than any count of loop turns; the wait ends with their report (or, if they never
// come, after 20 s so that the check below can say what is missing).
let giveUp;
await Promise.race([sidePanelsReported, new Promise((resolve) => { giveUp = setTimeout(resolve, 20000); })]);
clearTimeout(giveUp);
await settle();

const phases = reports.map((report) => report.phase);
assert.deepEqual(phases.filter((phase) => phase !== 'interface.backend_ping'),
  ['interface.module_loaded', 'interface.rendered', 'renderer.ready', 'interface.side_panels']);
assert.equal(reports.find((report) => report.phase === 'renderer.ready').payload.rootChildCount, 1);
assert.deepEqual(shownAtReady, { chat: true, console: false }, 'the first frame has the chat, the side panels come next');
assert.ok(shell.calls.some((call) => call.cmd === 'ping'), 'the page calls ping on start');
assert.deepEqual(reports.find((report) => report.phase === 'interface.backend_ping').payload, { answer: { echo: {} } });
assert.equal(globalThis.__KELVO_BOOTSTRAP_RENDERED__, true);
const listened = shell.calls.filter((call) => call.cmd === 'plugin:event|listen').map((call) => call.args.event);
for (const event of ['gateway:ready', 'gateway:failed', 'gateway:exited', 'gateway:starting', 'gateway:frame']) {
  assert.ok(listened.includes(event), `the page listens to ${event}`);
}
assert.ok(shell.calls.some((call) => call.cmd === 'get_gateway_diagnostics'));
assert.ok(shell.calls.some((call) => call.cmd === 'list_sessions'), 'the page asks list_sessions on start');
// A locked keyring's unlock prompt would take the keyboard: the key is read only once Settings is opened.
for (const command of ['has_api_key', 'get_api_key']) {
  assert.ok(!shell.calls.some((call) => call.cmd === command), `the page does not ask ${command} on start`);
}
assert.ok(!root.find((element) => element.className === 'status sessions-status fixed-lines').textContent,
  'the list came without an error');
const badge = root.find((element) => element.className === 'badge');
assert.equal(badge.textContent, 'ready');
assert.ok(root.textContent.includes('"pid": 4242'));

// Chat: the message box has the focus; Enter sends in a session of the page's own making, created first;
// Shift+Enter does not send; the reply grows with its turn's deltas and is reported once complete.
assert.equal(globalThis.document.activeElement?.tagName, 'TEXTAREA', 'the message box has the focus at open');
const chat = root.find((element) => element.className === 'panel chat');
const messageBox = chat.find((element) => element.tagName === 'TEXTAREA');
const log = chat.find((element) => element.className === 'chat-log');
const sessionLabel = chat.find((element) => element.className === 'muted session');
// The header names the session by its title; its id is only the tooltip.
const sessionId = sessionLabel.attributes.title;
assert.match(sessionId, /^session-./);
assert.equal(sessionLabel.textContent, 'New session');
const callsOf = (cmd) => shell.calls.filter((call) => call.cmd === cmd);
const entries = () => log.children.map((entry) => ({ kind: entry.className, text: entry.textContent }));
const frame = (name, data) => ({ pid: 4242, frame: { type: 'event', commandId: 'cmd_desktop_send_1_2', payload: { name, data } } });
const type = async (text, fields = {}) => {
  messageBox.value = text;
  await messageBox.dispatch('keydown', { key: 'Enter', shiftKey: false, isComposing: false, ...fields });
  await settle();
};

await type('Hello\nthere', { shiftKey: true });
assert.equal(messageBox.lastEvent.defaultPrevented, false, 'Shift+Enter adds a line');
assert.equal(callsOf('send_message').length, 0);
await type('   ');
assert.equal(callsOf('new_chat').length, 0, 'a blank message is not sent');
await type('Hello\nthere');
assert.equal(messageBox.lastEvent.defaultPrevented, true);
assert.equal(messageBox.value, '');
assert.deepEqual(callsOf('new_chat').map((call) => call.args), [{ mode: 'chat', sessionId }]);
const [firstSend] = callsOf('send_message');
assert.deepEqual({ ...firstSend.args, sessionTurnId: undefined },
  { message: 'Hello\nthere', mode: 'chat', sessionId, sessionTurnId: undefined, attachments: [] });
const turnId = firstSend.args.sessionTurnId;
assert.match(turnId, /^turn-./);
assert.ok(shell.calls.indexOf(callsOf('new_chat')[0]) < shell.calls.indexOf(firstSend), 'the session comes first');

shell.emit('gateway:frame', frame('session.status', { sessionId, turnId, status: 'accepted' }));
shell.emit('gateway:frame', frame('message.delta', { sessionId, turnId, text: 'Echo: ' }));
shell.emit('gateway:frame', frame('message.delta', { sessionId, turnId: 'another-turn', text: 'not this turn' }));
shell.emit('gateway:frame', frame('message.delta', { sessionId: 'another-session', turnId, text: 'not this session' }));
shell.emit('gateway:frame', frame('message.delta', { sessionId, turnId, text: 'Hello' }));
assert.deepEqual(entries(), [{ kind: 'entry user', text: 'Hello\nthere' }, { kind: 'entry assistant pending', text: 'Echo: Hello' }]);
assert.ok(!reports.some((report) => report.phase === 'interface.chat_reply'), 'not reported before completion');
shell.emit('gateway:frame', frame('message.completed', { sessionId, turnId, text: 'Echo: Hello\nthere' }));
shell.emit('gateway:frame', frame('message.delta', { sessionId, turnId, text: ' late' }));
shell.emit('gateway:frame', frame('session.status', { sessionId, turnId, status: 'idle' }));
assert.deepEqual(entries()[1], { kind: 'entry assistant complete', text: 'Echo: Hello\nthere' });
assert.deepEqual(reports.filter((report) => report.phase === 'interface.chat_reply').map((report) => report.payload),
  [{ sessionId, turnId, length: 'Echo: Hello\nthere'.length }], 'ids and the length, never the text');

// A second message stays in the session with a fresh turn; the submit button sends as Enter does.
messageBox.value = 'Again';
await chat.find((element) => element.className === 'composer').dispatch('submit');
await settle();
assert.equal(callsOf('new_chat').length, 1, 'the session is created once');
const secondSend = callsOf('send_message')[1];
assert.equal(secondSend.args.sessionId, sessionId);
assert.notEqual(secondSend.args.sessionTurnId, turnId);

// A refused send says in the reply's place what to do, the backend's words under Details, and puts the text
// back into the box; a failed session creation too, and the next message asks for the session again.
const notRunning = 'The Gateway is not running right now. Your text is still in the box: send it again once it is back.';
shell.failures.send_message = { code: 'runtime-gateway.send.channel_unavailable', message: 'Gateway is not running', retryable: true };
const entriesBefore = log.children.length;
await type('Refused');
assert.deepEqual(entries().at(-1), { kind: 'entry error',
  text: `${notRunning}Detailsruntime-gateway.send.channel_unavailable: Gateway is not running` });
assert.equal(log.children.length, entriesBefore + 1, 'the refused message leaves the log');
assert.equal(messageBox.value, 'Refused', 'the text is back in the box');
const button = (label) => root.find((element) => element.tagName === 'BUTTON' && element.textContent === label);
await button('New session').dispatch('click');
assert.equal(log.children.length, 0);
assert.notEqual(sessionLabel.attributes.title, sessionId);
shell.failures.new_chat = { code: 'runtime-gateway.session_query.dispatch_failed', message: 'local Gateway command channel is not ready', retryable: true };
const sendsBefore = callsOf('send_message').length;
await type('Too early');
assert.deepEqual(entries().at(-1), { kind: 'entry error',
  text: `${notRunning}Detailsruntime-gateway.session_query.dispatch_failed: local Gateway command channel is not ready` });
assert.equal(messageBox.value, 'Too early');
assert.equal(callsOf('send_message').length, sendsBefore, 'no send without a session');
await type('Later');
assert.deepEqual(callsOf('new_chat').slice(-2).map((call) => call.args.sessionId), [sessionLabel.attributes.title, sessionLabel.attributes.title]);
assert.equal(callsOf('send_message').at(-1).args.sessionId, sessionLabel.attributes.title);

// Console: any command with JSON arguments, its answer or its error.
const consoleForm = root.find((element) => element.className === 'panel console').find((element) => element.tagName === 'FORM');
const [commandInput] = [...consoleForm.walk()].filter((element) => element.tagName === 'INPUT');
const argsInput = consoleForm.find((element) => element.tagName === 'TEXTAREA');
const output = root.find((element) => element.className === 'panel console').find((element) => element.tagName === 'PRE');
commandInput.value = 'list_sessions';
argsInput.value = '{"limit": 5}';
await consoleForm.dispatch('submit');
assert.deepEqual(lastCall(), { cmd: 'list_sessions', args: { limit: 5 } });
assert.equal(output.dataset.state, 'ok');
assert.ok(output.textContent.includes('"limit": 5'));
commandInput.value = 'broken_command';
argsInput.value = '{}';
await consoleForm.dispatch('submit');
assert.equal(output.dataset.state, 'error');
assert.ok(output.textContent.includes('broken_command failed on purpose'));
argsInput.value = '[1, 2]';
await consoleForm.dispatch('submit');
assert.ok(output.textContent.includes('must be a JSON object'));

// Failures a user meets read as sentences, the backend's code and text in a detail line.
const { explain } = await import(new URL('feedback-Hd3kV9qe.js', pathToFileURL(modulePath)).href);
for (const [error, shown] of [
  ['template.package.maintenance_recovery_required',
    'This template has an unfinished change. Open Pending maintenance and retry it.\ntemplate.package.maintenance_recovery_required'],
  ['Current identity is not ready for MCP configuration editing.',
    'Sign in first: templates need a signed-in account.\nCurrent identity is not ready for MCP configuration editing.'],
  [{ code: 'secret.locked', message: 'The keyring is locked; unlock it to use the stored API key' },
    'The keyring is locked. Unlock it to use the stored key.'],
  ['The keyring is locked; unlock it to store the API key',
    'The keyring is locked, so the key was not saved. Save again and unlock the keyring when it asks.'],
  ['disk full', 'Exporting failed.\ndisk full'],
]) assert.equal(explain('Exporting failed.', error), shown);

// Sign in: the browser flow with the page's device and trace ids; its code is exchanged, the user asked for and
// the identity committed; the panel names the user. Sign out opens the logout page and commits a signed-out one.
const account = root.find((element) => element.className === 'panel account');
const accountButton = (label) => account.find((element) => element.tagName === 'BUTTON' && element.textContent === label);
account.find((element) => element.className === 'account-base').value = 'http://127.0.0.1:7001';
await accountButton('Sign in').dispatch('click');
await settle();
const [login] = callsOf('start_login_flow');
assert.equal(login.args.authBackend, 'corvenath');
assert.equal(login.args.cloudWebUrl, 'http://127.0.0.1:7001');
assert.match(login.args.deviceId, /^device-./);
const templateRoot = '/home/ada/.kelvo-enterprise/companies/company-1/users/user-1/data/v1/templates';
const answersOf = { exchange_corvenath_desktop_code: () => 'token-1',
  corvenath_current_user: () => ({ data: { id: 'user-1', username: 'alice', company_id: 'company-1' } }),
  get_log_paths: () => ({ appHome: '/home/ada/.kelvo-enterprise' }),
  'plugin:fs|read_dir': ({ path }) => (path === templateRoot ? [{ name: 'beta', isDirectory: true },
    { name: 'alpha', isDirectory: true }, { name: '.alpha.maintenance.json', isDirectory: false }] : []),
  'plugin:fs|read_text_file': ({ path }) => {
    if (path === `${templateRoot}/alpha/TEMPLATE.md`) return Promise.resolve('---\ntitle: Quarterly Report\n---\n# Steps\n');
    if (path === `${templateRoot}/beta/WORKFLOW.md`) return Promise.resolve('# Annual Plan\n');
    return Promise.reject('failed to open file');
  } };
const invokeBefore = shell.internals.invoke;
shell.internals.invoke = (cmd, args) => (cmd in answersOf ? (shell.calls.push({ cmd, args }), Promise.resolve(answersOf[cmd](args)))
  : invokeBefore(cmd, args));
shell.emit('auth:login-callback', { traceId: login.args.traceId, state: login.args.traceId, hasGoogleToken: false,
  code: 'code-1', token: null, googleAccessToken: null });
for (let i = 0; i < 6; i += 1) await settle();
assert.deepEqual(callsOf('exchange_corvenath_desktop_code').map((call) => call.args),
  [{ code: 'code-1', state: login.args.traceId, deviceId: login.args.deviceId, corvenathAuthBase: 'http://127.0.0.1:7001' }]);
assert.deepEqual(callsOf('corvenath_current_user').map((call) => call.args), [{ token: 'token-1', corvenathAuthBase: 'http://127.0.0.1:7001' }]);
const committed = callsOf('set_config_snapshot').at(-1).args.config;
assert.deepEqual({ ...committed, cloudIdentityRevision: undefined }, { cloudIdentityRevision: undefined,
  cloudAuthPhase: 'authenticated', cloudExternalUserId: 'user-1', cloudCompanyId: 'company-1' });
assert.equal(account.find((element) => element.className === 'account-user').textContent, 'Signed in as alice');
assert.ok(!reports.some((report) => JSON.stringify(report.payload).includes('token-1')), 'the token reaches no record');

// Signed in, the Templates panel lists the user's templates by title, Delete too; picking one fills in Export
// and picks it for Delete, which names it by its title alone.
assert.deepEqual(reports.filter((report) => report.phase === 'interface.template_installed_list').at(-1).payload,
  { titles: ['Annual Plan', 'Quarterly Report'], names: ['Annual Plan', 'Quarterly Report'] });
const templatesPanel = root.find((element) => element.className === 'panel templates');
const field = (name) => templatesPanel.find((element) => element.className === name);
const deletable = () => field('template-delete-pick').children.map((option) => option.textContent);
assert.deepEqual(deletable(), ['Template to delete…', 'Annual Plan', 'Quarterly Report']);
field('template-pick').value = 'alpha';
await field('template-pick').dispatch('change');
assert.deepEqual([field('template-export-id').value, field('template-export-title').value, field('template-delete-pick').value],
  ['alpha', 'Quarterly Report', 'alpha']);
const deleteForm = field('template-delete-form');
assert.ok(!deleteForm.textContent.includes(templateRoot), 'no path in the Delete form');
await deleteForm.dispatch('submit');
assert.equal(field('status template-maintenance-answer fixed-lines').textContent, 'Delete “Quarterly Report”? Press Confirm delete to delete it.');
assert.equal(callsOf('template_package_broker_delete_v2').length, 0, 'Delete asks first');
await deleteForm.dispatch('submit');
for (let i = 0; i < 4; i += 1) await settle();
assert.deepEqual(callsOf('template_package_broker_delete_v2').map((call) => call.args),
  [{ templateId: 'alpha', existingFilePath: `${templateRoot}/alpha/TEMPLATE.md` }]);
await accountButton('Sign out').dispatch('click');
for (let i = 0; i < 6; i += 1) await settle();
assert.deepEqual(callsOf('start_logout_flow').map((call) => call.args), [{ logoutUrl: 'http://127.0.0.1:7001/logout' }]);
assert.deepEqual(callsOf('corvenath_logout').map((call) => call.args), [{ token: 'token-1', corvenathAuthBase: 'http://127.0.0.1:7001' }]);
assert.equal(callsOf('set_config_snapshot').at(-1).args.config.cloudAuthPhase, 'signed_out');
assert.ok(callsOf('set_config_snapshot').at(-1).args.config.cloudIdentityRevision > committed.cloudIdentityRevision);
assert.equal(account.find((element) => element.className === 'account-user').textContent, 'Not signed in.');
// Signed out, nothing of the user's templates is left to pick.
assert.deepEqual(deletable(), ['No templates']);

console.log('ok');
