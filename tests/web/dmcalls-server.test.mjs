// The test chat server's rules of direct-message calls, driven by real
// socket.io clients on loopback: ringing only online users, accepting only by
// a rung user, ending by the call's own id, the ring timeout, group calls and
// joining a running call.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverSuite, next, ask, noneBefore } from './socket-clients.mjs';

let server;
const pool = serverSuite((started) => {
  server = started;
});
const { user } = pool;

async function ring(caller, targetId, extra = {}) {
  const got = next(caller.socket, ['dm-call-outgoing', 'dm-call-failed']);
  caller.socket.emit('start-dm-call', { targetId, hasVideo: false, ...extra });
  return got;
}

// A one-to-one call of `a` to `b`, rung and accepted; answers the call id.
async function connected(a, b) {
  const rung = next(b.socket, 'incoming-dm-call');
  const out = await ring(a, b.id);
  assert.equal(out.event, 'dm-call-outgoing');
  const { callChannelId } = (await rung).payload;
  const accepted = next(a.socket, 'dm-call-accepted');
  const conn = next(b.socket, 'dm-call-connected');
  b.socket.emit('accept-dm-call', { callerId: a.id, callChannelId, isGroup: false });
  assert.equal((await accepted).payload.receiverId, b.id);
  assert.equal((await conn).payload.peerId, a.id);
  return callChannelId;
}

test('start-dm-call: ids by kind, the ring and its texts, refusals as dm-call-failed', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const off = await user('olga');
  off.socket.close();
  await new Promise((r) => setTimeout(r, 0));
  while (server.controls.online().includes(off.id)) await new Promise((r) => setTimeout(r, 20));

  const cases = [
    [off.id, /offline/],
    [a.id, /does not exist/],
    ['usr_missing', /does not exist/],
    [12, /does not exist/],
    ['grp_nothing', /does not exist/],
  ];
  for (const [target, reason] of cases) {
    const r = await ring(a, target);
    assert.equal(r.event, 'dm-call-failed', String(target));
    assert.match(r.payload.reason, reason);
  }
  assert.deepEqual(server.controls.dmCalls(), []);

  const rung = next(b.socket, 'incoming-dm-call');
  const stateB = next(b.socket, 'dm-call-state-changed');
  const out = await ring(a, b.id, { hasVideo: true });
  assert.equal(out.event, 'dm-call-outgoing');
  assert.match(out.payload.callChannelId, /^dm_call_(?!grp_)/);
  assert.deepEqual({ ...out.payload, callChannelId: 'x' }, { targetId: b.id, isGroup: false, callChannelId: 'x' });
  const r = (await rung).payload;
  assert.equal(r.callChannelId, out.payload.callChannelId);
  assert.equal(r.caller.id, a.id);
  assert.equal(r.caller.passwordHash, undefined);
  assert.equal(r.hasVideo, true);
  assert.equal(r.isGroup, false);
  assert.deepEqual((await stateB).payload, { callChannelId: r.callChannelId, active: true });
  // The caller sits in the call channel while it rings.
  assert.equal(server.controls.callOf(a.id), r.callChannelId);
  // A second ring in the same conversation is refused while the first runs.
  const again = await ring(b, a.id);
  assert.equal(again.event, 'dm-call-failed');
  assert.match(again.payload.reason, /already running/);
});

test('accept-dm-call only from a rung user; both sides connected; the list shows the call', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const c = await user('cat');
  const sent = next(b.socket, 'new-dm');
  a.socket.emit('send-dm', { targetId: b.id, text: 'call me' });
  await sent;
  const rung = next(b.socket, 'incoming-dm-call');
  await ring(a, b.id);
  const { callChannelId } = (await rung).payload;

  // Nobody else may take the call: not a third user, not the caller, not with a made-up id.
  for (const [u, id] of [[c, callChannelId], [a, callChannelId], [b, 'dm_call_forged']]) {
    const got = next(u.socket, 'dm-call-failed');
    u.socket.emit('accept-dm-call', { callerId: a.id, callChannelId: id, isGroup: false });
    assert.match((await got).payload.reason, /no longer ringing/);
  }
  assert.deepEqual(server.controls.callRooms().find((r) => r.id === callChannelId).members, [a.id]);

  const joined = next(a.socket, 'user-joined-voice');
  const accepted = next(a.socket, 'dm-call-accepted');
  const conn = next(b.socket, 'dm-call-connected');
  b.socket.emit('accept-dm-call', { callerId: a.id, callChannelId, isGroup: false });
  assert.equal((await joined).payload.user.id, b.id);
  const acc = (await accepted).payload;
  assert.deepEqual([acc.receiverId, acc.receiver.id, acc.callChannelId], [b.id, b.id, callChannelId]);
  const con = (await conn).payload;
  assert.deepEqual([con.peerId, con.peer.id, con.callChannelId], [a.id, a.id, callChannelId]);
  assert.deepEqual(server.controls.callRooms().find((r) => r.id === callChannelId).members.sort(), [a.id, b.id].sort());

  // Accepting twice is refused: the ring is spent.
  const twice = next(b.socket, 'dm-call-failed');
  b.socket.emit('accept-dm-call', { callerId: a.id, callChannelId, isGroup: false });
  assert.match((await twice).payload.reason, /no longer ringing/);

  // Signalling flows between the two, and the relay answers in their room.
  const offer = next(b.socket, 'signal-offer');
  a.socket.emit('signal-offer', { targetId: b.id, offer: { type: 'offer', sdp: 'v=0' } });
  assert.equal((await offer).payload.senderId, a.id);
  const caps = await ask(a.socket, 'sfu-get-rtp-capabilities', { channelId: callChannelId }, 30000);
  assert.ok(caps.rtpCapabilities, JSON.stringify(caps));

  const list = next(a.socket, 'dm-threads');
  a.socket.emit('get-dm-threads');
  const entry = (await list).payload.find((e) => e.id === b.id);
  assert.deepEqual([entry.hasActiveCall, entry.activeCallCount], [true, 2]);
  const active = await ask(a.socket, 'get-active-dm-call', { targetId: b.id, isGroup: false });
  assert.equal(active.active, true);
  assert.deepEqual(active.participants.sort(), [a.id, b.id].sort());
  assert.deepEqual(await ask(c.socket, 'get-active-dm-call', { targetId: a.id, isGroup: false }), { active: false, participants: [], callChannelId: null });
});

test('end-dm-call ends only the call it names; the other side hears dm-call-ended with the id', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const first = await connected(a, b);
  // A stale end naming another call ends nothing.
  a.socket.emit('end-dm-call', { targetId: b.id, callChannelId: 'dm_call_old' });
  await noneBefore(b.socket, ['dm-call-ended', 'user-left-voice']);
  assert.equal(server.controls.callOf(a.id), first);

  const ended = next(b.socket, 'dm-call-ended');
  const left = next(b.socket, 'user-left-voice');
  const stateB = next(b.socket, 'dm-call-state-changed', 15000, (_, p) => p.active === false);
  a.socket.emit('end-dm-call', { targetId: b.id, callChannelId: first });
  assert.deepEqual((await left).payload, { userId: a.id, channelId: first });
  assert.deepEqual((await ended).payload, { callChannelId: first });
  assert.deepEqual((await stateB).payload, { callChannelId: first, active: false });
  assert.equal(server.controls.callOf(a.id), null);
  assert.equal(server.controls.callOf(b.id), null);
  assert.deepEqual(server.controls.dmCalls(), []);
});

test('a caller hanging up while it rings closes the callee\'s ring; declining ends the call for the caller', async () => {
  const a = await user('ann');
  const b = await user('ben');
  let rung = next(b.socket, 'incoming-dm-call');
  const out = await ring(a, b.id);
  await rung;
  const ended = next(b.socket, 'dm-call-ended');
  a.socket.emit('end-dm-call', { targetId: b.id, callChannelId: out.payload.callChannelId });
  assert.deepEqual((await ended).payload, { callChannelId: out.payload.callChannelId });

  rung = next(b.socket, 'incoming-dm-call');
  const second = await ring(a, b.id);
  await rung;
  // A decline naming someone else's call does nothing.
  b.socket.emit('decline-dm-call', { callerId: 'usr_other' });
  await noneBefore(a.socket, ['dm-call-declined']);
  const declined = next(a.socket, 'dm-call-declined');
  b.socket.emit('decline-dm-call', { callerId: a.id });
  assert.equal((await declined).payload.username, 'ben');
  await noneBefore(a.socket, ['dm-call-ended']);
  assert.equal(server.controls.callOf(a.id), null);
  assert.ok(!server.controls.dmCalls().some((c) => c.id === second.payload.callChannelId));
});

test('an unanswered ring times out: the caller hears why, the callee\'s ring closes', async () => {
  const a = await user('ann');
  const b = await user('ben');
  server.controls.setRingTimeout(200);
  const rung = next(b.socket, 'incoming-dm-call');
  const out = await ring(a, b.id);
  await rung;
  const failed = next(a.socket, 'dm-call-failed');
  const endedA = next(a.socket, 'dm-call-ended');
  const endedB = next(b.socket, 'dm-call-ended');
  assert.equal((await failed).payload.reason, 'No answer.');
  assert.equal((await endedA).payload.callChannelId, out.payload.callChannelId);
  assert.equal((await endedB).payload.callChannelId, out.payload.callChannelId);
  assert.equal(server.controls.callOf(a.id), null);
});

test('accepting while in a voice channel frees the old seat; a dropped party ends a one-to-one call after the grace', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const srv = server.controls.createServer(b.id, { name: 'Guild' });
  const voice = srv.categories[1].channels[0];
  const seat = next(b.socket, 'voice-channel-joined');
  b.socket.emit('join-voice', { serverId: srv.id, channelId: voice.id });
  await seat;
  const call = await connected(a, b);
  assert.equal(server.controls.callOf(b.id), call);
  assert.ok(!server.controls.callRooms().some((r) => r.id === voice.id));

  server.controls.setVoiceGrace(100);
  const ended = next(b.socket, 'dm-call-ended');
  a.socket.disconnect();
  assert.deepEqual((await ended).payload, { callChannelId: call });
  assert.equal(server.controls.callOf(b.id), null);
});

test('group calls: every online member is rung, each accepter connects to those present, the last to leave ends it; joining a running call', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const c = await user('cat');
  const d = await user('dan');
  const outsider = await user('eve');
  const group = server.controls.createGroup(a.id, [b.id, c.id, d.id], { name: 'Crew' });

  const rings = [b, c, d].map((u) => next(u.socket, 'incoming-dm-call'));
  const out = await ring(a, group.id, { isGroup: true });
  assert.equal(out.event, 'dm-call-outgoing');
  const id = out.payload.callChannelId;
  assert.match(id, /^dm_call_grp_/);
  for (const r of await Promise.all(rings)) {
    assert.deepEqual([r.payload.isGroup, r.payload.groupId, r.payload.groupName, r.payload.callChannelId], [true, group.id, 'Crew', id]);
  }
  // Not a member: no ring to take, no call to join.
  const refused = next(outsider.socket, 'dm-call-failed');
  outsider.socket.emit('accept-dm-call', { callerId: a.id, callChannelId: id, isGroup: true, groupId: group.id });
  await refused;
  assert.equal((await ask(outsider.socket, 'join-active-dm-call', { targetId: group.id, isGroup: true })).success, false);

  const joinedA = next(a.socket, 'user-joined-voice');
  const connB = next(b.socket, 'dm-group-call-connected');
  b.socket.emit('accept-dm-call', { callerId: a.id, callChannelId: id, isGroup: true, groupId: group.id });
  assert.deepEqual((await connB).payload.members.map((m) => m.id), [a.id]);
  assert.equal((await joinedA).payload.user.id, b.id);
  // A group accept makes no one-to-one acceptance.
  await noneBefore(a.socket, ['dm-call-accepted']);

  const connC = next(c.socket, 'dm-group-call-connected');
  c.socket.emit('accept-dm-call', { callerId: a.id, callChannelId: id, isGroup: true, groupId: group.id });
  assert.deepEqual((await connC).payload.members.map((m) => m.id).sort(), [a.id, b.id].sort());

  // The caller leaves: the call goes on for the others.
  a.socket.emit('end-dm-call', { targetId: group.id, callChannelId: id });
  const active = await ask(d.socket, 'get-active-dm-call', { targetId: group.id, isGroup: true });
  assert.deepEqual([active.active, active.participants.sort()], [true, [b.id, c.id].sort()]);

  // dan joins the running call from the banner.
  const joinedB = next(b.socket, 'user-joined-voice');
  const joinD = await ask(d.socket, 'join-active-dm-call', { targetId: group.id, isGroup: true });
  assert.equal(joinD.success, true);
  assert.equal(joinD.callChannelId, id);
  assert.deepEqual(joinD.members.map((m) => m.id).sort(), [b.id, c.id].sort());
  assert.equal((await joinedB).payload.user.id, d.id);

  for (const u of [b, c]) u.socket.emit('end-dm-call', { targetId: group.id, callChannelId: id });
  const ended = next(d.socket, 'dm-call-state-changed', 15000, (_, p) => p.active === false);
  d.socket.emit('end-dm-call', { targetId: group.id, callChannelId: id });
  await ended;
  assert.deepEqual(server.controls.dmCalls(), []);
  assert.equal((await ask(d.socket, 'join-active-dm-call', { targetId: group.id, isGroup: true })).error, 'No call is running in this conversation.');
});
