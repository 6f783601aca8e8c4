// The attachments of the message being written: files pasted or dropped into the message box and confirmed
// screenshots, each shown as a chip (an image gets a preview) until it is removed or sent.
//
// Pasted and dropped files reach the backend as base64 (materialize_clipboard_files), which writes them into a
// private batch folder and answers their paths; images are then granted to the page and read back as data URLs
// for the preview (read_image_data_url). A removed screenshot is deleted again (discard_screenshot_attachment);
// a removed pasted file is only dropped, its batch folder ages out on its own.
//
// Files copied in a file manager, or a copied image, come from the backend's own look at the system clipboard
// (read_clipboard_file_paths): the files are attached where they are, the image as one PNG in a batch folder.
// A drop of files from another application attaches the local paths the shell reads from it. Neither ever puts
// a file:// address into the text or lets the page navigate to a dropped file; "Attach…" opens the file chooser.

import { failureMessage, formatBytes, h, invoke, listen, newId, report, statusLine } from './bridge-Rk4mT9qa.js';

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

const IMAGE_TYPES = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
  bmp: 'image/bmp', tif: 'image/tiff', tiff: 'image/tiff' };

function imageTypeOf(path) {
  const dot = baseName(path).lastIndexOf('.');
  return dot > 0 ? IMAGE_TYPES[baseName(path).slice(dot + 1).toLowerCase()] || '' : '';
}

// The local paths of a uri-list: file URIs of this machine, percent-decoded; anything else is left out.
export function uriListPaths(text) {
  const paths = [];
  for (const raw of String(text || '').split('\n')) {
    const line = raw.replace(/\r$/, '');
    const match = /^file:\/\/(localhost)?(\/[^?#]*)$/i.exec(line);
    if (!match) continue;
    try {
      const path = decodeURIComponent(match[2]);
      if (!path.includes('\0')) paths.push(path);
    } catch {
      // A broken escape names no file.
    }
  }
  return paths;
}

const FILE_DRAG_TYPES = ['Files', 'text/uri-list'];
const isFileDrag = (data) => !!data && Array.from(data.types || []).some((type) => FILE_DRAG_TYPES.includes(type));

// Puts text into the box at the caret as a paste would, so an ordinary paste still works once it is known to
// hold no files.
function insertText(box, text) {
  if (!text) return;
  const start = box.selectionStart ?? box.value.length;
  const end = box.selectionEnd ?? start;
  box.setRangeText(text, start, end, 'end');
  box.dispatchEvent(new Event('input', { bubbles: true }));
}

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

// The unsent chips, kept in the page's storage (what each names, never its content) so they come back after a
// restart while their files exist.
const KEPT_CHIPS_KEY = 'kelvo-unsent-attachments';
const KEPT_FIELDS = ['kind', 'name', 'path', 'mimeType', 'sizeBytes', 'width', 'height', 'source'];

function keptChips() {
  try {
    const kept = JSON.parse(localStorage.getItem(KEPT_CHIPS_KEY));
    return Array.isArray(kept) ? kept.filter((entry) => entry && typeof entry.path === 'string' && entry.path) : [];
  } catch (ignored) {
    return []; // no storage, or nothing kept yet
  }
}

export function attachmentTray() {
  const chips = []; // { id, kind, name, path, mimeType, sizeBytes, width, height, source, dataUrl, element }
  const list = h('ul', { class: 'chips', 'aria-label': 'Attachments' });
  const status = statusLine('attach-status');
  list.hidden = true;
  let restoring = true; // the kept chips are not written again until they are back
  let gone = []; // removed chips that keep their places until the pointer leaves the chips

  const refresh = () => {
    list.hidden = chips.length === 0 && gone.length === 0;
    if (restoring) return;
    const kept = chips.map((chip) => Object.fromEntries(KEPT_FIELDS.filter((key) => chip[key] !== undefined)
      .map((key) => [key, chip[key]])));
    try { localStorage.setItem(KEPT_CHIPS_KEY, JSON.stringify(kept)); } catch (ignored) { /* as above */ }
  };

  // The kept chips whose files still exist come back (the grant of a path fails for one that is gone).
  async function restore() {
    const kept = keptChips();
    for (const entry of kept) {
      try {
        await invoke('renderer_fs_allow_paths', { items: [{ path: entry.path }] });
      } catch (error) {
        continue; // its file is gone
      }
      add(Object.fromEntries(KEPT_FIELDS.filter((key) => entry[key] !== undefined).map((key) => [key, entry[key]])));
    }
    restoring = false;
    refresh();
    if (kept.length) report('interface.attachments_restored', { kept: kept.length, count: chips.length });
  }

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
    // The chip keeps its place, unseen, while the pointer is over the chips: the × of the next one stays where
    // the pointer is instead of sliding under it. The places close up once the pointer has left.
    if (typeof list.matches === 'function' && list.matches(':hover')) {
      chip.element.classList.add('chip-gone');
      chip.element.setAttribute('aria-hidden', 'true');
      for (const button of chip.element.querySelectorAll('button')) button.disabled = true;
      gone.push(chip.element);
    } else {
      chip.element.remove();
    }
    refresh();
    report('interface.attachment_removed', { count: chips.length });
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
    report('interface.attachment_added', { kind: chip.kind, source: chip.source, count: chips.length });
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

  // Files that already exist on this machine, attached where they are.
  function addPaths(paths, source) {
    for (const path of paths) {
      const mimeType = imageTypeOf(path);
      add({ kind: mimeType ? 'image' : 'file', name: baseName(path), path, mimeType, source });
    }
    if (paths.length) status.clear();
  }

  // Ctrl+V in the box: the backend says whether the clipboard holds files or an image; only when it holds
  // neither does the text go in. The event's own data is read now, it is gone once the handler returns.
  async function paste(event, box) {
    const text = event.clipboardData ? event.clipboardData.getData('text/plain') : '';
    const files = filesOf(event.clipboardData);
    event.preventDefault();
    try {
      const paths = await invoke('read_clipboard_file_paths');
      if (Array.isArray(paths) && paths.length) return addPaths(paths, 'clipboard');
    } catch (error) {
      status.show('error', `The clipboard could not be read: ${failureMessage(error)}`);
    }
    if (files.length) return addFiles(files);
    insertText(box, text);
  }

  // The page is never shown the files of a drop from another application: the shell tells their paths
  // (window:file-drop). What the drop itself carries is attached only when the shell has nothing to tell.
  function drop(event) {
    const data = event.dataTransfer;
    if (!isFileDrag(data)) return;
    event.preventDefault();
    const files = filesOf(data);
    if (files.length) return addFiles(files);
    const paths = uriListPaths(data.getData('text/uri-list'));
    if (paths.length) addPaths(paths, 'drop');
  }

  // Paste in the box; drops anywhere in the window (a file dropped on the page must never open it).
  function watch(box, dropZone) {
    box.addEventListener('paste', (event) => paste(event, box));
    const over = (event) => {
      if (!isFileDrag(event.dataTransfer)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
      dropZone.dataset.drop = 'over';
    };
    document.addEventListener('dragenter', over);
    document.addEventListener('dragover', over);
    document.addEventListener('dragleave', () => { delete dropZone.dataset.drop; });
    document.addEventListener('drop', (event) => {
      delete dropZone.dataset.drop;
      drop(event);
    });
    listen('window:file-drop', (event) => {
      const paths = event.payload && Array.isArray(event.payload.paths) ? event.payload.paths : [];
      addPaths(paths.filter((path) => typeof path === 'string'), 'drop');
    });
  }

  const picker = h('input', { type: 'file', multiple: true, hidden: true, class: 'attach-input',
    onchange: () => {
      addFiles(picker.files);
      picker.value = '';
    } });
  const attachButton = h('button', { type: 'button', class: 'attach', onclick: () => picker.click() }, 'Attach…');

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
    closeUp();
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

  const closeUp = () => {
    for (const element of gone) element.remove();
    gone = [];
  };
  list.addEventListener('pointerleave', () => {
    closeUp();
    refresh();
  });

  restore();
  return { list, status, addFiles, addPaths, addScreenshot, watch, attachButton, picker, take, putBack, toGateway,
    count: () => chips.length };
}
