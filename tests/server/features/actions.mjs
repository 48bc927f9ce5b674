// Message actions: reactions, edits, deletions, pins and poll votes. Every
// action checks membership and the channel's view rule and finds the message
// in the named server and channel; then its own rule decides, and the result
// goes to every member who can see the channel. Refusals answer the caller
// with error-msg. In direct and group conversations (isDm) the parties are
// the viewers: any of them may react, pin and vote, only the author edits or
// deletes, and the changes go to every party with their own conversation keys.
import { isMember, hasPermission, canViewChannel, findChannel } from '../permissions.mjs';
import { MAX_TEXT_LENGTH, controlledServer } from './messages.mjs';

export const MAX_EMOJI_LENGTH = 32;
export const MAX_EMOJI_PER_MESSAGE = 20;

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const hasOwn = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

// A reaction map without a prototype, so that any emoji text is only a key.
export function reactionMap(from) {
  const map = Object.create(null);
  if (isObj(from)) {
    for (const [emoji, users] of Object.entries(from)) {
      if (Array.isArray(users) && users.length) map[emoji] = users.filter((u) => typeof u === 'string');
    }
  }
  return map;
}

// Deleting messages and pinning them: the owner, holders of MANAGE_MESSAGES
// or ALL, and platform owners.
export function isMessageStaff(srv, userId, account) {
  return hasPermission(srv, userId, 'MANAGE_MESSAGES', account);
}

// The server, channel and message an action names, after the rules every
// action shares; or the refusal text.
export function locateMessage(store, userId, p) {
  const srv = typeof p.serverId === 'string' ? store.servers.get(p.serverId) : undefined;
  if (!srv || !isMember(srv, userId)) return { error: 'You are not a member of this server.' };
  const account = store.accounts.get(userId);
  const found = typeof p.channelId === 'string' ? findChannel(srv, p.channelId) : null;
  if (!found || !canViewChannel(srv, found.channel, userId, account)) return { error: 'That channel does not exist.' };
  const list = Array.isArray(srv.messages[p.channelId]) && hasOwn(srv.messages, p.channelId) ? srv.messages[p.channelId] : [];
  const msg = typeof p.messageId === 'string' ? list.find((m) => m && m.id === p.messageId) : undefined;
  if (!msg) return { error: 'That message does not exist.' };
  return { srv, channel: found.channel, channelId: p.channelId, msg, account };
}

// ------------------------------------------------- changes and broadcasts

export function applyEdit(ctx, srv, channelId, messageId, newText) {
  const msg = (srv.messages[channelId] || []).find((m) => m.id === messageId);
  if (msg) {
    msg.text = newText;
    msg.isEdited = true;
  }
  ctx.emitToChannel(srv, channelId, 'message-edited', { serverId: srv.id, channelId, messageId, newText });
}

export function applyDelete(ctx, srv, channelId, messageId) {
  const list = srv.messages[channelId] || [];
  const msg = list.find((m) => m.id === messageId);
  srv.messages[channelId] = list.filter((m) => m.id !== messageId);
  ctx.emitToChannel(srv, channelId, 'message-deleted', { serverId: srv.id, channelId, messageId });
  // A root takes its thread with it.
  if (msg && ctx.dropThread) ctx.dropThread(srv, channelId, messageId);
}

export function applyReactions(ctx, srv, channelId, messageId, reactions) {
  const msg = (srv.messages[channelId] || []).find((m) => m.id === messageId);
  if (msg) msg.reactions = reactions;
  ctx.emitToChannel(srv, channelId, 'message-reaction-updated', { serverId: srv.id, channelId, messageId, reactions });
}

// The user's reaction with the emoji added or removed; null when it would be
// one emoji more than a message may carry.
export function toggleReactionIn(reactions, emoji, userId) {
  const map = reactionMap(reactions);
  const users = hasOwn(map, emoji) ? map[emoji] : [];
  if (users.includes(userId)) {
    const left = users.filter((u) => u !== userId);
    if (left.length) map[emoji] = left;
    else delete map[emoji];
    return map;
  }
  if (!hasOwn(map, emoji) && Object.keys(map).length >= MAX_EMOJI_PER_MESSAGE) return null;
  map[emoji] = [...users, userId];
  return map;
}

// One vote per user: the same option again takes it back, another moves it.
// Null for an option the poll does not have.
export function votePoll(poll, optionId, userId) {
  const options = Array.isArray(poll.options) ? poll.options : [];
  const chosen = options.find((o) => o && o.id === optionId);
  if (!chosen) return null;
  const had = Array.isArray(chosen.votes) && chosen.votes.includes(userId);
  for (const o of options) o.votes = (Array.isArray(o.votes) ? o.votes : []).filter((u) => u !== userId);
  if (!had) chosen.votes.push(userId);
  return poll;
}

function channelUpdate(srv, channelId, messageId, extra) {
  return { serverId: srv.id, channelId, isDm: false, targetId: null, dmKey: null, messageId, ...extra };
}

export function applyPinToggle(ctx, srv, channelId, msg) {
  msg.isPinned = !msg.isPinned;
  msg.pinnedAt = msg.isPinned ? Date.now() : null;
  ctx.emitToChannel(srv, channelId, 'message-pin-updated', channelUpdate(srv, channelId, msg.id, { isPinned: msg.isPinned, pinnedAt: msg.pinnedAt }));
}

// The conversation and message a conversation action names (the caller must
// be a party); or the refusal text.
export function locateConversationMessage(ctx, userId, p) {
  const conv = ctx.conversationFor ? ctx.conversationFor(userId, p.targetId) : null;
  if (!conv) return { error: 'That conversation does not exist.' };
  const msg = typeof p.messageId === 'string' ? conv.messages.find((m) => m && m.id === p.messageId) : undefined;
  if (!msg) return { error: 'That message does not exist.' };
  return { conv, msg };
}

// Sends a conversation change to every party, each seeing the other party
// (or the group) as the target.
function emitConversationChange(ctx, conv, event, fields) {
  ctx.emitToConversation(conv, event, (member) => ({
    isDm: true, targetId: ctx.peerOf(conv, member), isGroup: conv.isGroup, dmKey: conv.key, convKey: conv.convKey, ...fields,
  }));
}

// The rules of one action in a conversation: null when allowed, else the refusal.
const CONVERSATION_RULES = {
  'toggle-reaction': () => null,
  'edit-message': (msg, userId) => (msg.senderId === userId ? null : 'You can only edit your own messages.'),
  'delete-message': (msg, userId) => (msg.senderId === userId ? null : 'You do not have permission to delete this message.'),
  'toggle-pin-message': () => null,
  'vote-poll': () => null,
};

export function install(ctx) {
  const { store } = ctx;

  ctx.socketHandlers.push((socket) => {
    const refuse = (message) => socket.emit('error-msg', message);
    // Runs an action after the shared rules; the handler answers a refusal text or nothing.
    const action = (event, handler) => {
      socket.on(event, (payload) => {
        const p = isObj(payload) ? payload : {};
        const userId = socket.data.userId;
        if (p.isDm === true) {
          const at = locateConversationMessage(ctx, userId, p);
          const error = at.error || CONVERSATION_RULES[event](at.msg, userId) || conversationAction(event, p, at, userId);
          if (error) refuse(error);
          return undefined;
        }
        const at = locateMessage(store, userId, p);
        if (at.error) return refuse(at.error);
        const error = handler(p, at, userId);
        if (error) refuse(error);
        return undefined;
      });
    };

    // The same changes in a conversation, after its rule allowed them.
    const conversationAction = (event, p, { conv, msg }, userId) => {
      if (event === 'toggle-reaction') {
        const emoji = typeof p.emoji === 'string' ? p.emoji.trim() : '';
        if (!emoji || emoji.length > MAX_EMOJI_LENGTH) return 'That reaction is not valid.';
        const next = toggleReactionIn(msg.reactions, emoji, userId);
        if (!next) return `A message can carry at most ${MAX_EMOJI_PER_MESSAGE} different reactions.`;
        msg.reactions = next;
        emitConversationChange(ctx, conv, 'dm-reaction-updated', { messageId: msg.id, reactions: next });
      } else if (event === 'edit-message') {
        if (typeof p.newText !== 'string' || !p.newText.trim()) return 'A message cannot be empty.';
        if (p.newText.length > MAX_TEXT_LENGTH) return 'That message is too long.';
        msg.text = p.newText;
        msg.isEdited = true;
        emitConversationChange(ctx, conv, 'dm-message-edited', { messageId: msg.id, newText: p.newText });
      } else if (event === 'delete-message') {
        const i = conv.messages.indexOf(msg);
        if (i >= 0) conv.messages.splice(i, 1);
        emitConversationChange(ctx, conv, 'dm-message-deleted', { messageId: msg.id });
      } else if (event === 'toggle-pin-message') {
        msg.isPinned = !msg.isPinned;
        msg.pinnedAt = msg.isPinned ? Date.now() : null;
        emitConversationChange(ctx, conv, 'message-pin-updated', {
          serverId: null, channelId: null, messageId: msg.id, isPinned: msg.isPinned, pinnedAt: msg.pinnedAt,
        });
      } else if (event === 'vote-poll') {
        if (!isObj(msg.poll)) return 'That message has no poll.';
        if (typeof p.optionId !== 'string' || !votePoll(msg.poll, p.optionId, userId)) return 'That poll option does not exist.';
        emitConversationChange(ctx, conv, 'poll-updated', { serverId: null, channelId: null, messageId: msg.id, poll: msg.poll });
      }
      return null;
    };

    action('toggle-reaction', (p, { srv, channelId, msg }, userId) => {
      const emoji = typeof p.emoji === 'string' ? p.emoji.trim() : '';
      if (!emoji || emoji.length > MAX_EMOJI_LENGTH) return 'That reaction is not valid.';
      const next = toggleReactionIn(msg.reactions, emoji, userId);
      if (!next) return `A message can carry at most ${MAX_EMOJI_PER_MESSAGE} different reactions.`;
      applyReactions(ctx, srv, channelId, msg.id, next);
      return null;
    });

    action('edit-message', (p, { srv, channelId, msg }, userId) => {
      if (msg.senderId !== userId) return 'You can only edit your own messages.';
      if (typeof p.newText !== 'string' || !p.newText.trim()) return 'A message cannot be empty.';
      if (p.newText.length > MAX_TEXT_LENGTH) return 'That message is too long.';
      applyEdit(ctx, srv, channelId, msg.id, p.newText);
      return null;
    });

    action('delete-message', (p, { srv, channelId, msg, account }, userId) => {
      if (msg.senderId !== userId && !isMessageStaff(srv, userId, account)) return 'You do not have permission to delete this message.';
      applyDelete(ctx, srv, channelId, msg.id);
      return null;
    });

    action('toggle-pin-message', (p, { srv, channelId, msg, account }, userId) => {
      if (!isMessageStaff(srv, userId, account)) return 'You do not have permission to pin messages.';
      applyPinToggle(ctx, srv, channelId, msg);
      return null;
    });

    action('vote-poll', (p, { srv, channelId, msg }, userId) => {
      if (!isObj(msg.poll)) return 'That message has no poll.';
      if (typeof p.optionId !== 'string' || !votePoll(msg.poll, p.optionId, userId)) return 'That poll option does not exist.';
      ctx.emitToChannel(srv, channelId, 'poll-updated', channelUpdate(srv, channelId, msg.id, { poll: msg.poll }));
      return null;
    });
  });
}

// Test controls that act as the server itself: the same changes and
// broadcasts as the handlers, without a caller's rules.
export function actionControls(ctx) {
  const server = (id) => controlledServer(ctx, id);
  return {
    editMessage(serverId, channelId, messageId, newText) {
      applyEdit(ctx, server(serverId), channelId, messageId, newText);
    },
    deleteMessage(serverId, channelId, messageId) {
      applyDelete(ctx, server(serverId), channelId, messageId);
    },
    setReactions(serverId, channelId, messageId, reactions) {
      applyReactions(ctx, server(serverId), channelId, messageId, reactions);
    },
    togglePin(serverId, channelId, messageId) {
      const srv = server(serverId);
      const msg = (srv.messages[channelId] || []).find((m) => m.id === messageId);
      if (!msg) throw new Error(`no message ${messageId}`);
      applyPinToggle(ctx, srv, channelId, msg);
    },
  };
}
