// Updates: ask the release resolver whether an update is offered (check_for_update with the resolver base and
// the edition), show the offer with its notes, and the download progress record (get_update_download_progress).

import { failureMessage, h, invoke, report, shellApi, statusLine } from './bridge-Rk4mT9qa.js';

function describeOffer(offer) {
  if (offer.updateAvailable) return `Update available: ${offer.version}${offer.mandatory ? ' (required)' : ''}`;
  return `No update offered (latest: ${offer.version})`;
}

function progressText(progress) {
  const percent = typeof progress.percent === 'number' ? ` ${progress.percent.toFixed(0)}%` : '';
  return `Download: ${progress.phase}${percent}`;
}

export function updatesPanel() {
  const baseUrl = h('input', { class: 'update-base-url', placeholder: 'https://releases.example.com',
    spellcheck: 'false', 'aria-label': 'Resolver base URL' });
  const flavor = h('select', { class: 'update-flavor', 'aria-label': 'Edition' },
    h('option', { value: 'personal' }, 'Personal'), h('option', { value: 'enterprise' }, 'Enterprise'));
  const check = h('button', { type: 'submit' }, 'Check');
  const answer = statusLine('update-answer');
  const notes = h('p', { class: 'update-notes' });
  notes.hidden = true;
  const progress = h('p', { class: 'update-progress muted' }, 'Download: …');

  async function refreshProgress() {
    try {
      progress.textContent = progressText(await invoke('get_update_download_progress', {}));
    } catch (error) {
      progress.textContent = `Download: ${failureMessage(error)}`;
    }
  }

  async function run(event) {
    event.preventDefault();
    check.disabled = true;
    notes.hidden = true;
    answer.show('busy', 'Checking…');
    try {
      const args = { baseUrl: baseUrl.value, flavor: flavor.value };
      if (shellApi) args.currentVersion = await shellApi.app.getVersion();
      const offer = await invoke('check_for_update', args);
      const text = describeOffer(offer);
      answer.show('ok', text);
      notes.textContent = offer.notes;
      notes.hidden = false;
      report('interface.update_check', { text, notes: offer.notes });
    } catch (error) {
      const message = failureMessage(error);
      answer.show('error', message);
      report('interface.update_check', { error: message });
    } finally {
      check.disabled = false;
      refreshProgress();
    }
  }

  baseUrl.addEventListener('focus', () => report('interface.updates_field_focused', {}));
  refreshProgress();
  const form = h('form', { class: 'update-check', onsubmit: run },
    h('div', { class: 'row' }, baseUrl, flavor, check), answer.element, notes, progress);
  // Tell a window test where the base field is and when it has the keyboard, so it can click and type into it
  // as a user does.
  requestAnimationFrame(() => {
    if (typeof baseUrl.getBoundingClientRect !== 'function') return; // not laid out (a page without layout)
    const box = baseUrl.getBoundingClientRect();
    report('interface.updates_panel', { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) });
  });
  return h('section', { class: 'panel updates' }, h('header', {}, h('h2', {}, 'Updates')), form);
}
