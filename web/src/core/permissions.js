// Permission rules: what the signed-in user may see, write and manage.
import { state } from './state.js';

const text = (v) => (v === undefined || v === null ? '' : String(v));

export function getCurrentServer(s = state) {
  if (!s.currentServerId) return undefined;
  return s.serversMap.get(s.currentServerId);
}

function isPlatformOwner(user) {
  const badges = (user && Array.isArray(user.globalBadges) && user.globalBadges) || [];
  return badges.includes('PROJECT_OWNER') || badges.includes('CREATOR');
}

function memberRoleIds(server, userId) {
  const map = server.memberRoles || {};
  return Object.prototype.hasOwnProperty.call(map, userId) ? map[userId] : undefined;
}

export function hasPermission(server, userId, permissionId, s = state) {
  if (!server || userId === undefined || userId === null || userId === '') return false;
  const uid = text(userId);
  if (server.ownerId !== undefined && text(server.ownerId) === uid) return true;
  if (s.currentUser && text(s.currentUser.id) === uid && isPlatformOwner(s.currentUser)) return true;
  let roleIds = memberRoleIds(server, uid);
  if (roleIds === undefined) roleIds = [`role-member-${text(server.id)}`];
  if (!Array.isArray(roleIds)) return false;
  const roles = Array.isArray(server.roles) ? server.roles : [];
  for (const rid of roleIds) {
    const role = roles.find((r) => r && text(r.id) === text(rid));
    if (!role || !Array.isArray(role.permissions)) continue;
    if (role.permissions.includes('ALL') || role.permissions.includes(permissionId)) return true;
  }
  return false;
}

// The server's owner, or a holder of MANAGE_CHANNELS or MANAGE_SERVER.
export function isChannelManager(server, userId = state.currentUser && state.currentUser.id, s = state) {
  if (!server) return false;
  if (userId !== undefined && userId !== null && text(server.ownerId) === text(userId)) return true;
  return hasPermission(server, userId, 'MANAGE_CHANNELS', s) || hasPermission(server, userId, 'MANAGE_SERVER', s);
}

// The user's own roles, without the default member role.
function ownRoles(server, userId) {
  const ids = memberRoleIds(server, text(userId));
  return Array.isArray(ids) ? ids.map(text) : [];
}

export function checkChannelWritePermission(server, channel, s = state) {
  const user = s.currentUser;
  if (!server || !channel || !user) return true;
  if (isChannelManager(server, user.id, s)) return true;
  const perms = channel.rolePermissions;
  if (!perms || typeof perms !== 'object') return true;
  let writable = true;
  const roles = Array.isArray(server.roles) ? server.roles : [];
  const everyone = roles.find((r) => r && (r.name === '@everyone' || r.isEveryone));
  if (everyone) {
    const entry = perms[everyone.id];
    if (entry && entry.canWrite === false) writable = false;
  }
  for (const rid of ownRoles(server, user.id)) {
    const entry = perms[rid];
    if (entry && entry.canWrite === true) writable = true;
  }
  return writable;
}

// The server's view rule: channel managers see every channel; a private
// channel otherwise only holders of one of its allowed roles (none when it
// was left without roles).
export function canViewChannel(channel, server = getCurrentServer(), s = state) {
  if (!channel) return false;
  const userId = s.currentUser && s.currentUser.id;
  if (server && isChannelManager(server, userId, s)) return true;
  if (!channel.isPrivate) return true;
  const allowed = Array.isArray(channel.allowedRoles) ? channel.allowedRoles.map(text) : [];
  if (!server) return false;
  return ownRoles(server, userId).some((rid) => allowed.includes(rid));
}
