// Community servers: the records a user receives, their rooms, creation,
// joining by invite code, leaving (with ownership hand-over or deletion) and
// reordering categories and channels.
import { randomInt } from 'node:crypto';
import { newId } from '../store.mjs';
import { isMember, isChannelManager, hasPermission, findChannel } from '../permissions.mjs';
import { DEFAULT_VIEW_RULES, memberServerView, memberViewKey } from '../views.mjs';
import { serverForCode } from './admin.mjs';

const CODE_ALPHABET = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ';

// A fresh invite code no other server holds: "CHV-" and five base-36 characters.
export function newInviteCode(store) {
  for (;;) {
    let code = 'CHV-';
    for (let i = 0; i < 5; i++) code += CODE_ALPHABET[randomInt(36)];
    const taken = [...store.servers.values()].some((s) => [s.id, s.inviteCode, s.vanityUrl].some((v) => (v || '').toUpperCase() === code));
    if (!taken) return code;
  }
}

export function createServerRecord(store, ownerId, { name = 'Server', icon = '', categories } = {}) {
  const id = newId('srv');
  const memberRole = `role-member-${id}`;
  const record = {
    id,
    name,
    ownerId,
    icon,
    iconUrl: '',
    bannerUrl: '',
    inviteCode: newInviteCode(store),
    isOfficial: false,
    isDiscoverable: false,
    discoveryCategory: 'gaming',
    discoveryDescription: '',
    discoveryTags: [],
    vanityUrl: '',
    categories: categories || [
      {
        id: newId('cat'),
        name: 'Text Channels',
        channels: [{ id: newId('ch'), name: 'general', type: 'text', topic: '', isPrivate: false, allowedRoles: [], rolePermissions: {}, slowmode: 0 }],
      },
      {
        id: newId('cat'),
        name: 'Voice Channels',
        channels: [{ id: newId('ch'), name: 'General', type: 'voice', topic: '', isPrivate: false, allowedRoles: [], rolePermissions: {}, userLimit: 0 }],
      },
    ],
    roles: [
      { id: `role-admin-${id}`, name: 'Admin', color: '#f23f43', badge: '', permissions: ['ALL'], position: 10, isEveryone: false },
      { id: memberRole, name: '@everyone', color: '#949BA4', badge: '', permissions: ['SEND_MESSAGES', 'CONNECT_VOICE'], position: 0, isEveryone: true },
    ],
    memberRoles: { [ownerId]: [memberRole] },
    bans: [],
    events: [],
    webhooks: [],
    messages: {},
    threads: {},
  };
  store.servers.set(id, record);
  return record;
}

const text = (v) => (typeof v === 'string' ? v.trim() : '');
const codePoints = (s) => [...s].length;

// The member who takes over from a leaving owner: the first member holding an
// administrative role, else the longest-standing member (member order).
export function nextOwner(srv, leavingId) {
  const others = Object.keys(srv.memberRoles).filter((id) => id !== leavingId);
  if (others.length === 0) return null;
  const admin = others.find((id) => hasPermission({ ...srv, ownerId: null }, id, 'MANAGE_SERVER'));
  return admin || others[0];
}

// The channel lists with one channel moved: taken out of its category and put
// at targetIndex (clamped) of the target category.
export function moveChannelInRecord(srv, channelId, targetCategoryId, targetIndex) {
  const found = findChannel(srv, channelId);
  const target = (srv.categories || []).find((c) => c && c.id === targetCategoryId);
  if (!found || !target) return false;
  const from = found.category.channels.indexOf(found.channel);
  found.category.channels.splice(from, 1);
  const index = Math.min(Math.max(0, targetIndex), target.channels.length);
  target.channels.splice(index, 0, found.channel);
  return true;
}

export function install(ctx) {
  const { store } = ctx;

  // The record each member receives, built for that member by the view rules
  // (see views.mjs); a feature adds its own rule with addServerViewRule.
  ctx.serverViewRules = [...DEFAULT_VIEW_RULES];
  ctx.addServerViewRule = (rule) => ctx.serverViewRules.push(rule);
  ctx.serverView = (record, userId) => memberServerView(record, userId, store.accounts.get(userId), ctx.serverViewRules);
  // An update carries the server's settings and structure, not its history.
  ctx.serverUpdateView = (record, userId) => {
    const { messages, threads, ...rest } = ctx.serverView(record, userId);
    return rest;
  };
  // Sends every signed-in socket in the server's room the payload built for
  // its user. Users whose keyOf agree get one payload, built and encoded once.
  ctx.emitPerMember = (srv, event, build, keyOf = (uid) => uid) => {
    const ids = ctx.io.sockets.adapter.rooms.get(`server:${srv.id}`);
    if (!ids) return;
    const groups = new Map(); // key -> { uid, socketIds }
    const keys = new Map(); // uid -> key
    for (const id of [...ids]) {
      const socket = ctx.io.sockets.sockets.get(id);
      const uid = socket && socket.data.userId;
      if (!uid) continue;
      if (!keys.has(uid)) keys.set(uid, keyOf(uid));
      const key = keys.get(uid);
      if (!groups.has(key)) groups.set(key, { uid, socketIds: [] });
      groups.get(key).socketIds.push(id);
    }
    for (const { uid, socketIds } of groups.values()) ctx.io.to(socketIds).emit(event, build(uid));
  };
  ctx.serverViewKey = (record, userId) => memberViewKey(record, userId, store.accounts.get(userId), ctx.serverViewRules);
  // Every change of a server may take someone's right to a call there away.
  ctx.enforceServerCalls = (serverId) => {
    if (ctx.calls) ctx.calls.enforceAccess((room) => room.serverId === serverId);
  };
  ctx.broadcastServerUpdate = (srv) => {
    ctx.enforceServerCalls(srv.id);
    ctx.emitPerMember(srv, 'server-updated', (uid) => ctx.serverUpdateView(srv, uid), (uid) => ctx.serverViewKey(srv, uid));
  };

  const toUser = (userId) => ctx.io.to(`user:${userId}`);
  const joinRoom = (userId, srv) => ctx.io.in(`user:${userId}`).socketsJoin(`server:${srv.id}`);
  const leaveRoom = (userId, srv) => ctx.io.in(`user:${userId}`).socketsLeave(`server:${srv.id}`);
  const account = (userId) => store.accounts.get(userId);

  ctx.onSignedIn.push((socket, userId) => {
    for (const srv of store.servers.values()) {
      if (isMember(srv, userId)) socket.join(`server:${srv.id}`);
    }
  });

  ctx.socketHandlers.push((socket) => {
    const me = () => socket.data.userId;
    const refuse = (message) => socket.emit('error-msg', message);

    socket.on('create-server', (payload) => {
      const p = payload && typeof payload === 'object' ? payload : {};
      const name = text(p.name);
      const icon = text(p.icon);
      if (!name) return refuse('Enter a server name.');
      if (codePoints(name) > 32) return refuse('Server names can be at most 32 characters long.');
      if (codePoints(icon) > 4) return refuse('Server icons can be at most 4 characters long.');
      const srv = createServerRecord(store, me(), { name, icon });
      joinRoom(me(), srv);
      toUser(me()).emit('server-created', ctx.serverView(srv, me()));
    });

    socket.on('join-server-code', (payload) => {
      const p = payload && typeof payload === 'object' ? payload : {};
      const code = text(p.code);
      if (!code) return refuse('Enter an invite code or server ID.');
      const srv = serverForCode(store, code);
      if (!srv) return refuse('No server matches that invite code.');
      if ((srv.bans || []).some((b) => b && b.userId === me())) return refuse('You are banned from this server.');
      if (isMember(srv, me())) return refuse(`You are already a member of ${srv.name}.`);
      srv.memberRoles[me()] = [`role-member-${srv.id}`];
      ctx.broadcastServerUpdate(srv);
      joinRoom(me(), srv);
      toUser(me()).emit('server-joined', ctx.serverView(srv, me()));
    });

    socket.on('leave-server', (payload, ack) => {
      const answer = typeof ack === 'function' ? ack : () => {};
      const serverId = payload && typeof payload === 'object' ? payload.serverId : undefined;
      const srv = typeof serverId === 'string' ? store.servers.get(serverId) : undefined;
      if (!srv || !isMember(srv, me())) return answer({ success: false, error: 'You are not a member of this server.' });
      const userId = me();
      if (srv.ownerId === userId) {
        const heir = nextOwner(srv, userId);
        if (!heir) {
          store.servers.delete(srv.id);
          ctx.enforceServerCalls(srv.id);
          ctx.io.to(`server:${srv.id}`).emit('server-deleted', { serverId: srv.id });
          ctx.io.in(`server:${srv.id}`).socketsLeave(`server:${srv.id}`);
          return answer({ success: true, deleted: true });
        }
        srv.ownerId = heir;
      }
      delete srv.memberRoles[userId];
      leaveRoom(userId, srv);
      toUser(userId).emit('server-left', { serverId: srv.id, serverName: srv.name });
      ctx.broadcastServerUpdate(srv);
      return answer({ success: true });
    });

    socket.on('reorder-categories', (payload) => {
      const p = payload && typeof payload === 'object' ? payload : {};
      const srv = typeof p.serverId === 'string' ? store.servers.get(p.serverId) : undefined;
      if (!srv || !isMember(srv, me())) return refuse('Server not found.');
      const restore = () => socket.emit('server-updated', ctx.serverUpdateView(srv, me()));
      if (!isChannelManager(srv, me(), account(me()))) {
        restore();
        return refuse('You do not have permission to reorder categories.');
      }
      const ids = Array.isArray(p.categoryIds) ? p.categoryIds : [];
      const current = srv.categories.map((c) => c.id);
      const valid =
        ids.length === current.length &&
        new Set(ids).size === ids.length &&
        ids.every((id) => typeof id === 'string' && current.includes(id));
      if (!valid) {
        restore();
        return refuse('That category order does not match the server.');
      }
      srv.categories = ids.map((id) => srv.categories.find((c) => c.id === id));
      ctx.broadcastServerUpdate(srv);
    });

    socket.on('reorder-channels', (payload) => {
      const p = payload && typeof payload === 'object' ? payload : {};
      const srv = typeof p.serverId === 'string' ? store.servers.get(p.serverId) : undefined;
      if (!srv || !isMember(srv, me())) return refuse('Server not found.');
      if (!isChannelManager(srv, me(), account(me()))) return refuse('You do not have permission to reorder channels.');
      if (!Number.isInteger(p.targetIndex) || p.targetIndex < 0) return refuse('That channel position is not valid.');
      if (!moveChannelInRecord(srv, p.channelId, p.targetCategoryId, p.targetIndex)) {
        return refuse('That channel or category no longer exists.');
      }
      ctx.broadcastServerUpdate(srv);
    });
  });
}
