// The server's own permission rules: who is a member, who manages channels,
// who may see and write in a channel. The client applies the same rules to
// its view; the server is the one that enforces them.

const has = (obj, key) => !!obj && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, key);

export function isMember(srv, userId) {
  return !!srv && !!userId && (srv.ownerId === userId || has(srv.memberRoles, userId));
}

function isPlatformOwner(account) {
  const badges = (account && Array.isArray(account.globalBadges) && account.globalBadges) || [];
  return badges.includes('PROJECT_OWNER') || badges.includes('CREATOR');
}

// Role ids of a user, with the default member role for a user without an entry.
function roleIdsOf(srv, userId) {
  if (has(srv.memberRoles, userId)) return Array.isArray(srv.memberRoles[userId]) ? srv.memberRoles[userId] : [];
  return [`role-member-${srv.id}`];
}

// Own roles only (no default role).
function ownRoleIds(srv, userId) {
  return has(srv.memberRoles, userId) && Array.isArray(srv.memberRoles[userId]) ? srv.memberRoles[userId] : [];
}

export function hasPermission(srv, userId, permission, account) {
  if (!srv || !userId) return false;
  if (srv.ownerId === userId) return true;
  if (isPlatformOwner(account)) return true;
  const roles = Array.isArray(srv.roles) ? srv.roles : [];
  for (const rid of roleIdsOf(srv, userId)) {
    const role = roles.find((r) => r && r.id === rid);
    if (!role || !Array.isArray(role.permissions)) continue;
    if (role.permissions.includes('ALL') || role.permissions.includes(permission)) return true;
  }
  return false;
}

export function isChannelManager(srv, userId, account) {
  return hasPermission(srv, userId, 'MANAGE_CHANNELS', account) || hasPermission(srv, userId, 'MANAGE_SERVER', account);
}

// A private channel is seen by channel managers and by holders of one of its
// allowed roles; one left without roles (its last role deleted) stays private.
export function canViewChannel(srv, channel, userId, account) {
  if (!channel) return false;
  if (isChannelManager(srv, userId, account)) return true;
  if (!channel.isPrivate) return true;
  const allowed = Array.isArray(channel.allowedRoles) ? channel.allowedRoles : [];
  return ownRoleIds(srv, userId).some((r) => allowed.includes(r));
}

// An allow on any own role wins; only the "@everyone" role can deny.
export function canWriteChannel(srv, channel, userId, account) {
  if (!srv || !channel) return false;
  if (isChannelManager(srv, userId, account)) return true;
  const perms = channel.rolePermissions;
  if (!perms || typeof perms !== 'object') return true;
  let writable = true;
  const roles = Array.isArray(srv.roles) ? srv.roles : [];
  const everyone = roles.find((r) => r && (r.name === '@everyone' || r.isEveryone));
  if (everyone && has(perms, everyone.id) && perms[everyone.id] && perms[everyone.id].canWrite === false) writable = false;
  for (const rid of ownRoleIds(srv, userId)) {
    if (has(perms, rid) && perms[rid] && perms[rid].canWrite === true) writable = true;
  }
  return writable;
}

export function findChannel(srv, channelId) {
  for (const cat of (srv && srv.categories) || []) {
    const ch = (cat.channels || []).find((c) => c && c.id === channelId);
    if (ch) return { channel: ch, category: cat };
  }
  return null;
}

export function everyoneRole(srv) {
  return ((srv && srv.roles) || []).find((r) => r && (r.name === '@everyone' || r.isEveryone)) || null;
}

// The position of a member's highest role (every member holds "@everyone").
// The owner stands above every role.
export function highestPosition(srv, userId) {
  if (srv.ownerId === userId) return Infinity;
  const everyone = everyoneRole(srv);
  let top = everyone ? Number(everyone.position) || 0 : 0;
  for (const rid of roleIdsOf(srv, userId)) {
    const role = (srv.roles || []).find((r) => r && r.id === rid);
    if (role && Number(role.position) > top) top = Number(role.position);
  }
  return top;
}

// The permission ids a member holds through roles (`ALL` expanded to every id of `known`).
export function heldPermissions(srv, userId, known) {
  const held = new Set();
  for (const rid of roleIdsOf(srv, userId)) {
    const role = (srv.roles || []).find((r) => r && r.id === rid);
    if (!role || !Array.isArray(role.permissions)) continue;
    for (const p of role.permissions) {
      if (p === 'ALL') known.forEach((k) => held.add(k));
      else held.add(p);
    }
  }
  return held;
}
