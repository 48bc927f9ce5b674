import { test } from 'node:test';
import assert from 'node:assert/strict';
import { newInviteCode, sortRolesByPosition, permissionsToSave, editorColour } from '../../web/src/community/server-settings.js';
import { menuPosition, removalToast, isPlatformOwner } from '../../web/src/community/member-menu.js';

test('invite codes: always CHV- and five base-36 characters, biased bytes drawn again', () => {
  const seen = new Set();
  for (let i = 0; i < 10000; i++) {
    const code = newInviteCode();
    assert.match(code, /^CHV-[0-9A-Z]{5}$/);
    seen.add(code);
  }
  assert.ok(seen.size > 9900, 'codes repeat far too often');
  // Bytes 252..255 would favour the first characters; they are skipped.
  const feeds = [[255, 254, 253, 252, 0, 35, 36, 71, 251, 1]];
  const fill = (a) => {
    const src = feeds.shift() || [10, 10, 10, 10, 10, 10, 10, 10];
    a.set(src.slice(0, a.length));
    return a;
  };
  assert.equal(newInviteCode(fill), 'CHV-0Z0ZA');
});

test('roles: shown by position, highest first; a role holding ALL saves ALL; editor colours', () => {
  const roles = [{ id: 'e', position: 0 }, { id: 'a', position: 10 }, { id: 'm', position: 5 }, { id: 'm2', position: 5 }, null];
  assert.deepEqual(sortRolesByPosition(roles).map((r) => r.id), ['a', 'm', 'm2', 'e']);
  assert.deepEqual(permissionsToSave({ permissions: ['ALL'] }, ['SEND_MESSAGES', 'MANAGE_SERVER']), ['ALL']);
  assert.deepEqual(permissionsToSave({ permissions: ['SEND_MESSAGES'] }, ['KICK_MEMBERS', 'KICK_MEMBERS']), ['KICK_MEMBERS']);
  const colours = [['#AABBCC', '#AABBCC'], ['blue', '#949BA4'], ['#abc', '#949BA4'], ['#112233;x', '#949BA4'], [null, '#949BA4']];
  for (const [input, want] of colours) assert.equal(editorColour(input), want, String(input));
});

test('member menu: kept inside the window; removal toasts with their defaults', () => {
  const cases = [
    [[10, 20, 1280, 800], { left: 10, top: 20 }],
    [[1270, 790, 1280, 800], { left: 1060, top: 540 }],
    [[500, 100, 200, 200], { left: 0, top: 0 }],
  ];
  for (const [args, want] of cases) assert.deepEqual(menuPosition(...args), want);
  assert.deepEqual(removalToast('banned', { serverName: 'Keep', reason: '' }), { text: 'You have been banned from Keep. Reason: Banned by staff', level: 'error' });
  assert.deepEqual(removalToast('kicked', {}), { text: 'You have been kicked from the server. Reason: Kicked by staff', level: 'warning' });
  assert.equal(removalToast('kicked', { serverName: 'K', reason: 'spam' }).text, 'You have been kicked from K. Reason: spam');
  assert.equal(isPlatformOwner({ globalBadges: ['CREATOR'] }), true);
  assert.equal(isPlatformOwner({ globalBadges: ['DEVELOPER'] }), false);
});
