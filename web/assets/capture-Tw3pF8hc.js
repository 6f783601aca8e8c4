// The capture page, shown in each overlay window of a screen capture session
// (index.html?kelvo-window=screenshot-capture&monitor-id=ID). It shows the frozen capture of its monitor
// (get_screenshot_preview), lets the user drag out a region, switch to another monitor's capture, pick a
// window instead, and copy or confirm the result (finish_screenshot_capture); Escape or Cancel ends the session.
//
// Everything is drawn on one canvas: the preview fitted into the window, dimmed outside the selection. The
// selection is kept in preview pixels, which is what the backend crops by.

import { failureMessage, h, invoke, listen, report } from './bridge-Rk4mT9qa.js';
import { explainFailure } from './feedback-Hd3kV9qe.js';

const MIN_SELECTION = 2; // the backend refuses anything narrower or lower
const SHADE = 'rgba(0, 0, 0, 0.45)';

function normalised(selection) {
  if (!selection) return null;
  const x = Math.min(selection.x, selection.x + selection.width);
  const y = Math.min(selection.y, selection.y + selection.height);
  return { x, y, width: Math.abs(selection.width), height: Math.abs(selection.height) };
}

function loadImage(bytes) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }));
    const image = new Image();
    image.onload = () => resolve({ image, url });
    image.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error('The preview could not be decoded.'));
    };
    image.src = url;
  });
}

// Where a monitor lies among the others ("Left", "Top right"), since RandR's output names mean little to a user.
// A monitor is left of another when it ends where the other starts or before; side by side monitors of different
// heights are therefore neither above nor below each other.
function placeOf(monitor, all) {
  const others = all.filter((other) => other !== monitor);
  const side = (start, size, low, high) => {
    const before = others.some((other) => other[start] + other[size] <= monitor[start]);
    const after = others.some((other) => other[start] >= monitor[start] + monitor[size]);
    if (before && after) return 'middle';
    return after ? low : before ? high : '';
  };
  const place = [side('y', 'height', 'top', 'bottom'), side('x', 'width', 'left', 'right')].filter(Boolean);
  if (!place.length) return 'Screen';
  const text = [...new Set(place)].join(' ');
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function monitorLabel(monitor, all) {
  return `${placeOf(monitor, all)} · ${monitor.width}×${monitor.height}`;
}

export function mountCapture(root, monitorId) {
  let state = null; // the capture shown: ScreenshotCaptureMetadata
  let shownMonitor = monitorId || null;
  let picture = null; // { image, url }
  let selection = null; // in preview pixels; width and height may be negative while dragging
  let dragging = false;
  let busy = false;

  const canvas = h('canvas', { class: 'capture-canvas', 'aria-label': 'Screen capture; drag to select an area' });
  const hint = h('span', { class: 'capture-hint' }, 'Drag to select an area. Esc cancels.');
  const size = h('span', { class: 'capture-size muted' });
  const error = h('p', { class: 'capture-error', role: 'alert' });
  error.hidden = true;
  const monitors = h('select', { class: 'capture-monitor', 'aria-label': 'Monitor' });
  const windows = h('ul', { class: 'capture-windows', 'aria-label': 'Windows' });
  windows.hidden = true;
  const windowsButton = h('button', { type: 'button', class: 'secondary capture-windows-open' }, 'Windows');
  const copy = h('button', { type: 'button', class: 'secondary capture-copy', disabled: true }, 'Copy');
  const confirm = h('button', { type: 'button', class: 'capture-confirm', disabled: true }, 'Confirm');
  const cancel = h('button', { type: 'button', class: 'secondary capture-cancel' }, 'Cancel');
  // NB: The toolbar has a fixed width and its controls sit at its right end, so no control moves when the hint
  // gives way to the window's name or a monitor's label changes length.
  const view = h('div', { class: 'capture', 'data-state': 'loading' },
    canvas,
    h('div', { class: 'capture-toolbar' },
      h('span', { class: 'capture-info' }, hint, size),
      monitors, windowsButton, copy, confirm, cancel),
    windows,
    error);

  const fail = (text) => {
    error.textContent = text;
    error.hidden = !text;
  };
  // A failure the page knows (a full disk) reads as its sentence, the backend's words in a detail line; the
  // capture's own failures are sentences already.
  const failWith = (failure) => {
    const { text, detail, known } = explainFailure('', failure, { task: 'save the screenshot' });
    if (!known) return fail(failureMessage(failure));
    error.replaceChildren(text, ...(detail ? [h('span', { class: 'status-detail' }, detail)] : []));
    error.hidden = false;
    report('interface.capture_failure', { shown: detail ? `${text}\n${detail}` : text });
    return undefined;
  };

  const windowMode = () => Boolean(state && state.mode === 'window');

  // NB: The backend closes an open list on Escape before it cancels the capture, so it must hear of every other
  // close of the list (the Windows button, a press on the picture, a pick); else the first Escape after it would
  // close a list that is already gone instead of cancelling.
  const closeWindows = () => {
    if (windows.hidden) return;
    windows.hidden = true;
    invoke('close_screenshot_window_list', {}).then(() => report('interface.capture_window_list_closed', {}),
      (failure) => fail(failureMessage(failure)));
  };

  // Where the preview lies in the window, in CSS pixels, and its scale.
  function fitted() {
    if (!picture) return null;
    const width = picture.image.naturalWidth;
    const height = picture.image.naturalHeight;
    // Never larger than life: a window or a smaller monitor shows one screen pixel per pixel.
    const lifeSize = 1 / (window.devicePixelRatio || 1);
    const scale = Math.min(lifeSize, window.innerWidth / width, window.innerHeight / height);
    return {
      x: (window.innerWidth - width * scale) / 2,
      y: (window.innerHeight - height * scale) / 2,
      width: width * scale,
      height: height * scale,
      scale,
    };
  }

  function draw() {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.round(window.innerWidth * ratio);
    const height = Math.round(window.innerHeight * ratio);
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    const context = canvas.getContext('2d');
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.fillStyle = '#000';
    context.fillRect(0, 0, window.innerWidth, window.innerHeight);
    const area = fitted();
    if (!area) return;
    context.drawImage(picture.image, area.x, area.y, area.width, area.height);
    if (windowMode()) return;
    context.fillStyle = SHADE;
    context.fillRect(area.x, area.y, area.width, area.height);
    const chosen = normalised(selection);
    if (!chosen || chosen.width === 0 || chosen.height === 0) return;
    const dx = area.x + chosen.x * area.scale;
    const dy = area.y + chosen.y * area.scale;
    const dw = chosen.width * area.scale;
    const dh = chosen.height * area.scale;
    context.drawImage(picture.image, chosen.x, chosen.y, chosen.width, chosen.height, dx, dy, dw, dh);
    context.strokeStyle = '#6d8cff';
    context.lineWidth = 2;
    context.strokeRect(dx, dy, dw, dh);
  }

  function update() {
    const chosen = normalised(selection);
    const ready = windowMode() || Boolean(chosen && chosen.width >= MIN_SELECTION && chosen.height >= MIN_SELECTION);
    copy.disabled = busy || !ready;
    confirm.disabled = busy || !ready;
    windowsButton.disabled = busy;
    monitors.disabled = busy;
    if (windowMode()) {
      size.textContent = `${state.selectedWindowTitle || 'Window'} · ${state.sourceWidth}×${state.sourceHeight}`;
    } else {
      size.textContent = chosen ? `${Math.round(chosen.width)}×${Math.round(chosen.height)}` : '';
    }
    view.dataset.selection = ready ? 'ready' : 'none';
    hint.hidden = windowMode();
    draw();
  }

  function toPreview(event) {
    const area = fitted();
    const x = (event.clientX - area.x) / area.scale;
    const y = (event.clientY - area.y) / area.scale;
    return {
      x: Math.max(0, Math.min(picture.image.naturalWidth, x)),
      y: Math.max(0, Math.min(picture.image.naturalHeight, y)),
    };
  }

  canvas.addEventListener('pointerdown', (event) => {
    if (busy || !picture || windowMode() || event.button !== 0) return;
    canvas.setPointerCapture(event.pointerId);
    dragging = true;
    closeWindows();
    const at = toPreview(event);
    selection = { x: at.x, y: at.y, width: 0, height: 0 };
    fail('');
    update();
  });
  canvas.addEventListener('pointermove', (event) => {
    if (!dragging) return;
    const at = toPreview(event);
    selection.width = at.x - selection.x;
    selection.height = at.y - selection.y;
    update();
  });
  const endDrag = (event) => {
    if (!dragging) return;
    dragging = false;
    if (canvas.hasPointerCapture(event.pointerId)) canvas.releasePointerCapture(event.pointerId);
    update();
  };
  canvas.addEventListener('pointerup', endDrag);
  canvas.addEventListener('pointercancel', endDrag);

  async function show(metadata) {
    const bytes = await invoke('get_screenshot_preview', { monitorId: metadata.selectedMonitorId });
    const loaded = await loadImage(bytes);
    if (picture) URL.revokeObjectURL(picture.url);
    picture = loaded;
    state = metadata;
    shownMonitor = metadata.selectedMonitorId;
    selection = null;
    const inWindow = metadata.mode === 'window';
    // A window capture shows as its own entry, so picking its monitor again goes back to the whole screen.
    monitors.replaceChildren(
      ...(inWindow ? [h('option', { value: '', selected: true }, metadata.selectedWindowTitle || 'Window')] : []),
      ...(metadata.monitors || []).map((monitor) =>
        h('option', { value: monitor.id, selected: !inWindow && monitor.id === shownMonitor },
          monitorLabel(monitor, metadata.monitors))));
    view.dataset.state = 'ready';
    view.dataset.mode = metadata.mode;
    view.dataset.monitorId = shownMonitor;
    update();
    // Tell a window test where the Windows button is, so it can press it as a user does.
    requestAnimationFrame(() => {
      const box = windowsButton.getBoundingClientRect();
      report('interface.capture_toolbar', { windowsX: Math.round(box.left + box.width / 2),
        windowsY: Math.round(box.top + box.height / 2) });
    });
  }

  // Runs one backend step with the toolbar locked; a failure is shown and the capture stays as it was.
  async function step(work) {
    if (busy) return;
    busy = true;
    fail('');
    update();
    try {
      await work();
    } catch (failure) {
      failWith(failure);
    } finally {
      busy = false;
      update();
    }
  }

  const finish = (action) => step(async () => {
    const chosen = windowMode()
      ? { x: 0, y: 0, width: state.previewWidth, height: state.previewHeight }
      : normalised(selection);
    view.dataset.state = 'finishing';
    try {
      await invoke('finish_screenshot_capture', { selection: chosen, action, monitorId: shownMonitor });
    } catch (failure) {
      view.dataset.state = 'ready';
      throw failure;
    }
    view.dataset.state = 'finished';
  });

  const cancelCapture = () => {
    invoke('cancel_screenshot_capture', {}).catch((failure) => fail(failureMessage(failure)));
  };

  monitors.addEventListener('change', () => step(async () => {
    if (!monitors.value) return;
    const before = monitors.querySelector('option[selected]');
    try {
      await show(await invoke('switch_screenshot_monitor', { monitorId: monitors.value }));
    } catch (failure) {
      if (before) before.selected = true; // the capture shown did not change
      throw failure;
    }
  }));

  // The button opens the list, listing afresh, and closes it again.
  windowsButton.addEventListener('click', () => {
    if (!windows.hidden) {
      closeWindows();
      return;
    }
    listWindows();
  });
  const listWindows = () => step(async () => {
    const answer = await invoke('list_screenshot_windows', {});
    const listed = Array.isArray(answer) ? answer : [];
    windows.replaceChildren(...listed.map((entry) =>
      h('li', {}, h('button', { type: 'button', class: 'capture-window', 'data-window-id': entry.id, onclick: () => {
        windows.hidden = true; // the pick itself tells the backend
        step(async () => {
          await show(await invoke('capture_screenshot_window', { windowId: entry.id, monitorId: shownMonitor }));
        });
      } }, entry.appName ? `${entry.appName} — ${entry.title}` : entry.title))));
    if (!listed.length) windows.append(h('li', { class: 'muted' }, 'No other windows to capture.'));
    windows.hidden = false;
    report('interface.capture_window_list_opened', { count: listed.length });
  });

  // Escape is the backend's while a capture runs: it closes an open list on every overlay first, and cancels
  // the capture on the next press. An overlay that showed no list has nothing to do.
  listen('screenshot:close-window-list', () => {
    windows.hidden = true;
  });

  copy.addEventListener('click', () => finish('copy'));
  confirm.addEventListener('click', () => finish('confirm'));
  cancel.addEventListener('click', cancelCapture);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      if (!windows.hidden) closeWindows();
      else cancelCapture();
    } else if (event.key === 'Enter' && !confirm.disabled) {
      event.preventDefault();
      finish('confirm');
    }
  });
  window.addEventListener('resize', draw);

  document.body.classList.add('capture-mode');
  root.replaceChildren(view);
  window.__KELVO_BOOTSTRAP_RENDERED__ = true;
  report('interface.rendered', { view: 'screenshot-capture', monitorId });
  requestAnimationFrame(() => report('renderer.ready', { rootChildCount: root.childElementCount }));

  (async () => {
    try {
      await show(await invoke('get_screenshot_capture_state', shownMonitor ? { monitorId: shownMonitor } : {}));
    } catch (failure) {
      view.dataset.state = 'failed';
      fail(`The capture could not be shown: ${failureMessage(failure)}`);
      update();
    }
  })();
}
