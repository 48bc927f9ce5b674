// Rules of direct and group conversations, friends and profiles, as tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  mergeGroupFromMeta, mergeGroupFromThread, mergeGroupOnOpen, memberIdsOf, memberCount, groupTopic,
  dmListEntries, dmPreviewText, newDmTarget, answerConvKey, newDmToastText, groupCandidates,
  groupDialogSubmission, friendsCounts, filterFriends, normaliseSearch, profileBadges, sniffImageType,
  checkGroupImage, GROUP_IMAGE_LIMIT, checkProfileImage, readDataUrl, changedProfileFields, profileAnswers,
  refusalFor,
} from '../../web/src/conversations/logic.js';

const pick = (rec, keys) => Object.fromEntries(keys.map((k) => [k, rec[k]]));

test('group records merged from history and updates', () => {
  const cached = {
    id: 'grp_1', name: 'Old', username: 'Old', description: 'old topic', avatarUrl: '/a.png', bannerUrl: '/b.png',
    ownerId: 'u1', resolvedMembers: [{ id: 'u1', username: 'ann' }], extra: 'kept',
  };
  const keys = ['name', 'username', 'description', 'avatarUrl', 'bannerUrl', 'resolvedMembers', 'extra', 'ownerId'];
  const cases = [
    // fresh, members, expected
    [{ id: 'grp_1', name: 'New', description: '' }, [], {
      name: 'New', username: 'New', description: '', avatarUrl: '/a.png', bannerUrl: '/b.png',
      resolvedMembers: cached.resolvedMembers, extra: 'kept', ownerId: 'u1',
    }], // an empty description clears it; no members keep the cached ones
    [{ id: 'grp_1', username: 'ByUsername' }, [{ id: 'u2', username: 'bob' }], {
      name: 'ByUsername', username: 'ByUsername', description: 'old topic', avatarUrl: '/a.png', bannerUrl: '/b.png',
      resolvedMembers: [{ id: 'u2', username: 'bob' }], extra: 'kept', ownerId: 'u1',
    }], // a missing description keeps the cached one
    [{ id: 'grp_1', avatarUrl: '/c.png', bannerUrl: '', ownerId: 'u2' }, null, {
      name: 'Old', username: 'Old', description: 'old topic', avatarUrl: '/c.png', bannerUrl: '/b.png',
      resolvedMembers: cached.resolvedMembers, extra: 'kept', ownerId: 'u2',
    }],
  ];
  for (const [fresh, members, want] of cases) {
    const m = mergeGroupFromMeta(cached, fresh, members);
    assert.deepEqual(pick(m, keys), want, JSON.stringify(fresh));
    assert.equal(m.isGroup, true);
  }
  // The merged record answers to the group it came for, wherever its id was given.
  const filed = [
    [cached, { peerId: 'grp_1', name: 'P' }, 'grp_1'],
    [cached, { name: 'No id' }, 'grp_1'],
    [undefined, { peerId: 'grp_7' }, 'grp_7'],
  ];
  for (const [before, fresh, id] of filed) {
    const m = mergeGroupFromMeta(before, fresh, null);
    assert.deepEqual(dmListEntries([m], '', [], 'u1', new Set()).map((e) => [e.id, e.peerId]), [[id, id]], JSON.stringify(fresh));
  }
  const bare = mergeGroupFromMeta(undefined, { id: 'grp_2' }, undefined);
  assert.deepEqual(pick(bare, ['name', 'description', 'avatarUrl', 'bannerUrl', 'resolvedMembers']),
    { name: 'Group DM', description: '', avatarUrl: null, bannerUrl: null, resolvedMembers: [] });
});

test('group entries of the conversation list merged into the cache', () => {
  const cached = { id: 'grp_1', name: 'Cached', resolvedMembers: [{ id: 'u1', username: 'ann' }] };
  const cases = [
    // entry, [name, username, resolved ids]
    [{ id: 'grp_1', isGroup: true, name: 'N', username: 'U', members: ['u1', 'u2'] }, ['N', 'U', ['u1']]], // ids are not records
    [{ id: 'grp_1', isGroup: true, name: 'N', members: [{ id: 'u3', username: 'cy' }] }, ['N', 'N', ['u3']]],
    [{ id: 'grp_1', isGroup: true, username: 'U' }, ['U', 'U', ['u1']]],
    [{ id: 'grp_1', isGroup: true }, ['Cached', 'Cached', ['u1']]],
  ];
  for (const [entry, [name, username, resolved]] of cases) {
    const m = mergeGroupFromThread(cached, entry);
    assert.deepEqual([m.name, m.username, m.resolvedMembers.map((r) => r.id)], [name, username, resolved], JSON.stringify(entry));
  }
});

test('a group opening takes the cached group first, the list entry second, the record last', () => {
  const record = { id: 'grp_1', name: 'FromRecord', description: 'rec', avatarUrl: '/r.png', memberIds: ['r1'], ownerId: 'r' };
  const entry = { id: 'grp_1', isGroup: true, name: 'FromEntry', description: '', bannerUrl: '/e.png', members: [{ id: 'e1', username: 'e' }] };
  const cases = [
    // cached, expected [name, description, avatar, banner, owner, ids, resolved ids]
    [undefined, ['FromEntry', 'rec', '/r.png', '/e.png', 'r', ['e1'], ['e1']]], // empty description counts as missing
    [{ id: 'grp_1', name: 'Cached', description: 'cached', ownerId: 'c', memberIds: ['c1', 'c2'] },
      ['Cached', 'cached', '/r.png', '/e.png', 'c', ['c1', 'c2'], ['e1']]],
    [{ id: 'grp_1', username: 'OnlyUsername', resolvedMembers: [{ id: 'c9', username: 'z' }] },
      ['OnlyUsername', 'rec', '/r.png', '/e.png', 'r', ['e1'], ['c9']]],
  ];
  for (const [cached, want] of cases) {
    const m = mergeGroupOnOpen(cached, entry, record);
    assert.deepEqual(
      [m.name, m.description, m.avatarUrl, m.bannerUrl, m.ownerId, m.memberIds, m.resolvedMembers.map((r) => r.id)],
      want, JSON.stringify(cached),
    );
    assert.equal(m.username, m.name);
  }
  assert.equal(mergeGroupOnOpen(undefined, undefined, { id: 'grp_9' }).name, 'Group DM');
});

test('member ids, counts and topics', () => {
  assert.deepEqual(memberIdsOf({ members: ['a', { id: 'b' }, null, { x: 1 }, 7] }), ['a', 'b', '7']);
  assert.deepEqual(memberIdsOf({ memberIds: ['x'], members: ['a'] }), ['x']);
  assert.equal(memberCount(undefined, [], 0, ['a', 'b', 'c']), 3);
  assert.equal(memberCount(undefined, 'abc', -1), 2);
  assert.equal(groupTopic('Games', 3), 'Games • 3 members');
  assert.equal(groupTopic('', 4), '4 members in this group chat');
});

test('conversation list filter and preview', () => {
  const threads = [
    { id: 'u2', username: 'Alice', isOnline: true, lastMessage: { text: 'E2EEv1:auto:iv:ct' } },
    { id: 'grp_1', isGroup: true, name: 'Squad', membersCount: 4, lastMessage: null },
    { id: 'u3', username: 'Bob', customStatus: 'busy' },
    { peerId: 'u4', name: 'Carol' },
    { nothing: true },
  ];
  const accounts = [
    { id: 'u1', username: 'alfred-self' }, { id: 'u2', username: 'Alice' }, { id: 'u5', username: 'Alan' }, { id: 'u6', username: 'Zed' },
  ];
  const live = new Set(['u5']);
  const ids = (search) => dmListEntries(threads, search, accounts, 'u1', live).map((e) => e.id || e.peerId);
  assert.deepEqual(ids(''), ['u2', 'grp_1', 'u3', 'u4'], 'entries without an id are dropped');
  assert.deepEqual(ids('al'), ['u2', 'u5'], 'the own account is never a candidate');
  assert.deepEqual(ids('squ'), ['grp_1']);
  assert.deepEqual(ids('zzz'), []);
  const alan = dmListEntries(threads, 'alan', accounts, 'u1', live)[0];
  assert.deepEqual(pick(alan, ['id', 'peerId', 'isGroup', 'isOnline', 'lastMessage']),
    { id: 'u5', peerId: 'u5', isGroup: false, isOnline: true, lastMessage: null });

  const cases = [
    [{ lastMessage: { text: 'E2EEv1:custom:a:b' } }, '🔒 Encrypted Message'],
    [{ lastMessage: { text: 'hello' }, customStatus: 'x' }, 'hello'],
    [{ lastMessage: { text: '', attachment: { name: 'a' } } }, '📷 Attachment'],
    [{ lastMessage: { p2pFile: { size: 3 } } }, '📦 P2P File'],
    [{ lastMessage: { p2pFile: { name: 'big.iso' } } }, '📦 big.iso'],
    [{ lastMessage: { voiceNote: { duration: 2 } } }, '🎤 Voice Note'],
    [{ lastMessage: { poll: { question: 'q' } } }, '📊 Poll'],
    [{ customStatus: 'gaming' }, 'gaming'],
    [{ id: 'grp_2', isGroup: true }, '2 members'],
    [{ id: 'grp_2', isGroup: true, membersCount: 5, lastMessage: {} }, '5 members'],
    [{ id: 'u9' }, 'Offline'],
  ];
  for (const [entry, want] of cases) assert.equal(dmPreviewText(entry, false), want, JSON.stringify(entry));
  assert.equal(dmPreviewText({ id: 'u9' }, true), 'Online');
});

test('where a new-dm goes', () => {
  const msg = { id: 'dm_1', text: 'hi' };
  const cases = [
    [{ dmKey: 'a::b', peerId: 'b', message: msg }, { isGroup: false, targetId: 'b', convKey: 'dm:a::b' }],
    [{ peerId: 'b', message: msg }, { isGroup: false, targetId: 'b', convKey: 'dm:a::b' }],
    [{ peerId: 'b', convKey: 'dm:x', message: { ...msg, convKey: 'dm:y' } }, { isGroup: false, targetId: 'b', convKey: 'dm:x' }],
    [{ peerId: 'b', message: { ...msg, convKey: 'dm:y' } }, { isGroup: false, targetId: 'b', convKey: 'dm:y' }],
    [{ isGroup: true, groupId: 'grp_1', peerId: 'a', message: msg }, { isGroup: true, targetId: 'grp_1', convKey: 'group:grp_1' }],
    [{ peerId: 'grp_2', message: msg }, { isGroup: true, targetId: 'grp_2', convKey: 'group:grp_2' }],
    [{ groupId: 'grp_3', message: msg }, { isGroup: true, targetId: 'grp_3', convKey: 'group:grp_3' }],
    [{ message: { ...msg, isGroup: true, targetId: 'grp_4' } }, { isGroup: true, targetId: 'grp_4', convKey: 'group:grp_4' }],
    [{ message: { ...msg, isGroup: true, groupId: 'grp_5', targetId: 'grp_x' } }, { isGroup: true, targetId: 'grp_5', convKey: 'group:grp_5' }],
  ];
  for (const [payload, want] of cases) assert.deepEqual(newDmTarget(payload, 'a'), want, JSON.stringify(payload));

  assert.equal(answerConvKey({ targetId: 'b', dmKey: 'a::b' }, 'a'), 'dm:a::b');
  assert.equal(answerConvKey({ targetId: 'b' }, 'c'), 'dm:b::c');
  assert.equal(answerConvKey({ targetId: 'grp_1', isGroup: false }, 'a'), 'group:grp_1');
  assert.equal(answerConvKey({ targetId: 'b', key: 'a::b' }, 'z', 'key'), 'dm:a::b');
  assert.equal(answerConvKey({ convKey: 'dm:q', targetId: 'b' }, 'a'), 'dm:q');

  assert.equal(newDmToastText({ text: 'x'.repeat(40) }, 'ann'), `New message from ann: "${'x'.repeat(30)}"`);
  assert.equal(newDmToastText({ text: 'E2EEv1:auto:a:b' }, 'ann'), 'New message from ann: "🔒 Encrypted Message"');
  assert.equal(newDmToastText({ attachment: {} }, 'ann'), 'New message from ann: "Sent an attachment"');
});

test('group dialog candidates: target, friends, online users, then names', () => {
  const live = new Set(['u-on']);
  const base = {
    friends: [{ id: 'f-z', username: 'zoe' }, { id: 'f-a', username: 'amy', isOnline: true }],
    accounts: [
      { id: 'self', username: 'me' }, { id: 'u-b', username: 'bea' }, { id: 'u-on', username: 'yan' },
      { id: 'f-a', username: 'amy-account' }, { id: 'u-a', username: 'abe' }, { id: 'tgt', username: 'tim' },
    ],
    threads: [{ id: 'u-t', username: 'thread-only' }, { id: 'grp_1', isGroup: true, name: 'Group' }, { id: 'self', username: 'me' }],
    selfId: 'self', liveIds: live, compare: (a, b) => (a < b ? -1 : a > b ? 1 : 0),
  };
  const names = (extra) => groupCandidates({ ...base, ...extra }).map((c) => c.username);
  assert.deepEqual(names({ targetId: 'tgt' }), ['tim', 'amy', 'zoe', 'yan', 'abe', 'bea', 'thread-only']);
  assert.deepEqual(names({}), ['amy', 'zoe', 'yan', 'abe', 'bea', 'thread-only', 'tim']);
  // Adding to a group: its members are not offered.
  assert.deepEqual(names({ targetId: 'grp_1', excludeIds: ['f-a', 'u-on', 'self'] }), ['zoe', 'abe', 'bea', 'thread-only', 'tim']);
  assert.deepEqual(names({ search: ' A ' }), ['amy', 'yan', 'abe', 'bea', 'thread-only'], 'search is a case-insensitive substring');
  const amy = groupCandidates(base)[0];
  assert.deepEqual([amy.isFriend, amy.isOnline], [true, true]);
});

test('group dialog submissions', () => {
  const cases = [
    [{ isExistingGroup: true, targetId: 'grp_1', checkedIds: [] }, { warning: 'Select at least one user to add to the group.' }],
    [{ isExistingGroup: true, targetId: 'grp_1', checkedIds: ['a', 'b'] }, { event: 'add-dm-group-members', payload: { groupId: 'grp_1', memberIds: ['a', 'b'] } }],
    [{ targetId: 'u1', name: ' Crew ', checkedIds: ['u2'] }, { event: 'create-dm-group', payload: { name: 'Crew', memberIds: ['u1', 'u2'] } }], // the unchecked target still goes first
    [{ targetId: 'u1', name: '', checkedIds: ['u2', 'u1'] }, { event: 'create-dm-group', payload: { name: '', memberIds: ['u2', 'u1'] } }],
    [{ name: 'Solo', checkedIds: [] }, { event: 'create-dm-group', payload: { name: 'Solo', memberIds: [] } }],
    [{ name: '  ', checkedIds: [] }, { warning: 'Please select at least one friend or enter a group name.' }],
  ];
  for (const [input, want] of cases) assert.deepEqual(groupDialogSubmission(input), want, JSON.stringify(input));
});

test('friends counters and search', () => {
  const friends = [
    { id: '1', username: 'Alan', isOnline: true }, { id: '2', username: 'sal', isOnline: false },
    { id: '3', username: 'Bob', isOnline: true }, { id: '4', username: 'CALLIE', isOnline: false },
  ];
  assert.deepEqual(friendsCounts(friends, [{ id: 'i1' }, { id: 'i2' }], [{ id: 'o1' }]), { online: 2, all: 4, pending: 3 });
  assert.deepEqual(friendsCounts(undefined, null, undefined), { online: 0, all: 0, pending: 0 });
  const search = normaliseSearch('  AL ');
  assert.equal(search, 'al');
  assert.deepEqual(filterFriends(friends, 'all', search).map((f) => f.username), ['Alan', 'sal', 'CALLIE']);
  assert.deepEqual(filterFriends(friends, 'online', search).map((f) => f.username), ['Alan']);
  assert.deepEqual(filterFriends(friends, 'online', '').map((f) => f.username), ['Alan', 'Bob']);
});

test('badges row order', () => {
  const servers = [{ ownerId: 'u1' }, { ownerId: 'u2' }];
  const row = (acc) => profileBadges(acc, servers).map((b) => b.cls);
  assert.deepEqual(row({ id: 'u9', globalBadges: [] }), ['badge-early']);
  assert.deepEqual(row({ id: 'u1', globalBadges: ['DEVELOPER', 'CREATOR'] }), ['badge-founder', 'badge-dev', 'badge-owner', 'badge-early']);
  assert.deepEqual(row({ id: 'u2', globalBadges: ['PROJECT_OWNER'] }), ['badge-founder', 'badge-owner', 'badge-early']);
  assert.deepEqual(profileBadges({ id: 'u1' }, servers).map((b) => [b.text, b.title]), [
    ['🏰 Server Owner', 'Server Creator & Community Owner'], ['⭐ Early Supporter', 'Chorvia Early Community Member'],
  ]);
});

test('group icons and banners: raster types by MIME type and first bytes, at most 8 MiB', () => {
  const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0];
  const JPEG = [0xff, 0xd8, 0xff, 0xe0];
  const GIF = [...Buffer.from('GIF89a')];
  const WEBP = [...Buffer.from('RIFF'), 1, 2, 3, 4, ...Buffer.from('WEBPVP8 ')];
  const SVG = [...Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" onload="x()">')];
  const HTML = [...Buffer.from('<!DOCTYPE html><script>')];
  assert.deepEqual([PNG, JPEG, GIF, WEBP, SVG, HTML, []].map((b) => sniffImageType(new Uint8Array(b))), ['png', 'jpeg', 'gif', 'webp', '', '', '']);
  const bad = 'Only PNG, JPEG, GIF or WebP images can be used.';
  const cases = [
    [{ size: 10, type: 'image/png', head: PNG }, 'Image', ''],
    [{ size: GROUP_IMAGE_LIMIT, type: 'image/jpeg', head: JPEG }, 'Banner', ''], // exactly 8 MiB
    [{ size: GROUP_IMAGE_LIMIT + 1, type: 'image/jpeg', head: JPEG }, 'Banner', 'Banner size exceeds 8MB limit.'],
    [{ size: GROUP_IMAGE_LIMIT + 1, type: 'image/png', head: PNG }, 'Image', 'Image size exceeds 8MB limit.'],
    [{ size: 10, type: 'image/png', head: SVG }, 'Image', bad], // an SVG renamed .png
    [{ size: 10, type: 'image/svg+xml', head: SVG }, 'Image', bad],
    [{ size: 10, type: 'text/html', head: HTML }, 'Image', bad],
    [{ size: 10, type: 'image/gif', head: PNG }, 'Image', bad], // type and bytes disagree
    [{ size: 10, type: 'image/webp', head: WEBP }, 'Image', ''],
  ];
  for (const [file, kind, want] of cases) assert.equal(checkGroupImage({ ...file, head: new Uint8Array(file.head) }, kind), want, JSON.stringify([file.type, file.size]));
});

test('profile images: raster data URLs within their limit', () => {
  const b64 = (bytes) => Buffer.from(bytes).toString('base64');
  const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13];
  const cases = [
    [`data:image/png;base64,${b64(PNG)}`, 100, ''],
    [`data:image/png;base64,${b64([...PNG, ...new Array(100).fill(0)])}`, 100, 'Avatar images can be at most 0 MB.'],
    [`data:image/png;base64,${b64(Buffer.from('<svg onload="x()"></svg>'))}`, 1e6, 'Only PNG, JPEG, GIF or WebP images can be used.'],
    [`data:image/gif;base64,${b64(PNG)}`, 1e6, 'Only PNG, JPEG, GIF or WebP images can be used.'],
    ['data:image/png,%89PNG', 1e6, 'Only PNG, JPEG, GIF or WebP images can be used.'],
    ['https://example.com/a.png', 1e6, 'Only PNG, JPEG, GIF or WebP images can be used.'],
  ];
  for (const [url, limit, want] of cases) assert.equal(checkProfileImage(url, limit, 'Avatar'), want, url.slice(0, 40));
  assert.deepEqual(readDataUrl(`data:image/png;base64,${b64([1, 2, 3, 4])}`).size, 4);
});

test('profile saves: what changed goes out, and which update answers it', () => {
  const opened = {
    username: 'zara', customStatus: '', bio: 'hi', avatarUrl: null, avatarDecoration: 'none', bannerUrl: null, bannerColor: 'blue',
  };
  const cases = [
    [{}, {}],
    [{ customStatus: 'busy' }, { customStatus: 'busy' }], // the stored colour that is not #rrggbb stays out
    [{ bannerColor: '#123456' }, { bannerColor: '#123456' }],
    [{ bannerColor: 'red' }, {}],
    [{ avatarUrl: '' }, {}], // no image either way
    [{ bannerUrl: 'data:image/png;base64,AA==', avatarDecoration: 'neon' }, { bannerUrl: 'data:image/png;base64,AA==', avatarDecoration: 'neon' }],
    [{ username: 'Zara', bio: '' }, { username: 'Zara', bio: '' }],
  ];
  for (const [change, want] of cases) assert.deepEqual(changedProfileFields(opened, { ...opened, ...change }), want, JSON.stringify(change));
  assert.deepEqual(changedProfileFields({ ...opened, bannerColor: '#5865F2' }, { ...opened, bannerColor: '#5865f2' }), {}, 'colours in any case');

  const update = { userId: 'u1', username: 'zara', customStatus: 'busy', bio: 'hi', avatarUrl: '', bannerUrl: '', bannerColor: '#ABCDEF', avatarDecoration: 'none' };
  const answers = [
    [{ customStatus: 'busy' }, true],
    [{ customStatus: 'busy', username: 'zed' }, false], // another tab's update, not this save's answer
    [{ avatarUrl: null }, true],
    [{ bannerColor: '#abcdef' }, true],
    [{ bio: 'other' }, false],
  ];
  for (const [sent, want] of answers) assert.equal(profileAnswers(sent, update), want, JSON.stringify(sent));
});

test('which friend request a refusal answers', () => {
  const asked = ['quinn', 'al'];
  const cases = [
    ['No user named @QUINN was found.', 'quinn'],
    ['You are already friends with @al.', 'al'],
    ['@al already sent you a friend request. Accept it on the Pending tab.', 'al'],
    ['No user named @alice was found.', null], // a longer name is another user
    ['That friend request no longer exists.', null],
    ['You do not have permission to manage roles.', null],
  ];
  for (const [text, want] of cases) assert.equal(refusalFor(text, asked), want, text);

  // Names with any characters, in either order of asking: each refusal is
  // its own name's, never one whose name is a part of it.
  for (const pending of [['bob', 'bob.smith'], ['bob.smith', 'bob']]) {
    const named = [
      ['No user named @bob.smith was found.', 'bob.smith'],
      ['No user named @bob was found.', 'bob'],
      ['You are already friends with @bob.', 'bob'],
      ['You are already friends with @bob.smith.', 'bob.smith'],
      ['@bob.smith already sent you a friend request. Accept it on the Pending tab.', 'bob.smith'],
      ['@bob already sent you a friend request. Accept it on the Pending tab.', 'bob'],
      ['No user named @bob.smithers was found.', null],
    ];
    for (const [text, want] of named) assert.equal(refusalFor(text, pending), want, `${pending}: ${text}`);
  }
  const odd = ['[x] ñandú', 'a+b', 'bob smith', 'bob'];
  for (const [text, want] of [
    ['No user named @[x] ñandú was found.', '[x] ñandú'],
    ['You are already friends with @a+b.', 'a+b'],
    ['No user named @bob smith was found.', 'bob smith'],
    ['No user named @a+bc was found.', null],
    ['No user named @bob.smith was found.', null],
  ]) assert.equal(refusalFor(text, odd), want, text);
});
