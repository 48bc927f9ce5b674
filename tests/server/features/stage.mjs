// Stage channels and server events. A stage room keeps its speakers and
// raised hands: hosts (owner, MANAGE_CHANNELS or MANAGE_SERVER) speak when they
// join, everyone else listens and may raise a hand; only hosts invite, dismiss
// and move speakers back. Hosts schedule, start and delete events; members mark
// interest. Every change of an event goes out as the server's record.
import { newId } from '../store.mjs';
import { isMember, isChannelManager, findChannel } from '../permissions.mjs';
import { canSeeEvent } from '../views.mjs';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (typeof v === 'string' ? v.trim() : '');
const codePoints = (s) => [...s].length;
const LOCAL_DATE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}$/;

export const MAX_EVENT_TITLE = 60;
export const MAX_EVENT_DESCRIPTION = 200;

export function install(ctx) {
  const { store, calls } = ctx;
  const account = (id) => store.accounts.get(id);
  const isHost = (srv, userId) => !!srv && isChannelManager(srv, userId, account(userId));

  const stageState = (room) => calls.stagePayload(room);
  const broadcastStage = (room) => calls.emitToMembers(room, 'stage-state-updated', stageState(room));

  // Joining hosts speak; everyone else starts in the audience.
  calls.enterHooks.push((room, userId) => {
    if (!room.stage) return;
    const srv = store.servers.get(room.serverId);
    if (isHost(srv, userId) && !room.stage.speakers.includes(userId)) room.stage.speakers.push(userId);
  });
  calls.leaveHooks.push((room, userId) => {
    if (!room.stage) return;
    const before = room.stage.speakers.length + room.stage.raisedHands.length;
    room.stage.speakers = room.stage.speakers.filter((id) => id !== userId);
    room.stage.raisedHands = room.stage.raisedHands.filter((id) => id !== userId);
    if (room.members.size > 0 && room.stage.speakers.length + room.stage.raisedHands.length !== before) broadcastStage(room);
  });

  ctx.socketHandlers.push((socket) => {
    const me = () => socket.data.userId;
    const refuse = (message) => socket.emit('error-msg', message);

    // The stage room the sender is in, by the payload's channel; else a refusal.
    const ownStage = (p) => {
      const room = isObj(p) && typeof p.channelId === 'string' ? calls.rooms.get(p.channelId) : null;
      if (!room || !room.stage || !room.members.has(me())) {
        refuse('You are not on that stage.');
        return null;
      }
      return room;
    };
    const hostOf = (room) => {
      if (isHost(store.servers.get(room.serverId), me())) return true;
      refuse('Only stage hosts can do that.');
      return false;
    };
    const target = (room, p) => {
      const id = isObj(p) && typeof p.targetUserId === 'string' ? p.targetUserId : '';
      if (!id || !room.members.has(id)) {
        refuse('That user is not on this stage.');
        return null;
      }
      return id;
    };

    socket.on('stage-raise-hand', (p) => {
      const room = ownStage(p);
      if (!room) return;
      if (room.stage.speakers.includes(me())) return refuse('You are already speaking.');
      if (!room.stage.raisedHands.includes(me())) room.stage.raisedHands.push(me());
      broadcastStage(room);
    });

    socket.on('stage-lower-hand', (p) => {
      const room = ownStage(p);
      if (!room) return;
      let who = me();
      if (isObj(p) && p.targetUserId !== undefined && p.targetUserId !== me()) {
        if (!hostOf(room)) return;
        who = target(room, p);
        if (!who) return;
      }
      room.stage.raisedHands = room.stage.raisedHands.filter((id) => id !== who);
      broadcastStage(room);
    });

    socket.on('stage-invite-speaker', (p) => {
      const room = ownStage(p);
      if (!room || !hostOf(room)) return;
      const who = target(room, p);
      if (!who) return;
      room.stage.raisedHands = room.stage.raisedHands.filter((id) => id !== who);
      if (!room.stage.speakers.includes(who)) room.stage.speakers.push(who);
      calls.emitToMembers(room, 'stage-speaker-invited', { channelId: room.id, targetUserId: who });
      broadcastStage(room);
    });

    socket.on('stage-move-to-audience', (p) => {
      const room = ownStage(p);
      if (!room || !hostOf(room)) return;
      const who = target(room, p);
      if (!who) return;
      if (!room.stage.speakers.includes(who)) return refuse('That user is not speaking.');
      room.stage.speakers = room.stage.speakers.filter((id) => id !== who);
      if (ctx.stopProducing) ctx.stopProducing(room.id, who);
      calls.emitToMembers(room, 'stage-moved-to-audience', { channelId: room.id, targetUserId: who });
      broadcastStage(room);
    });

    // ---------------------------------------------------------------- events

    const memberServer = (p) => {
      const srv = isObj(p) && typeof p.serverId === 'string' ? store.servers.get(p.serverId) : null;
      if (!srv || !isMember(srv, me())) {
        refuse('Server not found.');
        return null;
      }
      if (!Array.isArray(srv.events)) srv.events = [];
      return srv;
    };
    const hostServer = (p) => {
      const srv = memberServer(p);
      if (!srv) return null;
      if (!isHost(srv, me())) {
        refuse('Only hosts can manage events.');
        return null;
      }
      return srv;
    };
    const eventOf = (srv, p) => {
      const ev = srv.events.find((e) => e && e.id === p.eventId);
      if (!ev) refuse('That event no longer exists.');
      return ev || null;
    };

    socket.on('create-server-event', (p) => {
      const srv = hostServer(p);
      if (!srv) return;
      const title = text(p.title);
      const description = text(p.description);
      if (!title) return refuse('Please enter an event topic and channel.');
      if (codePoints(title) > MAX_EVENT_TITLE) return refuse(`Event topics can be at most ${MAX_EVENT_TITLE} characters long.`);
      if (codePoints(description) > MAX_EVENT_DESCRIPTION) return refuse(`Event descriptions can be at most ${MAX_EVENT_DESCRIPTION} characters long.`);
      const found = findChannel(srv, p.channelId);
      if (!found || (found.channel.type !== 'voice' && found.channel.type !== 'stage')) {
        return refuse('Events take place in a voice or stage channel of this server.');
      }
      const startTime = typeof p.startTime === 'string' ? p.startTime.trim() : '';
      if (!LOCAL_DATE_TIME.test(startTime)) return refuse('Choose a start date and time.');
      const startsAt = Number(p.startsAt);
      srv.events.push({
        id: newId('evt'),
        title,
        description,
        channelId: found.channel.id,
        channelName: found.channel.name,
        startTime,
        ...(Number.isFinite(startsAt) && startsAt > 0 ? { startsAt } : {}),
        status: 'scheduled',
        interestedUserIds: [],
        creatorId: me(),
      });
      ctx.broadcastServerUpdate(srv);
    });

    socket.on('start-server-event', (p) => {
      const srv = hostServer(p);
      const ev = srv && eventOf(srv, p);
      if (!ev) return;
      ev.status = 'active';
      ctx.broadcastServerUpdate(srv);
      // Only to those who may see the event's channel.
      const started = { serverId: srv.id, serverName: srv.name, event: { ...ev } };
      for (const id of ctx.io.sockets.adapter.rooms.get(`server:${srv.id}`) || []) {
        const s = ctx.io.sockets.sockets.get(id);
        const uid = s && s.data.userId;
        if (uid && canSeeEvent(srv, ev, uid, account(uid))) s.emit('server-event-started', started);
      }
    });

    socket.on('delete-server-event', (p) => {
      const srv = hostServer(p);
      const ev = srv && eventOf(srv, p);
      if (!ev) return;
      srv.events = srv.events.filter((e) => e !== ev);
      ctx.broadcastServerUpdate(srv);
    });

    socket.on('toggle-event-interested', (p) => {
      const srv = memberServer(p);
      const ev = srv && eventOf(srv, p);
      if (!ev) return;
      if (!canSeeEvent(srv, ev, me(), account(me()))) return refuse('That event no longer exists.');
      const list = Array.isArray(ev.interestedUserIds) ? ev.interestedUserIds : [];
      ev.interestedUserIds = list.includes(me()) ? list.filter((id) => id !== me()) : [...list, me()];
      ctx.broadcastServerUpdate(srv);
    });
  });
}
