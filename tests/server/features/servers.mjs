// Community servers: the records a user receives, their rooms, and creation.
import { newId } from '../store.mjs';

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
    inviteCode: newId('inv').slice(-8).toUpperCase(),
    isOfficial: false,
    isDiscoverable: false,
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

export function install(ctx) {
  // The record a member receives (later features trim what members may not see).
  ctx.serverView = (record) => record;

  ctx.onSignedIn.push((socket, userId) => {
    for (const srv of ctx.store.servers.values()) {
      if (srv.ownerId === userId || Object.prototype.hasOwnProperty.call(srv.memberRoles, userId)) {
        socket.join(`server:${srv.id}`);
      }
    }
  });
}
