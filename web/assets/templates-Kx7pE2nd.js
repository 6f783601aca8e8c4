// Installed: once signed in (the Account panel, or a commit from the console, says who), the panel lists the
// signed-in user's installed templates by their titles (read from each folder's TEMPLATE.md or WORKFLOW.md);
// picking one fills the folder and title fields of Export below and picks it for Delete.
// Failures read as sentences, the backend's code and text in a detail line; Gateway waits show as busy.
// Templates: export an installed template as a package file. Export asks the backend
// (template_package_broker_export_v2) with the template's folder name and a title for the proposed file name;
// the backend shows the native save dialog and answers the saved file, null when the user cancels, or an error.
// Alt+T puts the keyboard in the folder field; Tab leads on to the title and Export.
// Import: "Import template…" (Alt+I) begins an import (the backend shows the native open dialog and copies the
// chosen package), then commits it; every progress phase the backend emits gets a line, and the list below shows
// the user's imports (title, state, error code). Each step leaves a renderer record.
// Maintenance: Delete names the installed templates by their titles (Alt+D puts the keyboard in its list; Tab
// leads on to Delete) and deletes the one picked, tied to it by the path of its TEMPLATE.md or WORKFLOW.md, which
// the page keeps to itself. "Pending maintenance" (Alt+M) lists the installs and deletions that were cut short,
// each with a Retry button that drives it to its end; the lists are read again after every delete, retry and
// change of who is signed in. The end of a maintenance leaves a record.
// Marketplace: the service base and a token (Alt+P puts the keyboard in the base field; Tab leads on to the token
// and List) list the marketplace's templates; each entry's Install button installs it with its target folder,
// package path, digests and metadata, and the answer (the installed template or the error) shows under it. The
// token stays in the field: it never reaches a record.

import { bringIntoView, failureMessage, h, identity, invoke, listen, report, statusLine, withDetail } from './bridge-Rk4mT9qa.js';
import { armConfirm, confirmButton, confirmed, disarmConfirm, isArmed } from './confirm-Ck4sW8pa.js';
import { busy, explain, explainFailure, pageBusy } from './feedback-Hd3kV9qe.js';
import { keepTyped } from './typed-fields-Pm3vK7ra.js';

// --- installed templates ---------------------------------------------------------------------------------

const TEMPLATE_FILES = ['TEMPLATE.md', 'WORKFLOW.md'];

// The titles of the templates listed so far, by folder name: every text a user reads names a template by its
// title, and a folder that is gone (deleted, or cut short) keeps the title it had, also after a restart (the
// page's storage keeps them; titles are no secret).
const TITLES_KEY = 'kelvo-template-titles';
const knownTitles = new Map();
try {
  for (const [id, title] of Object.entries(JSON.parse(localStorage.getItem(TITLES_KEY)) || {})) {
    if (typeof title === 'string') knownTitles.set(id, title);
  }
} catch (ignored) { /* no storage, or nothing kept yet */ }
function rememberTitles(templates) {
  for (const template of templates) knownTitles.set(template.id, template.title);
  try { localStorage.setItem(TITLES_KEY, JSON.stringify(Object.fromEntries(knownTitles))); } catch (ignored) { /* as above */ }
}
const titleFor = (id) => knownTitles.get(id) || id;

// How the backend writes one identity folder name: bytes outside A-Z a-z 0-9 !'()*-._~ percent-encoded.
function identitySegment(text) {
  const bytes = new TextEncoder().encode(String(text).trim());
  let segment = '';
  for (const byte of bytes) {
    const c = String.fromCharCode(byte);
    segment += /[A-Za-z0-9!'()*\-._~]/.test(c) && byte < 128 ? c : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return /^\.+$/.test(segment) ? segment.replace(/\./g, '%2E') : segment;
}

async function templateRoot() {
  const signedIn = identity.current();
  if (!signedIn) return null;
  const { appHome } = await invoke('get_log_paths', {});
  const enterprise = /\/\.kelvo-enterprise(-test)?\/?$/.test(appHome);
  const user = `users/${identitySegment(signedIn.id)}`;
  const base = enterprise ? `${appHome}/companies/${identitySegment(signedIn.company)}/${user}` : `${appHome}/${user}`;
  return `${base}/data/v1/templates`;
}

// The title of a template file: its front matter's title or name, else its first heading.
export function titleOf(text) {
  const front = /^---\r?\n([\s\S]*?)\r?\n---/.exec(text);
  const field = front && /^(?:title|name):\s*["']?(.+?)["']?\s*$/m.exec(front[1]);
  if (field) return field[1];
  const heading = /^#\s+(.+?)\s*$/m.exec(text);
  return heading ? heading[1] : null;
}

// The version a template file's front matter names, or null.
function versionOf(text) {
  const front = /^---\r?\n([\s\S]*?)\r?\n---/.exec(text);
  const field = front && /^version:\s*["']?(.+?)["']?\s*$/m.exec(front[1]);
  return field ? field[1] : null;
}

// What tells an installed template from others of its title: where it came from (a marketplace install keeps the
// marketplace's metadata beside it), and its version, else the day it was installed (its instance descriptor).
async function originOf(folder, text) {
  const readJson = async (name) => {
    try { return JSON.parse(await invoke('plugin:fs|read_text_file', { path: `${folder}/${name}` })); } catch (error) { return null; }
  };
  const metadata = await readJson('template-local-metadata.json');
  const instance = await readJson('template-instance.json');
  const created = instance && Number.isSafeInteger(instance.created_at) ? new Date(instance.created_at) : null;
  return { source: metadata && typeof metadata === 'object' ? 'marketplace' : 'imported', version: versionOf(text),
    installed: created && !Number.isNaN(created.getTime()) ? created.toISOString().slice(0, 10) : null };
}

// The name each template is listed by: its title, and for a title that more than one has, what tells them apart.
function listedNames(templates) {
  const count = new Map();
  for (const template of templates) count.set(template.title, (count.get(template.title) || 0) + 1);
  return templates.map((template) => {
    if (count.get(template.title) < 2) return template.title;
    const { source, version, installed } = template.origin;
    const when = version ? `version ${version}` : installed ? `installed ${installed}` : template.id;
    return `${template.title} (${source}, ${when})`;
  });
}

async function installedTemplates() {
  const root = await templateRoot();
  if (!root) return null;
  let entries;
  try {
    entries = await invoke('plugin:fs|read_dir', { path: root });
  } catch (error) {
    return []; // no template installed yet: the folder comes with the first
  }
  const found = [];
  for (const entry of entries) {
    if (!entry.isDirectory || entry.name.startsWith('.')) continue;
    for (const name of TEMPLATE_FILES) {
      const file = `${root}/${entry.name}/${name}`;
      try {
        const text = await invoke('plugin:fs|read_text_file', { path: file });
        found.push({ id: entry.name, title: titleOf(text) || entry.name, file,
          origin: await originOf(`${root}/${entry.name}`, text) });
        break;
      } catch (error) {
        // not this file name; the next one, or a folder that is no template
      }
    }
  }
  found.sort((a, b) => a.title.localeCompare(b.title));
  listedNames(found).forEach((name, at) => { found[at].name = name; });
  return found;
}

function installedSection(onPick, onListed) {
  const picker = h('select', { class: 'template-pick', 'aria-label': 'Installed templates' });
  const refreshButton = h('button', { type: 'button', class: 'secondary template-list-refresh' }, 'Refresh');
  const note = h('p', { class: 'muted template-installed-note' }, 'Sign in to see your installed templates.');
  let listed = [];

  async function refresh() {
    try {
      const templates = await installedTemplates();
      listed = templates || [];
      rememberTitles(listed);
      onListed(listed);
      picker.replaceChildren(h('option', { value: '' }, templates && templates.length ? 'Pick a template…' : 'No templates'),
        ...listed.map((template) => h('option', { value: template.id }, template.name)));
      note.textContent = templates === null ? 'Sign in to see your installed templates.' : `${listed.length} installed`;
      if (templates !== null) report('interface.template_installed_list', { titles: listed.map((template) => template.title),
        names: listed.map((template) => template.name) });
    } catch (error) {
      note.textContent = explain('The installed templates could not be listed.', error);
    }
  }

  picker.addEventListener('change', () => {
    const chosen = listed.find((template) => template.id === picker.value);
    if (chosen) onPick(chosen);
  });
  refreshButton.addEventListener('click', refresh);
  identity.onChange(refresh);
  refresh();
  return { element: h('div', { class: 'template-installed-part' }, h('h3', {}, 'Installed'),
    h('div', { class: 'row' }, picker, refreshButton), note), refresh };
}

const IMPORT_PHASE_TEXT = {
  checking: 'Checking the package…',
  awaiting_confirmation: 'Admitting its connectors…',
  saving: 'Saving the template…',
  completed: 'Imported.',
};

function importSection(onChanged) {
  const importButton = h('button', { type: 'button', class: 'template-import', accesskey: 'i' }, 'Import template…');
  const answer = statusLine('template-import-answer');
  const phases = h('ol', { class: 'template-import-phases' });
  const list = h('ul', { class: 'template-import-list' });
  let current = null;

  listen('template-import-progress', (event) => {
    const { operationId, phase } = event.payload || {};
    if (!current || operationId !== current) return;
    phases.append(h('li', { class: 'template-import-phase', 'data-phase': phase }, IMPORT_PHASE_TEXT[phase] || phase));
    report('interface.template_import_phase', { operationId, phase });
  });

  async function refresh() {
    try {
      const operations = [];
      let cursor = null;
      do {
        const page = await invoke('template_package_broker_list_imports', cursor ? { cursor } : {});
        operations.push(...page.operations);
        cursor = page.nextCursor;
      } while (cursor);
      list.replaceChildren(...operations.map((operation) => h('li', { class: 'template-import-item', 'data-state': operation.state },
        `${operation.title || '(untitled)'} — ${operation.state}${operation.errorCode ? ` (${operation.errorCode})` : ''}`)));
      report('interface.template_import_list', {
        operations: operations.map(({ title, state, errorCode }) => ({ title, state, errorCode })) });
    } catch (error) {
      list.replaceChildren(); // signed out, or not yet: no one's imports to show
      report('interface.template_import_list', { error: failureMessage(error) });
    }
  }
  // Another user's imports are not this one's.
  identity.onChange(() => {
    phases.replaceChildren();
    answer.clear();
    refresh();
  });

  async function run(event) {
    const byKeyboard = event.detail === 0; // an access key or Enter, not a pointer
    importButton.disabled = true;
    phases.replaceChildren();
    answer.show('busy', 'Choosing a package…');
    const done = pageBusy();
    try {
      const operation = await invoke('template_package_broker_begin_import');
      report('interface.template_import_begin', { operation });
      if (operation === null) {
        answer.show('ok', 'Import cancelled');
        return;
      }
      current = operation.operationId;
      answer.show('busy', 'Importing…');
      const receipt = await invoke('template_package_broker_commit_import', { operationId: current });
      await onChanged();
      answer.show('ok', `Imported “${operation.title || titleFor(receipt.templateId)}”.`);
      report('interface.template_import_commit', { receipt });
    } catch (error) {
      const message = failureMessage(error);
      const shown = explain('The template could not be imported.', error, { task: 'import the template' });
      answer.show('error', shown);
      report('interface.template_import_commit', { error: message, shown });
    } finally {
      done();
      importButton.disabled = false;
      await refresh();
      // The answer is written where the user may not be looking: it is brought into view.
      bringIntoView(answer.element, byKeyboard ? Focus.Follow : Focus.Stay);
    }
  }

  importButton.addEventListener('click', run);
  return h('div', { class: 'template-import-part' }, h('div', { class: 'row' }, importButton), answer.element, phases, list);
}

const GATEWAY_NOT_ANSWERING = 'The Gateway is not answering, so the unfinished changes cannot be listed now. '
  + 'Press Pending maintenance again once it answers; Retry then finishes them.';
// Every request the Gateway leaves unanswered fails with this code (the code of an unfinished change too).
const gatewayHung = (error) => /maintenance_recovery_required/.test(`${codeOf(error)} ${failureMessage(error)}`);
const Focus = { Follow: 'follow', Stay: 'stay' };
const codeOf = (error) => (error && typeof error === 'object' && typeof error.code === 'string' ? error.code : '');

function maintenanceSection(onChanged) {
  const picker = h('select', { class: 'template-delete-pick', 'aria-label': 'Template to delete', accesskey: 'd' });
  const deleteButton = confirmButton(h('button', { type: 'submit', class: 'template-delete' }, 'Delete'),
    'Confirm delete');
  const answer = statusLine('template-maintenance-answer fixed-lines');
  const listButton = h('button', { type: 'button', class: 'template-maintenance-list-button', accesskey: 'm' },
    'Pending maintenance');
  const list = h('ul', { class: 'template-maintenance-list' });
  let installed = []; // the installed templates as last listed: { id, title, file }

  const OPERATION_TEXT = { install: 'installation', delete: 'deletion' };

  async function retry(row, identityRevision) {
    const name = titleFor(row.templateId);
    const what = OPERATION_TEXT[row.operation] || 'change';
    const done = busy(answer, `Finishing the ${what} of “${name}”…`);
    try {
      const result = await invoke('template_package_broker_retry_maintenance', { operationId: row.operationId,
        templateId: row.templateId, templateInstanceId: row.templateInstanceId, expectedIdentityRevision: identityRevision });
      const text = result.status === 'recovered'
        ? `The ${what} of “${name}” is finished.${result.requiresReinstall ? ' Install it again to use it.' : ''}`
        : `The ${what} of “${name}” ended: ${result.status}.`;
      done.ok(text);
      report('interface.template_maintenance_retry', { result, text });
    } catch (error) {
      const message = failureMessage(error);
      // Retry is the way out of an unfinished change, so its failure must not send the user back to Retry.
      const shown = gatewayHung(error)
        ? `The Gateway is not answering, so the ${what} of “${name}” could not be finished now. `
          + `Press Retry again once the Gateway is back.\n${explainFailure('', error).detail}`
        : explain(`The ${what} of “${name}” could not be finished.`, error);
      done.error(shown);
      report('interface.template_maintenance_retry', { error: message, shown });
    }
    await refresh();
    await onChanged();
  }

  function rowItem(row, identityRevision) {
    const button = h('button', { type: 'button', class: 'template-maintenance-retry', disabled: !row.recoverable },
      'Retry');
    button.addEventListener('click', () => retry(row, identityRevision));
    const what = OPERATION_TEXT[row.operation] || row.operation;
    const state = row.running ? 'running' : 'cut short';
    return h('li', { class: 'template-maintenance-item', 'data-phase': row.phase },
      `“${titleFor(row.templateId)}” — ${what}, ${state} `, button);
  }

  async function refresh(event) {
    const pressed = event && typeof event.detail === 'number'; // Pending maintenance pressed, not a relisting
    const byKeyboard = pressed && event.detail === 0;
    const done = pageBusy(); // the Gateway is asked for its list too
    try {
      const pending = await invoke('template_package_broker_list_pending_maintenance');
      list.replaceChildren(...pending.operations.map((row) => rowItem(row, pending.identityRevision)));
      if (!pending.operations.length) list.replaceChildren(h('li', { class: 'muted template-maintenance-empty' }, 'Nothing pending'));
      report('interface.template_maintenance_list', pending);
    } catch (error) {
      // The listing asks the Gateway too; one that does not answer in time fails it with the code that also
      // sends the user here, so this says what is wrong instead of sending them here again.
      const { text, detail } = gatewayHung(error)
        ? { text: GATEWAY_NOT_ANSWERING, detail: explainFailure('', error).detail }
        : explainFailure('The pending changes could not be listed.', error);
      list.replaceChildren(h('li', { class: 'status template-maintenance-empty', 'data-state': 'error' },
        ...withDetail(text, detail)));
      report('interface.template_maintenance_list', { error: failureMessage(error), shown: detail ? `${text}\n${detail}` : text });
    } finally {
      done();
      // The list is the answer of the press: it is brought into view, Retry (or the list) taking the keyboard.
      if (pressed) bringIntoView(list.querySelector('.template-maintenance-retry:not(:disabled)') || list,
        byKeyboard ? Focus.Follow : Focus.Stay);
    }
  }

  // Delete asks first: the first press arms the button, the second deletes; another pick disarms it, and so
  // does the time running out, Escape or any other press (the question then goes too).
  const disarm = () => {
    if (isArmed(deleteButton)) disarmConfirm();
  };
  const chosen = () => installed.find((template) => template.id === picker.value) || null;
  async function remove(event) {
    event.preventDefault();
    const template = chosen();
    if (!template) {
      const shown = installed.length ? 'Pick a template to delete first.' : 'There is no template to delete.';
      answer.show('error', shown);
      report('interface.template_delete', { shown });
      return;
    }
    const name = template.name || template.title;
    if (!isArmed(deleteButton)) {
      armConfirm(deleteButton, () => answer.clear());
      answer.show('info', `Delete “${name}”? Press Confirm delete to delete it.`);
      report('interface.template_delete_question', { title: name });
      return;
    }
    confirmed(deleteButton);
    deleteButton.disabled = true;
    const done = busy(answer, `Deleting “${name}”…`);
    let deleted = false;
    try {
      await invoke('template_package_broker_delete_v2', { templateId: template.id, existingFilePath: template.file });
      deleted = true;
      done.ok(`“${name}” was deleted.`);
      report('interface.template_delete', { result: null });
    } catch (error) {
      const message = failureMessage(error);
      const shown = explain(`“${name}” could not be deleted.`, error);
      done.error(shown);
      report('interface.template_delete', { error: message, shown });
    } finally {
      deleteButton.disabled = false;
    }
    // Whether it went or not, the lists say what is there now.
    await onChanged(deleted ? template.id : undefined);
    await refresh();
  }
  picker.addEventListener('change', disarm);

  listen('template-maintenance-settled', () => report('interface.template_maintenance_settled'));
  listButton.addEventListener('click', refresh);
  const form = h('form', { class: 'template-delete-form', onsubmit: remove },
    h('div', { class: 'row' }, picker, deleteButton));
  // The installed list was read again: Delete offers what is there now, and keeps the pick while it is.
  const listed = (templates) => {
    const before = picker.value;
    installed = templates;
    picker.replaceChildren(h('option', { value: '' }, templates.length ? 'Template to delete…' : 'No templates'),
      ...templates.map((template) => h('option', { value: template.id }, template.name)));
    picker.value = templates.some((template) => template.id === before) ? before : '';
    if (picker.value !== before) disarm();
  };
  const pick = (template) => {
    picker.value = template.id;
    disarm();
  };
  // Signed out, or in as someone else: nothing of the earlier user's stays.
  const clear = () => {
    listed([]);
    list.replaceChildren();
    answer.clear();
  };
  return { pick, listed, clear, element: h('div', { class: 'template-maintenance-part' }, h('h3', {}, 'Delete'), form,
    answer.element, h('div', { class: 'row' }, listButton), list) };
}

// What a failure of the marketplace says when its service is out of reach, and when the disk is full.
const MARKETPLACE_CONTEXT = { service: 'The marketplace', task: 'install the template' };

function marketplaceSection(onChanged) {
  const base = keepTyped(h('input', { class: 'marketplace-base', placeholder: 'service base, e.g. https://…',
    spellcheck: 'false', 'aria-label': 'Marketplace service base', accesskey: 'p' }), 'marketplace-base');
  const token = h('input', { class: 'marketplace-token', type: 'password', placeholder: 'token', spellcheck: 'false',
    'aria-label': 'Marketplace token' });
  const listButton = h('button', { type: 'submit', class: 'marketplace-list' }, 'List');
  const answer = statusLine('marketplace-answer');
  const entries = h('ul', { class: 'marketplace-entries' });

  function serviceArgs() {
    const args = { token: token.value };
    if (base.value.trim()) args.corvenathAuthBase = base.value.trim();
    return args;
  }

  async function install(entry, button, result) {
    button.disabled = true;
    const done = busy(result, 'Installing…');
    try {
      const installed = await invoke('corvenath_tovrel_template_package_install_v2', {
        ...serviceArgs(),
        targetTemplateId: entry.targetTemplateId,
        path: entry.path,
        expectedSha256: entry.expectedSha256,
        expectedPackageDigest: entry.expectedPackageDigest,
        expectedDependencyManifestDigest: entry.expectedDependencyManifestDigest,
        localMetadata: entry.localMetadata ?? {},
      });
      await onChanged();
      done.ok(`Installed “${entry.title || titleFor(installed.templateId)}”.`);
      report('interface.marketplace_install', { result: installed });
    } catch (error) {
      const message = failureMessage(error);
      const shown = explain('The template could not be installed.', error, MARKETPLACE_CONTEXT);
      done.error(shown);
      report('interface.marketplace_install', { error: message, shown });
    } finally {
      // A disabled button lets go of the keyboard; a keyboard user gets it back where they left it.
      const dropped = !document.activeElement || document.activeElement === document.body;
      button.disabled = false;
      if (dropped) button.focus();
    }
  }

  function entryItem(entry) {
    const button = h('button', { type: 'button', class: 'marketplace-install' }, 'Install');
    const result = statusLine('marketplace-install-answer');
    button.addEventListener('click', () => install(entry, button, result));
    return h('li', { class: 'marketplace-entry' }, `${entry.title || entry.targetTemplateId || entry.id} `, button,
      result.element);
  }

  async function list(event) {
    event.preventDefault();
    if (!token.value.trim()) {
      const shown = 'Type your marketplace token first; the marketplace needs it to list its templates.';
      answer.show('error', shown);
      report('interface.marketplace_list', { shown });
      token.focus();
      return;
    }
    listButton.disabled = true;
    const done = busy(answer, 'Listing…');
    try {
      const listing = await invoke('corvenath_tovrel_template_marketplace', serviceArgs());
      const templates = listing?.data?.templates ?? listing?.templates ?? [];
      entries.replaceChildren(...templates.map(entryItem));
      done.ok(`${templates.length} template(s)`);
      report('interface.marketplace_list', { count: templates.length });
    } catch (error) {
      const message = failureMessage(error);
      const shown = explain('The marketplace could not be listed.', error, MARKETPLACE_CONTEXT);
      done.error(shown);
      report('interface.marketplace_list', { error: message, shown });
    } finally {
      listButton.disabled = false;
    }
  }

  const form = h('form', { class: 'marketplace-form', onsubmit: list }, h('div', { class: 'row' }, base, token, listButton));
  return h('div', { class: 'marketplace-part' }, h('h3', {}, 'Marketplace'), form, answer.element, entries);
}

export function templatesPanel() {
  const templateId = h('input', { class: 'template-export-id', placeholder: 'template folder, e.g. my-template',
    spellcheck: 'false', 'aria-label': 'Template folder', accesskey: 't' });
  const title = h('input', { class: 'template-export-title', placeholder: 'title, e.g. My Template',
    spellcheck: 'false', 'aria-label': 'Template title' });
  const exportButton = h('button', { type: 'submit', class: 'template-export' }, 'Export');
  const answer = statusLine('template-export-answer');

  async function run(event) {
    event.preventDefault();
    if (!templateId.value.trim()) {
      const shown = 'Pick a template to export.';
      answer.show('error', shown);
      report('interface.template_export', { shown });
      return;
    }
    exportButton.disabled = true;
    const name = title.value.trim() || titleFor(templateId.value.trim());
    const done = busy(answer, `Exporting “${name}”…`);
    try {
      const result = await invoke('template_package_broker_export_v2',
        { sourceTemplateId: templateId.value.trim(), suggestedFileName: title.value || templateId.value });
      if (result === null) {
        done.ok('Export cancelled');
      } else {
        done.ok(`“${name}” was saved to ${result.targetPath}.${result.overImportLimit ? ' It is too large to import again.' : ''}`);
      }
      report('interface.template_export', { result });
    } catch (error) {
      const message = failureMessage(error);
      const shown = explain('The template could not be exported.', error, { task: 'export the template' });
      done.error(shown);
      report('interface.template_export', { error: message, shown });
    } finally {
      exportButton.disabled = false;
    }
  }

  const form = h('form', { class: 'template-export-form', onsubmit: run },
    h('div', { class: 'row' }, templateId, title, exportButton), answer.element);
  let installed = null;
  // After every change the installed list is read again, and fields that name a template that is gone are emptied.
  const changed = async (goneId) => {
    if (goneId && templateId.value.trim() === goneId) {
      templateId.value = '';
      title.value = '';
    }
    if (installed) await installed.refresh();
  };
  const maintenance = maintenanceSection(changed);
  // Signing out, or in as someone else, leaves nothing of the earlier user's templates in the fields.
  let signedIn = identity.current();
  identity.onChange((next) => {
    const before = signedIn;
    signedIn = next;
    if (!before || (next && next.id === before.id && next.company === before.company)) return;
    templateId.value = '';
    title.value = '';
    answer.clear();
    maintenance.clear();
  });
  installed = installedSection((template) => {
    templateId.value = template.id;
    title.value = template.title;
    maintenance.pick(template);
  }, maintenance.listed);
  return h('section', { class: 'panel templates' }, h('header', {}, h('h2', {}, 'Templates')), installed.element, form,
    importSection(changed), maintenance.element, marketplaceSection(changed));
}
