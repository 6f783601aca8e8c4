// Addresses a user typed (the Updates address, the endpoint's base URL, the marketplace base) come back after a
// restart: each field keeps its text in the page's storage under its own name. Only addresses are kept, and
// never one that carries a secret: a password field, or an address with a user name, password, query or
// fragment in it, is not stored (and what was stored for it goes).

const KEY = 'kelvo-typed-fields';

function stored() {
  try {
    const kept = JSON.parse(localStorage.getItem(KEY));
    return kept && typeof kept === 'object' ? kept : {};
  } catch (ignored) {
    return {}; // no storage, or nothing kept yet
  }
}

// Whether the text may be kept: empty, or an address without credentials, query or fragment.
export function keepable(text) {
  if (!text) return true;
  let url;
  try { url = new URL(text); } catch (ignored) { return !/[@?#]/.test(text); }
  return !url.username && !url.password && !url.search && !url.hash && !text.includes('?') && !text.includes('#');
}

// Fills the field with what was kept under `name`, and keeps what the user types into it from now on.
export function keepTyped(field, name) {
  if (field.type === 'password') return field;
  const kept = stored()[name];
  if (typeof kept === 'string' && keepable(kept) && !field.value) field.value = kept;
  field.addEventListener('input', () => {
    const all = stored();
    const text = field.value.trim();
    if (text && keepable(text)) all[name] = text;
    else delete all[name];
    try { localStorage.setItem(KEY, JSON.stringify(all)); } catch (ignored) { /* as above */ }
  });
  return field;
}
