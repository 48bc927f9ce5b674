// What the test chat server tells one user about another, driven by real
// socket.io clients on loopback: who sits in a call reaches only those who may
// see the call, events of a private stage only those who may see the stage,
// and a linked e-mail address only its owner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverSuite, next, noneBefore } from './socket-clients.mjs';

let server;
const pool = serverSuite((started) => {
  server = started;
});
const { user } = pool;

const VAULT = 'ch-vault';
const VAULT_STAGE = 'ch-vault-stage';
const OPEN_STAGE = 'ch-open-stage';
const PRESENCE = ['user-joined-voice', 'user-left-voice', 'user-state-changed', 'peer-media-state', 'peer-status-update'];
const channel = (id, type, extra = {}) => ({ id, name: id, type, topic: '', isPrivate: false, allowedRoles: [], rolePermissions: {}, userLimit: 0, ...extra });

// A server of `owner` with `vip` (holds "VIP"), `plain` (a member without it)
// and two private channels only "VIP" may see, and a public stage.
function guild(owner, vip, plain) {
  const c = server.controls;
  const srv = c.createServer(owner.id, { name: 'Guild' });
  const everyone = srv.roles.find((r) => r.isEveryone).id;
  srv.roles.push({ id: 'role-vip', name: 'VIP', color: '#ff0000', badge: '', position: 2, isEveryone: false, permissions: ['SEND_MESSAGES', 'CONNECT_VOICE'] });
  srv.categories[1].channels.push(
    channel(VAULT, 'voice', { isPrivate: true, allowedRoles: ['role-vip'] }),
    channel(VAULT_STAGE, 'stage', { isPrivate: true, allowedRoles: ['role-vip'] }),
    channel(OPEN_STAGE, 'stage'),
  );
  c.addMember(srv.id, owner.id);
  c.addMember(srv.id, vip.id, [everyone, 'role-vip']);
  c.addMember(srv.id, plain.id, [everyone]);
  return srv;
}

// Every event of `names` a socket receives from now on.
function record(socket, names) {
  const seen = [];
  for (const name of names) socket.on(name, (payload) => seen.push([name, payload]));
  return seen;
}

async function joinVoice(u, serverId, channelId) {
  const got = next(u.socket, ['voice-channel-joined', 'error-msg']);
  u.socket.emit('join-voice', { serverId, channelId });
  const r = await got;
  assert.equal(r.event, 'voice-channel-joined', JSON.stringify(r.payload));
}

// A one-to-one conversation call from `a` to `b`, accepted; answers its id.
async function dmCall(a, b) {
  const rung = next(b.socket, 'incoming-dm-call');
  a.socket.emit('start-dm-call', { targetId: b.id, hasVideo: false });
  const { callChannelId } = (await rung).payload;
  const connected = next(b.socket, 'dm-call-connected');
  b.socket.emit('accept-dm-call', { callerId: a.id, callChannelId, isGroup: false });
  await connected;
  return callChannelId;
}

test('who sits in a call, speaks or shows a camera reaches only those who may see the call', async () => {
  const cases = [
    // [call, how the mover enters it, who may see it, who may not]
    ['private voice channel', async (g) => joinVoice(g.vip, g.srv.id, VAULT), ['owner'], ['plain', 'outsider']],
    ['private stage', async (g) => joinVoice(g.vip, g.srv.id, VAULT_STAGE), ['owner'], ['plain', 'outsider']],
    ['conversation call', async (g) => dmCall(g.vip, g.owner), ['owner'], ['plain', 'outsider']],
  ];
  for (const [name, enter, viewers, blind] of cases) {
    server.controls.reset();
    const g = { owner: await user('ann'), vip: await user('vic'), plain: await user('pat'), outsider: await user('sam') };
    g.srv = guild(g.owner, g.vip, g.plain);
    const seen = Object.fromEntries(Object.keys(g).filter((k) => k !== 'srv').map((k) => [k, record(g[k].socket, PRESENCE)]));

    await enter(g);
    const callId = server.controls.callOf(g.vip.id);
    assert.ok(callId, name);
    g.vip.socket.emit('voice-status-update', { isSpeaking: true });
    g.vip.socket.emit('media-state-change', { isVideoOn: true });
    g.vip.socket.emit('voice-status-update', { isSpeaking: false });

    for (const who of ['owner', 'plain', 'outsider']) await noneBefore(g[who].socket, []);

    for (const who of viewers) {
      const states = seen[who].filter(([e, p]) => e === 'user-state-changed' && p.id === g.vip.id);
      assert.ok(states.some(([, p]) => p.currentVoice === callId && p.isVideoOn === true), `${name}: ${who} sees the call`);
    }
    for (const who of blind) {
      const learnt = seen[who].filter(([, p]) => JSON.stringify(p).includes(g.vip.id) || JSON.stringify(p).includes(callId));
      assert.deepEqual(learnt, [], `${name}: ${who} learns nothing of the call`);
    }

    // Leaving is told to those who saw the call, and to nobody else.
    g.vip.socket.emit(name === 'conversation call' ? 'end-dm-call' : 'leave-voice', { callChannelId: callId });
    await next(g.owner.socket, 'user-state-changed', 60000, (_, p) => p.id === g.vip.id && p.currentVoice === null);
    for (const who of blind) {
      await noneBefore(g[who].socket, []);
      const learnt = seen[who].filter(([, p]) => JSON.stringify(p).includes(g.vip.id));
      assert.deepEqual(learnt, [], `${name}: ${who} learns nothing of the leave`);
    }
  }
});

test('sign-in lists show the call only to those who may see it', async () => {
  const owner = await user('ann');
  const vip = await user('vic');
  const plain = await user('pat');
  const outsider = await user('sam');
  const srv = guild(owner, vip, plain);
  await joinVoice(vip, srv.id, VAULT);
  const cases = [[owner, VAULT], [plain, null], [outsider, null], [vip, VAULT]];
  for (const [u, want] of cases) {
    const socket = await pool.secondSocket(u);
    const again = next(socket, 'auth-success');
    socket.emit('auth-login', { username: u.name, password: 'secret12' });
    const { payload } = await again;
    for (const list of ['allUsers', 'users']) {
      const entry = payload[list].find((a) => a.id === vip.id);
      assert.equal(entry.currentVoice, want, `${u.name} ${list}`);
    }
  }
});

test('events of a private stage reach only those who may see the stage', async () => {
  const owner = await user('ann');
  const vip = await user('vic');
  const plain = await user('pat');
  const srv = guild(owner, vip, plain);
  const create = async (title, channelId) => {
    const got = next(owner.socket, ['server-updated', 'error-msg']);
    owner.socket.emit('create-server-event', { serverId: srv.id, title, channelId, startTime: '2026-05-12T18:00', description: '' });
    assert.equal((await got).event, 'server-updated');
    return server.controls.server(srv.id).events.find((e) => e.title === title);
  };
  await create('Open night', OPEN_STAGE);
  for (const u of [vip, plain]) await noneBefore(u.socket, []);
  const updates = { owner: next(owner.socket, 'server-updated'), vip: next(vip.socket, 'server-updated'), plain: next(plain.socket, 'server-updated') };
  const secret = await create('Vault night', VAULT_STAGE);
  const listed = [['owner', ['Open night', 'Vault night']], ['vip', ['Open night', 'Vault night']], ['plain', ['Open night']]];
  for (const [who, titles] of listed) {
    assert.deepEqual((await updates[who]).payload.events.map((e) => e.title), titles, who);
  }

  const started = { owner: next(owner.socket, 'server-event-started'), vip: next(vip.socket, 'server-event-started') };
  const plainSeen = record(plain.socket, ['server-event-started', 'server-updated']);
  owner.socket.emit('start-server-event', { serverId: srv.id, eventId: secret.id });
  for (const who of ['owner', 'vip']) assert.equal((await started[who]).payload.event.id, secret.id, who);
  await noneBefore(plain.socket, []);
  assert.deepEqual(plainSeen.filter(([e]) => e === 'server-event-started'), []);
  for (const [, p] of plainSeen) assert.deepEqual(p.events.map((e) => e.title), ['Open night']);

  // Interest in an event one may not see is refused like a missing one.
  const refused = next(plain.socket, 'error-msg');
  plain.socket.emit('toggle-event-interested', { serverId: srv.id, eventId: secret.id });
  assert.match((await refused).payload, /no longer exists/);
  assert.deepEqual(server.controls.server(srv.id).events.find((e) => e.id === secret.id).interestedUserIds, []);
});

test('a linked e-mail address reaches its owner only, on every road an account travels', async () => {
  const EMAIL = 'lin@example.com';
  await server.controls.createUser({ username: 'lin', password: 'secret12', googleEmail: EMAIL });
  const other = await user('oli');
  const srv = server.controls.createServer(other.id, { name: 'Guild' });
  server.controls.addMember(srv.id, other.id);
  const seen = record(other.socket, ['user-connected', 'user-state-changed', 'user-joined-voice', 'voice-channel-joined', 'user-profile-updated', 'dm-history', 'new-dm']);

  // The owner signs in: their own record has the address.
  const socket = pool.client();
  const signedIn = next(socket, 'auth-success');
  socket.emit('auth-login', { username: 'lin', password: 'secret12' });
  const own = (await signedIn).payload;
  assert.equal(own.self.googleEmail, EMAIL);
  const lin = { socket, id: own.self.id, name: 'lin' };
  server.controls.addMember(srv.id, lin.id);

  // Voice: joining, state changes, the members list of a later joiner.
  await joinVoice(lin, srv.id, srv.categories[1].channels[0].id);
  const ownState = next(lin.socket, 'user-state-changed', 60000, (_, p) => p.isVideoOn === true);
  lin.socket.emit('media-state-change', { isVideoOn: true });
  assert.equal((await ownState).payload.googleEmail, EMAIL);
  await joinVoice(other, srv.id, srv.categories[1].channels[0].id);

  // Conversations and profiles.
  lin.socket.emit('send-dm', { targetId: other.id, text: 'hello' });
  assert.equal((await next(other.socket, ['new-dm', 'error-msg'])).event, 'new-dm');
  other.socket.emit('get-dm-history', { targetId: lin.id });
  lin.socket.emit('update-profile', { username: 'lin', customStatus: 'here', bio: '', avatarDecoration: 'none', bannerColor: '#112233', avatarUrl: '', bannerUrl: '' });
  assert.equal((await next(lin.socket, ['user-profile-updated', 'error-msg'])).event, 'user-profile-updated');

  // The other user signs in again and lists everyone.
  const relist = pool.client();
  const listed = next(relist, 'auth-success');
  relist.emit('auth-login', { username: 'oli', password: 'secret12' });
  const lists = (await listed).payload;
  await noneBefore(other.socket, []);

  const roads = seen.map(([e]) => e);
  for (const e of ['user-connected', 'user-state-changed', 'voice-channel-joined', 'dm-history', 'user-profile-updated']) {
    assert.ok(roads.includes(e), `${e} was seen`);
  }
  assert.ok(lists.allUsers.some((a) => a.id === lin.id));
  for (const [e, p] of [...seen, ['auth-success', lists]]) {
    assert.ok(!JSON.stringify(p).includes(EMAIL), `${e} carries the address`);
  }
});
