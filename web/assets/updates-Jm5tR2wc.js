// Updates: ask the release resolver whether an update is offered (check_for_update with the resolver base and
// the edition), show the offer with its notes; Download fetches the installer ahead (prefetch_update_artifact_async)
// and a bar follows the download progress record (get_update_download_progress) until it is done. Install hands
// the update to the installer and restarts (install_update_and_restart_async): the application exits once the
// installer has been handed over, and the page shows the progress until then, or how it failed. A failure of an
// earlier installation is shown once when the panel opens (consume_update_failure_notice), as a sentence with the
// helper's own text in a detail line that opens on a click. Install is there only for an update a check offered
// and asks first, as the window closes during the installation (Cancel, the default, or Escape keeps it open);
// while a download runs it stays disabled and says why. While a check, a download or an installation runs, the
// page is busy. A failure says its cause in a sentence: the failing command's own error where there is one, else
// the newest update error record of the log (get_recent_runtime_logs), as the progress record says only that the
// work failed.

import { failureMessage, h, invoke, report, shellApi, statusLine } from './bridge-Rk4mT9qa.js';
import { explainFailure, pageBusy } from './feedback-Hd3kV9qe.js';
import { keepTyped } from './typed-fields-Pm3vK7ra.js';

export const INSTALL_QUESTION = 'Kelvo will close to install the update and start again.';

function describeOffer(offer) {
  if (offer.updateAvailable) return `Update available: ${offer.version}${offer.mandatory ? ' (required)' : ''}`;
  return `No update offered (latest: ${offer.version})`;
}

function progressText(progress) {
  const percent = typeof progress.percent === 'number' ? ` ${progress.percent.toFixed(0)}%` : '';
  return `Download: ${progress.phase}${percent}`;
}

// The update's own failures, by the backend's words: what the user reads, and where it helps, what to do.
// `percent` is how far the download had come. The rest goes through the page's common sentences
// (an untrusted certificate, a release without an MD5 digest, an unreachable service).
const UPDATE_FAILURES = [
  { match: /base URL is invalid: ""/,
    text: () => 'The address is empty. Type the address of the release service, e.g. https://releases.example.com.' },
  { match: /base URL is invalid/,
    text: () => 'The address is not a web address. Type it as https://releases.example.com.' },
  { match: /must use HTTPS/,
    text: () => 'The address must start with https:// (http:// only for this computer).' },
  { match: /md5 mismatch/,
    text: () => 'The downloaded installer does not match the release\'s MD5 digest, so it was not installed. Download it again.' },
  { match: /throughput too low|response body failed|partial file|Connection reset|Failure when receiving|connection (was )?(closed|lost|reset)/i,
    text: ({ percent }) => `The connection was lost${percent === null ? '' : ` at ${percent} %`} of the download. `
      + 'Press Download to go on from there.' },
];

// The sentence for the update failure `error` (a command's error, or a logged text) and its detail line.
export function updateFailure(sentence, error, percent = null) {
  const message = failureMessage(error);
  const known = UPDATE_FAILURES.find(({ match }) => match.test(message));
  if (known) return { text: known.text({ percent }), detail: message };
  const { text, detail } = explainFailure(sentence, error);
  return { text, detail: detail === text ? '' : detail };
}

// What the log says about the update's failure since `since` (ms): the newest error record's text, and how
// far the download had come as the last transfer began (0-100, or null).
async function loggedFailure(since) {
  try {
    const files = await invoke('get_recent_runtime_logs', { limit: 1 });
    const file = Array.isArray(files) ? files[files.length - 1] : null;
    if (!file || !Array.isArray(file.bytes)) return { message: '', percent: null };
    let message = '';
    let percent = null;
    for (const line of new TextDecoder().decode(new Uint8Array(file.bytes)).split('\n')) {
      if (!line.includes('"update.')) continue; // most records are someone else's: not parsed
      let record;
      try { record = JSON.parse(line); } catch (ignored) { continue; } // a batch still being written
      if (!record || typeof record.message !== 'string' || !(Date.parse(record.ts) >= since)) continue;
      if (record.event === 'update.error') message = record.message;
      const begun = /transfer started: .*existingBytes=(\d+) totalBytes=(\d+)/.exec(record.message);
      if (begun && Number(begun[2]) > 0) percent = Math.floor((100 * Number(begun[1])) / Number(begun[2]));
    }
    return { message, percent };
  } catch (error) {
    return { message: '', percent: null }; // no log to read: the sentence stays general
  }
}

// A failure as a sentence, with the backend's own text in a detail line that opens on a click.
function showFailure(line, sentence, detail) {
  line.replaceChildren(h('span', { class: 'status-sentence' }, sentence));
  if (detail && detail !== sentence) {
    line.append(h('details', { class: 'status-detail' }, h('summary', {}, 'Details'), detail));
  }
  line.hidden = false;
  const details = line.querySelector('details');
  return { text: sentence, detail: details ? detail : null, collapsed: details ? !details.open : null };
}

// What an earlier installation that failed leaves the panel to say.
export function failedInstallSentence(notice, runningVersion) {
  const target = notice.expectedVersion ? `The update to ${notice.expectedVersion}` : 'The last update';
  const still = notice.currentVersion || runningVersion;
  return `${target} could not be installed.${still ? ` Kelvo is still on ${still}.` : ''}`;
}

export function updatesPanel() {
  const baseUrl = keepTyped(h('input', { class: 'update-base-url', placeholder: 'https://releases.example.com',
    spellcheck: 'false', 'aria-label': 'Resolver base URL' }), 'update-base-url');
  const flavor = h('select', { class: 'update-flavor', 'aria-label': 'Edition' },
    h('option', { value: 'personal' }, 'Personal'), h('option', { value: 'enterprise' }, 'Enterprise'));
  const check = h('button', { type: 'submit' }, 'Check');
  const answer = statusLine('update-answer');
  const notes = h('p', { class: 'update-notes' });
  notes.hidden = true;
  const progress = h('p', { class: 'update-progress muted' }, 'Download: …');
  const bar = h('progress', { class: 'update-progress-bar', max: '100', value: '0' });
  const download = h('button', { type: 'button', class: 'update-download' }, 'Download');
  const install = h('button', { type: 'button', class: 'update-install', disabled: true,
    title: 'Check for an update first' }, 'Install');
  let offered = false; // the last check offered an update
  let checked = false; // a check has answered since the page opened
  const lastFailure = h('div', { class: 'status update-last-failure', 'data-state': 'error', role: 'alert' });
  lastFailure.hidden = true;
  // Why the download or installation this page started failed; a later good check clears it.
  const failure = h('div', { class: 'status update-failure', 'data-state': 'error', role: 'alert' });
  failure.hidden = true;
  const confirmInstall = h('button', { type: 'button', class: 'update-install-confirm' }, 'Install and restart');
  const keepRunning = h('button', { type: 'button', class: 'secondary update-install-keep' }, 'Cancel');
  const question = h('div', { class: 'row update-install-question', role: 'alertdialog' },
    h('span', {}, INSTALL_QUESTION), confirmInstall, keepRunning);
  question.hidden = true;
  let downloadBusy = null;
  let installBusy = null;
  const BUSY = ['queued', 'downloading', 'installing'];
  let polling = null;

  // When the work this page follows began (ms), and how far its download came as the page saw it.
  let since = 0;
  let seenPercent = null;
  const INSTALL_WAITS = 'Install opens once the download has ended and its installer has been checked.';
  // While a download runs, Install cannot be pressed, and says so.
  function holdInstall(downloading) {
    if (downloading) {
      install.disabled = true;
      install.title = INSTALL_WAITS;
      return;
    }
    if (installBusy || !question.hidden) return;
    install.disabled = !offered;
    install.title = offered ? '' : checked ? 'No update is offered' : 'Check for an update first';
  }

  // Says why the work failed: its cause from the log, with "Open log folder" beside it.
  async function sayWhyItFailed(sayWhy) {
    const what = sayWhy === 'install' ? 'The update could not be installed.' : 'The update could not be downloaded.';
    // Without a check the download has no release to fetch: the user's next step is the check.
    if (sayWhy === 'download' && !checked) {
      report('interface.update_failure', showFailure(failure, 'Check for an update first.', ''));
      return;
    }
    const logged = await loggedFailure(since);
    const percent = [seenPercent, logged.percent].filter((value) => value !== null);
    const { text, detail } = logged.message
      ? updateFailure(what, logged.message, percent.length ? Math.max(...percent) : null)
      : { text: `${what} The log folder has the reason.`, detail: '' };
    const shown = showFailure(failure, text === what ? text : `${what} ${text}`, detail);
    failure.append(' ', h('button', { type: 'button', class: 'secondary update-open-log',
      onclick: () => invoke('open_log_folder', {}).catch(() => {}) }, 'Open log folder'));
    report('interface.update_failure', shown);
  }

  // The record's error phase belongs to whoever started that work: only a download or an installation this
  // page follows says why it failed.
  async function refreshProgress(sayWhy) {
    try {
      const record = await invoke('get_update_download_progress', {});
      const downloading = record.phase === 'queued' || record.phase === 'downloading';
      if (record.phase !== 'error') {
        progress.textContent = `${progressText(record)}${downloading ? ` — ${INSTALL_WAITS}` : ''}`;
      } else {
        progress.textContent = sayWhy ? 'Download: failed' : 'Download: …';
      }
      // A download this page started counts as running from its press on: the record reads "idle" while the
      // metadata is fetched.
      holdInstall(downloading || downloadBusy !== null);
      if (typeof record.percent === 'number') {
        bar.value = record.percent;
        if (sayWhy && record.phase === 'downloading') seenPercent = Math.floor(record.percent);
      } else if (record.phase === 'downloaded') bar.value = 100;
      if (record.phase === 'error' && sayWhy) await sayWhyItFailed(sayWhy);
      return record;
    } catch (error) {
      progress.textContent = `Download: ${failureMessage(error)}`;
      return null;
    }
  }

  // Polls the record until the download has ended; reports how. The prefetch sets "idle" again while it reads
  // the metadata, so only "downloaded" and "error" (or an unreadable record) end the polling.
  async function follow() {
    const record = await refreshProgress('download');
    if (record && (BUSY.includes(record.phase) || record.phase === 'idle')) {
      polling = setTimeout(follow, 500);
      return;
    }
    polling = null;
    download.disabled = false;
    holdInstall(false);
    if (downloadBusy) downloadBusy();
    downloadBusy = null;
    report('interface.update_download', { phase: record ? record.phase : 'unknown', percent: record ? record.percent : null });
  }

  async function startDownload() {
    download.disabled = true;
    failure.hidden = true;
    since = Date.now() - 1000; // the log's clock counts milliseconds too; a second covers its rounding
    seenPercent = null;
    holdInstall(true);
    if (!downloadBusy) downloadBusy = pageBusy();
    try {
      const started = await invoke('prefetch_update_artifact_async', {});
      if (!started) progress.textContent = 'Download: already running';
    } catch (error) {
      progress.textContent = `Download: ${failureMessage(error)}`;
    }
    if (polling === null) follow();
  }
  download.addEventListener('click', startDownload);

  // Follows the installation until it fails (on success the application exits and the page goes with it).
  async function followInstall() {
    const record = await refreshProgress('install');
    if (record && (BUSY.includes(record.phase) || record.phase === 'idle' || record.phase === 'downloaded')) {
      setTimeout(followInstall, 500);
      return;
    }
    if (installBusy) installBusy();
    installBusy = null;
    holdInstall(false);
    report('interface.update_install', { phase: record ? record.phase : 'unknown' });
  }

  // Install first asks, as the window will close; Cancel takes the keyboard, so Enter alone closes nothing.
  function askInstall() {
    if (!offered) return;
    question.hidden = false;
    install.disabled = true;
    keepRunning.focus();
    report('interface.update_install_question', { text: INSTALL_QUESTION, focused: document.activeElement === keepRunning
      ? keepRunning.textContent : '' });
  }
  function dismissQuestion() {
    question.hidden = true;
    install.disabled = !offered;
    install.focus();
    report('interface.update_install_question_closed', {});
  }
  keepRunning.addEventListener('click', dismissQuestion);
  question.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    dismissQuestion();
  });
  confirmInstall.addEventListener('click', () => {
    question.hidden = true;
    startInstall();
  });

  const installFailed = (text) => {
    progress.textContent = text;
    install.disabled = !offered;
    if (installBusy) installBusy();
    installBusy = null;
  };

  async function startInstall() {
    install.disabled = true;
    failure.hidden = true;
    since = Date.now() - 1000;
    seenPercent = null;
    installBusy = pageBusy();
    try {
      const started = await invoke('install_update_and_restart_async', {});
      if (!started) {
        installFailed('Install: another download or installation is running');
        report('interface.update_install', { phase: 'busy' });
        return;
      }
    } catch (error) {
      // The command's own error says why.
      const { text, detail } = updateFailure('The update could not be installed.', error);
      installFailed(progress.textContent);
      report('interface.update_failure', showFailure(failure, text, detail));
      return;
    }
    followInstall();
  }
  install.addEventListener('click', askInstall);

  async function showLastFailure() {
    try {
      const notice = await invoke('consume_update_failure_notice', {});
      if (!notice || typeof notice !== 'object') return;
      const running = shellApi ? await shellApi.app.getVersion().catch(() => '') : '';
      const sentence = failedInstallSentence(notice, running);
      const shown = showFailure(lastFailure, sentence, typeof notice.message === 'string' ? notice.message : '');
      report('interface.update_last_failure', shown);
    } catch (error) {
      // No notice to show; the panel works without it.
    }
  }

  async function run(event) {
    event.preventDefault();
    check.disabled = true;
    notes.hidden = true;
    answer.show('busy', 'Checking…');
    const done = pageBusy();
    try {
      const args = { baseUrl: baseUrl.value, flavor: flavor.value };
      if (shellApi) args.currentVersion = await shellApi.app.getVersion();
      const offer = await invoke('check_for_update', args);
      checked = true;
      offered = Boolean(offer.updateAvailable);
      holdInstall(polling !== null);
      const text = describeOffer(offer);
      answer.show('ok', text);
      failure.hidden = true;
      notes.textContent = offer.notes;
      notes.hidden = false;
      report('interface.update_check', { text, notes: offer.notes });
    } catch (error) {
      offered = false;
      holdInstall(polling !== null);
      const message = failureMessage(error);
      const { text, detail } = updateFailure('The update check failed.', error);
      const explained = detail && detail !== text ? `${text}\n${detail}` : text;
      answer.show('error', explained);
      report('interface.update_check', { error: message, text: explained });
    } finally {
      done();
      check.disabled = false;
      refreshProgress();
    }
  }

  baseUrl.addEventListener('focus', () => report('interface.updates_field_focused', {}));
  refreshProgress();
  showLastFailure();
  const form = h('form', { class: 'update-check', onsubmit: run },
    // NB: Download sits in the first row, so the place reported below stays put when the notes appear.
    h('div', { class: 'row' }, baseUrl, flavor, check, download, install), question, answer.element, notes,
    failure, lastFailure,
    h('div', { class: 'row' }, progress, bar));
  // Tell a window test where the base field is and when it has the keyboard, so it can click and type into it
  // as a user does.
  requestAnimationFrame(() => {
    if (typeof baseUrl.getBoundingClientRect !== 'function') return; // not laid out (a page without layout)
    const box = baseUrl.getBoundingClientRect();
    const button = download.getBoundingClientRect();
    const installButton = install.getBoundingClientRect();
    report('interface.updates_panel', { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2),
      downloadX: Math.round(button.left + button.width / 2), downloadY: Math.round(button.top + button.height / 2),
      installX: Math.round(installButton.left + installButton.width / 2),
      installY: Math.round(installButton.top + installButton.height / 2) });
  });
  return h('section', { class: 'panel updates' }, h('header', {}, h('h2', {}, 'Updates')), form);
}
