// What the page tells people while something runs and when it fails. A failure reads as a sentence a user can
// act on; the backend's own text (its error code among it) goes into a second, smaller detail line, for a bug
// report. The known failures have sentences of their own, the rest the caller's sentence.

import { failureMessage, report } from './bridge-Rk4mT9qa.js';

// Each known failure: how it is recognised in the code or the text of the error, and what it says. A text may
// depend on what the caller was doing (`task`, "import the template") and on whom it asked (`service`, "The
// marketplace"), which explain's third argument names.
const KNOWN_FAILURES = [
  { match: 'template.package.invalid_zip',
    text: 'This file is not a template package. Pick a package exported from Kelvo (Export) and try again.' },
  { match: /No space left on device|StorageFull|Disk quota exceeded|os error (28|122)\b/,
    text: ({ task }) => `There is not enough disk space to ${task || 'finish this'}. Free some space and try again.` },
  { match: 'template.package.maintenance_recovery_required',
    text: 'This template has an unfinished change. Open Pending maintenance and retry it.' },
  { match: 'Current identity is not ready for', text: 'Sign in first: templates need a signed-in account.' },
  { match: 'template.package.install_conflict', text: 'This template is already installed.' },
  // The backend's own words say no more than these sentences, so they get no detail line.
  { match: 'unlock it to store the API key', plain: true,
    text: 'The keyring is locked, so the key was not saved. Save again and unlock the keyring when it asks.' },
  { match: 'The keyring is locked', plain: true, text: 'The keyring is locked. Unlock it to use the stored key.' },
  { match: 'update metadata has no md5',
    text: 'The release names no MD5 digest for its installer, so Kelvo cannot check the file and did not install it.' },
  { match: /certificate|SSL|TLS/,
    text: 'The server\'s certificate is not trusted. For a local test service, set KELVO_HTTP_CA_FILE to its CA file.' },
  { match: /resolve host|connect to server|Connection refused|Timeout was reached|timed out|network_(unreachable|timeout)/i,
    text: ({ service }) => (service ? `${service} cannot be reached. Check the address and your connection.`
      : 'The server could not be reached. Check the network and the address.') },
];

const matches = (match, text) => (match instanceof RegExp ? match.test(text) : text.includes(match));

function codeOf(error) {
  return error && typeof error === 'object' && typeof error.code === 'string' ? error.code : '';
}

// The sentence for the failure, and its detail line (the code, then the backend's text).
export function explainFailure(sentence, error, context = {}) {
  const message = failureMessage(error);
  const code = codeOf(error);
  const detail = code && !message.includes(code) ? `${code}: ${message}` : message;
  const known = KNOWN_FAILURES.find(({ match }) => matches(match, code) || matches(match, message));
  const text = known ? (typeof known.text === 'function' ? known.text(context) : known.text) : sentence;
  return { text, detail: known && known.plain ? '' : detail, known: Boolean(known) };
}

// The same, as the one text of an error a caller keeps (sentence, line feed, detail).
export function explain(sentence, error, context = {}) {
  const { text, detail } = explainFailure(sentence, error, context);
  return detail && detail !== text ? `${text}\n${detail}` : text;
}

// Puts a status line into its busy state with the text, and marks the page busy (the pointer shows it) until
// the returned handle says how it ended.
let running = 0;
function markPage(delta) {
  const before = running > 0;
  running = Math.max(0, running + delta);
  const page = document.documentElement;
  if (page && running) page.dataset.busy = 'true';
  else if (page) delete page.dataset.busy;
  if (before !== running > 0) report('interface.busy', { busy: running > 0 });
}

// Marks the page busy until the returned function is called (once counts, later calls do nothing).
export function pageBusy() {
  markPage(1);
  let open = true;
  return () => {
    if (open) markPage(-1);
    open = false;
  };
}

export function busy(status, text) {
  status.show('busy', text);
  const close = pageBusy();
  return {
    ok(message) { close(); status.show('ok', message); },
    info(message) { close(); status.show('info', message); },
    error(message) { close(); status.show('error', message); },
    fail(sentence, error) { close(); status.show('error', explain(sentence, error)); },
    end() { close(); },
  };
}
