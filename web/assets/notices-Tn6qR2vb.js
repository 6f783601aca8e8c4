// Task notices: a reply that finishes while the window is hidden or not focused becomes a desktop notification
// (show_task_event_notification, keyed by the turn); its click (task-notification:open-session) brings the
// session into the chat pane and dismisses the session's notices. The tray badge counts the notices still open.

import { failureMessage, invoke, listen, report } from './bridge-Rk4mT9qa.js';

const REPLY_START_LENGTH = 120;

// The first words of the reply, on one line.
function replyStart(text) {
  const line = String(text || '').replace(/\s+/g, ' ').trim();
  return line.length > REPLY_START_LENGTH ? `${line.slice(0, REPLY_START_LENGTH - 1)}…` : line;
}

const windowAway = () => document.hidden === true
  || (typeof document.hasFocus === 'function' && !document.hasFocus());

// The tray badge follows the notices not yet opened or dismissed; 0 restores the plain icon.
function showBadge(count) {
  const tooltip = count === 1 ? '1 task' : `${count} tasks`;
  invoke('set_task_notification_badge', { count, tooltip }).then(() => {
    report('interface.task_badge', { count });
  }, (error) => {
    console.warn('The tray badge could not be set:', failureMessage(error));
  });
}

export function taskNotices(chat, sessions) {
  const shown = new Map(); // notice id (the turn id) -> session id

  chat.onReplyFinished(({ turnId, sessionId, text }) => {
    if (!windowAway()) return;
    const notice = { id: turnId, sessionId, title: 'Reply finished', body: replyStart(text) || '(no text)' };
    invoke('show_task_event_notification', { notice }).then((wasShown) => {
      if (!wasShown) return;
      shown.set(turnId, sessionId);
      report('interface.task_notice_shown', { id: turnId, sessionId });
      showBadge(shown.size);
    }, (error) => {
      console.warn('The task notice could not be shown:', failureMessage(error));
    });
  });

  listen('task-notification:open-session', async (event) => {
    const sessionId = event.payload && event.payload.sessionId;
    if (typeof sessionId !== 'string' || !sessionId) return;
    const ids = [...shown].filter(([, session]) => session === sessionId).map(([id]) => id);
    for (const id of ids) shown.delete(id);
    if (ids.length) {
      invoke('dismiss_task_event_notifications', { ids }).catch(() => {});
      showBadge(shown.size);
    }
    if (chat.currentSessionId() !== sessionId) await sessions.openById(sessionId);
    report('interface.task_notice_opened', { sessionId, current: chat.currentSessionId() });
  });
}
