// Calls: the rooms of voice, stage and direct-message call channels, joining
// and leaving server channels, the seat a dropped socket keeps for a grace
// period, and the signalling relayed between two users of one call.
import { publicAccount, ownAccount } from '../store.mjs';
import { isMember, isChannelManager, hasPermission, canViewChannel, findChannel } from '../permissions.mjs';

export const MEDIA_FLAGS = ['isMuted', 'isDeafened', 'isVideoOn', 'isScreenSharing'];
const STATUS_FLAGS = ['isMuted', 'isDeafened', 'isSpeaking'];
export const DEFAULT_VOICE_GRACE_MS = 20000;

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

// A room per call channel. kind: 'voice' | 'stage' | 'dm'. `parties`: the
// users of a conversation call's conversation (none for server channels).
function newRoom(id, kind, { serverId = null, name = '', stage = null, parties = [] } = {}) {
  return { id, kind, serverId, name, members: new Map(), stage, parties: [...parties], createdAt: Date.now() };
}

export function install(ctx) {
  const { store, io } = ctx;
  ctx.settings.voiceGraceMs = DEFAULT_VOICE_GRACE_MS;

  const calls = {
    rooms: new Map(), // channel id -> room
    userRoom: new Map(), // user id -> channel id
    leaveHooks: [], // (room, userId, reason) after a member left
    enterHooks: [], // (room, userId) after a member entered
    emptyHooks: [], // (room) when the last member left
    dropHooks: [], // (room, userId) when a member's socket dropped
    signalRules: new Map(), // "from>to" -> { mode: 'hold' | 'drop', events: null or names }
    heldSignals: [],
    // The room's running activities for the join answers: { watchParty, spotifyParty }.
    partiesOf: () => ({ watchParty: null, spotifyParty: null }),
  };
  ctx.calls = calls;

  const account = (userId) => store.accounts.get(userId);

  calls.roomOf = (userId) => {
    const id = calls.userRoom.get(userId);
    return id ? calls.rooms.get(id) || null : null;
  };
  calls.inRoom = (userId, channelId) => !!channelId && calls.userRoom.get(userId) === channelId;
  calls.sameCall = (a, b) => !!a && !!b && a !== b && !!calls.userRoom.get(a) && calls.userRoom.get(a) === calls.userRoom.get(b);

  // The socket a member takes part from; a dropped member has none.
  calls.memberSocket = (room, userId) => {
    const m = room && room.members.get(userId);
    if (!m || !m.socketId) return null;
    return io.sockets.sockets.get(m.socketId) || null;
  };
  calls.emitToMember = (room, userId, event, payload) => {
    const s = calls.memberSocket(room, userId);
    if (s) s.emit(event, payload);
  };
  calls.emitToMembers = (room, event, payload, exceptUserId = null) => {
    for (const uid of room.members.keys()) if (uid !== exceptUserId) calls.emitToMember(room, uid, event, payload);
  };
  // Whether a user may see who is in a call: its members; for a server
  // channel, the server's members who may view the channel; for a
  // conversation call, the conversation's users.
  calls.mayView = (room, viewerId) => {
    if (!room || !viewerId) return false;
    return room.members.has(viewerId) || calls.mayStay(room, viewerId);
  };
  // Whether a user may be in a call now: for a server channel, a member of
  // the server who may view the channel as it stands; for a conversation
  // call, a user of the conversation now (`room.parties`, kept current).
  calls.mayStay = (room, userId) => {
    if (!room || !userId) return false;
    if (!room.serverId) return room.parties.includes(userId);
    const srv = store.servers.get(room.serverId);
    const found = srv && findChannel(srv, room.id);
    return !!found && isMember(srv, userId) && canViewChannel(srv, found.channel, userId, account(userId));
  };
  // Takes every member who may no longer be there out of the rooms `which` picks.
  calls.enforceAccess = (which = () => true) => {
    for (const room of [...calls.rooms.values()]) {
      if (!which(room)) continue;
      for (const uid of [...room.members.keys()]) if (calls.roomOf(uid) === room && !calls.mayStay(room, uid)) calls.leave(uid, 'access');
    }
  };
  // Whether a user's request for their call may go ahead at this moment; a
  // user who lost the right to be there loses the seat now.
  calls.stillAllowed = (userId) => {
    const room = calls.roomOf(userId);
    if (!room) return false;
    if (calls.mayStay(room, userId)) return true;
    calls.leave(userId, 'access');
    return false;
  };
  // Whether `socket` is the one the user's seat in `room` is held from.
  calls.heldBy = (room, userId, socket) => {
    const m = room && room.members.get(userId);
    return !!m && !!socket && m.socketId === socket.id;
  };
  // A socket that signs out holds no seat any more.
  calls.releaseSocket = (socket, reason = 'signed-out') => {
    const userId = socket.data.userId;
    const room = userId ? calls.roomOf(userId) : null;
    if (room && calls.heldBy(room, userId, socket)) calls.leave(userId, reason);
  };

  const socketsIn = (roomName) =>
    [...(io.sockets.adapter.rooms.get(roomName) || [])].map((id) => io.sockets.sockets.get(id)).filter((s) => s && s.data.userId);

  // Arrivals and departures: those of the server who may see the channel, the
  // members of a conversation call.
  calls.announce = (room, event, payload, exceptUserId = null) => {
    if (!room.serverId) return calls.emitToMembers(room, event, payload, exceptUserId);
    for (const s of socketsIn(`server:${room.serverId}`)) {
      if (s.data.userId !== exceptUserId && calls.mayView(room, s.data.userId)) s.emit(event, payload);
    }
  };

  // The account with its media flags, as call events carry it (to those who see the call).
  calls.memberRecord = (userId) => publicAccount(account(userId));
  calls.membersExcept = (room, userId) =>
    [...room.members.keys()].filter((id) => id !== userId).map((id) => calls.memberRecord(id)).filter(Boolean);

  // An account as `viewerId` receives it: the owner's own record; for anyone
  // else the person view, without the call unless the viewer may see it.
  calls.accountFor = (userId, viewerId) => {
    const a = account(userId);
    if (!a) return null;
    if (userId === viewerId) return ownAccount(a);
    const room = calls.roomOf(userId);
    return publicAccount(a, { hideCall: !!room && !calls.mayView(room, viewerId) });
  };

  // What others could see of a user before a change (for broadcastUserState).
  calls.stateBefore = (userId) => {
    const a = account(userId);
    return {
      room: calls.roomOf(userId),
      shown: JSON.stringify(publicAccount(a)),
      hidden: JSON.stringify(publicAccount(a, { hideCall: true })),
    };
  };

  // Every signed-in user gets the account as they may see it. Someone who
  // could not see the call before or after a change (`before`, from
  // stateBefore) is told only when what they receive is new to them.
  calls.broadcastUserState = (userId, before = null) => {
    const a = account(userId);
    if (!a) return;
    const room = calls.roomOf(userId);
    const shown = publicAccount(a);
    const hidden = publicAccount(a, { hideCall: true });
    const text = { shown: JSON.stringify(shown), hidden: JSON.stringify(hidden) };
    for (const s of socketsIn('signed-in')) {
      const uid = s.data.userId;
      if (uid === userId) {
        s.emit('user-state-changed', ownAccount(a));
        continue;
      }
      const seesNow = !room || calls.mayView(room, uid);
      if (before) {
        const sawBefore = !before.room || calls.mayView(before.room, uid);
        const had = sawBefore ? before.shown : before.hidden;
        if ((!seesNow || !sawBefore) && had === (seesNow ? text.shown : text.hidden)) continue;
      }
      s.emit('user-state-changed', seesNow ? shown : hidden);
    }
  };

  calls.ensureRoom = (id, kind, opts) => {
    let room = calls.rooms.get(id);
    if (!room) {
      room = newRoom(id, kind, opts);
      calls.rooms.set(id, room);
    }
    return room;
  };

  // Puts a user into a room (leaving any other call first, without a chime on their side).
  calls.enter = (room, userId, socket, flags = {}) => {
    const current = calls.userRoom.get(userId);
    if (current && current !== room.id) calls.leave(userId, 'moved');
    const before = calls.stateBefore(userId);
    const existing = room.members.get(userId);
    if (existing && existing.timer) clearTimeout(existing.timer);
    room.members.set(userId, { socketId: socket ? socket.id : null, timer: null, lastSeen: Date.now() });
    calls.userRoom.set(userId, room.id);
    const a = account(userId);
    if (a) {
      a.currentVoice = room.id;
      for (const f of MEDIA_FLAGS) if (typeof flags[f] === 'boolean') a[f] = flags[f];
      a.isSpeaking = false;
      if (!existing) {
        a.isVideoOn = flags.isVideoOn === true;
        a.isScreenSharing = flags.isScreenSharing === true;
      }
    }
    if (!existing) for (const hook of calls.enterHooks) hook(room, userId);
    calls.broadcastUserState(userId, before);
    return !existing;
  };

  calls.leave = (userId, reason = 'left') => {
    const room = calls.roomOf(userId);
    if (!room) return null;
    const before = calls.stateBefore(userId);
    const m = room.members.get(userId);
    if (m && m.timer) clearTimeout(m.timer);
    room.members.delete(userId);
    calls.userRoom.delete(userId);
    const a = account(userId);
    if (a) {
      a.currentVoice = null;
      a.isVideoOn = false;
      a.isScreenSharing = false;
      a.isSpeaking = false;
    }
    for (const key of [...calls.signalRules.keys()]) {
      const [from, to] = key.split('>');
      if (from === userId || to === userId) calls.signalRules.delete(key);
    }
    calls.announce(room, 'user-left-voice', { userId, channelId: room.id }, userId);
    // Every page of the user: one still showing this call leaves it, told why.
    // The end of a conversation call is told by its own event.
    if (reason !== 'ended') io.to(`user:${userId}`).emit('user-left-voice', { userId, channelId: room.id, reason });
    for (const hook of calls.leaveHooks) hook(room, userId, reason);
    if (room.members.size === 0) {
      calls.rooms.delete(room.id);
      for (const hook of calls.emptyHooks) hook(room);
    }
    calls.broadcastUserState(userId, before);
    return room;
  };

  // The answer of voice-channel-joined for a member.
  calls.joinedPayload = (room, userId) => ({
    channelId: room.id,
    channelType: room.kind === 'dm' ? 'dm' : room.kind,
    channelName: room.name,
    stageState: room.stage ? calls.stagePayload(room) : undefined,
    members: calls.membersExcept(room, userId),
    ...calls.partiesOf(room),
  });
  calls.stagePayload = (room) =>
    room.stage ? { channelId: room.id, isStage: true, speakers: [...room.stage.speakers], raisedHands: [...room.stage.raisedHands] } : null;

  // Whether a user may take a seat in a server channel; an error text or null.
  function admission(userId, serverId, channelId) {
    const srv = typeof serverId === 'string' ? store.servers.get(serverId) : undefined;
    if (!srv || !isMember(srv, userId)) return { error: 'You are not a member of this server.' };
    const found = findChannel(srv, channelId);
    if (!found || (found.channel.type !== 'voice' && found.channel.type !== 'stage')) {
      return { error: 'That voice channel no longer exists.' };
    }
    const ch = found.channel;
    const a = account(userId);
    if (!canViewChannel(srv, ch, userId, a)) return { error: 'You cannot see that channel.' };
    if (!hasPermission(srv, userId, 'CONNECT_VOICE', a)) return { error: 'You do not have permission to connect to voice here.' };
    const limit = Number(ch.userLimit) || 0;
    if (limit > 0 && !isChannelManager(srv, userId, a)) {
      const room = calls.rooms.get(ch.id);
      const others = room ? [...room.members.keys()].filter((id) => id !== userId).length : 0;
      if (others >= limit) return { error: `${ch.name} is full.` };
    }
    return { srv, channel: ch };
  }
  calls.admission = admission;

  // Takes a seat in a server channel; answers the room or an error text.
  calls.joinServerChannel = (socket, userId, serverId, channelId, flags) => {
    const ok = admission(userId, serverId, channelId);
    if (ok.error) return ok;
    const { srv, channel } = ok;
    const kind = channel.type === 'stage' ? 'stage' : 'voice';
    const room = calls.ensureRoom(channel.id, kind, {
      serverId: srv.id,
      name: channel.name,
      stage: kind === 'stage' ? { speakers: [], raisedHands: [] } : null,
    });
    room.name = channel.name;
    const fresh = calls.enter(room, userId, socket, flags);
    return { room, fresh, srv };
  };

  calls.holdOrRelaySignal = (event, fromId, toId, payload) => {
    const rule = calls.signalRules.get(`${fromId}>${toId}`);
    const applies = rule && (!rule.events || rule.events.includes(event));
    if (applies && rule.mode === 'drop') return;
    if (applies && rule.mode === 'hold') {
      calls.heldSignals.push({ event, fromId, toId, payload });
      return;
    }
    const room = calls.roomOf(toId);
    if (room) calls.emitToMember(room, toId, event, payload);
  };

  calls.releaseSignals = (fromId, toId) => {
    const key = `${fromId}>${toId}`;
    calls.signalRules.delete(key);
    const keep = [];
    for (const s of calls.heldSignals) {
      if (s.fromId === fromId && s.toId === toId) {
        if (calls.sameCall(fromId, toId)) calls.emitToMember(calls.roomOf(toId), toId, s.event, s.payload);
      } else keep.push(s);
    }
    calls.heldSignals = keep;
  };

  ctx.resetHooks.push(() => {
    for (const room of calls.rooms.values()) for (const m of room.members.values()) if (m.timer) clearTimeout(m.timer);
    calls.rooms.clear();
    calls.userRoom.clear();
    calls.signalRules.clear();
    calls.heldSignals = [];
    ctx.settings.voiceGraceMs = DEFAULT_VOICE_GRACE_MS;
  });

  ctx.socketHandlers.push((socket) => {
    const me = () => socket.data.userId;
    const refuse = (message) => socket.emit('error-msg', message);

    socket.on('join-voice', (payload) => {
      const p = isObj(payload) ? payload : {};
      if (typeof p.channelId !== 'string') return refuse('That voice channel no longer exists.');
      const userId = me();
      const taken = takeOver(userId, p.channelId);
      const got = calls.joinServerChannel(socket, userId, p.serverId, p.channelId, account(userId) || {});
      if (got.error) return refuse(got.error);
      const { room, fresh } = got;
      socket.emit('voice-channel-joined', calls.joinedPayload(room, userId));
      if (fresh || taken) {
        calls.announce(room, 'user-joined-voice', {
          user: calls.memberRecord(userId),
          channelId: room.id,
          stageState: room.stage ? calls.stagePayload(room) : undefined,
        }, userId);
      }
    });

    // A join from another page than the one holding the seat in that channel
    // (a reload, another tab): the old page's seat ends there, its links and
    // relay transports with it, and the new page is announced like a newcomer,
    // so everyone negotiates with it afresh. Answers whether it took a seat over.
    function takeOver(userId, channelId) {
      const room = calls.roomOf(userId);
      if (!room || room.id !== channelId || calls.heldBy(room, userId, socket)) return false;
      const m = room.members.get(userId);
      const old = m.socketId ? io.sockets.sockets.get(m.socketId) : null;
      if (old) old.emit('user-left-voice', { userId, channelId, reason: 'moved' });
      calls.announce(room, 'user-left-voice', { userId, channelId }, userId);
      if (ctx.closeRelayOf) ctx.closeRelayOf(userId, channelId);
      return true;
    }

    // A leave releases only the seat this socket holds: another page of the
    // user may have taken the seat, or one elsewhere, since.
    socket.on('leave-voice', () => {
      const room = calls.roomOf(me());
      if (room && room.kind !== 'dm' && calls.heldBy(room, me(), socket)) calls.leave(me(), 'left');
    });

    // The keepalive and the media flags count only from the page holding the
    // seat: another page of the user (or one whose seat dropped) changes
    // nothing the others see.
    socket.on('voice-keepalive', (payload) => {
      const room = calls.roomOf(me());
      if (!room || !isObj(payload) || payload.channelId !== room.id || !calls.heldBy(room, me(), socket)) return;
      const m = room.members.get(me());
      if (m) m.lastSeen = Date.now();
    });

    socket.on('rejoin-voice', (payload, ack) => {
      const answer = typeof ack === 'function' ? ack : () => {};
      const p = isObj(payload) ? payload : {};
      const userId = me();
      const flags = {};
      for (const f of MEDIA_FLAGS) if (typeof p[f] === 'boolean') flags[f] = p[f];
      const held = calls.roomOf(userId);
      // A seat another live page of the user took in another call stays
      // there. In the same call it comes back here (the old socket may be
      // this page's own, not yet seen to be gone); a live page holding it is told.
      const holder = held && held.members.get(userId).socketId;
      const other = holder && holder !== socket.id ? io.sockets.sockets.get(holder) : null;
      if (other && held.id !== p.channelId) return answer({ success: false, error: 'You are in a call in another tab.' });
      if (other) other.emit('user-left-voice', { userId, channelId: held.id, reason: 'moved' });
      if (held && held.id === p.channelId) {
        if (!calls.stillAllowed(userId)) return answer({ success: false, error: 'You no longer have access to that call.' });
        calls.enter(held, userId, socket, flags);
        answer({ success: true, channelId: held.id, members: calls.membersExcept(held, userId), ...calls.partiesOf(held) });
        calls.emitToMembers(held, 'peer-reconnected-voice', { userId, user: calls.memberRecord(userId) }, userId);
        return;
      }
      if (typeof p.channelId !== 'string' || p.channelId.startsWith('dm_')) {
        return answer({ success: false, error: 'That call has ended.' });
      }
      const got = calls.joinServerChannel(socket, userId, p.serverId, p.channelId, flags);
      if (got.error) return answer({ success: false, error: got.error });
      answer({ success: true, channelId: got.room.id, members: calls.membersExcept(got.room, userId), ...calls.partiesOf(got.room) });
      calls.announce(got.room, 'user-joined-voice', {
        user: calls.memberRecord(userId),
        channelId: got.room.id,
        stageState: got.room.stage ? calls.stagePayload(got.room) : undefined,
      }, userId);
    });

    // Signalling: only between two users of one call; the sender is the session's user.
    for (const [event, key] of [['signal-offer', 'offer'], ['signal-answer', 'answer'], ['signal-ice', 'candidate']]) {
      socket.on(event, (payload) => {
        const p = isObj(payload) ? payload : {};
        const from = me();
        const to = typeof p.targetId === 'string' ? p.targetId : '';
        if (!calls.sameCall(from, to) || !calls.stillAllowed(from)) return;
        const body = p[key];
        if (key === 'candidate' ? !isObj(body) : !isObj(body) || typeof body.type !== 'string' || typeof body.sdp !== 'string') return;
        calls.holdOrRelaySignal(event, from, to, { senderId: from, [key]: body });
      });
    }

    socket.on('media-state-change', (payload) => {
      const p = isObj(payload) ? payload : {};
      const userId = me();
      const room = calls.roomOf(userId);
      if (!room || !calls.heldBy(room, userId, socket) || !calls.stillAllowed(userId)) return;
      const before = calls.stateBefore(userId);
      const a = account(userId);
      const changed = { userId };
      for (const f of MEDIA_FLAGS) {
        if (typeof p[f] !== 'boolean') continue;
        changed[f] = p[f];
        if (a) a[f] = p[f];
      }
      calls.emitToMembers(room, 'peer-media-state', changed, userId);
      calls.broadcastUserState(userId, before);
    });

    // Outside a call the status flags are the user's own, from any page; in
    // a call only the page holding the seat speaks for them.
    socket.on('voice-status-update', (payload) => {
      const p = isObj(payload) ? payload : {};
      const userId = me();
      const a = account(userId);
      if (!a) return;
      const seat = calls.roomOf(userId);
      if (seat && !calls.heldBy(seat, userId, socket)) return;
      const before = calls.stateBefore(userId);
      let any = false;
      for (const f of STATUS_FLAGS) {
        if (typeof p[f] !== 'boolean') continue;
        a[f] = p[f];
        any = true;
      }
      if (!any) return;
      const room = calls.roomOf(userId);
      if (room) {
        calls.emitToMembers(room, 'peer-status-update', {
          userId, isMuted: !!a.isMuted, isDeafened: !!a.isDeafened, isSpeaking: !!a.isSpeaking,
        }, userId);
      }
      calls.broadcastUserState(userId, before);
    });

    // A dropped socket keeps its seat for the grace period; rejoin-voice takes it back.
    socket.on('disconnect', () => {
      for (const room of calls.rooms.values()) {
        for (const [uid, m] of room.members) {
          if (m.socketId !== socket.id) continue;
          m.socketId = null;
          if (m.timer) clearTimeout(m.timer);
          m.timer = setTimeout(() => {
            const r = calls.roomOf(uid);
            const cur = r && r.members.get(uid);
            if (cur && !cur.socketId) calls.leave(uid, 'dropped');
          }, ctx.settings.voiceGraceMs);
          if (m.timer.unref) m.timer.unref();
          for (const hook of calls.dropHooks) hook(room, uid);
        }
      }
    });
  });
}

// Test controls of calls.
export function voiceControls(ctx) {
  const calls = () => ctx.calls;
  return {
    // Rooms as plain data: id, kind, serverId, members (ids), dropped members, stage state.
    callRooms() {
      return [...calls().rooms.values()].map((r) => ({
        id: r.id,
        kind: r.kind,
        serverId: r.serverId,
        members: [...r.members.keys()],
        dropped: [...r.members].filter(([, m]) => !m.socketId).map(([id]) => id),
        stage: calls().stagePayload(r),
      }));
    },
    callOf(userId) {
      return calls().userRoom.get(userId) || null;
    },
    setVoiceGrace(ms) {
      ctx.settings.voiceGraceMs = ms;
    },
    // Signals from one user to another are held (until released) or dropped;
    // `events` limits the rule to some signal events.
    holdSignals(fromId, toId, events = null) {
      calls().signalRules.set(`${fromId}>${toId}`, { mode: 'hold', events });
    },
    dropSignals(fromId, toId, events = null) {
      calls().signalRules.set(`${fromId}>${toId}`, { mode: 'drop', events });
    },
    releaseSignals(fromId, toId) {
      calls().releaseSignals(fromId, toId);
    },
    heldSignals() {
      return calls().heldSignals.map(({ event, fromId, toId }) => ({ event, fromId, toId }));
    },
  };
}
