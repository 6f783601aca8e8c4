// The attachments of the message being written: files pasted or dropped into the message box and confirmed
// screenshots, each shown as a chip (an image gets a preview) until it is removed or sent.
//
// Pasted and dropped files reach the backend as base64 (materialize_clipboard_files), which writes them into a
// private batch folder and answers their paths; images are then granted to the page and read back as data URLs
// for the preview (read_image_data_url). A removed screenshot is deleted again (discard_screenshot_attachment);
// a removed pasted file is only dropped, its batch folder ages out on its own.

import { failureMessage, formatBytes, h, invoke, newId, statusLine } from './bridge-Rk4mT9qa.js';

const PREVIEW_EDGE = 256;

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result);
      resolve(text.slice(text.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error || new Error(`${file.name || 'a file'} could not be read`));
    reader.readAsDataURL(file);
  });
}

function baseName(path) {
  return path.split('/').pop() || path;
}

// The batch file names begin with the file's 1-based place in the request ("003-notes.txt"): that finds the
// file a path belongs to even when the backend left one out.
function batchIndex(path) {
  const match = /^(\d+)-/.exec(baseName(path));
  return match ? Number(match[1]) - 1 : -1;
}

const isImageType = (type) => typeof type === 'string' && type.startsWith('image/');

// The files of a paste or drop event: its files, or the file items of its data (a copied image has only those).
export function filesOf(data) {
  if (!data) return [];
  const files = Array.from(data.files || []);
  if (files.length) return files;
  return Array.from(data.items || [])
    .filter((item) => item.kind === 'file')
    .map((item) => item.getAsFile())
    .filter(Boolean);
}

export function attachmentTray() {
  const chips = []; // { id, kind, name, path, mimeType, sizeBytes, width, height, source, dataUrl, element }
  const list = h('ul', { class: 'chips', 'aria-label': 'Attachments' });
  const status = statusLine('attach-status');
  list.hidden = true;

  const refresh = () => {
    list.hidden = chips.length === 0;
  };

  async function preview(chip, image) {
    try {
      if (chip.source !== 'screenshot') await invoke('renderer_fs_allow_paths', { items: [{ path: chip.path }] });
      const args = { path: chip.path, maxImageEdge: PREVIEW_EDGE };
      if (chip.mimeType) args.mimeType = chip.mimeType;
      chip.dataUrl = await invoke('read_image_data_url', args);
      image.src = chip.dataUrl;
      chip.element.dataset.preview = 'ready';
    } catch (error) {
      chip.element.dataset.preview = 'failed';
      image.alt = `No preview: ${failureMessage(error)}`;
    }
  }

  function remove(chip) {
    const at = chips.indexOf(chip);
    if (at < 0) return;
    chips.splice(at, 1);
    chip.element.remove();
    refresh();
    if (chip.source !== 'screenshot') return;
    invoke('discard_screenshot_attachment', { path: chip.path }).catch((error) => {
      status.show('error', `The screenshot file could not be deleted: ${failureMessage(error)}`);
    });
  }

  function add(entry) {
    const chip = { id: newId('attachment'), ...entry };
    const size = [formatBytes(chip.sizeBytes), chip.width && chip.height ? `${chip.width}×${chip.height}` : '']
      .filter(Boolean).join(' · ');
    const image = chip.kind === 'image' ? h('img', { class: 'chip-preview', alt: chip.name }) : null;
    chip.element = h('li', { class: 'chip', 'data-kind': chip.kind, 'data-source': chip.source, title: chip.path },
      image || h('span', { class: 'chip-icon', 'aria-hidden': 'true' }, 'FILE'),
      h('span', { class: 'chip-name' }, chip.name),
      size ? h('span', { class: 'chip-size muted' }, size) : null,
      h('button', { type: 'button', class: 'chip-remove', 'aria-label': `Remove ${chip.name}`,
        onclick: () => remove(chip) }, '×'));
    chips.push(chip);
    list.append(chip.element);
    refresh();
    if (image) preview(chip, image);
    return chip;
  }

  async function addFiles(files) {
    const picked = Array.from(files || []);
    if (!picked.length) return;
    const what = picked.length === 1 ? picked[0].name || 'a file' : `${picked.length} files`;
    status.show('busy', `Attaching ${what}…`);
    try {
      const payload = await Promise.all(picked.map(async (file) => ({
        name: file.name ? file.name : null,
        dataBase64: await readBase64(file),
      })));
      const paths = await invoke('materialize_clipboard_files', { files: payload });
      for (const path of paths) {
        const file = picked[batchIndex(path)];
        add({
          kind: file && isImageType(file.type) ? 'image' : 'file',
          name: file && file.name ? file.name : baseName(path),
          path,
          mimeType: file && file.type ? file.type : '',
          sizeBytes: file ? file.size : undefined,
          source: 'clipboard',
        });
      }
      status.clear();
    } catch (error) {
      status.show('error', `The files could not be attached: ${failureMessage(error)}`);
    }
  }

  // A confirmed screenshot, as the capture reports it: { name, path, mimeType, sizeBytes, width, height }.
  function addScreenshot(record) {
    if (!record || typeof record.path !== 'string') return;
    add({
      kind: 'image',
      name: record.name || baseName(record.path),
      path: record.path,
      mimeType: record.mimeType || 'image/png',
      sizeBytes: record.sizeBytes,
      width: record.width,
      height: record.height,
      source: 'screenshot',
    });
  }

  // The chips as send_message takes them; an image carries its data URL when its preview was read.
  function toGateway(taken) {
    return taken.map((chip) => {
      const attachment = { id: chip.id, name: chip.name, kind: chip.kind, path: chip.path };
      if (chip.mimeType) attachment.mimeType = chip.mimeType;
      if (typeof chip.sizeBytes === 'number') attachment.sizeBytes = chip.sizeBytes;
      if (chip.kind === 'image' && chip.dataUrl) attachment.data = chip.dataUrl;
      return attachment;
    });
  }

  // Empties the tray for a send; `putBack` returns the chips when the send failed.
  function take() {
    const taken = chips.splice(0, chips.length);
    for (const chip of taken) chip.element.remove();
    refresh();
    return taken;
  }

  function putBack(taken) {
    for (const chip of taken) {
      chips.push(chip);
      list.append(chip.element);
    }
    refresh();
  }

  return { list, status, addFiles, addScreenshot, take, putBack, toGateway, count: () => chips.length };
}
