// Account: sign in through the system browser and out again. Sign in (start_login_flow with the identity
// service's login centre) opens the browser; the backend's loopback listener hears it come back and emits
// auth:login-callback (a code, exchanged here for a token with exchange_corvenath_desktop_code, or a token) or
// auth:login-error. The page then asks who signed in (corvenath_current_user) and commits that identity
// (set_config_snapshot), which the template and MCP commands need. Sign out opens the service's logout page
// (start_logout_flow), ends the token at the service (corvenath_logout) and commits a signed-out identity.
// Alt+N signs in, Alt+U signs out. The service base comes from the field, which starts with the demo service that `make run` names in
// demo-services.json of the configuration folder. The token lives in this module only: never in a record, the
// page or the browser's storage.

import { failureMessage, h, identity, invoke, listen, newId, report, statusLine } from './bridge-Rk4mT9qa.js';
import { busy, explain } from './feedback-Hd3kV9qe.js';

const DEVICE_KEY = 'kelvo-device-id';
const CONFIG_FOLDER = 13; // the shell's number for the application's configuration folder
const SNAPSHOT_ATTEMPTS = 20; // the Gateway may still be starting when the identity is committed
// A start whose browser did not open answers the opener's failure; the backend has ended that sign-in.
const NO_BROWSER = /^failed to open path via xdg-open: /;

// This installation's device id: made once, kept in the page's storage (it is not a secret). The exchange must
// name the device the sign-in began with, so the id also stays here for the run (storage may be off).
let device = null;
function deviceId() {
  if (device) return device;
  try { device = localStorage.getItem(DEVICE_KEY); } catch (ignored) { /* storage off: one id for this run */ }
  if (device) return device;
  device = newId('device');
  try { localStorage.setItem(DEVICE_KEY, device); } catch (ignored) { /* as above */ }
  return device;
}

async function demoServiceBase() {
  try {
    const path = await invoke('plugin:path|resolve_directory', { directory: CONFIG_FOLDER, path: 'demo-services.json' });
    const services = JSON.parse(await invoke('plugin:fs|read_text_file', { path }));
    return typeof services.identityServiceBase === 'string' ? services.identityServiceBase : '';
  } catch (error) {
    return ''; // no demo service: the user types the base, or the built-in one applies
  }
}

// The user object of a current-user answer, whichever envelope the service used.
function userOf(answer) {
  const user = answer && typeof answer === 'object' && answer.data && typeof answer.data === 'object' ? answer.data : answer;
  if (!user || typeof user !== 'object') return null;
  const id = [user.id, user.user_id, user.userId].find((value) => typeof value === 'string' || typeof value === 'number');
  if (id === undefined) return null;
  const company = [user.company_id, user.companyId].find((value) => typeof value === 'string' || typeof value === 'number');
  const name = [user.username, user.name, user.email].find((value) => typeof value === 'string' && value);
  return { id: String(id), company: company === undefined ? '' : String(company), name: name || String(id) };
}

const wait = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Commits the identity; a Gateway that is still starting refuses, so it is asked again for a while.
async function commitIdentity(phase, user) {
  const config = { cloudIdentityRevision: Date.now(), cloudAuthPhase: phase,
    cloudExternalUserId: user ? user.id : '', cloudCompanyId: user ? user.company : '' };
  for (let attempt = 1; ; attempt += 1) {
    try {
      await invoke('set_config_snapshot', { config });
      return;
    } catch (error) {
      if (attempt >= SNAPSHOT_ATTEMPTS) throw error;
      await wait(500);
    }
  }
}

export function accountPanel() {
  const base = h('input', { class: 'account-base', placeholder: 'identity service, e.g. https://…', spellcheck: 'false',
    'aria-label': 'Identity service base' });
  const who = h('p', { class: 'account-user' }, 'Not signed in.');
  const signIn = h('button', { type: 'button', class: 'account-sign-in', accesskey: 'n' }, 'Sign in');
  const cancel = h('button', { type: 'button', class: 'secondary account-cancel' }, 'Cancel');
  const signOut = h('button', { type: 'button', class: 'secondary account-sign-out', accesskey: 'u' }, 'Sign out');
  const answer = statusLine('account-answer');
  cancel.hidden = true;
  signOut.hidden = true;
  let token = null;
  let pending = null; // the trace id of the sign-in that waits for the browser
  let user = null;

  const serviceBase = () => base.value.trim();
  const withBase = (args) => (serviceBase() ? { ...args, corvenathAuthBase: serviceBase() } : args);

  // The other panels (the installed templates) follow the committed identity.
  const announce = () => identity.set(user ? { id: user.id, company: user.company } : null);

  function showUser() {
    who.textContent = user ? `Signed in as ${user.name}` : 'Not signed in.';
    who.dataset.signedIn = user ? 'true' : 'false';
    // While a sign-in waits, Sign in stays where it was, disabled (a double-click starts one sign-in), and Cancel
    // appears beside it, not under the pointer.
    signIn.hidden = Boolean(user);
    signIn.disabled = pending !== null;
    cancel.hidden = pending === null;
    signOut.hidden = !user;
  }

  function fail(text, error) {
    pending = null;
    answer.show('error', explain(text, error));
    showUser();
  }

  async function start() {
    if (pending !== null) return; // one sign-in at a time
    answer.show('busy', 'Waiting for the browser: finish signing in there…');
    const trace = newId('login');
    pending = trace;
    showUser();
    // The demo service may have come up after the panel was built (scripts/run-kelvo starts it beside the
    // program), so an empty field asks for its address once more.
    if (!serviceBase()) {
      const found = await demoServiceBase();
      if (found && !serviceBase()) base.value = found;
      if (pending !== trace) return; // cancelled meanwhile
    }
    try {
      await invoke('start_login_flow', { authBackend: 'corvenath', cloudWebUrl: serviceBase(), deviceId: deviceId(),
        traceId: trace, locale: 'en' });
      report('interface.sign_in_started', {});
    } catch (error) {
      const message = failureMessage(error);
      const browser = !NO_BROWSER.test(message);
      fail(browser ? 'The browser sign-in could not start.'
        : 'No web browser could be opened for sign-in. Set BROWSER to one and try again.', error);
      report('interface.sign_in', browser ? { ok: false, error: message } : { ok: false, error: message, browser });
    }
  }

  async function finish(payload) {
    const trace = pending;
    pending = null;
    const done = busy(answer, 'Signing in…');
    try {
      const session = payload.token ? payload.token : await invoke('exchange_corvenath_desktop_code',
        withBase({ code: payload.code || '', state: payload.state || trace || '', deviceId: deviceId() }));
      const found = userOf(await invoke('corvenath_current_user', withBase({ token: session })));
      if (!found) throw new Error('The identity service did not say who signed in.');
      await commitIdentity('authenticated', found);
      token = session;
      user = found;
      announce();
      done.ok(`Signed in as ${found.name}.`);
      report('interface.sign_in', { ok: true, userId: found.id });
    } catch (error) {
      done.error(explain('Signing in failed.', error));
      report('interface.sign_in', { ok: false, error: failureMessage(error) });
    }
    showUser();
  }

  async function end() {
    const done = busy(answer, 'Signing out…');
    signOut.disabled = true;
    try {
      const service = serviceBase() || 'http://127.0.0.1:7880';
      await invoke('start_logout_flow', { logoutUrl: `${service.replace(/\/+$/, '')}/logout` });
      if (token) await invoke('corvenath_logout', withBase({ token }));
      await commitIdentity('signed_out', null);
      token = null;
      user = null;
      announce();
      done.ok('Signed out.');
      report('interface.sign_out', { ok: true });
    } catch (error) {
      done.error(explain('Signing out failed.', error));
      report('interface.sign_out', { ok: false, error: failureMessage(error) });
    } finally {
      signOut.disabled = false;
    }
    showUser();
  }

  listen('auth:login-callback', (event) => {
    if (pending === null) return;
    finish(event.payload || {});
  });
  listen('auth:login-error', (event) => {
    if (pending === null) return;
    const message = event.payload && event.payload.message;
    fail('Signing in failed in the browser.', message || 'unknown error');
    report('interface.sign_in', { ok: false, error: message || '' });
  });

  signIn.addEventListener('click', start);
  cancel.addEventListener('click', async () => {
    pending = null;
    await invoke('cancel_login_flow', {}).catch(() => {});
    answer.show('info', 'Sign-in cancelled.');
    showUser();
  });
  signOut.addEventListener('click', end);
  demoServiceBase().then((found) => { if (found && !base.value) base.value = found; });
  showUser();

  return h('section', { class: 'panel account' }, h('header', {}, h('h2', {}, 'Account')),
    h('div', { class: 'row' }, base), who, h('div', { class: 'row' }, signIn, cancel, signOut), answer.element);
}
