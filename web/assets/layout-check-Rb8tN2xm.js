// A check of the window's layout that a person (or a window test) runs with Ctrl+Alt+L: every control of the
// main window (folded parts opened first) is scrolled into view and must then lie inside the window and be what
// the window shows at its centre, not covered by another part. The outcome is reported as a start-up record
// (the viewport's size, how many controls were checked and failed, and the first failures with where they lay).
// Ctrl+Alt+P reports where the controls a pointer aims at lie now, without scrolling anything (so a window test
// can tell whether a status line, a removed chip or an armed confirm moved them), with the visible part of the
// right column and the texts the status lines show (never what a user wrote).

import { report } from './bridge-Rk4mT9qa.js';

const CONTROLS = 'button, input, select, textarea, summary, a[href]';

function describe(control) {
  const label = (control.getAttribute('aria-label') || control.textContent || control.getAttribute('placeholder') || '')
    .trim().slice(0, 24);
  const classes = typeof control.className === 'string' && control.className ? `.${control.className.split(/\s+/)[0]}` : '';
  return `${control.tagName.toLowerCase()}${classes} "${label}"`;
}

function shown(control) {
  if (control.closest('[hidden]') || control.type === 'hidden') return false;
  return control.getClientRects().length > 0;
}

// Where the control failed, or null when it is inside the window and uncovered.
function problemOf(control, width, height) {
  control.scrollIntoView({ block: 'center', inline: 'center' });
  const box = control.getBoundingClientRect();
  if (box.width <= 0 || box.height <= 0) return null; // nothing to click: an empty list, a collapsed line
  const inside = box.left >= 0 && box.top >= 0 && box.right <= width + 0.5 && box.bottom <= height + 0.5;
  const x = box.left + box.width / 2;
  const y = box.top + box.height / 2;
  const hit = document.elementFromPoint(x, y);
  const uncovered = hit !== null && (hit === control || control.contains(hit));
  if (inside && uncovered) return null;
  const where = [box.left, box.top, box.right, box.bottom].map(Math.round).join(',');
  return `${describe(control)} at ${where}: ${inside ? `covered by ${hit ? describe(hit) : 'nothing'}` : 'outside'}`;
}

export function checkLayout() {
  for (const folded of document.querySelectorAll('details:not([open])')) folded.open = true;
  const width = document.documentElement.clientWidth;
  const height = document.documentElement.clientHeight;
  const controls = Array.from(document.querySelectorAll(CONTROLS)).filter(shown);
  const failures = controls.map((control) => problemOf(control, width, height)).filter(Boolean);
  // A record holds 2000 characters: the first few failures say enough.
  report('interface.layout_check', { width, height, checked: controls.length, failed: failures.length,
    failures: failures.slice(0, 4) });
  return failures;
}

// The controls whose places count, by the names the places report gives them.
const PLACED = {
  firstSession: '.session-list .session-open',
  firstSessionEdit: '.session-list .session-edit-open',
  messageBox: 'textarea.message',
  updateBase: '.update-base-url',
  updateDownload: '.update-download',
  updateInstall: '.update-install',
  templateDelete: '.template-delete',
  templateDeletePick: '.template-delete-pick',
  pendingMaintenance: '.template-maintenance-list-button',
  marketplaceBase: '.marketplace-base',
  marketplaceList: '.marketplace-list',
  importAnswer: '.template-import-answer',
  maintenanceList: '.template-maintenance-list',
};

function boxOf(element) {
  const box = element.getBoundingClientRect();
  return { x: Math.round(box.left), y: Math.round(box.top), width: Math.round(box.width), height: Math.round(box.height) };
}

export function reportPlaces() {
  const places = {};
  for (const [name, selector] of Object.entries(PLACED)) {
    const element = document.querySelector(selector);
    if (element && element.getClientRects().length) places[name] = boxOf(element);
  }
  const side = document.querySelector('.side');
  const statuses = Array.from(document.querySelectorAll('.status'))
    .filter((line) => !line.dataset.faded && line.getClientRects().length)
    .map((line) => line.innerText.trim()).filter(Boolean);
  report('interface.places', { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight,
    places, chipRemoves: Array.from(document.querySelectorAll('.chip:not(.chip-gone) .chip-remove')).map(boxOf),
    side: side ? boxOf(side) : null, statuses, focused: document.activeElement ? document.activeElement.className : '',
    messageLength: document.querySelector('textarea.message')?.value.length ?? null });
}

export function armLayoutCheck() {
  if (typeof document.addEventListener !== 'function') return; // a page without a document of its own
  document.addEventListener('keydown', (event) => {
    if (!event.ctrlKey || !event.altKey) return;
    const key = event.key.toLowerCase();
    if (key !== 'l' && key !== 'p') return;
    event.preventDefault();
    if (key === 'l') checkLayout();
    else reportPlaces();
  });
}
