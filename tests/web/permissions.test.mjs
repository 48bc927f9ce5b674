import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createInitialState } from '../../web/src/core/state.js';
import { hasPermission, checkChannelWritePermission, canViewChannel } from '../../web/src/core/permissions.js';
import { canViewChannel as serverCanView } from '../server/permissions.mjs';

const server = {
  id: 's1',
  ownerId: 'owner',
  roles: [
    { id: 'role-member-s1', name: '@everyone', permissions: ['SEND_MESSAGES'], isEveryone: true },
    { id: 'mod', name: 'Mod', permissions: ['MANAGE_CHANNELS'] },
    { id: 'admin', name: 'Admin', permissions: ['ALL'] },
    { id: 'nolist', name: 'Broken' },
    { id: 'writer', name: 'Writer', permissions: [] },
    { id: 'muted', name: 'Muted', permissions: [] },
  ],
  memberRoles: {
    owner: [],
    modUser: ['mod'],
    adminUser: ['admin'],
    empty: [],
    ghostRole: ['gone', 'nolist'],
    writerUser: ['writer'],
    mutedUser: ['muted'],
    plain: ['role-member-s1'],
  },
};

function st(user) {
  const s = createInitialState(undefined);
  s.currentUser = user;
  return s;
}

test('hasPermission', () => {
  const creator = { id: 'me', globalBadges: ['CREATOR'] };
  const cases = [
    ['owner', st(null), 'owner', 'MANAGE_SERVER', true],
    ['mod has its permission', st(null), 'modUser', 'MANAGE_CHANNELS', true],
    ['mod lacks another', st(null), 'modUser', 'MANAGE_SERVER', false],
    ['ALL grants anything', st(null), 'adminUser', 'BAN_MEMBERS', true],
    ['empty role list means no roles', st(null), 'empty', 'SEND_MESSAGES', false],
    ['no entry gets the default member role', st(null), 'stranger', 'SEND_MESSAGES', true],
    ['default member role lacks others', st(null), 'stranger', 'MANAGE_CHANNELS', false],
    ['missing role and role without a list skipped', st(null), 'ghostRole', 'SEND_MESSAGES', false],
    ['creator badge on the signed-in user', st(creator), 'me', 'MANAGE_SERVER', true],
    ['project owner badge on the signed-in user', st({ id: 'me', globalBadges: ['PROJECT_OWNER'] }), 'me', 'X', true],
    ['creator badge on another user does not count', st({ id: 'me' }), 'other', 'MANAGE_SERVER', false],
    ['developer badge grants nothing', st({ id: 'empty', globalBadges: ['DEVELOPER'] }), 'empty', 'MANAGE_SERVER', false],
    ['no user id', st(null), '', 'SEND_MESSAGES', false],
  ];
  for (const [name, s, uid, perm, want] of cases) assert.equal(hasPermission(server, uid, perm, s), want, name);
  assert.equal(hasPermission(null, 'owner', 'X', st(null)), false, 'no server');
  // The badge counts only for the signed-in user, even when someone else's account carries it.
  const otherCreator = st({ id: 'me' });
  otherCreator.accountsMap.set('other', { id: 'other', globalBadges: ['CREATOR'] });
  assert.equal(hasPermission(server, 'other', 'MANAGE_SERVER', otherCreator), false);
});

test('write rule: only @everyone can deny, an own allow wins', () => {
  const channel = (perms) => ({ id: 'c', type: 'text', rolePermissions: perms });
  const cases = [
    ['nobody signed in', null, channel({ 'role-member-s1': { canWrite: false } }), true],
    ['no rolePermissions', { id: 'plain' }, { id: 'c' }, true],
    ['@everyone denied', { id: 'plain' }, channel({ 'role-member-s1': { canWrite: false } }), false],
    ['@everyone denied, own role allows', { id: 'writerUser' }, channel({ 'role-member-s1': { canWrite: false }, writer: { canWrite: true } }), true],
    ['@everyone allows, own role denies', { id: 'mutedUser' }, channel({ 'role-member-s1': { canWrite: true }, muted: { canWrite: false } }), true],
    ['own role denies alone', { id: 'mutedUser' }, channel({ muted: { canWrite: false } }), true],
    ['no entry: default role not counted as own', { id: 'stranger' }, channel({ 'role-member-s1': { canWrite: false }, writer: { canWrite: true } }), false],
    ['owner', { id: 'owner' }, channel({ 'role-member-s1': { canWrite: false } }), true],
    ['channel manager', { id: 'modUser' }, channel({ 'role-member-s1': { canWrite: false } }), true],
  ];
  for (const [name, user, ch, want] of cases) assert.equal(checkChannelWritePermission(server, ch, st(user)), want, name);
  assert.equal(checkChannelWritePermission(null, { id: 'c' }, st({ id: 'plain' })), true, 'no server');
});

// The client's rule draws the channel tree, the server's decides what is
// delivered: they must agree on every case.
test('view rule, the same on the client and the server', () => {
  const cases = [
    ['public channel', { id: 'plain' }, { isPrivate: false }, true],
    ['private, left without roles', { id: 'plain' }, { isPrivate: true, allowedRoles: [] }, false],
    ['private, missing allowedRoles', { id: 'plain' }, { isPrivate: true }, false],
    ['private without roles, no entry in memberRoles', { id: 'stranger' }, { isPrivate: true, allowedRoles: [] }, false],
    ['owner sees private without roles', { id: 'owner' }, { isPrivate: true, allowedRoles: [] }, true],
    ['channel manager sees private without roles', { id: 'modUser' }, { isPrivate: true, allowedRoles: [] }, true],
    ['server manager (ALL) sees private without roles', { id: 'adminUser' }, { isPrivate: true }, true],
    ['private, role held', { id: 'writerUser' }, { isPrivate: true, allowedRoles: ['writer'] }, true],
    ['private, role not held', { id: 'mutedUser' }, { isPrivate: true, allowedRoles: ['writer'] }, false],
    ['private, default role is not counted', { id: 'stranger' }, { isPrivate: true, allowedRoles: ['role-member-s1'] }, false],
    ['owner sees private', { id: 'owner' }, { isPrivate: true, allowedRoles: ['writer'] }, true],
    ['channel manager sees private', { id: 'modUser' }, { isPrivate: true, allowedRoles: ['writer'] }, true],
    ['canRead is not consulted', { id: 'plain' }, { isPrivate: false, rolePermissions: { 'role-member-s1': { canRead: false } } }, true],
  ];
  for (const [name, user, ch, want] of cases) {
    assert.equal(canViewChannel(ch, server, st(user)), want, `client: ${name}`);
    assert.equal(serverCanView(server, ch, user.id, user), want, `server: ${name}`);
  }
});
