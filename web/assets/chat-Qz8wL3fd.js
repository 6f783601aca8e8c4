// The chat pane: one conversation at a time, either a session of our own making (created at the Gateway
// before its first message) or one opened from the session list. Every turn shows the user's message and one
// assistant entry that grows with the turn's deltas and is marked complete when the Gateway says so. The
// message box takes attachments (paste, drop, the Screenshot button) and sends them with the message.

import { attachmentTray } from './attachments-Hc2vN7pe.js';
import { failureMessage, h, invoke, listen, newId, report, statusLine } from './bridge-Rk4mT9qa.js';
import { explain } from './feedback-Hd3kV9qe.js';

// The data of a streamed event frame of the given name, or null.
function eventData(frame, name) {
  if (!frame || frame.type !== 'event' || !frame.payload || frame.payload.name !== name) return null;
  const data = frame.payload.data;
  return data && typeof data === 'object' ? data : null;
}

// A stored message's role and text, whichever of the usual keys the Gateway used.
function messageParts(message) {
  if (typeof message === 'string') return { role: 'assistant', text: message };
  if (!message || typeof message !== 'object') return null;
  const text = [message.text, message.content, message.message].find((value) => typeof value === 'string');
  if (text === undefined) return null;
  const role = message.role === 'user' || message.role === 'assistant' ? message.role : 'system';
  return { role, text };
}

const NEW_SESSION_TITLE = 'New session';

export function chatPane() {
  let sessionId = newId('session');
  let created = null; // the pending or fulfilled new_chat of this session; null until asked, or after a failure
  const activity = new Set(); // listeners told when the session list may have changed
  const finished = new Set(); // listeners told of each reply that has completed
  // The header names the session by its title; its id stays in the tooltip for whoever needs it.
  const sessionLabel = h('span', { class: 'muted session', title: sessionId }, NEW_SESSION_TITLE);
  const message = h('textarea', {
    rows: 3,
    class: 'message',
    placeholder: 'Message (Enter sends, Shift+Enter adds a line; paste or drop files to attach them)',
  });
  const log = h('div', { class: 'chat-log', 'aria-live': 'polite' });
  const replies = new Map(); // turn id -> assistant entry
  const tray = attachmentTray();
  const status = statusLine('composer-status');

  const changed = () => {
    for (const listener of activity) listener(sessionId);
  };

  const append = (kind, text) => {
    const entry = h('div', { class: `entry ${kind}` }, text);
    log.append(entry);
    log.scrollTop = log.scrollHeight;
    return entry;
  };

  function ensureSession() {
    if (!created) {
      const id = sessionId;
      created = invoke('new_chat', { mode: 'chat', sessionId: id }).then((answer) => {
        changed();
        return answer;
      }, (error) => {
        if (sessionId === id) created = null; // the next message asks again
        throw error;
      });
    }
    return created;
  }

  function showTitle(title) {
    sessionLabel.textContent = title || NEW_SESSION_TITLE;
    sessionLabel.setAttribute('title', sessionId);
  }

  function switchTo(id, alreadyAtGateway, title) {
    sessionId = id;
    created = alreadyAtGateway ? Promise.resolve(null) : null;
    showTitle(title);
    replies.clear();
    log.replaceChildren();
    status.clear();
  }

  function newSession() {
    switchTo(newId('session'), false);
    message.focus();
  }

  // Shows a session the Gateway keeps; later messages go on in it.
  function openSession(id, title, messages) {
    switchTo(id, true, title);
    for (const stored of messages) {
      const parts = messageParts(stored);
      if (parts) append(parts.role === 'assistant' ? 'assistant complete' : parts.role, parts.text);
    }
    if (!log.childElementCount) append('system', 'This session has no messages yet.');
    message.focus();
  }

  function clearLog() {
    replies.clear();
    log.replaceChildren();
  }

  async function send() {
    const text = message.value;
    if (!text.trim() && tray.count() === 0) return;
    message.value = '';
    const taken = tray.take();
    const entry = append('user', text);
    if (taken.length) {
      entry.append(h('span', { class: 'entry-attachments' }, `Attached: ${taken.map((chip) => chip.name).join(', ')}`));
    }
    const turnId = newId('turn');
    const reply = append('assistant pending', '');
    replies.set(turnId, reply);
    const target = sessionId; // the session the message was written in, even if the user moves on meanwhile
    try {
      await ensureSession();
      await invoke('send_message', {
        message: text,
        mode: 'chat',
        sessionId: target,
        sessionTurnId: turnId,
        attachments: tray.toGateway(taken),
      });
    } catch (error) {
      replies.delete(turnId);
      reply.className = 'entry error';
      reply.textContent = explain('The message could not be sent.', error);
      tray.putBack(taken);
    }
  }

  let captureEnds = 0; // how many capture sessions have ended, so a late start answer does not hide the end
  async function screenshot() {
    shoot.disabled = true;
    status.show('busy', 'Starting a screenshot…');
    const endsBefore = captureEnds;
    try {
      await invoke('start_screenshot_capture', { hideMainWindow: true });
      if (captureEnds === endsBefore) status.show('busy', 'Select an area on the screen, or press Escape to cancel.');
    } catch (error) {
      status.show('error', `The screenshot could not start: ${failureMessage(error)}`);
    } finally {
      shoot.disabled = false;
    }
  }

  message.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    send();
  });
  const composer = h('form', { class: 'composer', onsubmit: (event) => { event.preventDefault(); send(); } },
    tray.list,
    h('div', { class: 'composer-row' }, message, tray.attachButton, tray.picker,
      h('button', { type: 'submit' }, 'Send')),
    tray.status.element,
    status.element);
  tray.watch(message, composer);

  listen('gateway:frame', (event) => {
    const frame = event.payload && event.payload.frame;
    const delta = eventData(frame, 'message.delta');
    const completed = eventData(frame, 'message.completed');
    const data = delta || completed;
    if (!data || data.sessionId !== sessionId) return;
    const reply = replies.get(data.turnId);
    if (!reply) return;
    if (delta) {
      if (typeof delta.text === 'string') reply.textContent += delta.text;
      log.scrollTop = log.scrollHeight;
      return;
    }
    if (typeof completed.text === 'string') reply.textContent = completed.text;
    reply.className = 'entry assistant complete';
    replies.delete(data.turnId);
    // Only ids and the length: what the user and the model wrote stays out of the log.
    report('interface.chat_reply', { sessionId: data.sessionId, turnId: data.turnId, length: reply.textContent.length });
    for (const listener of finished) listener({ turnId: data.turnId, sessionId: data.sessionId, text: reply.textContent });
    changed();
  });
  listen('screenshot:capture-completed', (event) => {
    captureEnds += 1;
    status.clear();
    tray.addScreenshot(event.payload);
  });
  listen('screenshot:capture-cancelled', () => {
    captureEnds += 1;
    status.show('info', 'Screenshot cancelled.');
  });
  listen('screenshot:capture-settled', (event) => {
    captureEnds += 1;
    // A copy ends without an attachment; its hint must not stay.
    const completed = event.payload && event.payload.reason === 'completed';
    if (completed && status.element.dataset.state === 'busy') status.clear();
  });
  listen('screenshot:capture-error', (event) => {
    captureEnds += 1;
    status.show('error', `Screenshot failed: ${failureMessage(event.payload)}`);
  });

  requestAnimationFrame(() => message.focus());

  const shoot = h('button', { type: 'button', class: 'screenshot', onclick: screenshot }, 'Screenshot');
  const element = h('section', { class: 'panel chat' },
    h('header', {}, h('h2', {}, 'Chat'), sessionLabel, shoot,
      h('button', { type: 'button', class: 'new-session', onclick: () => { newSession(); changed(); } },
        'New session')),
    log,
    composer);

  return {
    element,
    currentSessionId: () => sessionId,
    // The session list knows the titles; it tells the pane the current session's one after each listing.
    nameSession: (id, title) => { if (id === sessionId && title) showTitle(title); },
    openSession,
    newSession,
    clearLog,
    onSessionsChanged: (listener) => activity.add(listener),
    onReplyFinished: (listener) => finished.add(listener),
  };
}
