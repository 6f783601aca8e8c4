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
  const internals = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (cmd === 'broken_command') return Promise.reject('broken_command failed on purpose');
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
  return { internals, calls, callbacks, emit };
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
    for (const node of nodes) this.children.push(typeof node === 'string' ? { text: node } : node);
  }
  replaceChildren(...nodes) {
    this.children = [];
    this.append(...nodes);
  }
  setAttribute(name, value) { this.attributes[name] = value; }
  addEventListener(type, listener) { (this.listeners[type] ||= []).push(listener); }
  focus() { this.focused = true; }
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
  dispatch(type) {
    const event = { type, preventDefault() {} };
    return Promise.all((this.listeners[type] || []).map((listener) => listener(event)));
  }
}

const root = new FakeElement('div');
globalThis.document = {
  createElement: (tag) => new FakeElement(tag),
  getElementById: (id) => (id === 'root' ? root : null),
};
globalThis.requestAnimationFrame = (callback) => setImmediate(callback);
const reports = [];
globalThis.__KELVO_REPORT_STARTUP__ = (phase, payload) => reports.push({ phase, payload });

shell.calls.length = 0;
await import(pathToFileURL(modulePath).href);
await settle();
await settle();

const phases = reports.map((report) => report.phase);
assert.deepEqual(phases.filter((phase) => phase !== 'interface.backend_ping'),
  ['interface.module_loaded', 'interface.rendered', 'renderer.ready']);
assert.equal(reports.find((report) => report.phase === 'renderer.ready').payload.rootChildCount, 1);
assert.ok(shell.calls.some((call) => call.cmd === 'ping'), 'the page calls ping on start');
assert.deepEqual(reports.find((report) => report.phase === 'interface.backend_ping').payload, { answer: { echo: {} } });
assert.equal(globalThis.__KELVO_BOOTSTRAP_RENDERED__, true);
const listened = shell.calls.filter((call) => call.cmd === 'plugin:event|listen').map((call) => call.args.event);
for (const event of ['gateway:ready', 'gateway:failed', 'gateway:exited', 'gateway:starting', 'gateway:frame']) {
  assert.ok(listened.includes(event), `the page listens to ${event}`);
}
assert.ok(shell.calls.some((call) => call.cmd === 'get_gateway_diagnostics'));
const badge = root.find((element) => element.className === 'badge');
assert.equal(badge.textContent, 'ready');
assert.ok(root.textContent.includes('"pid": 4242'));

// Chat: a new session, a message, and the frames of that session.
const button = (label) => root.find((element) => element.tagName === 'BUTTON' && element.textContent === label);
await button('New session').dispatch('click');
const sessionInput = root.find((element) => element.className === 'session');
assert.equal(sessionInput.value, 'session-7');
const composer = root.find((element) => element.className === 'composer');
composer.find((element) => element.tagName === 'TEXTAREA').value = 'Hello';
await composer.dispatch('submit');
const send = shell.calls.find((call) => call.cmd === 'send_message');
assert.equal(send.args.message, 'Hello');
assert.equal(send.args.mode, 'chat');
assert.equal(send.args.sessionId, 'session-7');
assert.ok(send.args.sessionTurnId);
assert.deepEqual(send.args.attachments, []);
shell.emit('gateway:frame', { pid: 4242, frame: { type: 'event', payload: { name: 'session.delta', data: { sessionId: 'session-7', text: 'Hi there' } } } });
shell.emit('gateway:frame', { pid: 4242, frame: { type: 'event', payload: { name: 'session.delta', data: { sessionId: 'other', text: 'not ours' } } } });
const log = root.find((element) => element.className === 'chat-log');
assert.ok(log.textContent.includes('Hi there'));
assert.ok(!log.textContent.includes('not ours'));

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

console.log('ok');
