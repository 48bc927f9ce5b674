// The decisions of threads that need no page: thread names, reply counts,
// who may delete a thread, and the stored view mode.
import { str } from '../core/escape.js';
import { hasPermission } from '../core/permissions.js';
import { isEncryptedText, firstChars } from './actions-logic.js';

export const ENCRYPTED_THREAD = '🔒 Encrypted thread';

// The name of a thread made from a message: its first 30 characters and
// "..." when longer, "Thread" without text; an encrypted text never names it.
export function threadNameFromText(text) {
  const t = str(text);
  if (!t) return 'Thread';
  if (isEncryptedText(t)) return ENCRYPTED_THREAD;
  return t.length > 30 ? `${firstChars(t, 30)}...` : t;
}

// The composer's thread name: the title typed, else the first 30 characters
// of the text; a text that goes out encrypted is never named by its words.
export function composerThreadName(title, typed, sent) {
  const t = str(title).trim();
  if (t) return t;
  if (isEncryptedText(sent)) return ENCRYPTED_THREAD;
  return firstChars(typed, 30);
}

// A root message's reply count (the older records carry threadReplyCount).
export function threadRepliesOf(msg) {
  if (!msg) return 0;
  const raw = msg.threadRepliesCount !== undefined && msg.threadRepliesCount !== null ? msg.threadRepliesCount : msg.threadReplyCount;
  const n = Number(raw);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

export function replyCountText(count) {
  const n = Number(count) > 0 ? Math.floor(Number(count)) : 0;
  return `${n} ${n === 1 ? 'reply' : 'replies'}`;
}

const STAFF_BADGES = ['PROJECT_OWNER', 'CREATOR', 'DEVELOPER'];

// Who may delete a thread: the root's author, the thread's creator, the
// server's owner, holders of MANAGE_CHANNELS or MANAGE_SERVER, and accounts
// with a platform staff badge.
export function canDeleteThread(s, server, root, creatorId) {
  const user = s.currentUser;
  if (!user || !server) return false;
  const uid = str(user.id);
  if (!uid) return false;
  if (root && str(root.senderId) === uid) return true;
  if (creatorId !== undefined && creatorId !== null && str(creatorId) === uid) return true;
  if (str(server.ownerId) === uid) return true;
  const badges = Array.isArray(user.globalBadges) ? user.globalBadges : [];
  if (STAFF_BADGES.some((b) => badges.includes(b))) return true;
  return hasPermission(server, uid, 'MANAGE_CHANNELS', s) || hasPermission(server, uid, 'MANAGE_SERVER', s);
}

// The stored view mode, taken only when it is one of the two.
export function parseThreadViewMode(value) {
  return value === 'fullscreen' ? 'fullscreen' : 'docked';
}

// The thread's title and "Started by" line as thread-data gives them.
export function threadHeading(threadMeta, rootMessage) {
  const meta = threadMeta && typeof threadMeta === 'object' ? threadMeta : {};
  const root = rootMessage && typeof rootMessage === 'object' ? rootMessage : {};
  return {
    name: str(meta.name) || str(root.threadName) || 'Thread',
    startedBy: `Started by @${str(meta.creatorUsername) || str(root.username) || 'User'}`,
  };
}
