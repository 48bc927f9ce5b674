// Direct conversations and the conversation store groups share: send-dm
// (with send-message's checks), the conversation list, history and clearing,
// answered only to the parties of a conversation. The sender, the
// conversation and its keys are always derived from the session and the
// target, never taken from the payload.
import { publicAccount, isOnline } from '../store.mjs';
import { checkMessagePayload, messageContent, quoteOf } from './messages.mjs';
import { NO_CONVERSATION_THREADS } from './threads.mjs';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

// The direct key of two users: both ids sorted, joined by "::".
export const dmKeyOf = (a, b) => (a < b ? `${a}::${b}` : `${b}::${a}`);

// A user as conversation payloads show them: the person view with whether
// they are online; the call they are in is not shown here.
export function personView(store, userId) {
  const acc = publicAccount(store.accounts.get(userId), { hideCall: true });
  return acc && { ...acc, isOnline: isOnline(store, userId) };
}

const lastOf = (list) => (list.length ? list[list.length - 1] : null);

export function install(ctx) {
  const { store } = ctx;
  const toUser = (userId) => ctx.io.to(`user:${userId}`);

  /**
   * The conversation `userId` has with `targetId` (a group or another user),
   * or null when there is none the user is a party of:
   *   { isGroup, key, convKey, groupId, memberIds, record, messages }
   * A one-to-one record is created only when asked (the first message).
   */
  ctx.conversationFor = (userId, targetId, { create = false } = {}) => {
    if (!userId || typeof targetId !== 'string' || !targetId) return null;
    const group = store.groups.get(targetId);
    if (group) {
      if (!group.memberIds.includes(userId)) return null;
      return {
        isGroup: true, key: `group_${group.id}`, convKey: `group:${group.id}`, groupId: group.id,
        memberIds: [...group.memberIds], record: group, messages: group.messages,
      };
    }
    if (targetId === userId || !store.accounts.has(targetId)) return null;
    const key = dmKeyOf(userId, targetId);
    let record = store.dms.get(key) || null;
    if (!record && create) {
      record = { key, userIds: [userId, targetId].sort(), messages: [], updatedAt: Date.now() };
      store.dms.set(key, record);
    }
    return { isGroup: false, key, convKey: `dm:${key}`, memberIds: [userId, targetId], record, messages: record ? record.messages : [] };
  };

  // The other party as one member sees it: the group, or the other user.
  ctx.peerOf = (conv, memberId) => (conv.isGroup ? conv.groupId : conv.memberIds.find((id) => id !== memberId));

  // Sends one event to every member of a conversation, each with their own payload.
  ctx.emitToConversation = (conv, event, payloadFor) => {
    for (const member of conv.memberIds) toUser(member).emit(event, payloadFor(member));
  };

  const refusal = (userId, targetId) => {
    if (typeof targetId === 'string' && store.groups.has(targetId)) return 'You are not a member of this group.';
    if (targetId === userId) return 'You cannot message yourself.';
    return 'That conversation does not exist.';
  };

  // Files a message in a conversation and sends it to every member.
  ctx.postToConversation = (conv, msg) => {
    const live = conv.record ? conv : ctx.conversationFor(conv.memberIds[0], conv.memberIds[1], { create: true });
    live.messages.push(msg);
    live.record.updatedAt = Date.now();
    if (ctx.offerP2P) ctx.offerP2P(msg, live.isGroup ? { groupId: live.groupId } : { dmKey: live.key });
    ctx.emitToConversation(live, 'new-dm', (member) => {
      const payload = { dmKey: live.key, message: msg, peerId: ctx.peerOf(live, member), isGroup: live.isGroup, convKey: live.convKey };
      if (live.isGroup) payload.groupId = live.groupId;
      return payload;
    });
  };

  // Whether a conversation has a call running (the calls feature answers when present).
  const callSummary = (convKey) => (ctx.dmCallSummary ? ctx.dmCallSummary(convKey) : { hasActiveCall: false, activeCallCount: 0 });

  function threadsOf(userId) {
    const out = [];
    for (const rec of store.dms.values()) {
      if (!rec.userIds.includes(userId)) continue;
      const peer = rec.userIds.find((id) => id !== userId);
      const acc = personView(store, peer);
      if (!acc) continue;
      out.push({
        at: rec.updatedAt,
        entry: {
          id: peer, peerId: peer, isGroup: false, username: acc.username, avatarUrl: acc.avatarUrl, bannerUrl: acc.bannerUrl,
          color: acc.color, customStatus: acc.customStatus, isOnline: acc.isOnline, lastMessage: lastOf(rec.messages),
          ...callSummary(`dm:${rec.key}`),
        },
      });
    }
    for (const group of store.groups.values()) {
      if (!group.memberIds.includes(userId)) continue;
      out.push({
        at: group.updatedAt,
        entry: { ...ctx.groupView(group), lastMessage: lastOf(group.messages), isOnline: true, ...callSummary(`group:${group.id}`) },
      });
    }
    out.sort((a, b) => b.at - a.at);
    return out.map((x) => x.entry);
  }

  ctx.socketHandlers.push((socket) => {
    const me = () => socket.data.userId;
    const refuse = (message) => socket.emit('error-msg', message);

    socket.on('send-dm', (payload) => {
      const p = isObj(payload) ? payload : {};
      const conv = ctx.conversationFor(me(), p.targetId);
      if (!conv) return refuse(refusal(me(), p.targetId));
      const problem = checkMessagePayload(p);
      if (problem) return refuse(problem);
      if (p.isThreadStarter === true) return refuse(NO_CONVERSATION_THREADS);
      const replyId = isObj(p.replyTo) && typeof p.replyTo.id === 'string' ? p.replyTo.id : null;
      const original = replyId ? conv.messages.find((m) => m.id === replyId) : null;
      const msg = messageContent(store.accounts.get(me()), p, socket.id, { idPrefix: 'dm', reply: original ? quoteOf(original) : null });
      msg.dmKey = conv.key;
      msg.convKey = conv.convKey;
      msg.isGroup = conv.isGroup;
      msg.targetId = ctx.peerOf(conv, me());
      if (conv.isGroup) msg.groupId = conv.groupId;
      ctx.postToConversation(conv, msg);
    });

    socket.on('get-dm-threads', () => {
      socket.emit('dm-threads', threadsOf(me()));
    });

    socket.on('get-dm-history', (payload) => {
      const p = isObj(payload) ? payload : {};
      const conv = ctx.conversationFor(me(), p.targetId);
      if (!conv) return refuse(refusal(me(), p.targetId));
      const answer = {
        targetId: ctx.peerOf(conv, me()), isGroup: conv.isGroup, history: [...conv.messages], dmKey: conv.key, convKey: conv.convKey,
      };
      if (conv.isGroup) {
        answer.groupMeta = ctx.groupView(conv.record);
        answer.members = ctx.groupMembers(conv.record);
      } else {
        answer.peerMeta = personView(store, answer.targetId);
      }
      ctx.deliver(socket, me(), 'dm-history', answer);
    });

    socket.on('clear-dm-conversation', (payload) => {
      const p = isObj(payload) ? payload : {};
      const conv = ctx.conversationFor(me(), p.targetId);
      if (!conv) return refuse(refusal(me(), p.targetId));
      conv.messages.length = 0;
      ctx.emitToConversation(conv, 'dm-conversation-cleared', (member) => ({
        targetId: ctx.peerOf(conv, member), key: conv.key, convKey: conv.convKey, isGroup: conv.isGroup,
      }));
    });
  });
}

// Test controls of conversations.
export function dmControls(ctx) {
  return {
    // Files a message record as given (no checks) in the conversation of
    // `fromId` with `targetId` and sends it, as a compromised server would.
    injectDm(fromId, targetId, fields) {
      const conv = ctx.conversationFor(fromId, targetId, { create: true });
      if (!conv) throw new Error(`no conversation of ${fromId} with ${targetId}`);
      const msg = {
        id: `dm_injected_${Date.now()}_${Math.random().toString(36).slice(2, 7)}`, senderId: fromId, timestamp: Date.now(),
        dmKey: conv.key, convKey: conv.convKey, isGroup: conv.isGroup, targetId: ctx.peerOf(conv, fromId),
        ...(conv.isGroup ? { groupId: conv.groupId } : {}), ...fields,
      };
      ctx.postToConversation(conv, msg);
      return msg;
    },
    // The stored messages of the conversation of `userId` with `targetId`.
    dmMessages(userId, targetId) {
      const conv = ctx.conversationFor(userId, targetId);
      return conv ? [...conv.messages] : null;
    },
  };
}
