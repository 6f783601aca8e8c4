// Templates: export an installed template as a package file. Export asks the backend
// (template_package_broker_export_v2) with the template's folder name and a title for the proposed file name;
// the backend shows the native save dialog and answers the saved file, null when the user cancels, or an error.
// Alt+T puts the keyboard in the folder field; Tab leads on to the title and Export.

import { failureMessage, h, invoke, pretty, report, statusLine } from './bridge-Rk4mT9qa.js';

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
  return h('section', { class: 'panel templates' }, h('header', {}, h('h2', {}, 'Templates')), form);
}
