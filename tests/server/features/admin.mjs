// Server administration: categories and channels, roles and member roles,
// kicks and bans, the overview, ownership, deletion and the platform's own
// badges. Every request is checked here; the client only hides controls.
//
// Limits for everyone but the owner: a member acts only on roles and members
// below their own highest role, and grants only permissions they hold
// themselves, never `ALL`. Nobody kicks or bans the owner or themselves, and
// the "@everyone" role is never deleted or handed out.
import {
  isMember,
  isChannelManager,
  hasPermission,
  findChannel,
  everyoneRole,
  highestPosition,
  heldPermissions,
} from '../permissions.mjs';
import { PERMISSIONS } from './auth.mjs';
import { newId } from '../store.mjs';

const KNOWN_PERMISSIONS = PERMISSIONS.map((p) => p.id);
const CHANNEL_TYPES = ['text', 'voice', 'stage'];
const COLOUR = /^#[0-9a-fA-F]{6}$/;
const INVITE_CODE = /^[A-Za-z0-9-]{1,16}$/;
// Every member's record carries these images, so they stay small.
export const MAX_ICON_BYTES = 1024 * 1024;
export const MAX_BANNER_BYTES = 3 * 1024 * 1024;
const RASTER_DATA_URL = /^data:image\/(png|jpeg|webp|gif);base64,([A-Za-z0-9+/]*={0,2})$/;

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const own = (obj, key) => isObj(obj) && Object.prototype.hasOwnProperty.call(obj, key);
const codePoints = (s) => [...s].length;

// A trimmed text of 1..max code points (or 0..max when empty is allowed), else null.
function boundedText(value, max, { allowEmpty = false } = {}) {
  if (typeof value !== 'string') return allowEmpty && (value === undefined || value === null) ? '' : null;
  const t = value.trim();
  if (!allowEmpty && !t) return null;
  return codePoints(t) <= max ? t : null;
}

// '' (no image), the value already stored, or a raster data URL within the cap.
export function checkImage(value, current, maxBytes) {
  if (value === undefined || value === null || value === '') return { value: '' };
  if (typeof value !== 'string') return { error: 'That image is not valid.' };
  if (value === current) return { value };
  const m = RASTER_DATA_URL.exec(value);
  if (!m) return { error: 'Images must be PNG, JPEG, WebP or GIF pictures.' };
  const bytes = Math.floor((m[2].length * 3) / 4) - (m[2].endsWith('==') ? 2 : m[2].endsWith('=') ? 1 : 0);
  if (bytes > maxBytes) return { error: `That image is too large (at most ${Math.round(maxBytes / 1024 / 1024)} MiB).` };
  return { value };
}

// The role ids a private channel admits, kept only where they name a role of
// the server other than "@everyone".
export function rebuildAllowedRoles(srv, list) {
  const everyone = everyoneRole(srv);
  const ids = new Set((srv.roles || []).filter((r) => r && r !== everyone).map((r) => r.id));
  const out = [];
  for (const id of Array.isArray(list) ? list : []) {
    if (typeof id === 'string' && ids.has(id) && !out.includes(id)) out.push(id);
  }
  return out;
}

// Per-role read and write flags, rebuilt from the server's own role ids: other
// keys (`__proto__` included) go nowhere; a flag counts as granted unless it is false.
export function rebuildRolePermissions(srv, map) {
  const out = {};
  for (const role of srv.roles || []) {
    if (!role || !own(map, role.id) || !isObj(map[role.id])) continue;
    out[role.id] = { canRead: map[role.id].canRead !== false, canWrite: map[role.id].canWrite !== false };
  }
  return out;
}

// The channel fields of a create or edit request, checked; { error } on the first fault.
export function channelFields(srv, p, type) {
  const name = boundedText(p.name, 30);
  if (name === null) return { error: 'Channel names must be 1 to 30 characters long.' };
  const topic = boundedText(p.topic, 80, { allowEmpty: true });
  if (topic === null) return { error: 'Channel topics can be at most 80 characters long.' };
  const userLimit = p.userLimit === undefined ? 0 : p.userLimit;
  if (!Number.isInteger(userLimit) || userLimit < 0 || userLimit > 99) return { error: 'The user limit must be 0 to 99.' };
  const slowmode = p.slowmode === undefined ? 0 : p.slowmode;
  if (!Number.isInteger(slowmode) || slowmode < 0 || slowmode > 3600) return { error: 'Slowmode must be 0 to 3600 seconds.' };
  const isPrivate = p.isPrivate === true;
  const allowedRoles = rebuildAllowedRoles(srv, p.allowedRoles);
  // An empty list would leave the channel open to every member while it shows as private.
  if (isPrivate && allowedRoles.length === 0) return { error: 'Choose at least one role for a private channel.' };
  return {
    fields: {
      name,
      topic,
      isPrivate,
      allowedRoles,
      rolePermissions: rebuildRolePermissions(srv, p.rolePermissions),
      userLimit: type === 'voice' ? userLimit : 0,
      slowmode: type === 'text' ? slowmode : 0,
    },
  };
}

// A role's fields, checked; permissions must be known ids (or `ALL`).
export function roleFields(p) {
  const name = boundedText(p.name, 30);
  if (name === null) return { error: 'Role names must be 1 to 30 characters long.' };
  if (typeof p.color !== 'string' || !COLOUR.test(p.color)) return { error: 'Role colours must be #RRGGBB.' };
  const badge = boundedText(p.badge, 4, { allowEmpty: true });
  if (badge === null) return { error: 'Role badges can be at most 4 characters long.' };
  if (!Array.isArray(p.permissions)) return { error: 'That permission list is not valid.' };
  const permissions = [];
  for (const id of p.permissions) {
    if (id !== 'ALL' && !KNOWN_PERMISSIONS.includes(id)) return { error: 'That permission does not exist.' };
    if (!permissions.includes(id)) permissions.push(id);
  }
  return { fields: { name, color: p.color, badge, permissions } };
}

const platformBadges = (account) => (account && Array.isArray(account.globalBadges) ? account.globalBadges : []);
export const isPlatformOwner = (account) => platformBadges(account).some((b) => b === 'PROJECT_OWNER' || b === 'CREATOR');
export const isPlatformStaff = (account) =>
  platformBadges(account).some((b) => b === 'PROJECT_OWNER' || b === 'CREATOR' || b === 'DEVELOPER');

// Invite codes, vanity names and server ids share one name space, without case.
export function inviteCodeTaken(store, code, exceptServerId) {
  const want = code.toUpperCase();
  const same = (v) => typeof v === 'string' && v !== '' && v.toUpperCase() === want;
  for (const srv of store.servers.values()) {
    if (srv.id === exceptServerId) continue;
    if (same(srv.id) || same(srv.inviteCode) || same(srv.vanityUrl)) return true;
  }
  return false;
}

// The server a join code names: its id, invite code or vanity name (without case).
export function serverForCode(store, code) {
  if (store.servers.has(code)) return store.servers.get(code);
  const want = code.toUpperCase();
  const same = (v) => typeof v === 'string' && v !== '' && v.toUpperCase() === want;
  for (const srv of store.servers.values()) if (same(srv.inviteCode) || same(srv.vanityUrl)) return srv;
  return null;
}

export const DISCOVERY_CATEGORIES = Object.freeze(['gaming', 'tech', 'music', 'chill', 'study']);
const VANITY = /^[A-Za-z0-9-]{1,24}$/;
const MAX_TAGS = 10;
const MAX_TAG_LENGTH = 24;

// The listing fields of an overview update, checked: { fields } with only the
// fields the request carries, or { error }.
export function listingFields(p) {
  const fields = {};
  if (own(p, 'isDiscoverable')) {
    if (typeof p.isDiscoverable !== 'boolean') return { error: 'That listing switch is not valid.' };
    fields.isDiscoverable = p.isDiscoverable;
  }
  if (own(p, 'discoveryCategory')) {
    if (!DISCOVERY_CATEGORIES.includes(p.discoveryCategory)) return { error: 'That discovery category does not exist.' };
    fields.discoveryCategory = p.discoveryCategory;
  }
  if (own(p, 'discoveryDescription')) {
    const d = boundedText(p.discoveryDescription, 200, { allowEmpty: true });
    if (d === null) return { error: 'Discovery descriptions can be at most 200 characters long.' };
    fields.discoveryDescription = d;
  }
  if (own(p, 'discoveryTags')) {
    if (!Array.isArray(p.discoveryTags) || p.discoveryTags.length > MAX_TAGS) return { error: `At most ${MAX_TAGS} search tags.` };
    const tags = [];
    for (const t of p.discoveryTags) {
      const tag = boundedText(t, MAX_TAG_LENGTH);
      if (tag === null) return { error: `Search tags are 1 to ${MAX_TAG_LENGTH} characters long.` };
      tags.push(tag);
    }
    fields.discoveryTags = tags;
  }
  if (own(p, 'vanityUrl')) {
    const v = typeof p.vanityUrl === 'string' ? p.vanityUrl.trim() : null;
    if (v === null || (v !== '' && !VANITY.test(v))) return { error: 'Vanity names are 1 to 24 letters, digits or dashes.' };
    fields.vanityUrl = v;
  }
  return { fields };
}

export function install(ctx) {
  const { store } = ctx;
  const account = (userId) => store.accounts.get(userId);
  const toUser = (userId) => ctx.io.to(`user:${userId}`);

  // Removes a member and takes their sockets out of the server's room.
  function removeMember(srv, userId) {
    delete srv.memberRoles[userId];
    ctx.io.in(`user:${userId}`).socketsLeave(`server:${srv.id}`);
  }

  function dropChannelHistory(srv, channelId) {
    delete srv.messages[channelId];
    for (const key of Object.keys(srv.threads || {})) {
      const t = srv.threads[key];
      if (key === channelId || (t && t.channelId === channelId)) delete srv.threads[key];
    }
  }

  ctx.socketHandlers.push((socket) => {
    const me = () => socket.data.userId;
    const refuse = (message) => socket.emit('error-msg', message);

    // The handler runs only for a signed-in member of an existing server;
    // `allowed(srv, userId, account)` decides who may act.
    const on = (event, allowed, denied, handler) =>
      socket.on(event, (payload, ack) => {
        const p = isObj(payload) ? payload : {};
        const userId = me();
        const srv = typeof p.serverId === 'string' ? store.servers.get(p.serverId) : undefined;
        if (!userId || !srv || !isMember(srv, userId)) return refuse('Server not found.');
        if (!allowed(srv, userId, account(userId))) return refuse(denied);
        handler(srv, p, userId, ack);
      });

    const channelManager = (srv, userId, acc) => isChannelManager(srv, userId, acc);
    const holds = (permission) => (srv, userId, acc) => hasPermission(srv, userId, permission, acc);
    const owner = (srv, userId) => srv.ownerId === userId;
    const findCategory = (srv, id) => (srv.categories || []).find((c) => c && c.id === id);

    // Categories and channels.
    on('create-category', channelManager, 'You do not have permission to manage channels.', (srv, p) => {
      const name = boundedText(p.name, 30);
      if (name === null) return refuse('Category names must be 1 to 30 characters long.');
      srv.categories.push({ id: newId('cat'), name, channels: [] });
      ctx.broadcastServerUpdate(srv);
    });

    on('rename-category', channelManager, 'You do not have permission to manage channels.', (srv, p) => {
      const cat = findCategory(srv, p.categoryId);
      if (!cat) return refuse('That category no longer exists.');
      const name = boundedText(p.name, 30);
      if (name === null) return refuse('Category names must be 1 to 30 characters long.');
      cat.name = name;
      ctx.broadcastServerUpdate(srv);
    });

    on('delete-category', channelManager, 'You do not have permission to manage channels.', (srv, p) => {
      const cat = findCategory(srv, p.categoryId);
      if (!cat) return refuse('That category no longer exists.');
      for (const ch of cat.channels || []) dropChannelHistory(srv, ch.id);
      srv.categories = srv.categories.filter((c) => c !== cat);
      ctx.broadcastServerUpdate(srv);
    });

    on('create-channel', channelManager, 'You do not have permission to manage channels.', (srv, p) => {
      if (!CHANNEL_TYPES.includes(p.type)) return refuse('That channel type does not exist.');
      // Without a category the channel goes into the first one.
      const cat = p.categoryId ? findCategory(srv, p.categoryId) : srv.categories[0];
      if (!cat) return refuse(p.categoryId ? 'That category no longer exists.' : 'Create a category first.');
      const checked = channelFields(srv, p, p.type);
      if (checked.error) return refuse(checked.error);
      cat.channels.push({ id: newId('ch'), type: p.type, ...checked.fields });
      ctx.broadcastServerUpdate(srv);
    });

    on('edit-channel', channelManager, 'You do not have permission to manage channels.', (srv, p) => {
      const found = typeof p.channelId === 'string' ? findChannel(srv, p.channelId) : null;
      if (!found) return refuse('That channel no longer exists.');
      const checked = channelFields(srv, p, found.channel.type);
      if (checked.error) return refuse(checked.error);
      Object.assign(found.channel, checked.fields);
      ctx.broadcastServerUpdate(srv);
    });

    on('delete-channel', channelManager, 'You do not have permission to manage channels.', (srv, p) => {
      const found = typeof p.channelId === 'string' ? findChannel(srv, p.channelId) : null;
      if (!found) return refuse('That channel no longer exists.');
      found.category.channels = found.category.channels.filter((c) => c !== found.channel);
      dropChannelHistory(srv, found.channel.id);
      ctx.broadcastServerUpdate(srv);
    });

    // Roles. `grantable` answers the first reason why the actor may not hand
    // out these permissions, or null.
    const grantable = (srv, userId, permissions, before = []) => {
      if (srv.ownerId === userId) return null;
      const added = permissions.filter((x) => !before.includes(x));
      if (added.includes('ALL')) return 'Only the server owner can grant every permission.';
      const held = heldPermissions(srv, userId, KNOWN_PERMISSIONS);
      if (added.some((x) => !held.has(x))) return 'You can only grant permissions you hold yourself.';
      return null;
    };
    const findRole = (srv, id) => (srv.roles || []).find((r) => r && r.id === id);
    const below = (srv, userId, role) => Number(role.position) < highestPosition(srv, userId);

    on('create-role', holds('MANAGE_ROLES'), 'You do not have permission to manage roles.', (srv, p, userId) => {
      const checked = roleFields(p);
      if (checked.error) return refuse(checked.error);
      const problem = grantable(srv, userId, checked.fields.permissions);
      if (problem) return refuse(problem);
      // A new role goes in just above "@everyone", which keeps it below its creator.
      const everyone = everyoneRole(srv);
      const base = everyone ? Number(everyone.position) || 0 : 0;
      if (highestPosition(srv, userId) <= base) {
        return refuse('You can only manage roles below your highest role.');
      }
      for (const r of srv.roles) if (r !== everyone && Number(r.position) > base) r.position = Number(r.position) + 1;
      srv.roles.push({ id: newId('role'), ...checked.fields, position: base + 1, isEveryone: false });
      ctx.broadcastServerUpdate(srv);
    });

    on('edit-role', holds('MANAGE_ROLES'), 'You do not have permission to manage roles.', (srv, p, userId) => {
      const role = findRole(srv, p.roleId);
      if (!role) return refuse('That role no longer exists.');
      if (!below(srv, userId, role)) return refuse('You can only manage roles below your highest role.');
      const checked = roleFields(p);
      if (checked.error) return refuse(checked.error);
      const problem = grantable(srv, userId, checked.fields.permissions, role.permissions || []);
      if (problem) return refuse(problem);
      // "@everyone" keeps its name.
      const fields = role === everyoneRole(srv) ? { ...checked.fields, name: role.name } : checked.fields;
      Object.assign(role, fields);
      ctx.broadcastServerUpdate(srv);
    });

    on('delete-role', holds('MANAGE_ROLES'), 'You do not have permission to manage roles.', (srv, p, userId) => {
      const role = findRole(srv, p.roleId);
      if (!role) return refuse('That role no longer exists.');
      if (role === everyoneRole(srv)) return refuse('The @everyone role cannot be deleted.');
      if (!below(srv, userId, role)) return refuse('You can only manage roles below your highest role.');
      srv.roles = srv.roles.filter((r) => r !== role);
      for (const id of Object.keys(srv.memberRoles)) {
        srv.memberRoles[id] = (srv.memberRoles[id] || []).filter((r) => r !== role.id);
      }
      for (const cat of srv.categories) {
        for (const ch of cat.channels) {
          ch.allowedRoles = (ch.allowedRoles || []).filter((r) => r !== role.id);
          if (own(ch.rolePermissions, role.id)) delete ch.rolePermissions[role.id];
        }
      }
      ctx.broadcastServerUpdate(srv);
    });

    on('toggle-user-role', holds('MANAGE_ROLES'), 'You do not have permission to manage roles.', (srv, p, userId) => {
      const role = findRole(srv, p.roleId);
      if (!role) return refuse('That role no longer exists.');
      if (role === everyoneRole(srv)) return refuse('Every member holds the @everyone role.');
      if (typeof p.targetId !== 'string' || !isMember(srv, p.targetId)) return refuse('That user is not a member of this server.');
      if (srv.ownerId !== userId) {
        if (!below(srv, userId, role)) return refuse('You can only manage roles below your highest role.');
        if (highestPosition(srv, p.targetId) >= highestPosition(srv, userId)) {
          return refuse('You can only change the roles of members below your highest role.');
        }
      }
      const list = Array.isArray(srv.memberRoles[p.targetId]) ? srv.memberRoles[p.targetId] : [];
      if (list.includes(role.id)) {
        srv.memberRoles[p.targetId] = list.filter((r) => r !== role.id);
      } else {
        const problem = grantable(srv, userId, role.permissions || []);
        if (problem) return refuse(problem);
        srv.memberRoles[p.targetId] = [...list, role.id];
      }
      ctx.broadcastServerUpdate(srv);
    });

    // Kicks and bans: never the owner or oneself; others only below one's highest role.
    const removable = (srv, userId, targetId) => {
      if (typeof targetId !== 'string' || !targetId) return 'Choose a member.';
      if (targetId === userId) return 'You cannot remove yourself; leave the server instead.';
      if (targetId === srv.ownerId) return 'The server owner cannot be removed.';
      if (isMember(srv, targetId) && highestPosition(srv, targetId) >= highestPosition(srv, userId)) {
        return 'You can only remove members below your highest role.';
      }
      return null;
    };
    const reasonOf = (p) => (typeof p.reason === 'string' ? p.reason.trim() : '');

    on('kick-user', holds('KICK_MEMBERS'), 'You do not have permission to kick members.', (srv, p, userId) => {
      const problem = removable(srv, userId, p.targetId);
      if (problem) return refuse(problem);
      if (!isMember(srv, p.targetId)) return refuse('That user is not a member of this server.');
      const reason = reasonOf(p);
      if (codePoints(reason) > 200) return refuse('Reasons can be at most 200 characters long.');
      removeMember(srv, p.targetId);
      toUser(p.targetId).emit('kicked-from-server', { serverId: srv.id, serverName: srv.name, reason });
      ctx.broadcastServerUpdate(srv);
    });

    on('ban-user', holds('BAN_MEMBERS'), 'You do not have permission to ban members.', (srv, p, userId) => {
      const problem = removable(srv, userId, p.targetId);
      if (problem) return refuse(problem);
      const target = account(p.targetId);
      if (!target) return refuse('That user does not exist.');
      const reason = reasonOf(p);
      if (codePoints(reason) > 200) return refuse('Reasons can be at most 200 characters long.');
      srv.bans = (srv.bans || []).filter((b) => b && b.userId !== p.targetId);
      srv.bans.push({ userId: p.targetId, username: target.username, reason });
      if (isMember(srv, p.targetId)) removeMember(srv, p.targetId);
      toUser(p.targetId).emit('banned-from-server', { serverId: srv.id, serverName: srv.name, reason });
      ctx.broadcastServerUpdate(srv);
    });

    on('unban-user', holds('BAN_MEMBERS'), 'You do not have permission to ban members.', (srv, p) => {
      const before = (srv.bans || []).length;
      srv.bans = (srv.bans || []).filter((b) => b && b.userId !== p.targetId);
      if (srv.bans.length === before) return refuse('That user is not banned.');
      ctx.broadcastServerUpdate(srv);
    });

    // Overview: name, images, invite code; the official badge for platform staff only.
    on('update-server-overview', holds('MANAGE_SERVER'), 'You do not have permission to manage this server.', (srv, p, userId) => {
      const name = boundedText(p.name, 32);
      if (name === null) return refuse('Server names must be 1 to 32 characters long.');
      const icon = checkImage(p.iconUrl, srv.iconUrl, MAX_ICON_BYTES);
      if (icon.error) return refuse(icon.error);
      const banner = checkImage(p.bannerUrl, srv.bannerUrl, MAX_BANNER_BYTES);
      if (banner.error) return refuse(banner.error);
      const code = typeof p.inviteCode === 'string' ? p.inviteCode.trim() : '';
      if (code && code !== srv.inviteCode && !INVITE_CODE.test(code)) {
        return refuse('Invite codes are 1 to 16 letters, digits or dashes.');
      }
      if (code && inviteCodeTaken(store, code, srv.id)) return refuse('That invite code is already taken.');
      const listing = listingFields(p);
      if (listing.error) return refuse(listing.error);
      const vanity = listing.fields.vanityUrl;
      if (vanity && code && vanity.toUpperCase() === code.toUpperCase()) return refuse('That vanity name is already taken.');
      if (vanity && inviteCodeTaken(store, vanity, srv.id)) return refuse('That vanity name is already taken.');
      const staff = isPlatformStaff(account(userId));
      if (own(p, 'isOfficial') && !staff && !!p.isOfficial !== !!srv.isOfficial) {
        return refuse('Only platform staff can change the official badge.');
      }
      Object.assign(srv, { name, iconUrl: icon.value, bannerUrl: banner.value, inviteCode: code }, listing.fields);
      if (staff && own(p, 'isOfficial')) srv.isOfficial = p.isOfficial === true;
      ctx.broadcastServerUpdate(srv);
    });

    on('toggle-server-verified', (srv, userId, acc) => isPlatformStaff(acc), 'Only platform staff can verify servers.', (srv) => {
      srv.isOfficial = !srv.isOfficial;
      ctx.broadcastServerUpdate(srv);
    });

    socket.on('transfer-server-ownership', (payload, ack) => {
      const answer = typeof ack === 'function' ? ack : () => {};
      const p = isObj(payload) ? payload : {};
      const userId = me();
      const srv = typeof p.serverId === 'string' ? store.servers.get(p.serverId) : undefined;
      if (!userId || !srv || !isMember(srv, userId)) return answer({ success: false, error: 'Server not found.' });
      if (!owner(srv, userId)) return answer({ success: false, error: 'Only the server owner can transfer ownership.' });
      const target = p.targetUserId;
      if (typeof target !== 'string' || target === userId || !isMember(srv, target)) {
        return answer({ success: false, error: 'Choose another member of this server.' });
      }
      // The old owner stays on with a role that holds every permission.
      let admin = srv.roles.find((r) => r && !r.isEveryone && Array.isArray(r.permissions) && r.permissions.includes('ALL'));
      if (!admin) {
        const top = Math.max(0, ...srv.roles.map((r) => Number(r.position) || 0));
        admin = { id: newId('role'), name: 'Admin', color: '#f23f43', badge: '', permissions: ['ALL'], position: top + 1, isEveryone: false };
        srv.roles.push(admin);
      }
      const mine = Array.isArray(srv.memberRoles[userId]) ? srv.memberRoles[userId] : [];
      if (!mine.includes(admin.id)) srv.memberRoles[userId] = [...mine, admin.id];
      srv.ownerId = target;
      ctx.broadcastServerUpdate(srv);
      return answer({ success: true });
    });

    on('delete-server', owner, 'Only the server owner can delete the server.', (srv) => {
      store.servers.delete(srv.id);
      ctx.enforceServerCalls(srv.id);
      ctx.io.to(`server:${srv.id}`).emit('server-deleted', { serverId: srv.id });
      ctx.io.in(`server:${srv.id}`).socketsLeave(`server:${srv.id}`);
    });

    socket.on('toggle-global-badge', (payload) => {
      const p = isObj(payload) ? payload : {};
      if (!me() || !isPlatformOwner(account(me()))) return refuse('Only the platform owners can change global badges.');
      if (p.badge !== 'DEVELOPER') return refuse('That badge cannot be changed here.');
      const target = typeof p.targetUserId === 'string' ? account(p.targetUserId) : undefined;
      if (!target) return refuse('That user does not exist.');
      const badges = Array.isArray(target.globalBadges) ? target.globalBadges : [];
      target.globalBadges = badges.includes(p.badge) ? badges.filter((b) => b !== p.badge) : [...badges, p.badge];
      ctx.io.to('signed-in').emit('global-badge-updated', { userId: target.id, globalBadges: [...target.globalBadges] });
    });
  });
}

