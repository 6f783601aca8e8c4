// The chat pane: one conversation at a time, either a session of our own making (created at the Gateway
// before its first message) or one opened from the session list. Every turn shows the user's message and one
// assistant entry that grows with the turn's deltas and is marked complete when the Gateway says so. The
// message box takes attachments (paste, drop, the Screenshot button) and sends them with the message. Stop (or
// Escape in the chat) aborts the turn whose reply is streaming in the session shown.

import { attachmentTray } from './attachments-Hc2vN7pe.js';
import { failureMessage, h, invoke, listen, newId, report, statusLine } from './bridge-Rk4mT9qa.js';
import { explainFailure } from './feedback-Hd3kV9qe.js';

// NB: A message or a reply can run to megabytes, and laying out text costs microseconds a character.
// Its text goes into blocks of about this many characters; those of a long entry are laid out only while they
// are in view (see .entry.long), so a new piece costs the copy and the layout of the blocks on screen, not of
// all that came before it.
const BLOCK_CHARACTERS = 4096;

// Appends the text to an entry's blocks. A block ends at a line end where one falls within it, so the blocks
// read as the one text they are. An entry of more than one block is marked long.
function appendText(entry, text) {
  let rest = text;
  while (rest.length) {
    let block = entry.lastElementChild;
    if (!block || !block.classList.contains('text-block') || block.dataset.full) {
      if (block && block.dataset.full) entry.classList.add('long');
      block = h('div', { class: 'text-block' }, document.createTextNode(''));
      entry.append(block);
    }
    const node = block.firstChild;
    const room = BLOCK_CHARACTERS - node.length;
    if (rest.length <= room) {
      node.appendData(rest);
      return;
    }
    const cut = rest.lastIndexOf('\n', room - 1) + 1 || room;
    node.appendData(rest.slice(0, cut));
    block.dataset.full = 'true';
    rest = rest.slice(cut);
  }
}

// What a send that failed says, and what to do; the backend's code and words wait under Details.
const SEND_FAILURES = [
  { match: 'acceptance_timeout',
    text: 'The Gateway did not take the message in time. Your text is still in the box: send it again.' },
  { match: /channel|queue|process_restarting|not ready/,
    text: 'The Gateway is not running right now. Your text is still in the box: send it again once it is back.' },
];
const SEND_FAILED = 'The message could not be sent. Your text is still in the box: send it again.';

function sendFailure(error) {
  const { detail } = explainFailure(SEND_FAILED, error);
  const known = SEND_FAILURES.find(({ match }) => (match instanceof RegExp ? match.test(detail) : detail.includes(match)));
  return { text: known ? known.text : SEND_FAILED, detail };
}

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

  // Keeps the newest entry in view, once a frame however many pieces came in during it.
  let scrollQueued = false;
  const scrollToEnd = () => {
    if (scrollQueued) return;
    scrollQueued = true;
    requestAnimationFrame(() => {
      scrollQueued = false;
      log.scrollTop = log.scrollHeight;
    });
  };

  const append = (kind, text) => {
    const entry = h('div', { class: `entry ${kind}` });
    appendText(entry, text);
    log.append(entry);
    scrollToEnd();
    return entry;
  };

  // The reply streaming in the session shown, if any: { turnId, entry, length }; Stop aborts it.
  let streaming = null;
  const stop = h('button', { type: 'button', class: 'secondary chat-stop', disabled: true,
    title: 'Stop the reply (Escape)' }, 'Stop');
  function setStreaming(turn) {
    streaming = turn;
    stop.disabled = !turn;
  }

  // Ends the reply where it is, as its turn was aborted.
  function endStopped(reply) {
    replies.delete(reply.turnId);
    reply.entry.classList.remove('pending');
    reply.entry.classList.add('complete', 'stopped');
    reply.entry.append(h('span', { class: 'entry-note' }, 'Stopped.'));
    if (streaming === reply) setStreaming(null);
    report('interface.chat_stopped', { sessionId: reply.sessionId, turnId: reply.turnId, length: reply.length });
  }

  async function stopReply() {
    const reply = streaming;
    if (!reply) return;
    setStreaming(null);
    try {
      await invoke('abort', { sessionId: reply.sessionId, turnId: reply.turnId });
      if (replies.get(reply.turnId) === reply) endStopped(reply);
    } catch (error) {
      if (replies.get(reply.turnId) === reply && reply.sessionId === sessionId) setStreaming(reply);
      const { text, detail } = explainFailure('The reply could not be stopped. Press Stop again.', error);
      status.show('error', detail && detail !== text ? `${text}\n${detail}` : text);
    }
  }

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
    setStreaming(null);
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
    report('interface.chat_session_opened', { sessionId: id, entries: log.childElementCount });
  }

  function clearLog() {
    replies.clear();
    setStreaming(null);
    log.replaceChildren();
  }

  // A failed send: the text goes back into the box (before whatever was typed since), and the log says why.
  function sendFailed(userEntry, replyEntry, text, error) {
    userEntry.remove();
    if (text) message.value = message.value ? `${text}\n${message.value}` : text;
    const { text: sentence, detail } = sendFailure(error);
    replyEntry.className = 'entry error';
    replyEntry.replaceChildren(h('span', { class: 'status-sentence' }, sentence));
    if (detail && detail !== sentence) {
      replyEntry.append(h('details', { class: 'status-detail' }, h('summary', {}, 'Details'), detail));
    }
    report('interface.chat_send_failed', { text: sentence, detail, kept: message.value.length });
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
    const target = sessionId; // the session the message was written in, even if the user moves on meanwhile
    const sending = h('span', { class: 'entry-note' }, 'Sending…');
    const reply = { turnId, sessionId: target, entry: append('assistant pending', ''), length: 0, sending };
    reply.entry.append(sending);
    replies.set(turnId, reply);
    setStreaming(reply);
    report('interface.chat_sending', { turnId, shown: sending.textContent, length: text.length });
    try {
      await ensureSession();
      await invoke('send_message', {
        message: text,
        mode: 'chat',
        sessionId: target,
        sessionTurnId: turnId,
        attachments: tray.toGateway(taken),
      });
      if (reply.sending && reply.sending.isConnected) reply.sending.textContent = '…';
    } catch (error) {
      replies.delete(turnId);
      if (streaming === reply) setStreaming(null);
      tray.putBack(taken);
      if (target === sessionId) sendFailed(entry, reply.entry, text, error);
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
    if (event.key === 'Escape' && streaming) {
      event.preventDefault();
      stopReply();
      return;
    }
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    send();
  });
  const composer = h('form', { class: 'composer', onsubmit: (event) => { event.preventDefault(); send(); } },
    tray.list,
    h('div', { class: 'composer-row' }, message, tray.attachButton, tray.picker,
      h('button', { type: 'submit' }, 'Send'), stop),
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
    if (reply.sending) {
      reply.sending.remove();
      reply.sending = null;
      report('interface.chat_streaming', { sessionId: data.sessionId, turnId: data.turnId });
    }
    if (delta) {
      if (typeof delta.text === 'string') {
        appendText(reply.entry, delta.text);
        reply.length += delta.text.length;
      }
      scrollToEnd();
      return;
    }
    // The streamed text is the reply as a rule; only a reply that differs is drawn again.
    if (typeof completed.text === 'string' && completed.text.length !== reply.length) {
      reply.entry.replaceChildren();
      appendText(reply.entry, completed.text);
      reply.length = completed.text.length;
    }
    reply.entry.classList.remove('pending');
    reply.entry.classList.add('complete');
    replies.delete(data.turnId);
    if (streaming === reply) setStreaming(null);
    // Only ids and the length: what the user and the model wrote stays out of the log.
    report('interface.chat_reply', { sessionId: data.sessionId, turnId: data.turnId, length: reply.length });
    const text = typeof completed.text === 'string' ? completed.text : reply.entry.textContent;
    for (const listener of finished) listener({ turnId: data.turnId, sessionId: data.sessionId, text });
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

  requestAnimationFrame(() => {
    message.focus();
    // Tell a window test where the message box and Stop are, so it can watch one and click the other.
    if (typeof message.getBoundingClientRect !== 'function') return; // not laid out (a page without layout)
    const box = message.getBoundingClientRect();
    const button = stop.getBoundingClientRect();
    report('interface.chat_panel', { boxX: Math.round(box.left), boxY: Math.round(box.top),
      boxWidth: Math.round(box.width), boxHeight: Math.round(box.height),
      stopX: Math.round(button.left + button.width / 2), stopY: Math.round(button.top + button.height / 2) });
  });
  stop.addEventListener('click', stopReply);

  const shoot = h('button', { type: 'button', class: 'screenshot', onclick: screenshot }, 'Screenshot');
  const element = h('section', { class: 'panel chat' },
    h('header', {}, h('h2', {}, 'Chat'), sessionLabel, shoot,
      h('button', { type: 'button', class: 'new-session', onclick: () => { newSession(); changed(); } },
        'New session')),
    log,
    composer);
  // Escape anywhere in the chat stops its reply, as Stop does.
  element.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !streaming || event.target === message) return;
    event.preventDefault();
    stopReply();
  });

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
