// Group conversations: creation, members, settings, deletion and leaving.
// Members may send, read, add members and save settings; only the owner
// deletes the group or removes others; anyone may leave. When the owner
// leaves, the next member owns the group; the last member leaving deletes it.
import { newId } from '../store.mjs';
import { personView } from './dms.mjs';
import { checkImageUpload } from '../images.mjs';

export const GROUP_NAME_MAX = 40;
export const GROUP_DESCRIPTION_MAX = 300;
export const GROUP_IMAGE_LIMIT = 8 * 1024 * 1024;
export const GROUP_MEMBERS_MAX = 100;

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const CONTROL_CHARS = /[\u0000-\u001f\u007f]/g;
const codePoints = (s) => [...s].length;

export function createGroupRecord(store, ownerId, memberIds, fields = {}) {
  const now = Date.now();
  const group = {
    id: newId('grp'),
    name: 'Group DM',
    description: '',
    avatarUrl: null,
    bannerUrl: null,
    color: '#5865F2',
    ...fields,
    ownerId,
    memberIds: [ownerId, ...memberIds.filter((id) => id !== ownerId)],
    messages: [],
    createdAt: now,
    updatedAt: now,
  };
  store.groups.set(group.id, group);
  return group;
}

export function install(ctx) {
  const { store } = ctx;
  const toUser = (userId) => ctx.io.to(`user:${userId}`);
  // (group) after its members changed or it was deleted (a group's call follows them).
  ctx.groupChangeHooks = [];
  const changed = (group) => {
    for (const hook of ctx.groupChangeHooks) hook(group);
  };

  // The group record members receive.
  ctx.groupView = (group) => ({
    id: group.id, peerId: group.id, isGroup: true, name: group.name, username: group.name, description: group.description,
    avatarUrl: group.avatarUrl, bannerUrl: group.bannerUrl, ownerId: group.ownerId, memberIds: [...group.memberIds],
    members: [...group.memberIds], membersCount: group.memberIds.length, color: group.color,
  });
  ctx.groupMembers = (group) => group.memberIds.map((id) => personView(store, id)).filter(Boolean);

  const sendUpdate = (group, userIds = group.memberIds) => {
    const payload = { groupMeta: ctx.groupView(group), members: ctx.groupMembers(group) };
    for (const id of userIds) toUser(id).emit('dm-group-updated', payload);
  };

  // Ids of existing users other than `self`, once each; null when the list is
  // not a list of ids, names an unknown user or is too long.
  const userIdsFrom = (value, self) => {
    if (!Array.isArray(value) || value.length > GROUP_MEMBERS_MAX) return null;
    const out = [];
    for (const id of value) {
      if (typeof id !== 'string' || !store.accounts.has(id)) return null;
      if (id !== self && !out.includes(id)) out.push(id);
    }
    return out;
  };

  const cleanName = (value) => (typeof value === 'string' ? value.replace(CONTROL_CHARS, '').trim() : '');

  ctx.socketHandlers.push((socket) => {
    const me = () => socket.data.userId;
    const refuse = (message) => socket.emit('error-msg', message);
    // The group of the payload when the user is a member, else refused.
    const memberGroup = (p) => {
      const group = typeof p.groupId === 'string' ? store.groups.get(p.groupId) : undefined;
      if (!group || !group.memberIds.includes(me())) {
        refuse('You are not a member of this group.');
        return null;
      }
      return group;
    };

    socket.on('create-dm-group', (payload) => {
      const p = isObj(payload) ? payload : {};
      const name = cleanName(p.name);
      if (codePoints(name) > GROUP_NAME_MAX) return refuse('Group names can be at most 40 characters long.');
      const ids = userIdsFrom(p.memberIds === undefined ? [] : p.memberIds, me());
      if (!ids) return refuse('Some of those users do not exist.');
      if (ids.length + 1 > GROUP_MEMBERS_MAX) return refuse('A group can have at most 100 members.');
      const names = [me(), ...ids].map((id) => store.accounts.get(id).username);
      const group = createGroupRecord(store, me(), ids, { name: name || [...names.join(', ')].slice(0, GROUP_NAME_MAX).join('') });
      toUser(me()).emit('dm-group-created', { id: group.id, name: group.name, members: [...group.memberIds], avatarUrl: group.avatarUrl });
      sendUpdate(group, ids);
    });

    socket.on('add-dm-group-members', (payload) => {
      const p = isObj(payload) ? payload : {};
      const group = memberGroup(p);
      if (!group) return;
      const ids = userIdsFrom(p.memberIds, me());
      if (!ids) return refuse('Some of those users do not exist.');
      const fresh = ids.filter((id) => !group.memberIds.includes(id));
      if (fresh.length === 0) return refuse('Those users are already in this group.');
      if (group.memberIds.length + fresh.length > GROUP_MEMBERS_MAX) return refuse('A group can have at most 100 members.');
      group.memberIds.push(...fresh);
      group.updatedAt = Date.now();
      sendUpdate(group);
      changed(group);
    });

    socket.on('update-dm-group', (payload) => {
      const p = isObj(payload) ? payload : {};
      const group = memberGroup(p);
      if (!group) return;
      const name = cleanName(p.name);
      if (codePoints(name) > GROUP_NAME_MAX) return refuse('Group names can be at most 40 characters long.');
      if (p.description !== undefined && p.description !== null && typeof p.description !== 'string') {
        return refuse('That description is not valid.');
      }
      const description = typeof p.description === 'string' ? p.description.trim() : undefined;
      if (description !== undefined && codePoints(description) > GROUP_DESCRIPTION_MAX) {
        return refuse('Group descriptions can be at most 300 characters long.');
      }
      for (const key of ['avatarData', 'bannerData']) {
        if (p[key] === undefined || p[key] === null) continue;
        const checked = checkImageUpload(p[key], undefined, GROUP_IMAGE_LIMIT);
        if (checked.error) return refuse(checked.error);
      }
      if (name) group.name = name;
      if (description !== undefined) group.description = description;
      if (typeof p.avatarData === 'string') group.avatarUrl = p.avatarData;
      if (typeof p.bannerData === 'string') group.bannerUrl = p.bannerData;
      group.updatedAt = Date.now();
      sendUpdate(group);
    });

    socket.on('delete-dm-group', (payload) => {
      const p = isObj(payload) ? payload : {};
      const group = memberGroup(p);
      if (!group) return;
      if (group.ownerId !== me()) return refuse('Only the group owner can delete this group.');
      store.groups.delete(group.id);
      for (const id of group.memberIds) toUser(id).emit('dm-group-deleted', { groupId: group.id, groupName: group.name });
      changed(group);
    });

    socket.on('kick-dm-group-member', (payload) => {
      const p = isObj(payload) ? payload : {};
      const group = memberGroup(p);
      if (!group) return;
      const target = p.memberId;
      if (target !== me()) {
        if (group.ownerId !== me()) return refuse('Only the group owner can remove members.');
        if (typeof target !== 'string' || !group.memberIds.includes(target)) return refuse('That user is not in this group.');
      }
      group.memberIds = group.memberIds.filter((id) => id !== target);
      toUser(target).emit('dm-group-removed', { groupId: group.id, groupName: group.name });
      if (group.memberIds.length === 0) {
        store.groups.delete(group.id);
        changed(group);
        return;
      }
      if (group.ownerId === target) group.ownerId = group.memberIds[0];
      group.updatedAt = Date.now();
      sendUpdate(group);
      changed(group);
    });
  });
}

// Test controls of groups.
export function groupControls(ctx) {
  return {
    // A group made as given (no checks), with `ownerId` first among its members.
    createGroup(ownerId, memberIds = [], fields = {}) {
      return createGroupRecord(ctx.store, ownerId, memberIds, fields);
    },
    group(groupId) {
      return ctx.store.groups.get(groupId);
    },
  };
}
