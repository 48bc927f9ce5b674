// The test server's message actions and threads, driven by real socket.io
// clients on loopback: who may react, edit, delete, pin, vote and run threads,
// as tables of allowed and refused callers. A refused action answers its
// caller with error-msg and changes nothing; an allowed one reaches every
// member who can see the channel.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { start } from '../server/index.mjs';
import { MAX_EMOJI_PER_MESSAGE } from '../server/features/actions.mjs';
import { NO_CONVERSATION_THREADS } from '../server/features/threads.mjs';
import { clientPool, settle } from './socket-clients.mjs';

let server;
const pool = clientPool(() => server);

before(async () => {
  server = await start({ port: 0 });
});
after(async () => {
  pool.closeAll();
  await server.close();
});
beforeEach(() => {
  pool.closeAll();
  server.controls.reset();
});

// A signed-in client that keeps every event it receives, in order.
async function user(name, globalBadges = []) {
  const socket = pool.client();
  const u = { socket, name, seen: [], waiters: new Set() };
  socket.onAny((event, payload) => {
    const item = { event, payload };
    u.seen.push(item);
    for (const w of [...u.waiters]) w(item);
  });
  socket.on('connect_error', (e) => u.seen.push({ event: 'connect_error', payload: String(e && e.message) }));
  socket.emit('auth-register', { username: name, password: 'secret12' });
  u.id = (await until(u, 'auth-success')).self.id;
  server.store.accounts.get(u.id).globalBadges = globalBadges;
  return u;
}

// The first event of that name (matching `accept`) received at or after
// position `from`; rejects after `timeout` ms without one.
function until(u, events, accept = () => true, from = 0, timeout = 60000) {
  const names = Array.isArray(events) ? events : [events];
  const ok = (item) => names.includes(item.event) && accept(item.payload, item.event);
  const had = u.seen.slice(from).find(ok);
  if (had) return Promise.resolve(names.length > 1 ? had : had.payload);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      u.waiters.delete(w);
      reject(new Error(`${u.name}: no ${names.join('/')} within ${timeout} ms (connected ${u.socket.connected}; got ${u.seen.map((e) => `${e.event} ${e.event === 'connect_error' ? e.payload : ''}`).join(', ')})`));
    }, timeout);
    const w = (item) => {
      if (!ok(item)) return;
      u.waiters.delete(w);
      clearTimeout(timer);
      resolve(names.length > 1 ? item : item.payload);
    };
    u.waiters.add(w);
  });
}

// Sends a request and answers what came back to the caller: the broadcast
// for that message, or the refusal.
async function attempt(u, event, payload, answer) {
  await settle(u);
  const from = u.seen.length;
  u.socket.emit(event, payload);
  const id = payload.messageId || payload.threadId || payload.parentMessageId;
  return until(u, [answer, 'error-msg'], (p, ev) => ev === 'error-msg' || (p && (p.messageId === id || p.threadId === id || p.parentMessageId === id)), from);
}

async function send(u, srvId, channelId, text, extra = {}) {
  const from = u.seen.length;
  u.socket.emit('send-message', { serverId: srvId, channelId, text, ...extra });
  return until(u, 'new-message', (m) => m.text === text, from);
}

// A server owned by `o` with members, one role per rule, a private channel
// seen only by holders of role-x, and a read-only channel.
async function community() {
  const o = await user('owner');
  const a = await user('alice');
  const b = await user('bob');
  const mod = await user('mod');
  const admin = await user('admin');
  const chan = await user('chanman');
  const viewer = await user('viewer');
  const boss = await user('boss', ['PROJECT_OWNER']);
  const dev = await user('dev', ['DEVELOPER']);
  const outsider = await user('outsider');
  const srv = server.controls.createServer(o.id, { name: 'Guild' });
  const everyone = `role-member-${srv.id}`;
  srv.roles.push(
    { id: 'role-mod', name: 'Mod', permissions: ['MANAGE_MESSAGES'], position: 5 },
    { id: 'role-chan', name: 'Chan', permissions: ['MANAGE_CHANNELS'], position: 5 },
    { id: 'role-x', name: 'X', permissions: [], position: 1 },
  );
  const general = srv.categories[0].channels[0].id;
  srv.categories[0].channels.push(
    { id: 'secret', name: 'secret', type: 'text', isPrivate: true, allowedRoles: ['role-x'], rolePermissions: {} },
    { id: 'news', name: 'news', type: 'text', isPrivate: false, allowedRoles: [], rolePermissions: { [everyone]: { canWrite: false } } },
  );
  for (const [u, roles] of [[a, []], [b, []], [mod, ['role-mod']], [admin, [`role-admin-${srv.id}`]], [chan, ['role-chan']], [viewer, ['role-x']], [boss, []], [dev, []]]) {
    server.controls.addMember(srv.id, u.id, [everyone, ...roles]);
  }
  return { o, a, b, mod, admin, chan, viewer, boss, dev, outsider, srv, srvId: srv.id, general };
}

const stored = (c, channelId, id) => server.controls.messages(c.srvId, channelId).find((m) => m.id === id);

test('edits: the author only; blank, long and foreign texts refused', async () => {
  const c = await community();
  const m = await send(c.a, c.srvId, c.general, 'original **md**');
  const edit = (u, newText, extra = {}) =>
    attempt(u, 'edit-message', { serverId: c.srvId, channelId: c.general, messageId: m.id, newText, ...extra }, 'message-edited');
  const cases = [
    [c.b, 'hijack', 'error-msg', /own messages/],
    [c.o, 'owner edit', 'error-msg', /own messages/],
    [c.boss, 'boss edit', 'error-msg', /own messages/],
    [c.outsider, 'x', 'error-msg', /not a member/],
    [c.a, '   ', 'error-msg', /empty/],
    [c.a, 'x'.repeat(16001), 'error-msg', /too long/],
    [c.a, 42, 'error-msg', /empty/],
    [c.a, 'fixed _it_', 'message-edited', null],
  ];
  for (const [u, text, want, re] of cases) {
    const r = await edit(u, text);
    assert.equal(r.event, want, `${u.name} ${String(text).slice(0, 20)}`);
    if (re) assert.match(r.payload, re);
  }
  assert.deepEqual([stored(c, c.general, m.id).text, stored(c, c.general, m.id).isEdited], ['fixed _it_', true]);
  // The wrong channel or a conversation does not find it.
  assert.match((await edit(c.a, 'x', { channelId: 'news' })).payload, /does not exist/);
  assert.match((await edit(c.a, 'x', { isDm: true, targetId: c.b.id })).payload, /does not exist/);
  // Every viewer got the edit.
  for (const u of [c.b, c.mod, c.o]) assert.equal((await until(u, 'message-edited')).newText, 'fixed _it_');
});

test('deletions: author, owner, MANAGE_MESSAGES, ALL and platform owners', async () => {
  const c = await community();
  const cases = [
    [c.b, false], [c.chan, false], [c.dev, false], [c.outsider, false],
    [c.a, true], [c.o, true], [c.mod, true], [c.admin, true], [c.boss, true],
  ];
  for (const [u, allowed] of cases) {
    const m = await send(c.a, c.srvId, c.general, `to delete by ${u.name}`);
    const r = await attempt(u, 'delete-message', { serverId: c.srvId, channelId: c.general, messageId: m.id }, 'message-deleted');
    assert.equal(r.event, allowed ? 'message-deleted' : 'error-msg', u.name);
    assert.equal(!stored(c, c.general, m.id), allowed, `${u.name}: stored message`);
  }
  // A refused deletion reaches nobody: the next broadcast B sees is the barrier.
  const m = await send(c.a, c.srvId, c.general, 'stays');
  await settle(c.b);
  const from = c.b.seen.length;
  assert.equal((await attempt(c.b, 'delete-message', { serverId: c.srvId, channelId: c.general, messageId: m.id }, 'message-deleted')).event, 'error-msg');
  await send(c.o, c.srvId, c.general, 'barrier');
  await until(c.b, 'new-message', (x) => x.text === 'barrier', from);
  assert.deepEqual(c.b.seen.slice(from).map((e) => e.event).filter((e) => e !== 'error-msg'), ['new-message']);
});

test('pins: staff only, toggled, with the time set and cleared', async () => {
  const c = await community();
  const m = await send(c.a, c.srvId, c.general, 'pin me');
  const pin = (u) => attempt(u, 'toggle-pin-message', { serverId: c.srvId, channelId: c.general, messageId: m.id }, 'message-pin-updated');
  const cases = [
    [c.a, null], [c.b, null], [c.chan, null], [c.outsider, null],
    [c.o, true], [c.mod, false], [c.admin, true], [c.boss, false],
  ];
  for (const [u, pinned] of cases) {
    const r = await pin(u);
    if (pinned === null) {
      assert.equal(r.event, 'error-msg', u.name);
      continue;
    }
    assert.equal(r.event, 'message-pin-updated', u.name);
    assert.deepEqual({ ...r.payload, pinnedAt: typeof r.payload.pinnedAt }, {
      serverId: c.srvId, channelId: c.general, isDm: false, targetId: null, dmKey: null, messageId: m.id, isPinned: pinned, pinnedAt: pinned ? 'number' : 'object',
    });
    assert.equal(stored(c, c.general, m.id).isPinned, pinned);
  }
  assert.equal((await until(c.b, 'message-pin-updated', (p) => p.isPinned === false)).messageId, m.id, 'members see pins live');
});

test('reactions: viewers only, short emoji, 20 per message, any text only a key', async () => {
  const c = await community();
  const m = await send(c.a, c.srvId, c.general, 'react to me');
  const secretMsg = await send(c.viewer, c.srvId, 'secret', 'hidden');
  const react = (u, emoji, messageId = m.id, channelId = c.general) =>
    attempt(u, 'toggle-reaction', { serverId: c.srvId, channelId, messageId, emoji, isDm: false, targetId: null }, 'message-reaction-updated');
  const cases = [
    [c.b, '👍', { '👍': ['bob'] }],
    [c.a, '👍', { '👍': ['bob', 'alice'] }],
    [c.b, '👍', { '👍': ['alice'] }],
    [c.b, '__proto__', { '👍': ['alice'], ['__proto__']: ['bob'] }],
    [c.b, 'e'.repeat(32), null],
    [c.b, 'e'.repeat(33), 'error-msg'],
    [c.b, '🔥'.repeat(5000), 'error-msg'],
    [c.b, '   ', 'error-msg'],
    [c.b, { toString: 1 }, 'error-msg'],
    [c.outsider, '👍', 'error-msg'],
  ];
  const names = new Map([[c.a.id, 'alice'], [c.b.id, 'bob']]);
  const readable = (map) => Object.fromEntries(Object.entries(map).map(([k, v]) => [k, v.map((id) => names.get(id))]));
  for (const [u, emoji, want] of cases) {
    const r = await react(u, emoji);
    if (want === 'error-msg') {
      assert.equal(r.event, 'error-msg', `${u.name} ${JSON.stringify(emoji).slice(0, 12)}`);
      continue;
    }
    assert.equal(r.event, 'message-reaction-updated');
    if (want) assert.deepEqual(readable(r.payload.reactions), want);
  }
  const kept = stored(c, c.general, m.id).reactions;
  assert.equal(Object.getPrototypeOf(kept), null);
  assert.deepEqual(kept.__proto__, [c.b.id]);
  assert.equal({}.length, undefined, 'no prototype was touched');
  // Twenty different emoji at most; an emoji already there can still be toggled.
  for (let i = Object.keys(kept).length; i < MAX_EMOJI_PER_MESSAGE; i++) assert.equal((await react(c.b, `e${i}`)).event, 'message-reaction-updated');
  assert.match((await react(c.a, 'one-more')).payload, /at most 20/);
  assert.equal((await react(c.a, '__proto__')).event, 'message-reaction-updated');
  // A private channel: its viewers only.
  assert.equal((await react(c.b, '👍', secretMsg.id, 'secret')).event, 'error-msg');
  assert.equal((await react(c.mod, '👍', secretMsg.id, 'secret')).event, 'error-msg');
  assert.equal((await react(c.viewer, '👍', secretMsg.id, 'secret')).event, 'message-reaction-updated');
  assert.equal((await react(c.chan, '👍', secretMsg.id, 'secret')).event, 'message-reaction-updated', 'channel managers see every channel');
  // A message named in another channel is not found there.
  assert.match((await react(c.b, '👍', m.id, 'news')).payload, /does not exist/);
});

test('votes: one per user, the same option takes it back, another moves it', async () => {
  const c = await community();
  const from = c.a.seen.length;
  c.a.socket.emit('send-message', { serverId: c.srvId, channelId: c.general, text: '', poll: { question: 'Lunch?', options: ['Pizza', 'Soup', 'Salad'] } });
  const m = await until(c.a, 'new-message', (x) => !!x.poll, from);
  const plain = await send(c.a, c.srvId, c.general, 'no poll here');
  const vote = (u, optionId, messageId = m.id) => attempt(u, 'vote-poll', { serverId: c.srvId, channelId: c.general, messageId, optionId }, 'poll-updated');
  const votesOf = (poll) => poll.options.map((o) => o.votes.map((id) => (id === c.a.id ? 'a' : id === c.b.id ? 'b' : '?')).join(''));
  const cases = [
    [c.a, 'opt_1', ['a', '', '']],
    [c.b, 'opt_1', ['ab', '', '']],
    [c.a, 'opt_1', ['b', '', '']],
    [c.a, 'opt_3', ['b', '', 'a']],
    [c.a, 'opt_2', ['b', 'a', '']],
    [c.b, 'opt_2', ['', 'ab', '']],
    [c.b, 'opt_9', 'error-msg'],
    [c.b, '__proto__', 'error-msg'],
    [c.b, 7, 'error-msg'],
    [c.outsider, 'opt_1', 'error-msg'],
  ];
  for (const [u, optionId, want] of cases) {
    const r = await vote(u, optionId);
    if (want === 'error-msg') {
      assert.equal(r.event, 'error-msg', `${u.name} ${optionId}`);
      continue;
    }
    assert.deepEqual(votesOf(r.payload.poll), want, `${u.name} ${optionId}`);
    assert.deepEqual(r.payload.poll.options.map((o) => o.text), ['Pizza', 'Soup', 'Salad']);
  }
  assert.deepEqual(votesOf(stored(c, c.general, m.id).poll), ['', 'ab', '']);
  assert.match((await vote(c.a, 'opt_1', plain.id)).payload, /no poll/);
  // Every member saw the counts in the same order.
  await settle(c.o);
  const seenByOwner = c.o.seen.filter((e) => e.event === 'poll-updated').map((e) => votesOf(e.payload.poll).join('|'));
  assert.deepEqual(seenByOwner, ['a||', 'ab||', 'b||', 'b||a', 'b|a|', '|ab|']);
});

// Sends a message in a conversation (a user id or a group id) and answers it as stored.
async function sendDm(u, targetId, text, extra = {}) {
  const from = u.seen.length;
  u.socket.emit('send-dm', { targetId, text, ...extra });
  return (await until(u, 'new-dm', (p) => p.message && p.message.text === text, from)).message;
}

test('conversations: parties react, pin and vote, the author alone edits and deletes, outsiders reach nothing', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const c = await user('cat');
  const group = server.controls.createGroup(a.id, [b.id], { name: 'Trio' });
  const direct = await sendDm(a, b.id, 'hello ben');
  const inGroup = await sendDm(b, group.id, 'hello group', { poll: { question: 'Lunch?', options: ['Pizza', 'Soup'] } });
  // Each caller names the conversation as they see it: the other user, or the group.
  const at = (u, m) => (m === direct ? (u === a ? b.id : a.id) : group.id);
  const act = (u, m, event, extra, answer) =>
    attempt(u, event, { isDm: true, targetId: at(u, m), isGroup: m !== direct, messageId: m.id, ...extra }, answer);
  const cases = [
    [b, direct, 'toggle-reaction', { emoji: '👍' }, 'dm-reaction-updated', null],
    [b, direct, 'toggle-reaction', { emoji: '__proto__' }, 'dm-reaction-updated', null],
    [b, direct, 'toggle-reaction', { emoji: 'x'.repeat(10000) }, '-', /not valid/],
    [b, direct, 'edit-message', { newText: 'hijack' }, '-', /own messages/],
    [a, direct, 'edit-message', { newText: '   ' }, '-', /empty/],
    [a, direct, 'edit-message', { newText: 'hello **ben**' }, 'dm-message-edited', null],
    [b, direct, 'toggle-pin-message', {}, 'message-pin-updated', null],
    [a, inGroup, 'vote-poll', { optionId: 'opt_9' }, '-', /option does not exist/],
    [a, inGroup, 'vote-poll', { optionId: 'opt_2' }, 'poll-updated', null],
    [a, inGroup, 'delete-message', {}, '-', /permission/],
    // Cat is in neither conversation: her own with Ann does not hold the
    // message, and the group is not hers.
    [c, direct, 'toggle-reaction', { emoji: '👍', targetId: a.id }, '-', /message does not exist/],
    [c, inGroup, 'vote-poll', { optionId: 'opt_1' }, '-', /conversation does not exist/],
    [b, inGroup, 'delete-message', {}, 'dm-message-deleted', null],
  ];
  for (const [u, m, event, extra, answer, refusal] of cases) {
    const r = await act(u, m, event, extra, answer);
    const label = `${u.name} ${event} ${JSON.stringify(extra).slice(0, 40)}`;
    if (refusal) assert.deepEqual([r.event, refusal.test(r.payload)], ['error-msg', true], label);
    else assert.equal(r.event, answer, label);
  }
  const directNow = server.controls.dmMessages(a.id, b.id)[0];
  assert.equal(directNow.text, 'hello **ben**');
  assert.equal(directNow.isEdited, true);
  assert.equal(directNow.isPinned, true);
  assert.deepEqual(Object.keys(directNow.reactions), ['👍', '__proto__']);
  assert.equal(Object.getPrototypeOf(directNow.reactions), null);
  assert.deepEqual(server.controls.dmMessages(a.id, group.id), []);
  // Both parties saw each change, each with the other party as the target;
  // nobody outside the conversation heard of any.
  const edited = await until(b, 'dm-message-edited');
  assert.deepEqual([edited.targetId, edited.newText, edited.dmKey], [a.id, 'hello **ben**', [a.id, b.id].sort().join('::')]);
  assert.equal((await until(a, 'message-pin-updated')).targetId, b.id);
  assert.equal((await until(b, 'poll-updated')).targetId, group.id);
  assert.equal((await until(a, 'dm-message-deleted')).messageId, inGroup.id);
  await settle(c);
  assert.deepEqual(c.seen.filter((e) => /^dm-|pin|poll/.test(e.event)), []);
  // Threads stay with server channels.
  const r = await attempt(a, 'create-thread', { isDm: true, targetId: b.id, parentMessageId: direct.id, threadName: 'x' }, '-');
  assert.deepEqual([r.event, r.payload], ['error-msg', NO_CONVERSATION_THREADS]);
});

test('threads: writers create and reply, viewers read only for themselves', async () => {
  const c = await community();
  const root = await send(c.a, c.srvId, c.general, 'a root');
  const newsRoot = await send(c.o, c.srvId, 'news', 'announcement');
  const secretRoot = await send(c.viewer, c.srvId, 'secret', 'hidden root');
  const create = (u, parentMessageId, channelId = c.general, threadName = 'Talk') =>
    attempt(u, 'create-thread', { serverId: c.srvId, channelId, parentMessageId, threadName }, 'thread-created');
  const cases = [
    [c.b, newsRoot.id, 'news', 'error-msg', /permission/],
    [c.b, secretRoot.id, 'secret', 'error-msg', /does not exist/],
    [c.outsider, root.id, c.general, 'error-msg', /not a member/],
    [c.b, 'msg_missing', c.general, 'error-msg', /does not exist/],
    [c.b, root.id, c.general, 'thread-created', null],
    [c.a, root.id, c.general, 'error-msg', /already has a thread/],
    [c.o, newsRoot.id, 'news', 'thread-created', null],
  ];
  for (const [u, id, ch, want, re] of cases) {
    const r = await create(u, id, ch);
    assert.equal(r.event, want, `${u.name} ${ch}`);
    if (re) assert.match(r.payload, re);
  }
  const created = await until(c.a, 'thread-created', (p) => p.parentMessageId === root.id);
  assert.deepEqual([created.threadName, created.thread.threadMeta.creatorId, created.thread.replies], ['Talk', c.b.id, []]);
  assert.deepEqual([stored(c, c.general, root.id).hasThread, stored(c, c.general, root.id).threadRepliesCount], [true, 0]);

  // Replies: writers only, counted on the root and in the broadcast.
  const reply = (u, text, threadId = root.id, channelId = c.general) =>
    attempt(u, 'send-thread-message', { serverId: c.srvId, channelId, threadId, text }, 'new-thread-message');
  const first = await reply(c.a, '  first  ');
  assert.deepEqual([first.payload.message.text, first.payload.repliesCount, first.payload.message.senderId], ['first', 1, c.a.id]);
  assert.equal((await reply(c.b, 'second')).payload.repliesCount, 2);
  assert.match((await reply(c.b, '   ')).payload, /empty/);
  assert.match((await reply(c.b, 'in news', newsRoot.id, 'news')).payload, /permission/);
  assert.match((await reply(c.b, 'nowhere', newsRoot.id, c.general)).payload, /does not exist/);
  assert.deepEqual([stored(c, c.general, root.id).threadRepliesCount, stored(c, c.general, root.id).threadReplyCount], [2, 2]);

  // thread-data answers the asking socket only, and only a viewer.
  const ask = (u, threadId = root.id, channelId = c.general) =>
    attempt(u, 'get-thread-data', { serverId: c.srvId, channelId, threadId }, 'thread-data');
  await settle(c.b);
  const fromB = c.b.seen.length;
  const data = await ask(c.a);
  assert.equal(data.event, 'thread-data');
  assert.deepEqual([data.payload.threadId, data.payload.rootMessage.text, data.payload.threadMeta.name, data.payload.replies.map((r) => r.text)], [root.id, 'a root', 'Talk', ['first', 'second']]);
  await send(c.a, c.srvId, c.general, 'barrier');
  await until(c.b, 'new-message', (x) => x.text === 'barrier', fromB);
  assert.equal(c.b.seen.slice(fromB).some((e) => e.event === 'thread-data'), false, 'nobody else gets the answer');
  await send(c.viewer, c.srvId, 'secret', 'secret thread root');
  const secretThreadRoot = (await until(c.viewer, 'new-message', (x) => x.text === 'secret thread root'));
  assert.equal((await create(c.viewer, secretThreadRoot.id, 'secret')).event, 'thread-created');
  assert.match((await ask(c.b, secretThreadRoot.id, 'secret')).payload, /does not exist/, 'a non-viewer of a private channel');
  assert.equal((await ask(c.viewer, secretThreadRoot.id, 'secret')).event, 'thread-data');
  assert.match((await ask(c.a, newsRoot.id, c.general)).payload, /does not exist/);
  assert.equal(c.b.seen.some((e) => e.event === 'thread-created' && e.payload.channelId === 'secret'), false, 'private threads reach viewers only');
});

test('thread deletion: root author, creator, channel managers and platform staff', async () => {
  const c = await community();
  const cases = [
    [c.b, false], [c.mod, false], [c.outsider, false],
    [c.a, true], [c.viewer, true], [c.o, true], [c.chan, true], [c.admin, true], [c.boss, true], [c.dev, true],
  ];
  for (const [u, allowed] of cases) {
    const root = await send(c.a, c.srvId, c.general, `root for ${u.name}`);
    // viewer creates every thread: the creator rule.
    c.viewer.socket.emit('create-thread', { serverId: c.srvId, channelId: c.general, parentMessageId: root.id, threadName: 'T' });
    await until(c.viewer, 'thread-created', (p) => p.parentMessageId === root.id);
    const r = await attempt(u, 'delete-thread', { serverId: c.srvId, channelId: c.general, threadId: root.id }, 'thread-deleted');
    assert.equal(r.event, allowed ? 'thread-deleted' : 'error-msg', u.name);
    const rootNow = stored(c, c.general, root.id);
    assert.deepEqual([rootNow.hasThread, !!server.controls.server(c.srvId).threads[root.id]], [!allowed, !allowed], u.name);
    if (allowed) assert.deepEqual([rootNow.threadName, rootNow.threadRepliesCount], [null, 0]);
  }
});

test('a thread starter opens its thread; a deleted root or a cleared channel takes its threads', async () => {
  const c = await community();
  const starter = await send(c.b, c.srvId, c.general, 'let us talk', { isThreadStarter: true, threadName: '  Plans  ' });
  assert.deepEqual([starter.hasThread, starter.threadName, starter.threadRepliesCount], [true, 'Plans', 0]);
  const data = await attempt(c.a, 'get-thread-data', { serverId: c.srvId, channelId: c.general, threadId: starter.id }, 'thread-data');
  assert.deepEqual([data.payload.threadMeta.creatorId, data.payload.threadMeta.creatorUsername, data.payload.threadMeta.name], [c.b.id, 'bob', 'Plans']);
  // The starter's author deletes the root: the thread goes with it, and members hear of both.
  const gone = await attempt(c.b, 'delete-message', { serverId: c.srvId, channelId: c.general, messageId: starter.id }, 'message-deleted');
  assert.equal(gone.event, 'message-deleted');
  assert.equal((await until(c.a, 'thread-deleted', (p) => p.threadId === starter.id)).channelId, c.general);
  assert.equal(Object.keys(server.controls.server(c.srvId).threads).length, 0);
  assert.match((await attempt(c.a, 'get-thread-data', { serverId: c.srvId, channelId: c.general, threadId: starter.id }, 'thread-data')).payload, /does not exist/);
  // Clearing drops the channel's threads and leaves other channels' threads.
  await send(c.a, c.srvId, c.general, 'one', { isThreadStarter: true, threadName: 'One' });
  await send(c.o, c.srvId, 'news', 'two', { isThreadStarter: true, threadName: 'Two' });
  const from = c.a.seen.length;
  c.o.socket.emit('clear-channel', { serverId: c.srvId, channelId: c.general });
  await until(c.a, 'channel-cleared', () => true, from);
  assert.deepEqual(Object.values(server.controls.server(c.srvId).threads).map((t) => t.threadMeta.name), ['Two']);
});

test('a held event reaches its user only when released', async () => {
  const c = await community();
  const hold = server.controls.holdNextEvent(c.a.id, 'new-message');
  const from = c.a.seen.length;
  await send(c.b, c.srvId, c.general, 'held');
  await hold.held;
  await send(c.b, c.srvId, c.general, 'not held');
  await until(c.a, 'new-message', (m) => m.text === 'not held', from);
  hold.release();
  await until(c.a, 'new-message', (m) => m.text === 'held', from);
  assert.deepEqual(c.a.seen.slice(from).filter((e) => e.event === 'new-message').map((e) => e.payload.text), ['not held', 'held']);
  // Released before the event comes: nothing is held.
  const early = server.controls.holdNextEvent(c.a.id, 'message-edited');
  early.release();
  const m = await send(c.a, c.srvId, c.general, 'edit me');
  assert.equal((await attempt(c.a, 'edit-message', { serverId: c.srvId, channelId: c.general, messageId: m.id, newText: 'edited' }, 'message-edited')).event, 'message-edited');
});
