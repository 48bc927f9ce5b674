// The page's message caches kept in step with the server's message events:
// server channels (ServerRecord.messages) and direct or group conversations
// (conversationMessagesMap). Lists are changed in place, so a list that is
// also the open conversation's history list sees every change.
// Pure functions over a state object; importable without a document.

import { str } from '../core/escape.js';

function removeById(list, messageId) {
  if (!Array.isArray(list)) return false;
  let removed = false;
  for (let i = list.length - 1; i >= 0; i--) {
    if (list[i] && str(list[i].id) === messageId) {
      list.splice(i, 1);
      removed = true;
    }
  }
  return removed;
}

function findById(list, messageId) {
  return Array.isArray(list) ? list.find((m) => m && str(m.id) === messageId) : undefined;
}

// The server a message event names, else the current one.
function serverFor(s, serverId) {
  if (serverId !== undefined && serverId !== null && serverId !== '') return s.serversMap.get(str(serverId));
  return s.currentServerId ? s.serversMap.get(str(s.currentServerId)) : undefined;
}

// Whether the server view shows this server and channel now.
export function isChannelOpen(s, serverId, channelId) {
  return s.currentView === 'server' && str(s.currentServerId) === str(serverId) && str(s.activeTextChannel) === str(channelId);
}

// new-message: filed in its channel's list unless a message with its id is
// already there. Answers whether it was added.
export function cacheNewMessage(s, msg) {
  if (!msg || typeof msg !== 'object' || msg.id === undefined || msg.id === null) return false;
  const srv = s.serversMap.get(str(msg.serverId));
  if (!srv) return false;
  if (!srv.messages || typeof srv.messages !== 'object') srv.messages = {};
  const key = str(msg.channelId);
  if (!Array.isArray(srv.messages[key])) srv.messages[key] = [];
  const list = srv.messages[key];
  if (findById(list, str(msg.id))) return false;
  list.push(msg);
  return true;
}

// message-edited: the cached message gets the new text and the edited mark.
// The cached message of a server, in the named channel's list or, without a
// channel, in any of the server's lists.
function findCachedMessage(s, serverId, channelId, messageId) {
  const srv = serverFor(s, serverId);
  if (!srv || !srv.messages) return null;
  const id = str(messageId);
  const lists = channelId !== undefined && channelId !== null ? [srv.messages[str(channelId)]] : Object.values(srv.messages);
  for (const list of lists) {
    const m = findById(list, id);
    if (m) return m;
  }
  return null;
}

export function cacheMessageEdit(s, { serverId, channelId, messageId, newText } = {}) {
  const m = findCachedMessage(s, serverId, channelId, messageId);
  if (!m) return null;
  m.text = typeof newText === 'string' ? newText : '';
  m.isEdited = true;
  return m;
}

// message-deleted: removed from every server's lists (only the given
// channel's list of each when a channel is named).
export function cacheMessageDelete(s, { channelId, messageId } = {}) {
  const id = str(messageId);
  let removed = false;
  for (const srv of s.serversMap.values()) {
    if (!srv || !srv.messages || typeof srv.messages !== 'object') continue;
    if (channelId !== undefined && channelId !== null) {
      removed = removeById(srv.messages[str(channelId)], id) || removed;
    } else {
      for (const list of Object.values(srv.messages)) removed = removeById(list, id) || removed;
    }
  }
  return removed;
}

// message-reaction-updated.
export function cacheMessageReactions(s, { serverId, channelId, messageId, reactions } = {}) {
  const m = findCachedMessage(s, serverId, channelId, messageId);
  if (!m) return null;
  m.reactions = reactions && typeof reactions === 'object' ? reactions : {};
  return m;
}

// channel-cleared: the channel's list becomes the notice alone, or empty.
export function cacheChannelCleared(s, { serverId, channelId, message } = {}) {
  const srv = s.serversMap.get(str(serverId));
  if (!srv) return false;
  if (!srv.messages || typeof srv.messages !== 'object') srv.messages = {};
  srv.messages[str(channelId)] = message && typeof message === 'object' ? [message] : [];
  return true;
}

// dm-message-edited / dm-message-deleted / dm-reaction-updated: every
// conversation list that holds the message.
export function cacheDmEdit(s, { messageId, newText } = {}) {
  const id = str(messageId);
  let found = false;
  for (const list of s.conversationMessagesMap.values()) {
    const m = findById(list, id);
    if (m) {
      m.text = typeof newText === 'string' ? newText : '';
      m.isEdited = true;
      found = true;
    }
  }
  return found;
}

export function cacheDmDelete(s, { messageId } = {}) {
  const id = str(messageId);
  let removed = false;
  for (const list of s.conversationMessagesMap.values()) removed = removeById(list, id) || removed;
  // The open history list is normally one of the map's lists; when it is not, it is cleaned too.
  if (Array.isArray(s.currentDmHistoryList)) removed = removeById(s.currentDmHistoryList, id) || removed;
  return removed;
}

export function cacheDmReactions(s, { messageId, reactions } = {}) {
  const id = str(messageId);
  let found = false;
  for (const list of s.conversationMessagesMap.values()) {
    const m = findById(list, id);
    if (m) {
      m.reactions = reactions && typeof reactions === 'object' ? reactions : {};
      found = true;
    }
  }
  return found;
}

// ------------------------------------------------ pins, polls and threads

const own = (obj, key) => (Object.prototype.hasOwnProperty.call(obj, key) ? obj[key] : undefined);

// Stores under any key, "__proto__" included, as an own property.
function setOwn(obj, key, value) {
  Object.defineProperty(obj, key, { value, writable: true, enumerable: true, configurable: true });
}

// Every conversation list holding the message, the open history list included.
function conversationMessages(s, messageId) {
  const id = str(messageId);
  const found = new Set();
  const lists = [...s.conversationMessagesMap.values()];
  if (Array.isArray(s.currentDmHistoryList)) lists.push(s.currentDmHistoryList);
  for (const list of lists) {
    const m = findById(list, id);
    if (m) found.add(m);
  }
  return [...found];
}

// The cached messages an update for a channel or conversation touches: in a
// conversation every list that holds the message, so a conversation reopened
// later shows the change; in a channel the message of that server's channel.
function messagesForUpdate(s, { isDm, serverId, channelId, messageId }) {
  if (isDm) return conversationMessages(s, messageId);
  const m = findCachedMessage(s, serverId, channelId, messageId);
  return m ? [m] : [];
}

// message-pin-updated. Answers the cached messages changed.
export function cachePinUpdate(s, payload = {}) {
  const found = messagesForUpdate(s, payload);
  const pinned = !!payload.isPinned;
  for (const m of found) {
    m.isPinned = pinned;
    m.pinnedAt = pinned && payload.pinnedAt !== undefined ? payload.pinnedAt : null;
  }
  return found;
}

// poll-updated. Answers the cached messages changed.
export function cachePollUpdate(s, payload = {}) {
  if (!payload.poll || typeof payload.poll !== 'object') return [];
  const found = messagesForUpdate(s, payload);
  for (const m of found) m.poll = payload.poll;
  return found;
}

function threadsMap(srv) {
  if (!srv.threads || typeof srv.threads !== 'object') srv.threads = {};
  return srv.threads;
}

export function cachedThread(s, serverId, threadId) {
  const srv = serverFor(s, serverId);
  if (!srv || !srv.threads || typeof srv.threads !== 'object') return undefined;
  return own(srv.threads, str(threadId));
}

const replyCount = (value, fallback) => {
  const n = Number(value);
  return Number.isFinite(n) && n >= 0 ? Math.floor(n) : fallback;
};

function setRootCounts(root, n) {
  root.threadRepliesCount = n;
  root.threadReplyCount = n;
}

// thread-created: the thread stored under its root and the root marked.
// Answers the cached root, or null.
export function cacheThreadCreated(s, { serverId, channelId, parentMessageId, thread, threadName } = {}) {
  const srv = serverFor(s, serverId);
  if (!srv) return null;
  const rootId = str(parentMessageId);
  const record = thread && typeof thread === 'object' ? thread : {};
  if (!Array.isArray(record.replies)) record.replies = [];
  setOwn(threadsMap(srv), rootId, record);
  const root = findCachedMessage(s, serverId, channelId, rootId);
  if (!root) return null;
  root.hasThread = true;
  root.threadName = typeof threadName === 'string' && threadName ? threadName : null;
  setRootCounts(root, 0);
  return root;
}

// new-thread-message: the reply kept with its thread (made when absent) and
// the root's counts set. Answers the cached root, or null.
export function cacheThreadMessage(s, { serverId, channelId, threadId, message, repliesCount } = {}) {
  const srv = serverFor(s, serverId);
  if (!srv) return null;
  const id = str(threadId);
  const threads = threadsMap(srv);
  let thread = own(threads, id);
  if (!thread || typeof thread !== 'object') {
    thread = { replies: [] };
    setOwn(threads, id, thread);
  }
  if (!Array.isArray(thread.replies)) thread.replies = [];
  if (message && typeof message === 'object' && !findById(thread.replies, str(message.id))) thread.replies.push(message);
  const root = findCachedMessage(s, serverId, channelId, id);
  if (root) setRootCounts(root, replyCount(repliesCount, thread.replies.length));
  return root;
}

// thread-deleted: the thread dropped and its root reset. Answers the cached root, or null.
export function cacheThreadDeleted(s, { serverId, channelId, threadId } = {}) {
  const srv = serverFor(s, serverId);
  if (!srv) return null;
  const id = str(threadId);
  if (srv.threads && typeof srv.threads === 'object' && Object.prototype.hasOwnProperty.call(srv.threads, id)) delete srv.threads[id];
  const root = findCachedMessage(s, serverId, channelId, id);
  if (!root) return null;
  root.hasThread = false;
  root.threadName = null;
  setRootCounts(root, 0);
  return root;
}

// channel-cleared: the threads of that channel go with its messages.
// Answers the root ids dropped.
export function cacheChannelThreadsCleared(s, { serverId, channelId } = {}) {
  const srv = s.serversMap.get(str(serverId));
  if (!srv || !srv.threads || typeof srv.threads !== 'object') return [];
  const dropped = [];
  for (const [id, t] of Object.entries(srv.threads)) {
    if (t && typeof t === 'object' && str(t.channelId) === str(channelId)) {
      delete srv.threads[id];
      dropped.push(id);
    }
  }
  return dropped;
}
