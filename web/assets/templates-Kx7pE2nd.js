// Templates: export an installed template as a package file. Export asks the backend
// (template_package_broker_export_v2) with the template's folder name and a title for the proposed file name;
// the backend shows the native save dialog and answers the saved file, null when the user cancels, or an error.
// Alt+T puts the keyboard in the folder field; Tab leads on to the title and Export.
// Import: "Import template…" (Alt+I) begins an import (the backend shows the native open dialog and copies the
// chosen package), then commits it; every progress phase the backend emits gets a line, and the list below shows
// the user's imports (title, state, error code). Each step leaves a renderer record.
// Maintenance: "Delete" (Alt+D puts the keyboard in the folder field; Tab leads on to the path of its TEMPLATE.md or
// WORKFLOW.md, which ties the request to that template, and to Delete) deletes an installed template. "Pending
// maintenance" (Alt+M) lists the installs and deletions that were cut short, each with a Retry button that drives
// it to its end; the list is read again after every delete and retry. The end of a maintenance leaves a record.
// Marketplace: the service base and a token (Alt+P puts the keyboard in the base field; Tab leads on to the token
// and List) list the marketplace's templates; each entry's Install button installs it with its target folder,
// package path, digests and metadata, and the answer (the installed template or the error) shows under it. The
// token stays in the field: it never reaches a record.

import { failureMessage, h, invoke, listen, pretty, report, statusLine } from './bridge-Rk4mT9qa.js';

const IMPORT_PHASE_TEXT = {
  checking: 'Checking the package…',
  awaiting_confirmation: 'Admitting its connectors…',
  saving: 'Saving the template…',
  completed: 'Imported.',
};

function importSection() {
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
      report('interface.template_import_list', { error: failureMessage(error) });
    }
  }

  async function run() {
    importButton.disabled = true;
    phases.replaceChildren();
    answer.show('busy', 'Choosing a package…');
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
      answer.show('ok', `Imported as ${receipt.templateId}`);
      report('interface.template_import_commit', { receipt });
    } catch (error) {
      const message = failureMessage(error);
      answer.show('error', message);
      report('interface.template_import_commit', { error: message });
    } finally {
      importButton.disabled = false;
      await refresh();
    }
  }

  importButton.addEventListener('click', run);
  return h('div', { class: 'template-import-part' }, h('div', { class: 'row' }, importButton), answer.element, phases, list);
}

function maintenanceSection() {
  const templateId = h('input', { class: 'template-delete-id', placeholder: 'template folder to delete',
    spellcheck: 'false', 'aria-label': 'Template folder to delete', accesskey: 'd' });
  const filePath = h('input', { class: 'template-delete-path', placeholder: 'path of its TEMPLATE.md',
    spellcheck: 'false', 'aria-label': 'Path of the template file' });
  const deleteButton = h('button', { type: 'submit', class: 'template-delete' }, 'Delete');
  const answer = statusLine('template-maintenance-answer');
  const listButton = h('button', { type: 'button', class: 'template-maintenance-list-button', accesskey: 'm' },
    'Pending maintenance');
  const list = h('ul', { class: 'template-maintenance-list' });

  async function retry(row, identityRevision) {
    answer.show('busy', `Retrying ${row.templateId}…`);
    try {
      const result = await invoke('template_package_broker_retry_maintenance', { operationId: row.operationId,
        templateId: row.templateId, templateInstanceId: row.templateInstanceId, expectedIdentityRevision: identityRevision });
      answer.show('ok', `${row.templateId}: ${result.status}${result.requiresReinstall ? ' (install it again)' : ''}`);
      report('interface.template_maintenance_retry', { result });
    } catch (error) {
      const message = failureMessage(error);
      answer.show('error', message);
      report('interface.template_maintenance_retry', { error: message });
    }
    await refresh();
  }

  function rowItem(row, identityRevision) {
    const button = h('button', { type: 'button', class: 'template-maintenance-retry', disabled: !row.recoverable },
      'Retry');
    button.addEventListener('click', () => retry(row, identityRevision));
    const state = row.running ? 'running' : row.phase;
    return h('li', { class: 'template-maintenance-item', 'data-phase': row.phase },
      `${row.templateId} — ${row.operation}, ${state} `, button);
  }

  async function refresh() {
    try {
      const pending = await invoke('template_package_broker_list_pending_maintenance');
      list.replaceChildren(...pending.operations.map((row) => rowItem(row, pending.identityRevision)));
      report('interface.template_maintenance_list', pending);
    } catch (error) {
      report('interface.template_maintenance_list', { error: failureMessage(error) });
    }
  }

  async function remove(event) {
    event.preventDefault();
    deleteButton.disabled = true;
    answer.show('busy', 'Deleting…');
    try {
      await invoke('template_package_broker_delete_v2',
        { templateId: templateId.value.trim(), existingFilePath: filePath.value.trim() });
      answer.show('ok', `Deleted ${templateId.value.trim()}`);
      report('interface.template_delete', { result: null });
    } catch (error) {
      const message = failureMessage(error);
      answer.show('error', message);
      report('interface.template_delete', { error: message });
    } finally {
      deleteButton.disabled = false;
    }
    await refresh();
  }

  listen('template-maintenance-settled', () => report('interface.template_maintenance_settled'));
  listButton.addEventListener('click', refresh);
  const form = h('form', { class: 'template-delete-form', onsubmit: remove },
    h('div', { class: 'row' }, templateId, filePath, deleteButton));
  return h('div', { class: 'template-maintenance-part' }, form, answer.element, h('div', { class: 'row' }, listButton), list);
}

function marketplaceSection() {
  const base = h('input', { class: 'marketplace-base', placeholder: 'service base, e.g. https://…', spellcheck: 'false',
    'aria-label': 'Marketplace service base', accesskey: 'p' });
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
    result.show('busy', 'Installing…');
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
      result.show('ok', `Installed ${installed.templateId}`);
      report('interface.marketplace_install', { result: installed });
    } catch (error) {
      const message = failureMessage(error);
      result.show('error', message);
      report('interface.marketplace_install', { error: message });
    } finally {
      button.disabled = false;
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
    listButton.disabled = true;
    answer.show('busy', 'Listing…');
    try {
      const listing = await invoke('corvenath_tovrel_template_marketplace', serviceArgs());
      const templates = listing?.data?.templates ?? listing?.templates ?? [];
      entries.replaceChildren(...templates.map(entryItem));
      answer.show('ok', `${templates.length} template(s)`);
      report('interface.marketplace_list', { count: templates.length });
    } catch (error) {
      const message = failureMessage(error);
      answer.show('error', message);
      report('interface.marketplace_list', { error: message });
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
  const saved = h('pre', { class: 'json template-export-result' });
  saved.hidden = true;

  async function run(event) {
    event.preventDefault();
    exportButton.disabled = true;
    saved.hidden = true;
    answer.show('busy', 'Exporting…');
    try {
      const result = await invoke('template_package_broker_export_v2',
        { sourceTemplateId: templateId.value.trim(), suggestedFileName: title.value || templateId.value });
      if (result === null) {
        answer.show('ok', 'Export cancelled');
      } else {
        answer.show('ok', `Saved to ${result.targetPath}${result.overImportLimit ? ' (too large to import again)' : ''}`);
        saved.textContent = pretty(result);
        saved.hidden = false;
      }
      report('interface.template_export', { result });
    } catch (error) {
      const message = failureMessage(error);
      answer.show('error', message);
      report('interface.template_export', { error: message });
    } finally {
      exportButton.disabled = false;
    }
  }

  const form = h('form', { class: 'template-export-form', onsubmit: run },
    h('div', { class: 'row' }, templateId, title, exportButton), answer.element, saved);
  return h('section', { class: 'panel templates' }, h('header', {}, h('h2', {}, 'Templates')), form, importSection(),
    maintenanceSection(), marketplaceSection());
}
