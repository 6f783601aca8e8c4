// Buttons that ask first: the first press arms the button (its label becomes the question's), a second press
// does the work. One button is armed at a time in the whole page, and it disarms by itself after a few
// seconds, on Escape and on any other press or focus, so an old question is never answered by accident. The
// second click of a double-click never confirms. An armed button keeps its place and size: it is always as wide
// as its longer label (.confirm-button in the style sheet), so nothing around it moves or wraps.

// How long an armed button waits for its second press; a page test may shorten it (data-confirm-ms on <html>).
function armedFor() {
  const shortened = Number(document.documentElement?.dataset?.confirmMs);
  return Number.isFinite(shortened) && shortened > 0 ? shortened : 5000;
}

let armed = null; // { button, label, onDisarm, timer }

export function disarmConfirm() {
  if (!armed) return;
  const { button, label, onDisarm, timer } = armed;
  armed = null;
  clearTimeout(timer);
  delete button.dataset.armed;
  button.textContent = label;
  if (onDisarm) onDisarm();
}

// Makes `button` a confirm button whose armed label is `armedLabel` (call once, when it is made).
export function confirmButton(button, armedLabel) {
  button.className = `${button.className} confirm-button`.trim();
  button.dataset.wideLabel = armedLabel.length > button.textContent.length ? armedLabel : button.textContent;
  button.dataset.armedLabel = armedLabel;
  return button;
}

export const isArmed = (button) => button.dataset.armed === 'true';

// Arms the button (any other armed one disarms first); `onDisarm` runs when it disarms without being pressed.
export function armConfirm(button, onDisarm) {
  disarmConfirm();
  const label = button.textContent;
  button.dataset.armed = 'true';
  button.textContent = button.dataset.armedLabel;
  armed = { button, label, onDisarm, timer: setTimeout(disarmConfirm, armedFor()) };
}

// Its second press: the button disarms quietly (no onDisarm) and the caller does the work.
export function confirmed(button) {
  if (!armed || armed.button !== button) return;
  armed.onDisarm = null;
  disarmConfirm();
}

// A redraw replaced the armed button with `button` (the same question): it takes over the armed state.
export function rearm(button) {
  if (!armed) return;
  armed.button = button;
  button.dataset.armed = 'true';
  button.textContent = button.dataset.armedLabel;
}

if (typeof document.addEventListener === 'function') {
  const outside = (target) => armed && !(target instanceof Node && armed.button.contains(target));
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') disarmConfirm();
  }, true);
  document.addEventListener('pointerdown', (event) => { if (outside(event.target)) disarmConfirm(); }, true);
  document.addEventListener('focusin', (event) => { if (outside(event.target)) disarmConfirm(); }, true);
  // The second click of a double-click reaches no confirm button: a double-click only arms it.
  document.addEventListener('click', (event) => {
    if (event.detail < 2 || !(event.target instanceof Element) || !event.target.closest('.confirm-button')) return;
    event.preventDefault();
    event.stopPropagation();
  }, true);
}
