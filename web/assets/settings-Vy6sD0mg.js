// Settings: the test of a chat-completions endpoint (test_api: base URL, key, model, language) with its
// answer, and the stored API key (save_api_key, has_api_key, get_api_key) with the rule of where it is kept.
// NB: A stored key is never shown in full: only its masked form reaches the page, and the key itself stays in
// this module's variables for as long as a test needs it.
// NB: The panel starts folded and the key is read only once the user opens it (or tests an endpoint with the
// stored key): reading a locked keyring opens its unlock prompt, which must not take the keyboard at start.

import { failureMessage, h, invoke, statusLine, withDetail } from './bridge-Rk4mT9qa.js';
import { busy, explain, explainFailure } from './feedback-Hd3kV9qe.js';
import { keepTyped } from './typed-fields-Pm3vK7ra.js';

// Enough of a key to recognise it, never enough to use it.
export function maskKey(key) {
  if (typeof key !== 'string' || !key) return '';
  if (key.length < 12) return '••••••••';
  return `${key.slice(0, 3)}…${key.slice(-4)}`;
}

function field(label, control) {
  return h('label', { class: 'field' }, h('span', { class: 'field-label' }, label), control);
}

function endpointTest() {
  const baseUrl = keepTyped(h('input', { class: 'test-base-url', placeholder: 'https://api.example.com/v1',
    spellcheck: 'false' }), 'endpoint-base-url');
  const apiKey = h('input', { class: 'test-api-key', type: 'password', autocomplete: 'off',
    placeholder: 'Empty: the stored key' });
  const model = h('input', { class: 'test-model', placeholder: 'kelvo-coder', spellcheck: 'false' });
  const language = h('select', { class: 'test-language', 'aria-label': 'Language of the answer' },
    h('option', { value: 'en' }, 'English'), h('option', { value: 'zh' }, '中文'));
  const answer = statusLine('test-answer');
  const run = h('button', { type: 'submit' }, 'Test');

  async function test(event) {
    event.preventDefault();
    run.disabled = true;
    const done = busy(answer, 'Testing…');
    try {
      const key = apiKey.value.trim() ? apiKey.value : await invoke('get_api_key', {});
      const args = { baseUrl: baseUrl.value, apiKey: key, language: language.value };
      if (model.value.trim()) args.model = model.value;
      const result = await invoke('test_api', args);
      done.ok(`The endpoint answered (${result.model}): ${result.message}`);
    } catch (error) {
      // The endpoint test's own answer is already a sentence for people (in the chosen language).
      done.error(explainFailure('', error).known ? explain('', error) : failureMessage(error));
    } finally {
      run.disabled = false;
    }
  }

  return h('form', { class: 'endpoint-test', onsubmit: test },
    h('h3', {}, 'Endpoint test'),
    field('Base URL', baseUrl), field('API key', apiKey), field('Model', model), field('Language', language),
    h('div', { class: 'row' }, run),
    answer.element);
}

// Where the key store keeps keys. The rule is fixed, so the line says it as it is rather than asking the
// store, which could only look by searching the keyring.
export const KEY_HOME_RULE = 'Keys are kept in the keyring when the desktop runs one, otherwise in a private file '
  + 'that only you can read.';

function keyStore() {
  const state = h('p', { class: 'key-status muted' }, '…');
  const home = h('p', { class: 'key-home muted' }, KEY_HOME_RULE);
  const key = h('input', { class: 'new-api-key', type: 'password', autocomplete: 'off', placeholder: 'New API key' });
  const result = statusLine('key-result');

  async function show() {
    // An unlock prompt may open behind the window; the line says what the answer waits for.
    state.textContent = 'Waiting for the keyring…';
    try {
      if (!(await invoke('has_api_key', {}))) {
        state.textContent = 'No API key is stored.';
        state.dataset.stored = 'false';
      } else {
        state.textContent = `Stored key: ${maskKey(await invoke('get_api_key', {}))}`;
        state.dataset.stored = 'true';
      }
    } catch (error) {
      // A locked keyring says so once, in words, with an Unlock that reads again (the read asks the desktop to
      // unlock it first); another failure keeps the backend's text in a detail line.
      const { text, detail } = explainFailure('The stored key could not be read.', error);
      const locked = failureMessage(error).includes('keyring is locked');
      const [sentence, ...folded] = withDetail(text, detail);
      state.replaceChildren(sentence,
        ...(locked ? [' ', h('button', { type: 'button', class: 'secondary key-unlock', onclick: show }, 'Unlock')] : []),
        ...folded);
      state.dataset.stored = 'unknown';
    }
  }

  const saveButton = h('button', { type: 'submit' }, 'Save key');

  // The keyring may hold the answer back while it asks to be unlocked, so the line says what it waits for. A
  // failed save changed nothing stored: its reason shows once, in its own line, and the stored state stays.
  async function save(event) {
    event.preventDefault();
    if (!key.value.trim()) {
      result.show('error', 'Type a key first.');
      return;
    }
    saveButton.disabled = true;
    const done = busy(result, 'Saving the key… (the keyring may ask to be unlocked)');
    try {
      await invoke('save_api_key', { key: key.value });
      key.value = '';
      done.ok('The key was saved.');
      await show();
    } catch (error) {
      done.fail('The key could not be saved.', error);
    } finally {
      saveButton.disabled = false;
    }
  }

  const element = h('form', { class: 'key-store', onsubmit: save },
    h('h3', {}, 'API key'),
    state,
    home,
    field('New key', key),
    h('div', { class: 'row' }, saveButton),
    result.element);
  return { element, show };
}

export function settingsPanel() {
  const keys = keyStore();
  const panel = h('details', { class: 'panel settings' },
    h('summary', {}, h('h2', {}, 'Settings')), endpointTest(), keys.element);
  let read = false;
  panel.addEventListener('toggle', () => {
    if (!panel.open || read) return;
    read = true;
    keys.show();
  });
  return panel;
}
