// The decisions of the message actions that need no page: what each action
// sends for the view that is open, how a poll reads, the reply snippet, and
// where the quick-reaction popover stands. Pure functions over a state object.
import { str } from '../core/escape.js';

export const E2EE_PREFIX = 'E2EEv1:';
// What stands where a stored encrypted text would be shown as it is.
export const ENCRYPTED_TEXT = '🔒 Encrypted message';

export const isEncryptedText = (text) => typeof text === 'string' && text.startsWith(E2EE_PREFIX);

// The first n UTF-16 units of a text, never ending inside a surrogate pair.
export function firstChars(text, n) {
  const t = str(text);
  if (t.length <= n) return t;
  const cut = t.slice(0, n);
  const last = cut.charCodeAt(cut.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}

// A stored message text as lists and quotes show it: an encrypted payload
// never appears as its ciphertext.
export function shownStoredText(text) {
  return isEncryptedText(text) ? ENCRYPTED_TEXT : str(text);
}

// The composer's reply bar: the first 80 characters and "..." when longer,
// "[Attachment]" for a message without text.
export function replySnippet(text) {
  const t = str(text);
  if (!t) return '[Attachment]';
  if (isEncryptedText(t)) return ENCRYPTED_TEXT;
  return t.length > 80 ? `${firstChars(t, 80)}...` : t;
}

// The quote above a row that answers another message: its first 75 characters.
export function replyQuoteSnippet(text) {
  const t = str(text);
  if (!t) return '[Attachment]';
  if (isEncryptedText(t)) return ENCRYPTED_TEXT;
  return firstChars(t, 75);
}

// The confirmation preview of a deletion: the first 140 characters quoted, none when empty.
export function deletePreview(visibleText) {
  const t = str(visibleText).trim();
  return t ? `"${firstChars(t, 140)}"` : '';
}

const idOrNull = (v) => (v === undefined || v === null || v === '' ? null : str(v));

// The open view as every action addresses it.
export function actionView(s) {
  const inConversation = s.currentView === 'dms';
  return {
    inConversation,
    serverId: idOrNull(s.currentServerId),
    channelId: idOrNull(s.activeTextChannel),
    targetId: inConversation ? idOrNull(s.activeDmPeerId) : null,
    isGroup: inConversation && !!s.activeDmIsGroup,
  };
}

export function reactionPayload(s, messageId, emoji) {
  const v = actionView(s);
  return { serverId: v.serverId, channelId: v.channelId, messageId: str(messageId), emoji: str(emoji), isDm: v.inConversation, targetId: v.targetId };
}

export function editPayload(s, messageId, newText) {
  const v = actionView(s);
  return { serverId: v.serverId, channelId: v.channelId, messageId: str(messageId), newText: str(newText), isDm: v.inConversation, targetId: v.targetId };
}

// A deletion names the server and channel the row was drawn for, else the current ones.
export function deletePayload(s, messageId, row = {}) {
  const v = actionView(s);
  const serverId = idOrNull(row.serverId) || v.serverId;
  const channelId = idOrNull(row.channelId) || v.channelId;
  const isDm = v.inConversation || (!serverId && !!s.activeDmPeerId);
  return { serverId, channelId, messageId: str(messageId), isDm, targetId: isDm ? idOrNull(s.activeDmPeerId) : null };
}

// Pins and votes: in a conversation the peer or group with the group flag,
// in a channel the server and channel; null when nothing of the kind is open.
function conversationOrChannel(s, messageId, extra) {
  const v = actionView(s);
  if (v.inConversation) {
    if (!v.targetId) return null;
    return { isDm: true, targetId: v.targetId, isGroup: v.isGroup, messageId: str(messageId), ...extra };
  }
  if (!v.serverId || !v.channelId) return null;
  return { serverId: v.serverId, channelId: v.channelId, messageId: str(messageId), ...extra };
}

export function pinPayload(s, messageId) {
  return conversationOrChannel(s, messageId, {});
}

export function votePayload(s, messageId, optionId) {
  return conversationOrChannel(s, messageId, { optionId: str(optionId) });
}

// How a poll reads for one user: each option's count, share of the total
// (whole percent, 0 when nobody voted) and whether the user voted for it.
export function pollView(poll, selfId) {
  const me = str(selfId);
  const raw = poll && Array.isArray(poll.options) ? poll.options : [];
  const options = raw.map((o) => {
    const isObj = !!o && typeof o === 'object';
    const votes = isObj && Array.isArray(o.votes) ? o.votes : [];
    return {
      id: isObj ? str(o.id) : '',
      text: isObj ? str(o.text) : str(o),
      count: votes.length,
      voted: !!me && votes.some((u) => str(u) === me),
    };
  });
  const total = options.reduce((n, o) => n + o.count, 0);
  for (const o of options) o.share = total ? Math.round((o.count / total) * 100) : 0;
  return {
    question: poll ? str(poll.question) : '',
    options,
    total,
    footer: `${total} total vote${total === 1 ? '' : 's'} • Click an option to vote`,
  };
}

// The quick-reaction popover: 44 pixels above the pressed button, at its left
// edge but no further right than the window width less 300 pixels, and never
// off the top or left of the window.
export function reactionPopoverPosition(buttonRect, windowWidth) {
  return {
    top: Math.max(0, buttonRect.top - 44),
    left: Math.max(0, Math.min(buttonRect.left, windowWidth - 300)),
  };
}

// The quick reactions, in the popover's order.
export const QUICK_REACTIONS = ['👍', '❤️', '🔥', '😂', '🎉', '🚀', '👀', '💯'];

// The poll dialog's values: the question and the non-empty options, trimmed;
// null when there is no question or fewer than two options.
export function pollFromForm(question, options) {
  const q = str(question).trim();
  const opts = (Array.isArray(options) ? options : []).map((o) => str(o).trim()).filter(Boolean);
  if (!q || opts.length < 2) return null;
  return { question: q, options: opts };
}
