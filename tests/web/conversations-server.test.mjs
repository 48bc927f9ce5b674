// The test chat server's direct and group conversations, friendships and
// profiles, driven by real socket.io clients on loopback: identity comes from
// the session, answers go only to the parties, and every refusal holds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { next, noneBefore, serverSuite } from './socket-clients.mjs';

let server;
const { user } = serverSuite((started) => {
  server = started;
});

const key = (a, b) => (a.id < b.id ? `${a.id}::${b.id}` : `${b.id}::${a.id}`);
const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201e2a1b2c10000000049454e44ae426082', 'hex');
const png = (bytes = PNG) => `data:image/png;base64,${bytes.toString('base64')}`;
const SVG_AS_PNG = `data:image/png;base64,${Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>').toString('base64')}`;

// Emits and expects one of the events back on the same socket.
async function ask(u, event, payload, answers) {
  const got = next(u.socket, answers);
  u.socket.emit(event, payload);
  return got;
}

async function refused(u, event, payload, re) {
  const r = await ask(u, event, payload, ['error-msg']);
  assert.equal(r.event, 'error-msg', `${event} ${JSON.stringify(payload).slice(0, 80)} was not refused`);
  if (re) assert.match(r.payload, re);
}

async function sendDm(from, targetId, payload, ...others) {
  const seen = [from, ...others].map((u) => next(u.socket, ['new-dm']));
  from.socket.emit('send-dm', { targetId, ...payload });
  const got = await Promise.all(seen);
  for (const g of got) assert.equal(g.event, 'new-dm');
  return got.map((g) => g.payload);
}

test('send-dm: sender, keys and target come from the session; both sides, and only they, get it', async () => {
  const [a, b, c] = [await user('ann'), await user('ben'), await user('cat')];
  const [toA, toB] = await sendDm(a, b.id, {
    text: 'hi', senderId: c.id, username: 'forged', dmKey: 'x::y', convKey: 'dm:x::y', isGroup: true, groupId: 'grp_x',
  }, b);
  for (const [p, peer] of [[toA, b], [toB, a]]) {
    assert.deepEqual([p.dmKey, p.convKey, p.isGroup, p.peerId, p.groupId], [key(a, b), `dm:${key(a, b)}`, false, peer.id, undefined]);
    assert.deepEqual([p.message.senderId, p.message.username, p.message.dmKey, p.message.convKey, p.message.targetId, p.message.isGroup],
      [a.id, 'ann', key(a, b), `dm:${key(a, b)}`, b.id, false]);
    assert.match(p.message.id, /^dm_/);
  }
  await noneBefore(c.socket, ['new-dm']);

  const bad = [
    [{ targetId: 'usr_nobody', text: 'x' }, /does not exist/],
    [{ targetId: a.id, text: 'x' }, /yourself/],
    [{ targetId: 'grp_nope', text: 'x' }, /does not exist/],
    [{ targetId: b.id, text: '   ' }, /empty/],
    [{ targetId: b.id, text: 'x'.repeat(16001) }, /too long/],
    [{ targetId: b.id, text: { html: 1 } }, /not valid/],
    [{ targetId: b.id, attachment: { name: 'a', dataUrl: 'file:///etc/passwd' } }, /data or as a web address/],
    [{ targetId: b.id, text: 'a thread here?', isThreadStarter: true, threadName: 'no' }, /only available in server channels/],
    [null, /does not exist/],
  ];
  for (const [payload, re] of bad) await refused(a, 'send-dm', payload, re);
  await noneBefore(b.socket, ['new-dm']);

  // Replies quote the stored message, never the client's words; an unknown one is dropped.
  const [reply] = await sendDm(b, a.id, { text: 'yes', replyTo: { id: toA.message.id, username: 'x', text: 'lies' } }, a);
  assert.deepEqual(reply.message.replyTo, { id: toA.message.id, senderId: a.id, username: 'ann', text: 'hi' });
  const [noQuote] = await sendDm(b, a.id, { text: 'hm', replyTo: { id: 'dm_unknown', username: 'x', text: 'lies' } }, a);
  assert.equal(noQuote.message.replyTo, undefined);
});

test('conversation list, history and clearing answer only the parties', async () => {
  const [a, b, c] = [await user('ann'), await user('ben'), await user('cat')];
  await sendDm(a, b.id, { text: 'one' }, b);
  await sendDm(b, a.id, { text: 'two' }, a);

  const threads = async (u) => (await ask(u, 'get-dm-threads', undefined, 'dm-threads')).payload;
  const [entry] = await threads(a);
  assert.deepEqual([entry.id, entry.peerId, entry.isGroup, entry.username, entry.isOnline, entry.lastMessage.text], [b.id, b.id, false, 'ben', true, 'two']);
  assert.deepEqual(await threads(c), []);

  const history = async (u, payload) => (await ask(u, 'get-dm-history', payload, ['dm-history', 'error-msg'])).payload;
  const h = await history(a, { targetId: b.id, isGroup: true, dmKey: 'forged', convKey: 'group:forged' });
  assert.deepEqual([h.targetId, h.isGroup, h.dmKey, h.convKey, h.history.map((m) => m.text)], [b.id, false, key(a, b), `dm:${key(a, b)}`, ['one', 'two']]);
  assert.equal(h.peerMeta.username, 'ben');
  assert.equal(h.peerMeta.passwordHash, undefined);
  // Another user naming the conversation's keys gets their own, empty conversation.
  const other = await history(c, { targetId: b.id, dmKey: key(a, b), convKey: `dm:${key(a, b)}` });
  assert.deepEqual([other.dmKey, other.history], [key(b, c), []]);
  assert.match(await history(c, { targetId: 'usr_ghost' }), /does not exist/);

  // C clearing its conversation with A leaves A and B's alone.
  const cleared = [a, c].map((u) => next(u.socket, 'dm-conversation-cleared'));
  c.socket.emit('clear-dm-conversation', { targetId: a.id });
  const [forA, forC] = (await Promise.all(cleared)).map((r) => r.payload);
  assert.deepEqual(forA, { targetId: c.id, key: key(a, c), convKey: `dm:${key(a, c)}`, isGroup: false });
  assert.equal(forC.targetId, a.id);
  assert.equal(server.controls.dmMessages(a.id, b.id).length, 2);
  await noneBefore(b.socket, ['dm-conversation-cleared']);

  const both = [a, b].map((u) => next(u.socket, 'dm-conversation-cleared'));
  b.socket.emit('clear-dm-conversation', { targetId: a.id });
  assert.deepEqual((await Promise.all(both)).map((r) => r.payload.targetId), [b.id, a.id]);
  assert.deepEqual(server.controls.dmMessages(a.id, b.id), []);
});

test('groups: members send, read, add and edit; the owner deletes and removes; anyone leaves', async () => {
  const [a, b, c, d] = [await user('ann'), await user('ben'), await user('cat'), await user('dan')];
  await refused(a, 'create-dm-group', { name: 'x'.repeat(41), memberIds: [b.id] }, /40/);
  await refused(a, 'create-dm-group', { name: 'Crew', memberIds: [b.id, 'usr_ghost'] }, /do not exist/);
  await refused(a, 'create-dm-group', { name: 'Crew', memberIds: 'everyone' }, /do not exist/);

  const seenB = next(b.socket, 'dm-group-updated');
  const created = (await ask(a, 'create-dm-group', { name: ' Crew ', memberIds: [b.id, c.id, a.id, b.id] }, 'dm-group-created')).payload;
  assert.deepEqual([created.name, created.members], ['Crew', [a.id, b.id, c.id]]);
  const g = created.id;
  assert.match(g, /^grp_/);
  const meta = (await seenB).payload;
  assert.deepEqual([meta.groupMeta.id, meta.groupMeta.ownerId, meta.members.map((m) => m.username)], [g, a.id, ['ann', 'ben', 'cat']]);
  await noneBefore(d.socket, ['dm-group-updated', 'dm-group-created']);

  // A group without a name gets its members' names.
  const unnamed = (await ask(a, 'create-dm-group', { name: '', memberIds: [d.id] }, 'dm-group-created')).payload;
  assert.equal(unnamed.name, 'ann, dan');

  // Someone outside the group is refused everything and nobody hears of it.
  for (const [event, payload] of [
    ['send-dm', { targetId: g, isGroup: true, text: 'let me in' }],
    ['get-dm-history', { targetId: g, isGroup: true }],
    ['clear-dm-conversation', { targetId: g }],
    ['delete-dm-group', { groupId: g }],
    ['add-dm-group-members', { groupId: g, memberIds: [d.id] }],
    ['update-dm-group', { groupId: g, name: 'Mine' }],
    ['kick-dm-group-member', { groupId: g, memberId: a.id }],
  ]) await refused(d, event, payload, /not a member/);
  for (const u of [a, b, c]) await noneBefore(u.socket, ['new-dm', 'dm-group-updated', 'dm-group-deleted', 'dm-group-removed', 'dm-conversation-cleared']);
  assert.equal(server.controls.group(g).name, 'Crew');

  // Members send to everyone in the group, each seeing the group as the peer.
  const got = await sendDm(b, g, { text: 'hello crew', isGroup: false }, a, c);
  for (const p of got) {
    assert.deepEqual([p.isGroup, p.groupId, p.peerId, p.convKey, p.dmKey], [true, g, g, `group:${g}`, `group_${g}`]);
    assert.deepEqual([p.message.senderId, p.message.groupId, p.message.targetId], [b.id, g, g]);
  }
  const hist = (await ask(c, 'get-dm-history', { targetId: g }, 'dm-history')).payload;
  assert.deepEqual([hist.isGroup, hist.groupMeta.name, hist.members.length, hist.history.length], [true, 'Crew', 3, 1]);

  // Members edit; only raster images within 8 MiB pass.
  await refused(b, 'update-dm-group', { groupId: g, avatarData: SVG_AS_PNG }, /PNG, JPEG/);
  await refused(b, 'update-dm-group', { groupId: g, avatarData: 'data:image/svg+xml;base64,PHN2Zy8+' }, /PNG, JPEG/);
  await refused(b, 'update-dm-group', { groupId: g, bannerData: 'https://tracker.example/b.png' }, /PNG, JPEG/);
  await refused(b, 'update-dm-group', { groupId: g, description: 'x'.repeat(301) }, /300/);
  const big = Buffer.alloc(8 * 1024 * 1024 + 1);
  PNG.copy(big);
  await refused(b, 'update-dm-group', { groupId: g, bannerData: png(big) }, /at most 8 MiB/);
  const updates = [a, b, c].map((u) => next(u.socket, 'dm-group-updated'));
  b.socket.emit('update-dm-group', { groupId: g, name: '', description: 'Topic', avatarData: png() });
  for (const r of await Promise.all(updates)) {
    assert.deepEqual([r.payload.groupMeta.name, r.payload.groupMeta.description, r.payload.groupMeta.avatarUrl], ['Crew', 'Topic', png()]);
  }
  // A banner of exactly 8 MiB passes (in a group of one: every update carries it).
  const exact = Buffer.alloc(8 * 1024 * 1024);
  PNG.copy(exact);
  const alone = (await ask(d, 'create-dm-group', { name: 'Alone', memberIds: [] }, 'dm-group-created')).payload;
  const bannered = await ask(d, 'update-dm-group', { groupId: alone.id, bannerData: png(exact) }, ['dm-group-updated', 'error-msg']);
  assert.equal(bannered.payload.groupMeta.bannerUrl, png(exact));
  const cleared = [a, b, c].map((u) => next(u.socket, 'dm-group-updated'));
  a.socket.emit('update-dm-group', { groupId: g, name: 'Crew 2', description: '' });
  assert.deepEqual((await Promise.all(cleared)).map((r) => r.payload.groupMeta.description), ['', '', '']);

  // Members add others; the owner alone deletes and removes.
  await refused(b, 'add-dm-group-members', { groupId: g, memberIds: [c.id] }, /already/);
  const added = next(d.socket, 'dm-group-updated');
  b.socket.emit('add-dm-group-members', { groupId: g, memberIds: [d.id] });
  assert.deepEqual((await added).payload.groupMeta.memberIds, [a.id, b.id, c.id, d.id]);
  await refused(b, 'delete-dm-group', { groupId: g }, /owner/);
  await refused(b, 'kick-dm-group-member', { groupId: g, memberId: c.id }, /owner/);
  await refused(a, 'kick-dm-group-member', { groupId: g, memberId: 'usr_ghost' }, /not in this group/);

  const removed = next(c.socket, 'dm-group-removed');
  const rest = next(b.socket, 'dm-group-updated');
  a.socket.emit('kick-dm-group-member', { groupId: g, memberId: c.id });
  assert.deepEqual((await removed).payload, { groupId: g, groupName: 'Crew 2' });
  assert.deepEqual((await rest).payload.groupMeta.memberIds, [a.id, b.id, d.id]);
  await refused(c, 'send-dm', { targetId: g, text: 'still here?' }, /not a member/);

  // The owner leaving hands the group to the next member, who may delete it.
  const left = next(a.socket, 'dm-group-removed');
  const handed = next(b.socket, 'dm-group-updated');
  a.socket.emit('kick-dm-group-member', { groupId: g, memberId: a.id });
  await left;
  assert.equal((await handed).payload.groupMeta.ownerId, b.id);
  const deleted = [b, d].map((u) => next(u.socket, 'dm-group-deleted'));
  b.socket.emit('delete-dm-group', { groupId: g });
  for (const r of await Promise.all(deleted)) assert.deepEqual(r.payload, { groupId: g, groupName: 'Crew 2' });
  assert.equal(server.controls.group(g), undefined);

  // The last member leaving deletes the group.
  const solo = (await ask(d, 'create-dm-group', { name: 'Solo', memberIds: [] }, 'dm-group-created')).payload;
  const gone = next(d.socket, 'dm-group-removed');
  d.socket.emit('kick-dm-group-member', { groupId: solo.id, memberId: d.id });
  await gone;
  assert.equal(server.controls.group(solo.id), undefined);
});

test('friends: requests by name in any case, accept, decline, cancel, remove', async () => {
  const [a, b, c, d] = [await user('ann'), await user('Ben'), await user('cat'), await user('dan')];
  const sent = await ask(a, 'send-friend-request', { username: '  bEN ' }, ['friend-request-sent', 'error-msg']);
  assert.deepEqual(sent, { event: 'friend-request-sent', payload: { username: 'Ben' } });
  const bad = [
    [a, { username: 'nobody' }, /No user named @nobody/],
    [a, { username: '' }, /Enter a username/],
    [a, { username: 'ANN' }, /yourself/],
    [a, { username: 'ben' }, /already sent/],
    [b, { username: 'ann' }, /already sent you/],
    [a, null, /Enter a username/],
  ];
  for (const [u, payload, re] of bad) await refused(u, 'send-friend-request', payload, re);

  const data = async (u) => (await ask(u, 'get-friends', undefined, 'friends-data')).payload;
  const ids = (list) => list.map((f) => f.id);
  assert.deepEqual(ids((await data(b)).incoming), [a.id]);
  assert.deepEqual(ids((await data(a)).outgoing), [b.id]);

  await refused(c, 'accept-friend-request', { requesterId: a.id }, /no longer exists/);
  const accepted = next(a.socket, 'friend-request-accepted');
  const fresh = await ask(b, 'accept-friend-request', { requesterId: a.id }, 'friends-data');
  assert.deepEqual(fresh.payload.friends.map((f) => [f.id, f.username, f.isOnline]), [[a.id, 'ann', true]]);
  assert.deepEqual((await accepted).payload, { friendId: b.id, username: 'Ben' });
  await refused(a, 'send-friend-request', { username: 'ben' }, /already friends/);

  // A decline or a cancel reaches both sides.
  await ask(c, 'send-friend-request', { username: 'ann' }, 'friend-request-sent');
  let both = [a, c].map((u) => next(u.socket, 'friend-request-declined'));
  a.socket.emit('decline-friend-request', { requesterId: c.id });
  await Promise.all(both);
  await ask(d, 'send-friend-request', { username: 'ann' }, 'friend-request-sent');
  both = [a, d].map((u) => next(u.socket, 'friend-request-declined'));
  d.socket.emit('decline-friend-request', { requesterId: a.id });
  await Promise.all(both);
  assert.deepEqual((await data(a)).incoming, []);
  await refused(a, 'decline-friend-request', { requesterId: d.id }, /no longer exists/);

  both = [a, b].map((u) => next(u.socket, 'friend-removed'));
  a.socket.emit('remove-friend', { friendId: b.id });
  await Promise.all(both);
  assert.deepEqual((await data(b)).friends, []);
  await refused(a, 'remove-friend', { friendId: b.id }, /not friends/);
});

test('profiles: checked updates reach everyone; outside accounts are not linked here', async () => {
  const [a, b] = [await user('ann'), await user('ben')];
  const valid = {
    username: 'Annie', customStatus: ' coding ', avatarUrl: png(), avatarDecoration: 'neon', bannerUrl: null, bannerColor: '#112233', bio: 'hi',
  };
  const bad = [
    [{ username: 'x' }, /2 to 24/],
    [{ username: 'x'.repeat(25) }, /2 to 24/],
    [{ username: 'BEN' }, /taken/],
    [{ customStatus: 'x'.repeat(41) }, /40/],
    [{ bio: 'x'.repeat(301) }, /300/],
    [{ avatarDecoration: 'evil' }, /decoration/],
    [{ bannerColor: 'red;background:url(javascript:alert(1))' }, /#rrggbb/],
    [{ bannerColor: '#fff' }, /#rrggbb/],
    [{ avatarUrl: SVG_AS_PNG }, /PNG, JPEG/],
    [{ avatarUrl: 'javascript:alert(1)' }, /PNG, JPEG/],
    [{ avatarUrl: 'https://tracker.example/pixel.png' }, /PNG, JPEG/],
    [{ avatarUrl: png(Buffer.concat([PNG, Buffer.alloc(1024 * 1024)])) }, /at most 1 MiB/],
  ];
  for (const [change, re] of bad) await refused(a, 'update-profile', { ...valid, ...change }, re);

  const seen = [a, b].map((u) => next(u.socket, 'user-profile-updated'));
  a.socket.emit('update-profile', valid);
  for (const r of await Promise.all(seen)) {
    assert.deepEqual(r.payload, {
      userId: a.id, username: 'Annie', avatarUrl: png(), avatarDecoration: 'neon', bannerUrl: '', bannerColor: '#112233',
      bio: 'hi', customStatus: 'coding', globalBadges: [],
    });
  }
  // The stored avatar may be sent again unchanged; the old name is free again.
  const again = next(b.socket, 'user-profile-updated');
  a.socket.emit('update-profile', { ...valid, username: 'annie' });
  assert.equal((await again).payload.avatarUrl, png());
  assert.equal(server.controls.accountByName('ann'), null);
  assert.equal(server.controls.accountByName('ANNIE').id, a.id);
  // Fields left out keep their stored values, a stored colour that is not
  // #rrggbb included; null clears an image.
  server.store.accounts.get(a.id).bannerColor = 'blue';
  const partial = [
    [{ customStatus: 'away' }, { username: 'annie', customStatus: 'away', bio: 'hi', avatarDecoration: 'neon', avatarUrl: png(), bannerColor: 'blue' }],
    [{ avatarUrl: null, bio: '' }, { username: 'annie', customStatus: 'away', bio: '', avatarDecoration: 'neon', avatarUrl: '', bannerColor: 'blue' }],
    [{ bannerColor: '#abcdef', username: 'Ann2' }, { username: 'Ann2', customStatus: 'away', bio: '', avatarDecoration: 'neon', avatarUrl: '', bannerColor: '#abcdef' }],
  ];
  for (const [change, want] of partial) {
    const got = next(b.socket, 'user-profile-updated');
    a.socket.emit('update-profile', change);
    const { payload } = await got;
    assert.deepEqual(Object.fromEntries(Object.keys(want).map((k) => [k, payload[k]])), want, JSON.stringify(change));
  }
  await refused(a, 'update-profile', { bannerColor: 'blue' }, /#rrggbb/);
  assert.equal(server.controls.accountByName('ann2').id, a.id);
  await refused(a, 'link-google-account', { googleEmail: 'a@example.com', idToken: 'x.y.z' }, /not available/);
});

test('held answers wait for their release and then arrive in order', async () => {
  const [a, b] = [await user('ann'), await user('ben')];
  const hold = server.controls.hold('dm-history', { userId: a.id, match: (p) => p.targetId === b.id });
  a.socket.emit('get-dm-history', { targetId: b.id });
  const other = await ask(b, 'get-dm-history', { targetId: a.id }, 'dm-history');
  assert.equal(other.payload.targetId, a.id, 'answers outside the hold go out at once');
  await noneBefore(a.socket, ['dm-history']);
  assert.equal(hold.held(), 1);
  const got = next(a.socket, 'dm-history');
  hold.release();
  assert.equal((await got).payload.targetId, b.id);
});
