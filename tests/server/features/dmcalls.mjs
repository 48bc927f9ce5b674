// Calls of direct and group conversations: ringing, accepting, declining,
// ending, the ring timeout, and joining a running call. A call is a room of
// the voice feature (kind 'dm'), so signalling and the relay work in it as in
// any other call. Only a rung user may accept, only a party of the
// conversation may join, and a call ends by its own channel id.
import { randomBytes } from 'node:crypto';
import { isOnline } from '../store.mjs';
import { personView } from './dms.mjs';

export const DEFAULT_RING_MS = 45000;

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const newCallId = (isGroup) => `${isGroup ? 'dm_call_grp_' : 'dm_call_'}${Date.now()}_${randomBytes(6).toString('hex')}`;

export function install(ctx) {
  const { store, calls } = ctx;
  ctx.settings.dmRingMs = DEFAULT_RING_MS;
  const toUser = (userId) => ctx.io.to(`user:${userId}`);

  // callChannelId -> { id, convKey, isGroup, groupId, callerId, memberIds, rung: Set, hasVideo, timer }
  const dmCalls = new Map();
  const byConv = new Map(); // convKey -> callChannelId
  ctx.dmCalls = dmCalls;

  const roomOfCall = (c) => calls.rooms.get(c.id) || null;
  const participants = (c) => {
    const room = roomOfCall(c);
    return room ? [...room.members.keys()] : [];
  };

  // The running call of a conversation (as `userId` sees it), or null.
  const callOfConv = (conv) => {
    const id = conv ? byConv.get(conv.convKey) : null;
    return id ? dmCalls.get(id) || null : null;
  };
  // For the conversation list: whether a conversation has a call, and how many are in it.
  ctx.dmCallSummary = (convKey) => {
    const id = byConv.get(convKey);
    const c = id ? dmCalls.get(id) : null;
    const count = c ? participants(c).length : 0;
    return { hasActiveCall: count > 0, activeCallCount: count };
  };

  const stateChanged = (c, active) => {
    for (const uid of c.memberIds) toUser(uid).emit('dm-call-state-changed', { callChannelId: c.id, active });
  };

  // Ends a call: its remaining members and everyone still rung hear dm-call-ended with its id.
  function endCall(c, { quiet = [] } = {}) {
    if (!dmCalls.has(c.id)) return;
    dmCalls.delete(c.id);
    if (byConv.get(c.convKey) === c.id) byConv.delete(c.convKey);
    if (c.timer) clearTimeout(c.timer);
    c.timer = null;
    const notify = new Set([...participants(c), ...c.rung]);
    for (const uid of quiet) notify.delete(uid);
    c.rung.clear();
    for (const uid of participants(c)) calls.leave(uid, 'ended');
    for (const uid of notify) toUser(uid).emit('dm-call-ended', { callChannelId: c.id });
    stateChanged(c, false);
  }

  // A one-to-one call ends when either side leaves it (for any reason); a group
  // call when its last member leaves.
  calls.leaveHooks.push((room, userId, reason) => {
    const c = room.kind === 'dm' ? dmCalls.get(room.id) : null;
    if (!c || reason === 'ended') return;
    if (!c.isGroup || room.members.size === 0) endCall(c);
    else stateChanged(c, true);
  });

  // A group's call follows the group's members: someone removed is rung no
  // more, loses the seat and hears nothing more of the call; someone added
  // may join it.
  ctx.groupChangeHooks.push((group) => {
    const now = store.groups.get(group.id) === group ? [...group.memberIds] : [];
    for (const c of [...dmCalls.values()]) {
      if (!c.isGroup || c.groupId !== group.id) continue;
      const gone = c.memberIds.filter((id) => !now.includes(id));
      c.memberIds = [...now];
      const room = roomOfCall(c);
      if (room) room.parties = [...now];
      for (const uid of gone) {
        if (c.rung.delete(uid)) toUser(uid).emit('dm-call-ended', { callChannelId: c.id });
        toUser(uid).emit('dm-call-state-changed', { callChannelId: c.id, active: false });
      }
      calls.enforceAccess((r) => r.id === c.id);
    }
  });

  // The ring's end: whoever did not answer is no longer rung; a call nobody joined ends.
  function ringTimedOut(c) {
    c.timer = null;
    if (!dmCalls.has(c.id)) return;
    const unanswered = [...c.rung];
    c.rung.clear();
    if (participants(c).length <= 1) {
      for (const uid of participants(c)) toUser(uid).emit('dm-call-failed', { reason: 'No answer.', callChannelId: c.id });
      for (const uid of unanswered) c.rung.add(uid);
      endCall(c);
      return;
    }
    for (const uid of unanswered) toUser(uid).emit('dm-call-ended', { callChannelId: c.id });
  }

  ctx.resetHooks.push(() => {
    for (const c of dmCalls.values()) if (c.timer) clearTimeout(c.timer);
    dmCalls.clear();
    byConv.clear();
    ctx.settings.dmRingMs = DEFAULT_RING_MS;
  });

  // Enters a member into a call's room and tells the others.
  function enterCall(c, userId, socket) {
    const room = calls.ensureRoom(c.id, 'dm', { name: '', parties: c.memberIds });
    const fresh = calls.enter(room, userId, socket);
    c.rung.delete(userId);
    if (fresh) calls.announce(room, 'user-joined-voice', { user: calls.memberRecord(userId), channelId: c.id }, userId);
    stateChanged(c, true);
    return room;
  }

  ctx.socketHandlers.push((socket) => {
    const me = () => socket.data.userId;
    const fail = (reason, extra = {}) => socket.emit('dm-call-failed', { reason, ...extra });

    socket.on('start-dm-call', (payload) => {
      const p = isObj(payload) ? payload : {};
      const userId = me();
      const conv = ctx.conversationFor(userId, p.targetId);
      if (!conv) return fail('That conversation does not exist.');
      const running = callOfConv(conv);
      if (running && participants(running).length > 0) return fail('A call is already running in this conversation.');
      const others = conv.memberIds.filter((id) => id !== userId);
      const reachable = others.filter((id) => isOnline(store, id));
      if (reachable.length === 0) return fail(conv.isGroup ? 'No group members are online.' : 'User is offline.');
      const c = {
        id: newCallId(conv.isGroup), convKey: conv.convKey, isGroup: conv.isGroup, groupId: conv.isGroup ? conv.groupId : null,
        callerId: userId, memberIds: [...conv.memberIds], rung: new Set(reachable), hasVideo: p.hasVideo === true, timer: null,
      };
      dmCalls.set(c.id, c);
      byConv.set(c.convKey, c.id);
      const room = calls.ensureRoom(c.id, 'dm', { name: '', parties: c.memberIds });
      calls.enter(room, userId, socket);
      socket.emit('dm-call-outgoing', { targetId: ctx.peerOf(conv, userId), isGroup: conv.isGroup, callChannelId: c.id });
      const caller = personView(store, userId);
      const ring = {
        caller, isGroup: conv.isGroup, groupId: c.groupId || '', groupName: conv.isGroup ? conv.record.name || '' : '',
        callChannelId: c.id, hasVideo: c.hasVideo,
      };
      for (const uid of reachable) toUser(uid).emit('incoming-dm-call', ring);
      c.timer = setTimeout(() => ringTimedOut(c), ctx.settings.dmRingMs);
      if (c.timer.unref) c.timer.unref();
      stateChanged(c, true);
    });

    socket.on('accept-dm-call', (payload) => {
      const p = isObj(payload) ? payload : {};
      const userId = me();
      const c = typeof p.callChannelId === 'string' ? dmCalls.get(p.callChannelId) : undefined;
      if (!c || !c.rung.has(userId)) return fail('That call is no longer ringing.', { callChannelId: p.callChannelId });
      const room = enterCall(c, userId, socket);
      // The ring closes on the user's other pages.
      socket.to(`user:${userId}`).emit('dm-call-answered-elsewhere', { callChannelId: c.id });
      if (c.isGroup) {
        socket.emit('dm-group-call-connected', { callChannelId: c.id, groupId: c.groupId, members: calls.membersExcept(room, userId) });
        return;
      }
      const callerRoom = calls.roomOf(c.callerId);
      if (callerRoom && callerRoom.id === c.id) {
        calls.emitToMember(room, c.callerId, 'dm-call-accepted', { receiverId: userId, receiver: personView(store, userId), callChannelId: c.id });
      }
      socket.emit('dm-call-connected', { peerId: c.callerId, peer: personView(store, c.callerId), callChannelId: c.id });
    });

    socket.on('decline-dm-call', (payload) => {
      const p = isObj(payload) ? payload : {};
      const userId = me();
      for (const c of [...dmCalls.values()]) {
        if (c.isGroup || c.callerId !== p.callerId || !c.rung.has(userId)) continue;
        c.rung.delete(userId);
        socket.to(`user:${userId}`).emit('dm-call-answered-elsewhere', { callChannelId: c.id });
        const name = (store.accounts.get(userId) || {}).username || '';
        toUser(c.callerId).emit('dm-call-declined', { username: name, callChannelId: c.id });
        endCall(c, { quiet: [c.callerId] });
      }
    });

    socket.on('end-dm-call', (payload) => {
      const p = isObj(payload) ? payload : {};
      const userId = me();
      const room = calls.roomOf(userId);
      if (!room || room.kind !== 'dm') return;
      // By the call's own id: a stale end of an earlier call ends nothing now.
      if (typeof p.callChannelId === 'string' && p.callChannelId !== room.id) return;
      // Only from the page in the call: another page of the user ends nothing.
      if (!calls.heldBy(room, userId, socket)) return;
      calls.leave(userId, 'left');
    });

    socket.on('get-active-dm-call', (payload, ack) => {
      const answer = typeof ack === 'function' ? ack : () => {};
      const p = isObj(payload) ? payload : {};
      const c = callOfConv(ctx.conversationFor(me(), p.targetId));
      const ids = c ? participants(c) : [];
      answer({ active: ids.length > 0, participants: ids, callChannelId: ids.length ? c.id : null });
    });

    socket.on('join-active-dm-call', (payload, ack) => {
      const answer = typeof ack === 'function' ? ack : () => {};
      const p = isObj(payload) ? payload : {};
      const userId = me();
      const c = callOfConv(ctx.conversationFor(userId, p.targetId));
      if (!c || participants(c).length === 0) return answer({ success: false, error: 'No call is running in this conversation.' });
      const room = enterCall(c, userId, socket);
      answer({ success: true, callChannelId: c.id, members: calls.membersExcept(room, userId) });
    });
  });
}

export function dmCallControls(ctx) {
  return {
    // Running direct calls as plain data.
    dmCalls() {
      return [...ctx.dmCalls.values()].map((c) => ({
        id: c.id, isGroup: c.isGroup, callerId: c.callerId, rung: [...c.rung],
        members: ctx.calls.rooms.get(c.id) ? [...ctx.calls.rooms.get(c.id).members.keys()] : [],
      }));
    },
    setRingTimeout(ms) {
      ctx.settings.dmRingMs = ms;
    },
  };
}
