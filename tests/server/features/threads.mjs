// Threads: side conversations under one message of a text channel. Creating
// and replying need the channel's write rule; reading answers only the asking
// socket; deleting is for the root's author, the thread's creator, channel
// managers and platform staff. A root that goes (deleted, or its channel
// cleared) takes its thread with it. Threads are kept in ServerRecord.threads
// under the root message id, each with the channel it belongs to.
import { isMember, isChannelManager, canViewChannel, canWriteChannel, findChannel } from '../permissions.mjs';
import { buildMessage, MAX_TEXT_LENGTH, controlledServer } from './messages.mjs';

// Threads grow from server channel messages only.
export const NO_CONVERSATION_THREADS = 'Threads are only available in server channels.';

export const MAX_THREAD_NAME = 100;
const STAFF_BADGES = ['PROJECT_OWNER', 'CREATOR', 'DEVELOPER'];

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const hasOwn = (obj, key) => !!obj && Object.prototype.hasOwnProperty.call(obj, key);

function threadsOf(srv) {
  if (!isObj(srv.threads)) srv.threads = {};
  return srv.threads;
}

// The thread under a root id (an own entry only: any id is just a key).
export function threadOf(srv, rootId) {
  const threads = threadsOf(srv);
  return hasOwn(threads, rootId) ? threads[rootId] : undefined;
}

function setThread(srv, rootId, record) {
  Object.defineProperty(threadsOf(srv), rootId, { value: record, writable: true, enumerable: true, configurable: true });
}

export function threadName(value) {
  const t = typeof value === 'string' ? value.trim() : '';
  return t ? t.slice(0, MAX_THREAD_NAME) : 'Thread';
}

function setCounts(root, n) {
  root.threadRepliesCount = n;
  root.threadReplyCount = n;
}

export function canDeleteThread(srv, thread, root, userId, account) {
  if (root && root.senderId === userId) return true;
  if (thread && thread.threadMeta && thread.threadMeta.creatorId === userId) return true;
  const badges = (account && Array.isArray(account.globalBadges) && account.globalBadges) || [];
  if (STAFF_BADGES.some((b) => badges.includes(b))) return true;
  return isChannelManager(srv, userId, account);
}

export function install(ctx) {
  const { store } = ctx;

  // A new thread under a root; the root carries its name and counts.
  ctx.createThread = (srv, channelId, root, name, creator) => {
    const record = {
      threadMeta: { name, creatorId: creator.id, creatorUsername: creator.username, createdAt: Date.now() },
      channelId,
      replies: [],
    };
    setThread(srv, root.id, record);
    root.hasThread = true;
    root.threadName = name;
    setCounts(root, 0);
    return record;
  };

  // Drops a thread, resets its root when it is still there, and tells the channel.
  ctx.dropThread = (srv, channelId, rootId) => {
    if (!threadOf(srv, rootId)) return false;
    delete srv.threads[rootId];
    const root = (srv.messages[channelId] || []).find((m) => m.id === rootId);
    if (root) {
      root.hasThread = false;
      root.threadName = null;
      setCounts(root, 0);
    }
    ctx.emitToChannel(srv, channelId, 'thread-deleted', { serverId: srv.id, channelId, threadId: rootId });
    return true;
  };

  // Every thread of a channel goes with its messages (clearing or deleting the channel).
  ctx.dropChannelThreads = (srv, channelId) => {
    for (const [id, t] of Object.entries(threadsOf(srv))) {
      if (t && t.channelId === channelId) delete srv.threads[id];
    }
  };

  ctx.socketHandlers.push((socket) => {
    const refuse = (message) => socket.emit('error-msg', message);

    // The server, channel, root and thread a request names, checked by the
    // membership and view rules (and the write rule when asked); or a refusal.
    const locate = (p, { write = false, rootKey = 'threadId' } = {}) => {
      const userId = socket.data.userId;
      if (p.isDm === true) return { error: NO_CONVERSATION_THREADS };
      const srv = typeof p.serverId === 'string' ? store.servers.get(p.serverId) : undefined;
      if (!srv || !isMember(srv, userId)) return { error: 'You are not a member of this server.' };
      const account = store.accounts.get(userId);
      const found = typeof p.channelId === 'string' ? findChannel(srv, p.channelId) : null;
      if (!found || found.channel.type !== 'text' || !canViewChannel(srv, found.channel, userId, account)) {
        return { error: 'That channel does not exist.' };
      }
      if (write && !canWriteChannel(srv, found.channel, userId, account)) {
        return { error: 'You do not have permission to send messages in this channel.' };
      }
      const rootId = typeof p[rootKey] === 'string' ? p[rootKey] : '';
      const root = rootId ? (srv.messages[p.channelId] || []).find((m) => m && m.id === rootId) : undefined;
      if (!root) return { error: 'That message does not exist.' };
      return { srv, channelId: p.channelId, root, account, userId, thread: threadOf(srv, root.id) };
    };

    const handle = (event, options, handler) => {
      socket.on(event, (payload) => {
        const p = isObj(payload) ? payload : {};
        const at = locate(p, options);
        if (at.error) return refuse(at.error);
        const error = handler(p, at);
        if (error) refuse(error);
        return undefined;
      });
    };

    handle('create-thread', { write: true, rootKey: 'parentMessageId' }, (p, { srv, channelId, root, account, thread }) => {
      if (thread) return 'That message already has a thread.';
      const name = threadName(p.threadName);
      const record = ctx.createThread(srv, channelId, root, name, account);
      ctx.emitToChannel(srv, channelId, 'thread-created', { serverId: srv.id, channelId, parentMessageId: root.id, thread: record, threadName: name });
      return null;
    });

    handle('get-thread-data', {}, (p, { root, thread }) => {
      if (!thread) return 'That thread does not exist.';
      socket.emit('thread-data', { threadId: root.id, rootMessage: root, threadMeta: thread.threadMeta, replies: thread.replies });
      return null;
    });

    handle('send-thread-message', { write: true }, (p, { srv, channelId, root, account, thread }) => {
      if (!thread) return 'That thread does not exist.';
      const text = typeof p.text === 'string' ? p.text.trim() : '';
      if (!text) return 'That message is empty.';
      if (text.length > MAX_TEXT_LENGTH) return 'That message is too long.';
      const message = { ...buildMessage(srv, channelId, account, { text }, socket.id), threadId: root.id };
      thread.replies.push(message);
      setCounts(root, thread.replies.length);
      ctx.emitToChannel(srv, channelId, 'new-thread-message', { serverId: srv.id, channelId, threadId: root.id, message, repliesCount: thread.replies.length });
      return null;
    });

    handle('delete-thread', {}, (p, { srv, channelId, root, account, userId, thread }) => {
      if (!thread) return 'That thread does not exist.';
      if (!canDeleteThread(srv, thread, root, userId, account)) return 'You do not have permission to delete this thread.';
      ctx.dropThread(srv, channelId, root.id);
      return null;
    });
  });
}

// Test control: a thread filed as given (no checks), as a compromised or
// buggy server would send it.
export function threadControls(ctx) {
  return {
    injectThread(serverId, channelId, rootId, record) {
      setThread(controlledServer(ctx, serverId), rootId, { channelId, replies: [], ...record });
    },
  };
}
