// The test chat server's community and message flows, driven by real
// socket.io clients on loopback: creating, joining, leaving, reordering and
// sending, with every rule the client applies enforced on the server too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { moveChannelInRecord } from '../server/features/servers.mjs';
import { serverSuite, next, silent, createServer, join } from './socket-clients.mjs';

let server;
const { client, user } = serverSuite((started) => {
  server = started;
});

const leave = (u, serverId) => new Promise((resolve) => u.socket.emit('leave-server', { serverId }, resolve));
const textChannel = (srv) => srv.categories[0].channels[0].id;

test('create-server: checked input, a record owned by the creator, in its room', async () => {
  const a = await user('ann');
  const bad = [
    [{ name: '   ' }, /name/],
    [{ name: 'x'.repeat(33) }, /32/],
    [{ name: 'ok', icon: '12345' }, /4/],
    [null, /name/],
  ];
  for (const [payload, re] of bad) {
    const got = next(a.socket, ['server-created', 'error-msg']);
    a.socket.emit('create-server', payload);
    const r = await got;
    assert.equal(r.event, 'error-msg', JSON.stringify(payload));
    assert.match(r.payload, re);
  }
  const got = next(a.socket, 'server-created');
  a.socket.emit('create-server', { name: '  Weekend Gamers ', icon: ' 🎮 ' });
  const srv = (await got).payload;
  assert.equal(srv.name, 'Weekend Gamers');
  assert.equal(srv.icon, '🎮');
  assert.equal(srv.ownerId, a.id);
  assert.deepEqual(Object.keys(srv.memberRoles), [a.id]);
  assert.ok(srv.inviteCode.length >= 6);
  // Already in the room: a message there reaches the creator.
  const msg = next(a.socket, 'new-message');
  a.socket.emit('send-message', { serverId: srv.id, channelId: textChannel(srv), text: 'hi' });
  assert.equal((await msg).payload.text, 'hi');
});

test('join-server-code: by code in any case or by id; others see the new member', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const c = await user('cat');
  const srv = await createServer(a);
  const cases = [
    [b, '', 'error-msg', /invite code/],
    [b, 'NOPE-123', 'error-msg', /No server/],
    [b, ` ${srv.inviteCode.toLowerCase()} `, 'server-joined', null],
    [b, srv.inviteCode, 'error-msg', /already a member/],
    [c, srv.id, 'server-joined', null],
  ];
  for (const [u, code, want, re] of cases) {
    const seen = want === 'server-joined' ? next(a.socket, 'server-updated') : null;
    const r = await join(u, code);
    assert.equal(r.event, want, `${u.name} ${code}`);
    if (re) assert.match(r.payload, re);
    if (seen) {
      const upd = (await seen).payload;
      assert.ok(Object.keys(upd.memberRoles).includes(u.id));
      assert.equal(upd.messages, undefined, 'updates carry no history');
      assert.ok(r.payload.messages, 'the joiner gets the history');
    }
  }
  server.controls.server(srv.id).bans = [{ userId: 'usr_x', username: 'x', reason: '' }];
  const x = await user('xan');
  server.controls.server(srv.id).bans[0].userId = x.id;
  assert.match((await join(x, srv.inviteCode)).payload, /banned/);
});

test('leave-server: member, owner hand-over to an admin or the longest-standing member, sole owner deletes', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const c = await user('cat');
  const srv = await createServer(a);
  await join(b, srv.inviteCode);
  await join(c, srv.inviteCode);

  // A plain member: server-left to the leaver, the room sees the update.
  let left = next(c.socket, 'server-left');
  let upd = next(a.socket, 'server-updated');
  assert.deepEqual(await leave(c, srv.id), { success: true });
  assert.deepEqual((await left).payload, { serverId: srv.id, serverName: 'Guild' });
  assert.ok(!Object.keys((await upd).payload.memberRoles).includes(c.id));
  assert.deepEqual(await leave(c, srv.id), { success: false, error: 'You are not a member of this server.' });
  await silent(c.socket, ['new-message'], 100);

  // Owner with an admin among the members: the admin takes over (not the longest-standing member).
  await join(c, srv.inviteCode);
  server.controls.server(srv.id).memberRoles[c.id] = [`role-admin-${srv.id}`];
  upd = next(b.socket, 'server-updated');
  assert.deepEqual(await leave(a, srv.id), { success: true });
  assert.equal((await upd).payload.ownerId, c.id);

  // Owner without admins: the longest-standing member.
  await join(a, srv.inviteCode);
  upd = next(a.socket, 'server-updated');
  assert.deepEqual(await leave(c, srv.id), { success: true });
  assert.equal((await upd).payload.ownerId, b.id);

  // The sole member deletes the server.
  await leave(a, srv.id);
  const deleted = next(b.socket, 'server-deleted');
  assert.deepEqual(await leave(b, srv.id), { success: true, deleted: true });
  assert.deepEqual((await deleted).payload, { serverId: srv.id });
  assert.equal(server.controls.server(srv.id), undefined);
  assert.deepEqual(await leave(b, 'srv_missing'), { success: false, error: 'You are not a member of this server.' });
});

test('reorder-categories: managers only, the full id list, broadcast without history', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const srv = await createServer(a);
  await join(b, srv.inviteCode);
  const ids = srv.categories.map((c) => c.id);
  const reversed = [...ids].reverse();

  // A member without permission: refused, and told the real order again.
  const refused = next(b.socket, 'error-msg');
  const restore = next(b.socket, 'server-updated');
  b.socket.emit('reorder-categories', { serverId: srv.id, categoryIds: reversed });
  assert.match((await refused).payload, /permission/);
  assert.deepEqual((await restore).payload.categories.map((c) => c.id), ids);

  for (const bad of [[ids[0]], [ids[0], ids[0]], [ids[0], 'cat_other'], 'x', [...ids, 'cat_extra']]) {
    const got = next(a.socket, 'error-msg');
    a.socket.emit('reorder-categories', { serverId: srv.id, categoryIds: bad });
    assert.match((await got).payload, /does not match/, JSON.stringify(bad));
  }
  const seen = next(b.socket, 'server-updated');
  a.socket.emit('reorder-categories', { serverId: srv.id, categoryIds: reversed });
  const upd = (await seen).payload;
  assert.deepEqual(upd.categories.map((c) => c.id), reversed);
  assert.equal(upd.messages, undefined);

  // A member holding MANAGE_CHANNELS through a role may reorder.
  const s = server.controls.server(srv.id);
  s.roles.push({ id: 'mods', name: 'Mods', permissions: ['MANAGE_CHANNELS'], position: 5 });
  s.memberRoles[b.id] = ['mods'];
  const ok = next(a.socket, 'server-updated');
  b.socket.emit('reorder-categories', { serverId: srv.id, categoryIds: ids });
  assert.deepEqual((await ok).payload.categories.map((c) => c.id), ids);
});

test('reorder-channels: where a channel lands', () => {
  const record = () => ({
    categories: [
      { id: 'c1', channels: [{ id: 'a' }, { id: 'b' }, { id: 'c' }] },
      { id: 'c2', channels: [{ id: 'd' }] },
      { id: 'c3', channels: [] },
    ],
  });
  const layout = (r) => r.categories.map((c) => c.channels.map((ch) => ch.id).join('')).join('|');
  const cases = [
    // channel, target category, index, result
    ['a', 'c1', 2, 'bca|d|'], // dropped on the last row, moved down: after it
    ['c', 'c1', 0, 'cab|d|'], // dropped on the first row, moved up: before it
    ['a', 'c1', 3, 'bca|d|'], // the box's end
    ['b', 'c2', 0, 'ac|bd|'], // another category's header
    ['b', 'c2', 1, 'ac|db|'], // another category's end
    ['d', 'c3', 0, 'abc||d'], // an empty category's hint
    ['a', 'c2', 99, 'bc|da|'], // past the end: clamped
  ];
  for (const [ch, cat, index, want] of cases) {
    const r = record();
    assert.equal(moveChannelInRecord(r, ch, cat, index), true);
    assert.equal(layout(r), want, `${ch} -> ${cat}[${index}]`);
  }
  assert.equal(moveChannelInRecord(record(), 'zz', 'c1', 0), false);
  assert.equal(moveChannelInRecord(record(), 'a', 'zz', 0), false);
});

test('reorder-channels over the socket: permission and bad input refused', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const srv = await createServer(a);
  await join(b, srv.inviteCode);
  const [text, voice] = [srv.categories[0], srv.categories[1]];
  const move = { serverId: srv.id, targetCategoryId: voice.id, channelId: text.channels[0].id, targetIndex: 0 };
  const cases = [
    [b, move, /permission/],
    [a, { ...move, targetIndex: -1 }, /position/],
    [a, { ...move, targetIndex: '0' }, /position/],
    [a, { ...move, channelId: 'nope' }, /no longer exists/],
    [a, { ...move, targetCategoryId: 'nope' }, /no longer exists/],
  ];
  for (const [u, payload, re] of cases) {
    const got = next(u.socket, 'error-msg');
    u.socket.emit('reorder-channels', payload);
    assert.match((await got).payload, re, JSON.stringify(payload));
  }
  const seen = next(b.socket, 'server-updated');
  a.socket.emit('reorder-channels', move);
  const upd = (await seen).payload;
  assert.deepEqual(upd.categories[1].channels.map((c) => c.type), ['text', 'voice']);
  assert.deepEqual(upd.categories[0].channels, []);
});

test('send-message: membership, visibility, write rule and content checks', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const outsider = await user('out');
  const srv = await createServer(a);
  await join(b, srv.inviteCode);
  const s = server.controls.server(srv.id);
  const general = textChannel(srv);
  const everyone = `role-member-${srv.id}`;
  s.categories[0].channels.push(
    { id: 'ch_ro', name: 'announcements', type: 'text', rolePermissions: { [everyone]: { canRead: true, canWrite: false } } },
    { id: 'ch_secret', name: 'staff', type: 'text', isPrivate: true, allowedRoles: ['role-staff'] },
  );
  const bytes = (n) => `data:application/octet-stream;base64,${Buffer.alloc(n).toString('base64')}`;
  const send = (u, payload) => {
    // Only the sender's own echo (or a refusal) answers.
    const mine = (ev, m) => ev === 'error-msg' || m.senderId === u.id;
    const got = next(u.socket, ['new-message', 'error-msg'], 60000, mine);
    u.socket.emit('send-message', { serverId: srv.id, channelId: general, ...payload });
    return got;
  };
  const cases = [
    [outsider, { text: 'hi' }, /not a member/],
    [b, { serverId: 'srv_none', text: 'hi' }, /not a member/],
    [b, { channelId: 'ch_secret', text: 'hi' }, /does not exist/],
    [b, { channelId: s.categories[1].channels[0].id, text: 'hi' }, /does not exist/],
    [b, { channelId: 'ch_ro', text: 'hi' }, /permission/],
    [b, { text: '   ' }, /empty/],
    [b, { text: 42 }, /not valid/],
    [b, { text: 'x'.repeat(16001) }, /too long/],
    [b, { text: '', attachment: { name: 'a.txt', dataUrl: 'javascript:alert(1)' } }, /data or as a web address/],
    [b, { text: '', attachment: { name: 'a.txt', dataUrl: 'JaVaScRiPt:alert(1)' } }, /data or as a web address/],
    [b, { text: '', attachment: { name: 'big.bin', dataUrl: bytes(25 * 1024 * 1024 + 1) } }, /peer to peer/],
    [b, { voiceNote: { dataUrl: 'javascript:x', duration: 3 } }, /voice note/],
    // What the server files it checks against the data it holds.
    [b, { attachment: { name: 'a.bin', type: 'application/octet-stream', size: 10, dataUrl: bytes(4) } }, /size does not match/],
    [b, { attachment: { name: 'a.bin', type: 'application/octet-stream', size: '4x', dataUrl: bytes(4) } }, /size does not match/],
    [b, { attachment: { name: 'a.png', type: 'image/png', size: 4, dataUrl: bytes(4) } }, /type does not match/],
    ...[-1, 36001, Infinity, NaN, '5', null].map((duration) => [
      b, { voiceNote: { dataUrl: 'data:audio/webm;base64,AAAA', duration } }, /length is not valid/,
    ]),
    [b, { poll: { question: 'Q?', options: ['only one'] } }, /2 to 6/],
  ];
  for (const [u, payload, re] of cases) {
    const r = await send(u, payload);
    assert.equal(r.event, 'error-msg', JSON.stringify(payload).slice(0, 120));
    assert.match(r.payload, re);
  }
  // The read-only channel opens for a role that may write, and for the owner.
  s.roles.push({ id: 'role-writer', name: 'Writers', permissions: [], position: 2 });
  s.categories[0].channels[1].rolePermissions['role-writer'] = { canRead: true, canWrite: true };
  s.memberRoles[b.id] = [everyone, 'role-writer'];
  assert.equal((await send(b, { channelId: 'ch_ro', text: 'allowed' })).event, 'new-message');
  assert.equal((await send(a, { channelId: 'ch_ro', text: 'owner' })).event, 'new-message');

  // Exactly 25 MiB inline is accepted, and the server fills the sender itself.
  const okFile = await send(b, {
    text: '',
    attachment: { name: 'max.bin', type: 'application/octet-stream', size: 26214400, dataUrl: bytes(26214400) },
    p2pFile: { transferId: 'p2p_1_abcdefg', name: 'x.zip', size: 5, type: '', senderId: a.id, senderName: 'ann' },
  });
  assert.equal(okFile.event, 'new-message');
  const m = okFile.payload;
  assert.equal(m.attachment.dataUrl.length, bytes(26214400).length);
  assert.equal(m.attachment.size, 26214400);
  assert.equal(m.p2pFile.senderId, b.id, 'the sender cannot be forged');
  assert.equal(m.p2pFile.senderName, 'ben');
  assert.equal(m.senderId, b.id);
  assert.equal(m.username, 'ben');

  const poll = await send(b, { text: '', poll: { question: 'Best?', options: ['x', ' ', 'y'] } });
  assert.deepEqual(poll.payload.poll.options.map((o) => [o.text, o.votes]), [['x', []], ['y', []]]);
  const thread = await send(b, { text: 'start', isThreadStarter: true, threadName: 'Plans' });
  assert.deepEqual([thread.payload.hasThread, thread.payload.threadName, thread.payload.threadRepliesCount], [true, 'Plans', 0]);
});

test('send-message reaches only members who can see the channel, in order', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const srv = await createServer(a);
  await join(b, srv.inviteCode);
  const s = server.controls.server(srv.id);
  s.categories[0].channels.push({ id: 'ch_secret', name: 'staff', type: 'text', isPrivate: true, allowedRoles: ['role-staff'] });
  const got = next(a.socket, 'new-message');
  a.socket.emit('send-message', { serverId: srv.id, channelId: 'ch_secret', text: 'owners only' });
  assert.equal((await got).payload.text, 'owners only');
  await silent(b.socket, 'new-message');

  const texts = [];
  b.socket.on('new-message', (m) => texts.push(m.text));
  for (let i = 0; i < 5; i++) a.socket.emit('send-message', { serverId: srv.id, channelId: textChannel(srv), text: `m${i}` });
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(texts, ['m0', 'm1', 'm2', 'm3', 'm4']);
  assert.deepEqual(server.controls.messages(srv.id, textChannel(srv)).map((m) => m.text), texts);
});

test('slowmode: members wait, managers do not', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const srv = await createServer(a);
  await join(b, srv.inviteCode);
  const ch = server.controls.server(srv.id).categories[0].channels[0];
  ch.slowmode = 30;
  const send = (u, text) => {
    const got = next(u.socket, ['new-message', 'error-msg']);
    u.socket.emit('send-message', { serverId: srv.id, channelId: ch.id, text });
    return got;
  };
  assert.equal((await send(b, 'one')).event, 'new-message');
  const second = await send(b, 'two');
  assert.equal(second.event, 'error-msg');
  assert.match(second.payload, /^Slowmode is active\. Wait (30|29)s before sending\.$/);
  for (const t of ['x', 'y', 'z']) assert.equal((await send(a, t)).event, 'new-message', 'the owner is exempt');
});

test('clear-channel for staff; edits, deletions, reactions and clears through the controls', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const srv = await createServer(a);
  await join(b, srv.inviteCode);
  const ch = textChannel(srv);
  const sent = next(b.socket, 'new-message');
  a.socket.emit('send-message', { serverId: srv.id, channelId: ch, text: 'hello' });
  const msg = (await sent).payload;

  const refused = next(b.socket, 'error-msg');
  b.socket.emit('clear-channel', { serverId: srv.id, channelId: ch });
  assert.match((await refused).payload, /permission/);

  const events = [
    ['message-edited', () => server.controls.editMessage(srv.id, ch, msg.id, 'hello again'), { serverId: srv.id, channelId: ch, messageId: msg.id, newText: 'hello again' }],
    ['message-reaction-updated', () => server.controls.setReactions(srv.id, ch, msg.id, { '👍': [a.id] }), { serverId: srv.id, channelId: ch, messageId: msg.id, reactions: { '👍': [a.id] } }],
    ['message-deleted', () => server.controls.deleteMessage(srv.id, ch, msg.id), { serverId: srv.id, channelId: ch, messageId: msg.id }],
  ];
  for (const [event, act, want] of events) {
    const got = next(b.socket, event);
    act();
    assert.deepEqual((await got).payload, want, event);
  }
  assert.deepEqual(server.controls.messages(srv.id, ch), []);

  const cleared = next(b.socket, 'channel-cleared');
  a.socket.emit('clear-channel', { serverId: srv.id, channelId: ch });
  assert.deepEqual((await cleared).payload, { serverId: srv.id, channelId: ch });
});

// The ids, names, topics and texts of the private channel in a payload.
const PRIVATE_MARKS = ['ch_vault', 'vault-room', 'Vault topic', 'launch code', 'Vault thread'];
const leaks = (payload) => PRIVATE_MARKS.filter((mark) => JSON.stringify(payload).includes(mark));

test('each member receives the server as they may see it: join, sign-in and every update', async () => {
  const a = await user('ann');
  const srv = await createServer(a);
  const s = server.controls.server(srv.id);
  s.roles.push({ id: 'role-staff', name: 'Staff', permissions: [], position: 3 });
  s.roles.push({ id: 'role-mods', name: 'Mods', permissions: ['MANAGE_CHANNELS'], position: 4 });
  s.roles.push({ id: 'role-bouncer', name: 'Bouncer', permissions: ['BAN_MEMBERS'], position: 5 });
  // The private channel stands first, so a rule that takes "the first text channel" would pick it.
  s.categories[0].channels.unshift({
    id: 'ch_vault', name: 'vault-room', type: 'text', topic: 'Vault topic', isPrivate: true, allowedRoles: ['role-staff'],
  });
  s.bans.push({ userId: 'usr_gone', username: 'gone', reason: 'spam' });
  s.webhooks.push({ id: 'wh_secret', name: 'Deploys', channelId: textChannel(srv), source: 'custom' });
  const vaultMsg = server.controls.injectMessage(srv.id, 'ch_vault', { id: 'msg_vault', senderId: a.id, text: 'launch code 1234' });
  s.threads[vaultMsg.id] = { id: 'thr_vault', name: 'Vault thread', channelId: 'ch_vault', messages: [] };
  server.controls.injectMessage(srv.id, textChannel(srv), { id: 'msg_open', senderId: a.id, text: 'hello all' });
  s.threads.msg_open = { id: 'thr_open', name: 'Open thread', messages: [] };

  // A plain member: nothing of the vault, the bans or the webhooks, from any event.
  const b = await user('ben');
  const joined = (await join(b, srv.inviteCode)).payload;
  assert.deepEqual(leaks(joined), []);
  assert.deepEqual(joined.categories[0].channels.map((c) => c.id), [textChannel(srv)]);
  assert.deepEqual(Object.keys(joined.messages), [textChannel(srv)]);
  assert.deepEqual(Object.keys(joined.threads), ['msg_open'], 'a thread without a channel follows its starter message');
  assert.deepEqual([joined.bans, joined.webhooks], [[], []]);
  // The stored record is untouched.
  assert.equal(s.categories[0].channels[0].id, 'ch_vault');
  assert.equal(s.bans.length, 1);

  const signIn = async (u) => {
    const c = client();
    const ok = next(c, 'auth-success');
    c.emit('auth-login', { username: u.name, password: 'secret12' });
    return (await ok).payload.servers.find((x) => x.id === srv.id);
  };
  assert.deepEqual(leaks(await signIn(b)), [], 'sign-in');

  // Per member: the owner, a role holder, a channel manager and a ban holder
  // each receive what their permissions allow, in the same broadcast.
  const c = await user('cat');
  const d = await user('dan');
  const e = await user('eve');
  for (const u of [c, d, e]) await join(u, srv.inviteCode);
  s.memberRoles[c.id] = [`role-member-${srv.id}`, 'role-staff'];
  s.memberRoles[d.id] = ['role-mods'];
  s.memberRoles[e.id] = ['role-bouncer'];
  const updates = [a, b, c, d, e].map((u) => next(u.socket, 'server-updated'));
  server.controls.broadcastServerUpdate(srv.id);
  const [ua, ub, uc, ud, ue] = (await Promise.all(updates)).map((r) => r.payload);
  const hasVault = (u) => u.categories[0].channels.some((ch) => ch.id === 'ch_vault');
  assert.deepEqual([ua, ub, uc, ud, ue].map(hasVault), [true, false, true, true, false]);
  assert.deepEqual(leaks(ub), []);
  assert.deepEqual(leaks(ue), []);
  assert.deepEqual([ua, ub, uc, ud, ue].map((u) => u.bans.length), [1, 0, 0, 0, 1]);
  assert.deepEqual([ua, ub, uc, ud, ue].map((u) => u.webhooks.length), [1, 0, 0, 0, 0]);
  assert.ok([ua, ub, uc, ud, ue].every((u) => u.messages === undefined && u.threads === undefined), 'updates carry no history');

  // The view follows the roles: B given the role receives the channel and its history.
  s.memberRoles[b.id] = [`role-member-${srv.id}`, 'role-staff'];
  const withRole = await signIn(b);
  assert.deepEqual(Object.keys(withRole.messages).sort(), ['ch_vault', textChannel(srv)].sort());
  assert.deepEqual(Object.keys(withRole.threads).sort(), ['msg_open', 'msg_vault']);

  // A server the user creates: the whole record (the creator owns it).
  const own = await createServer(b, 'Mine');
  assert.equal(own.ownerId, b.id);
  assert.equal(own.categories[0].channels.length, 1);
});

test('a reply quotes the stored message of the channel, or nothing', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const srv = await createServer(a);
  await join(b, srv.inviteCode);
  const s = server.controls.server(srv.id);
  s.categories[0].channels.push({ id: 'ch_other', name: 'other', type: 'text' });
  const general = textChannel(srv);
  const original = server.controls.injectMessage(srv.id, general, { id: 'msg_orig', senderId: a.id, username: 'ann', text: 'the real words' });
  const elsewhere = server.controls.injectMessage(srv.id, 'ch_other', { id: 'msg_else', senderId: a.id, username: 'ann', text: 'other words' });
  const cases = [
    // replyTo sent, the quote filed
    [{ id: original.id, username: 'mallory', text: 'forged words' }, { id: 'msg_orig', senderId: a.id, username: 'ann', text: 'the real words' }],
    [{ id: 'msg_missing', username: 'someone', text: 'invented' }, undefined],
    [{ id: elsewhere.id, username: 'ann', text: 'other words' }, undefined],
    ['msg_orig', undefined],
  ];
  for (const [replyTo, want] of cases) {
    const got = next(b.socket, 'new-message', 2000, (_, m) => m.senderId === b.id);
    b.socket.emit('send-message', { serverId: srv.id, channelId: general, text: 'answer', replyTo });
    const m = (await got).payload;
    assert.deepEqual(m.replyTo, want, JSON.stringify(replyTo));
    assert.deepEqual(server.controls.messages(srv.id, general).at(-1).replyTo, want);
  }
});

test('attachments: a web address is a link unless it is a picture of the GIF service', async () => {
  const a = await user('ann');
  const srv = await createServer(a);
  const cases = [
    // sent attachment, filed type and size
    [{ name: 'x.png', type: 'image/png', size: 999, dataUrl: 'https://tracker.example/pixel.png' }, '', 0],
    [{ name: 'clip.mp4', type: 'video/mp4', dataUrl: 'http://tracker.example/clip.mp4' }, '', 0],
    [{ name: 'fun.gif', type: 'image/gif', size: 5, dataUrl: 'https://media.giphy.com/media/abc/giphy.gif' }, 'image/gif', 0],
    [{ name: 'evil.gif', type: 'image/gif', dataUrl: 'https://media.giphy.com.evil.example/a.gif' }, '', 0],
    // Inline data: the data URL's own type and the decoded size.
    [{ name: 'a.txt', type: 'text/plain', size: 3, dataUrl: 'data:text/plain;base64,YWJj' }, 'text/plain', 3],
    [{ name: 'b.bin', dataUrl: 'data:application/octet-stream;base64,YWI=' }, 'application/octet-stream', 2],
    [{ name: 'c.txt', type: 'TEXT/PLAIN; charset=utf-8', size: 1, dataUrl: 'data:text/plain;charset=utf-8;base64,YQ==' }, 'text/plain', 1],
  ];
  for (const [attachment, type, size] of cases) {
    const got = next(a.socket, ['new-message', 'error-msg']);
    a.socket.emit('send-message', { serverId: srv.id, channelId: textChannel(srv), text: '', attachment });
    const r = await got;
    assert.equal(r.event, 'new-message', JSON.stringify(r.payload));
    assert.deepEqual([r.payload.attachment.type, r.payload.attachment.size, r.payload.attachment.dataUrl], [type, size, attachment.dataUrl], attachment.name);
  }
  const note = next(a.socket, 'new-message');
  a.socket.emit('send-message', { serverId: srv.id, channelId: textChannel(srv), voiceNote: { dataUrl: 'data:audio/webm;base64,AAAA', duration: 7.9 } });
  assert.equal((await note).payload.voiceNote.duration, 7);
});

test('members who may see the same receive one update, built once', async () => {
  const a = await user('ann');
  const srv = await createServer(a);
  const s = server.controls.server(srv.id);
  const members = [];
  for (const name of ['ben', 'cat', 'dan']) {
    const u = await user(name);
    await join(u, srv.inviteCode);
    members.push(u);
  }
  s.roles.push({ id: 'role-staff', name: 'Staff', permissions: [], position: 3 });
  s.categories[0].channels.push({ id: 'ch_staff', name: 'staff', type: 'text', isPrivate: true, allowedRoles: ['role-staff'] });
  s.memberRoles[members[2].id] = ['role-staff'];
  const built = [];
  const { serverUpdateView } = server.ctx;
  server.ctx.serverUpdateView = (record, uid) => {
    built.push(uid);
    return serverUpdateView(record, uid);
  };
  try {
    const got = [a, ...members].map((u) => next(u.socket, 'server-updated'));
    server.controls.broadcastServerUpdate(srv.id);
    const views = (await Promise.all(got)).map((r) => r.payload.categories[0].channels.map((c) => c.id));
    assert.deepEqual(views.map((ids) => ids.includes('ch_staff')), [true, false, false, true]);
    assert.equal(built.length, 3, 'the owner, the two plain members together, the staff member');
  } finally {
    server.ctx.serverUpdateView = serverUpdateView;
  }
});
