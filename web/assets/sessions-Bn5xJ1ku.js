// The session list: the sessions the Gateway keeps (list_sessions), each of which can be opened into the chat
// pane (load_session_content), have its work folder and scope changed (update_session), be emptied
// (reset_session) or be deleted (delete_session, asked twice). The backend keeps no record of its own, so the
// list is asked for again after every change. The Edit form closes unsaved on Escape, and refuses a work folder
// that is not a folder before anything is saved.

import { failureMessage, h, invoke, listen, report, statusLine } from './bridge-Rk4mT9qa.js';
import { armConfirm, confirmButton, confirmed, isArmed, rearm } from './confirm-Ck4sW8pa.js';

// The entries of a list answer: an array, or the array under `sessions` or `items`.
function entriesOf(answer) {
  if (Array.isArray(answer)) return answer;
  if (answer && Array.isArray(answer.sessions)) return answer.sessions;
  if (answer && Array.isArray(answer.items)) return answer.items;
  return [];
}

function sessionFields(entry) {
  if (!entry || typeof entry !== 'object') return null;
  const id = typeof entry.sessionId === 'string' ? entry.sessionId : entry.id;
  if (typeof id !== 'string' || !id) return null;
  return {
    id,
    title: typeof entry.title === 'string' && entry.title ? entry.title : id,
    count: typeof entry.messageCount === 'number' ? entry.messageCount : null,
    // Where the content of the session starts, as the list gives it; else the start of the display.
    cursor: typeof entry.cursor === 'string' && entry.cursor ? entry.cursor : 'start',
    workDir: typeof entry.workDir === 'string' ? entry.workDir : '',
    scope: typeof entry.scope === 'string' ? entry.scope : '',
  };
}

function messagesOf(content) {
  if (Array.isArray(content)) return content;
  if (content && Array.isArray(content.messages)) return content.messages;
  if (content && Array.isArray(content.items)) return content.items;
  return [];
}

const SCOPES = { conversation: 'Conversation', project: 'Project' };

// Why the path cannot be a work folder (it is missing, or a file), or '' when it is a folder or cannot be looked
// at from here (the Gateway then decides). The look needs the path granted to the page, as an attached file is.
async function notAFolder(path) {
  try {
    await invoke('renderer_fs_allow_paths', { items: [{ path }] });
  } catch (error) {
    return 'There is no folder at that path. Type the path of an existing folder as the work folder.';
  }
  try {
    const entry = await invoke('renderer_fs_stat', { path });
    if (entry && entry.isDirectory === false) return 'That is a file, not a folder. Type the path of a folder as the work folder.';
  } catch (error) {
    // Not looked at: the save goes ahead.
  }
  return '';
}

export function sessionsPanel(chat) {
  const list = h('ul', { class: 'session-list', 'aria-label': 'Sessions' });
  // Its done-messages fade as every status line's do (see statusLine).
  const status = statusLine('sessions-status fixed-lines');
  let refreshing = null;

  function editForm(session, item) {
    const workDir = h('input', { class: 'session-workdir', placeholder: 'Work folder (empty: none)',
      spellcheck: 'false' });
    workDir.value = session.workDir;
    // The stored scope is the one shown; a scope this page does not know is kept as it is.
    const scope = h('select', { class: 'session-scope', 'aria-label': 'Scope' },
      ...(SCOPES[session.scope] ? [] : [h('option', { value: '' }, session.scope ? `Keep ${session.scope}` : 'No scope')]),
      ...Object.entries(SCOPES).map(([value, label]) =>
        h('option', { value, selected: value === session.scope }, label)));
    const problem = h('p', { class: 'status session-edit-problem', 'data-state': 'error', role: 'alert' });
    const close = () => {
      form.remove();
      const opener = item.querySelector('.session-edit-open');
      if (opener) opener.focus();
      report('interface.session_edit_closed', { saved: false });
    };
    const form = h('form', { class: 'session-edit', onsubmit: async (event) => {
      event.preventDefault();
      const updates = { workDir: workDir.value.trim() ? workDir.value.trim() : null };
      if (scope.value) updates.scope = scope.value;
      const refused = updates.workDir ? await notAFolder(updates.workDir) : '';
      problem.textContent = refused;
      if (refused) {
        workDir.focus();
        report('interface.session_edit_refused', { shown: refused });
        return;
      }
      try {
        await invoke('update_session', { sessionId: session.id, updates });
        form.remove(); // a listing that changed nothing is not drawn again, so the form closes itself
        status.show('ok', `Updated ${session.title}.`);
        refresh({ keepOrder: true });
      } catch (error) {
        status.show('error', `Update failed: ${failureMessage(error)}`);
      }
    } },
    workDir, problem, scope,
    h('div', { class: 'row' }, h('button', { type: 'submit' }, 'Save'),
      h('button', { type: 'button', class: 'secondary', onclick: close }, 'Close')));
    form.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      close();
    });
    item.append(form);
    workDir.focus();
  }

  async function open(session) {
    status.show('busy', `Opening ${session.title}…`);
    try {
      const content = await invoke('load_session_content', { sessionId: session.id, cursor: session.cursor });
      chat.openSession(session.id, session.title, messagesOf(content));
      status.clear();
      markCurrent();
    } catch (error) {
      status.show('error', `Opening failed: ${failureMessage(error)}`);
    }
  }

  // The armed confirmation outlives a new listing of the sessions (an event can redraw the list between the
  // two clicks), so the second click still finds its button armed.
  let armed = null; // { id, kind: 'reset' | 'delete' }
  function arm(button, session, kind) {
    armConfirm(button, () => { armed = null; });
    armed = { id: session.id, kind };
  }
  function disarm(button) {
    armed = null;
    confirmed(button);
  }

  // Reset asks first, as Delete does: the first click arms the button, the second empties the session.
  async function reset(session, button) {
    if (!isArmed(button)) {
      arm(button, session, 'reset');
      return;
    }
    disarm(button);
    try {
      await invoke('reset_session', { sessionId: session.id });
      if (chat.currentSessionId() === session.id) chat.clearLog();
      status.show('ok', `${session.title} was reset.`);
      refresh({ keepOrder: true });
    } catch (error) {
      status.show('error', `Reset failed: ${failureMessage(error)}`);
    }
  }

  // The first click arms the button, the second deletes; any other click or key disarms it.
  async function remove(session, button) {
    if (!isArmed(button)) {
      arm(button, session, 'delete');
      return;
    }
    disarm(button);
    try {
      await invoke('delete_session', { sessionId: session.id });
      if (chat.currentSessionId() === session.id) chat.newSession();
      status.show('ok', `${session.title} was deleted.`);
      refresh();
    } catch (error) {
      status.show('error', `Delete failed: ${failureMessage(error)}`);
    }
  }

  function item(session) {
    const meta = session.count === null ? '' : `${session.count} message${session.count === 1 ? '' : 's'}`;
    const node = h('li', { class: 'session-item', 'data-session-id': session.id },
      h('button', { type: 'button', class: 'session-open', onclick: () => open(session) },
        h('span', { class: 'session-title' }, session.title),
        meta ? h('span', { class: 'muted' }, meta) : null));
    const deleteButton = confirmButton(h('button', { type: 'button', class: 'secondary session-delete' }, 'Delete'),
      'Confirm delete');
    deleteButton.addEventListener('click', () => remove(session, deleteButton));
    node.append(h('div', { class: 'session-actions' },
      h('button', { type: 'button', class: 'secondary session-edit-open', onclick: () => {
        const existing = node.querySelector('.session-edit');
        if (existing) existing.remove();
        else editForm(session, node);
      } }, 'Edit'),
      confirmButton(h('button', { type: 'button', class: 'secondary session-reset',
        onclick: (event) => reset(session, event.currentTarget) }, 'Reset'), 'Confirm reset'),
      deleteButton));
    if (armed && armed.id === session.id)
      rearm(node.querySelector(armed.kind === 'reset' ? '.session-reset' : '.session-delete'));
    return node;
  }

  // Tell a window test where the first entries lie, so it can open one with a click.
  function reportPlaces() {
    if (typeof list.getBoundingClientRect !== 'function') return; // not laid out (a page without layout)
    const places = Array.from(list.querySelectorAll('.session-open')).slice(0, 6).map((button) => {
      const box = button.getBoundingClientRect();
      return { sessionId: button.closest('.session-item').dataset.sessionId,
        x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
    });
    report('interface.sessions_listed', { places });
  }

  function markCurrent() {
    const current = chat.currentSessionId();
    for (const node of list.querySelectorAll('.session-item')) {
      node.classList.toggle('current', node.dataset.sessionId === current);
    }
  }

  // One listing at a time; a change while it runs asks once more afterwards, keeping the order if any of the
  // asks did (an edit's listing must not turn into one that moves the entries).
  let again = null; // null, or { keepOrder }
  let known = []; // the sessions of the last listing
  let lastDrawn = ''; // that listing as drawn, to tell whether a new one changes anything
  // keepOrder: after an edit or a reset the entries stay where they are, so nothing moves under the pointer;
  // sessions new to the list come first, as the Gateway lists the newest first.
  function refresh({ keepOrder = false } = {}) {
    if (refreshing) {
      again = { keepOrder: keepOrder || Boolean(again && again.keepOrder) };
      return refreshing;
    }
    list.dataset.refreshing = 'true'; // for whoever waits for the listing to be drawn
    refreshing = (async () => {
      try {
        let sessions = entriesOf(await invoke('list_sessions', {})).map(sessionFields).filter(Boolean);
        if (keepOrder) {
          const place = new Map(known.map((session, at) => [session.id, at]));
          const fresh = sessions.filter((session) => !place.has(session.id));
          const kept = sessions.filter((session) => place.has(session.id))
            .sort((a, b) => place.get(a.id) - place.get(b.id));
          sessions = [...fresh, ...kept];
        }
        // A listing that changed nothing leaves the entries in place: redrawing them under the pointer would
        // swallow a click whose press and release fall on either side of the redraw.
        const drawn = JSON.stringify(sessions);
        if (drawn !== lastDrawn || !list.querySelector('.session-item'))
          list.replaceChildren(...sessions.map(item));
        lastDrawn = drawn;
        known = sessions;
        const current = sessions.find((session) => session.id === chat.currentSessionId());
        if (current && current.title !== current.id) chat.nameSession(current.id, current.title);
        if (!sessions.length) list.append(h('li', { class: 'muted empty' }, 'No sessions yet.'));
        list.dataset.loaded = 'true';
        markCurrent();
        reportPlaces();
        if (status.element.dataset.state === 'error') status.clear();
      } catch (error) {
        status.show('error', `The sessions could not be listed: ${failureMessage(error)}`);
      } finally {
        refreshing = null;
        delete list.dataset.refreshing;
        if (again) {
          const next = again;
          again = null;
          refresh(next);
        }
      }
    })();
    return refreshing;
  }

  chat.onSessionsChanged(() => refresh());
  // The Gateway may still be starting when the page loads; its ready event asks again.
  listen('gateway:ready', () => refresh());
  refresh();

  const element = h('section', { class: 'panel sessions' },
    h('header', {}, h('h2', {}, 'Sessions'),
      h('button', { type: 'button', class: 'secondary', onclick: refresh }, 'Refresh')),
    status.element,
    list);
  // Opens a session by its id, as its entry in the list would (a task notice's click uses it).
  async function openById(id) {
    await refresh();
    const session = known.find((entry) => entry.id === id) || { id, title: id, cursor: 'start' };
    await open(session);
  }
  return { element, openById };
}
