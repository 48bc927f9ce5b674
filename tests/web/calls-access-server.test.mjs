// The seat in a call follows the right to be there, driven by real socket.io
// clients on loopback: every way of losing access to a server channel or a
// group ends the seat, the relay's transports and the signalling at once;
// a signed-out socket holds no seat; of several pages of one account only
// the one holding the seat leaves it; a seat taken over by a new page is
// announced like a new one; a ring answered on one page closes on the others.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverSuite, next, silent, ask, settle } from './socket-clients.mjs';

let server;
const pool = serverSuite((started) => {
  server = started;
});

const VIP = 'role-vip';
const STAFF = 'role-staff';

// A user signed up on one socket, with the token a second page would reuse.
async function account(name) {
  const socket = pool.client();
  const ok = next(socket, 'auth-success', 30000);
  socket.emit('auth-register', { username: name, password: 'secret12' });
  const { payload } = await ok;
  return { socket, id: payload.self.id, name, token: payload.token };
}

// Another page of the same browser: signed in with the stored token.
async function secondPage(u) {
  const socket = pool.client();
  const ok = next(socket, 'auth-success');
  socket.emit('auth-token', { token: u.token });
  await ok;
  return socket;
}

// ann owns a server with ben and cat; its voice channel admits the VIP role
// (ben holds it) once made private; nobody holds the staff role.
function guild(ann, ben, cat) {
  const c = server.controls;
  const srv = c.createServer(ann.id, { name: 'Guild' });
  for (const id of [VIP, STAFF]) srv.roles.push({ id, name: id, color: '#ffaa00', badge: '', permissions: [], position: 1, isEveryone: false });
  for (const u of [ann, ben, cat]) c.addMember(srv.id, u.id);
  srv.memberRoles[ben.id].push(VIP);
  return { srv, voice: srv.categories[1].channels[0] };
}

async function joinVoice(socket, serverId, channelId) {
  const got = next(socket, ['voice-channel-joined', 'error-msg']);
  socket.emit('join-voice', { serverId, channelId });
  const r = await got;
  assert.equal(r.event, 'voice-channel-joined', JSON.stringify(r.payload));
  return r.payload;
}

// ann, ben and cat in a server of ann's; the first `seated` of them (in
// that order) joined its voice channel.
async function threeInVoice(seated) {
  const ann = await account('ann');
  const ben = await account('ben');
  const cat = await account('cat');
  const { srv, voice } = guild(ann, ben, cat);
  for (const who of [ann, ben, cat].slice(0, seated)) await joinVoice(who.socket, srv.id, voice.id);
  return { ann, ben, cat, srv, voice };
}

// ann and ben in the voice channel of a server of three; ben's only page
// has just dropped (his seat is held for the grace period).
async function benDroppedFromCall() {
  const { ann, ben, cat, srv, voice } = await threeInVoice(2);
  const gone = next(ann.socket, 'user-disconnected');
  ben.socket.close();
  await gone;
  return { ann, ben, cat, srv, voice };
}

const leftEvent = (socket, userId) => next(socket, 'user-left-voice', 60000, (_, p) => p && p.userId === userId);

// ben's recv transport in the relay room of his call.
const openTransport = (socket, channelId) => ask(socket, 'sfu-create-transport', { channelId, direction: 'recv' }, 30000);

// The ways ben loses the right to his voice seat; `act` runs with the users and the server.
const SERVER_CAUSES = [
  ['kicked', ({ ann, ben, srv }) => ann.socket.emit('kick-user', { serverId: srv.id, targetId: ben.id, reason: '' })],
  ['banned', ({ ann, ben, srv }) => ann.socket.emit('ban-user', { serverId: srv.id, targetId: ben.id, reason: '' })],
  ['leaves the server', ({ ben, srv }) => ben.socket.emit('leave-server', { serverId: srv.id }, () => {})],
  ['loses the role of the private channel', ({ ann, ben, srv, voice }) => {
    Object.assign(voice, { isPrivate: true, allowedRoles: [VIP] });
    ann.socket.emit('toggle-user-role', { serverId: srv.id, roleId: VIP, targetId: ben.id });
  }],
  ['sees the channel made private to another role', ({ ann, srv, voice }) =>
    ann.socket.emit('edit-channel', { serverId: srv.id, channelId: voice.id, name: voice.name, isPrivate: true, allowedRoles: [STAFF] })],
  ['sees the channel deleted', ({ ann, srv, voice }) => ann.socket.emit('delete-channel', { serverId: srv.id, channelId: voice.id })],
  ['sees the server deleted', ({ ann, srv }) => ann.socket.emit('delete-server', { serverId: srv.id })],
];

test('losing access to a server voice channel ends the seat, the relay transports and the signalling; every page of the member is told', async (t) => {
  for (const [cause, act] of SERVER_CAUSES) {
    await t.test(`ben ${cause}`, async () => {
      server.controls.reset();
      pool.closeAll();
      const ann = await account('ann');
      const ben = await account('ben');
      const cat = await account('cat');
      const benOther = await secondPage(ben);
      const { srv, voice } = guild(ann, ben, cat);
      await joinVoice(ann.socket, srv.id, voice.id);
      await joinVoice(ben.socket, srv.id, voice.id);
      const transport = await openTransport(ben.socket, voice.id);
      assert.ok(transport.id, JSON.stringify(transport));
      assert.deepEqual(server.controls.relayRoom(voice.id).transports.map((x) => x.userId), [ben.id]);

      const annHears = leftEvent(ann.socket, ben.id);
      const benHears = leftEvent(ben.socket, ben.id);
      const otherHears = leftEvent(benOther, ben.id);
      const benState = next(ben.socket, 'user-state-changed', 60000, (_, a) => a.id === ben.id && !a.currentVoice);
      act({ ann, ben, cat, srv, voice });
      // The seat is gone; whoever may see the channel hears ben go.
      const seen = await benHears;
      assert.deepEqual(seen.payload, { userId: ben.id, channelId: voice.id, reason: 'access' });
      assert.equal((await otherHears).payload.reason, 'access');
      assert.equal((await benState).event, 'user-state-changed');
      assert.equal(server.controls.callOf(ben.id), null);
      if (cause !== 'sees the channel deleted' && cause !== 'sees the server deleted') {
        assert.equal((await annHears).payload.channelId, voice.id);
      }
      assert.deepEqual(server.controls.relayRoom(voice.id).transports, []);
      // Nothing of the call goes on for ben: no signal reaches ann, the relay refuses him.
      ben.socket.emit('signal-offer', { targetId: ann.id, offer: { type: 'offer', sdp: 'v=0' } });
      await silent(ann.socket, 'signal-offer');
      assert.deepEqual(await ask(ben.socket, 'sfu-get-producers', { channelId: voice.id }), { error: 'You are not in this call.' });
    });
  }
});

test('every signalling and relay request checks access at that moment: a member who lost it is out on the next request', async () => {
  const { ann, ben, cat, srv, voice } = await threeInVoice(3);
  // Access ends without any request of the server's own (as a change the
  // server made elsewhere would): ben's next signal is dropped and ends his seat.
  const ch = server.controls.server(srv.id).categories[1].channels[0];
  Object.assign(ch, { isPrivate: true, allowedRoles: [VIP] });
  server.controls.server(srv.id).memberRoles[cat.id] = [`role-member-${srv.id}`];
  const catOut = leftEvent(cat.socket, cat.id);
  cat.socket.emit('signal-offer', { targetId: ann.id, offer: { type: 'offer', sdp: 'v=0' } });
  assert.equal((await catOut).payload.reason, 'access');
  await silent(ann.socket, 'signal-offer');
  // ben keeps VIP: his seat and signalling stay.
  const got = next(ann.socket, 'signal-offer');
  ben.socket.emit('signal-offer', { targetId: ann.id, offer: { type: 'offer', sdp: 'v=0' } });
  assert.equal((await got).payload.senderId, ben.id);
  // A relay request does the same.
  server.controls.server(srv.id).memberRoles[ben.id] = [`role-member-${srv.id}`];
  assert.deepEqual(await openTransport(ben.socket, voice.id), { error: 'You are not in this call.' });
  assert.deepEqual(server.controls.callRooms().map((r) => r.members), [[ann.id]]);
});

test('a rejoin after a dropped connection checks access at that moment', async () => {
  const { ann, ben, srv, voice } = await benDroppedFromCall();
  Object.assign(server.controls.server(srv.id).categories[1].channels[0], { isPrivate: true, allowedRoles: [STAFF] });
  const back = await secondPage(ben);
  const annHears = leftEvent(ann.socket, ben.id);
  const answer = await ask(back, 'rejoin-voice', { serverId: srv.id, channelId: voice.id });
  assert.equal(answer.success, false);
  await annHears;
  assert.equal(server.controls.callOf(ben.id), null);
});

// ann's group call with ben in it and cat rung; `act` takes ben out of the group.
const GROUP_CAUSES = [
  ['removed by the owner', ({ ann, ben, group }) => ann.socket.emit('kick-dm-group-member', { groupId: group.id, memberId: ben.id })],
  ['leaves the group', ({ ben, group }) => ben.socket.emit('kick-dm-group-member', { groupId: group.id, memberId: ben.id })],
];

test('a member taken out of a group loses the seat of its call and hears nothing more of it', async (t) => {
  for (const [cause, act] of GROUP_CAUSES) {
    await t.test(`ben ${cause}`, async () => {
      server.controls.reset();
      pool.closeAll();
      const ann = await account('ann');
      const ben = await account('ben');
      const cat = await account('cat');
      const dan = await account('dan');
      const group = server.controls.createGroup(ann.id, [ben.id, cat.id, dan.id], { name: 'Crew' });
      const rung = next(ben.socket, 'incoming-dm-call');
      ann.socket.emit('start-dm-call', { targetId: group.id, isGroup: true });
      const callId = (await rung).payload.callChannelId;
      const connected = next(ben.socket, 'dm-group-call-connected');
      ben.socket.emit('accept-dm-call', { callChannelId: callId, isGroup: true, groupId: group.id });
      await connected;
      const catAccepted = next(cat.socket, 'dm-group-call-connected');
      cat.socket.emit('accept-dm-call', { callChannelId: callId, isGroup: true, groupId: group.id });
      await catAccepted;
      await openTransport(ben.socket, callId);

      const annHears = leftEvent(ann.socket, ben.id);
      const benHears = leftEvent(ben.socket, ben.id);
      act({ ann, ben, cat, group });
      assert.deepEqual((await benHears).payload, { userId: ben.id, channelId: callId, reason: 'access' });
      await annHears;
      assert.equal(server.controls.callOf(ben.id), null);
      assert.deepEqual(server.controls.relayRoom(callId).transports, []);
      ben.socket.emit('signal-offer', { targetId: ann.id, offer: { type: 'offer', sdp: 'v=0' } });
      await silent(ann.socket, 'signal-offer');
      // The call goes on for the others; ben hears nothing of it any more.
      const benEvents = [];
      for (const e of ['user-joined-voice', 'dm-call-state-changed', 'user-left-voice']) ben.socket.on(e, (p) => benEvents.push([e, p]));
      const danIn = await ask(dan.socket, 'join-active-dm-call', { targetId: group.id, isGroup: true });
      assert.equal(danIn.success, true);
      const rejoin = await ask(ben.socket, 'join-active-dm-call', { targetId: group.id, isGroup: true });
      assert.equal(rejoin.success, false);
      await settle(ben);
      assert.deepEqual(benEvents, []);
      assert.deepEqual(server.controls.dmCalls()[0].members.sort(), [ann.id, cat.id, dan.id].sort());
    });
  }
});

test('signing out: the sockets signed out hold no seat, and the others hear the user leave', async () => {
  const ann = await account('ann');
  const ben = await account('ben');
  const cat = await account('cat');
  const { srv, voice } = guild(ann, ben, cat);
  await joinVoice(ann.socket, srv.id, voice.id);
  await joinVoice(ben.socket, srv.id, voice.id);
  const other = await secondPage(ben);
  const annHears = leftEvent(ann.socket, ben.id);
  const benTold = next(ben.socket, 'auth-required');
  // The other page signs out: both pages shared the session.
  assert.deepEqual(await ask(other, 'auth-logout', { token: ben.token }), { success: true });
  await benTold;
  await annHears;
  assert.equal(server.controls.callOf(ben.id), null);
  assert.deepEqual(server.controls.callRooms().map((r) => r.members), [[ann.id]]);
});

test('two pages of one account: the seat moves with the newest join, the page that lost it is told, a leave and media flags count only from the page holding the seat', async () => {
  const ann = await account('ann');
  const ben = await account('ben');
  const cat = await account('cat');
  const { srv, voice } = guild(ann, ben, cat);
  const second = server.controls.server(srv.id).categories[1];
  second.channels.push({ ...voice, id: 'ch-lounge', name: 'lounge' });
  const tab2 = await secondPage(ben);
  await joinVoice(ann.socket, srv.id, voice.id);
  await joinVoice(ben.socket, srv.id, voice.id);

  // Tab 2 joins another channel: tab 1 hears its own seat in the first one end.
  const tab1Told = leftEvent(ben.socket, ben.id);
  await joinVoice(tab2, srv.id, 'ch-lounge');
  assert.deepEqual((await tab1Told).payload, { userId: ben.id, channelId: voice.id, reason: 'moved' });
  // Tab 1's Disconnect leaves tab 2's seat alone.
  ben.socket.emit('leave-voice');
  await settle(ben);
  assert.equal(server.controls.callOf(ben.id), 'ch-lounge');
  // Nor does tab 1 take the seat back by a rejoin after a reconnect.
  const refused = await ask(ben.socket, 'rejoin-voice', { serverId: srv.id, channelId: voice.id });
  assert.equal(refused.success, false);
  assert.equal(server.controls.callOf(ben.id), 'ch-lounge');

  // Tab 1 joins the channel tab 2 is in: tab 2 is told; ann (in the other
  // channel) is not concerned, cat in lounge sees ben go and come back.
  await joinVoice(cat.socket, srv.id, 'ch-lounge');
  const tab2Told = leftEvent(tab2, ben.id);
  const catLeft = leftEvent(cat.socket, ben.id);
  const catJoined = next(cat.socket, 'user-joined-voice', 60000, (_, p) => p.user && p.user.id === ben.id);
  await joinVoice(ben.socket, srv.id, 'ch-lounge');
  assert.equal((await tab2Told).payload.reason, 'moved');
  await catLeft;
  assert.equal((await catJoined).payload.channelId, 'ch-lounge');
  // Tab 2's Disconnect now changes nothing.
  tab2.emit('leave-voice');
  await settle({ socket: tab2 });
  assert.equal(server.controls.callOf(ben.id), 'ch-lounge');

  // Nor do tab 2's media flags reach the others, while tab 1 holds the seat
  // or after tab 1 dropped (the seat kept for its return); tab 1's do.
  const benFlags = [];
  for (const e of ['peer-media-state', 'peer-status-update']) cat.socket.on(e, (p) => benFlags.push([e, p]));
  cat.socket.on('user-state-changed', (a) => {
    if (a && a.id === ben.id && (a.isMuted || a.isVideoOn)) benFlags.push(['user-state-changed', a]);
  });
  const fromTab2 = async () => {
    tab2.emit('media-state-change', { isMuted: true, isVideoOn: true });
    tab2.emit('voice-status-update', { isMuted: true, isSpeaking: true });
    await settle({ socket: tab2 });
    await settle(cat);
    assert.deepEqual(benFlags, []);
  };
  await fromTab2();
  const own = next(cat.socket, 'peer-media-state');
  ben.socket.emit('media-state-change', { isMuted: true });
  assert.deepEqual((await own).payload, { userId: ben.id, isMuted: true });
  benFlags.length = 0;
  ben.socket.close();
  const droppedOf = () => server.controls.callRooms().find((r) => r.id === 'ch-lounge').dropped;
  for (let i = 0; i < 500 && droppedOf().length === 0; i += 1) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(droppedOf(), [ben.id]);
  await fromTab2();
});

test('a reload that joins the same channel within the grace is announced like a newcomer', async () => {
  const { ann, ben, srv, voice } = await benDroppedFromCall();
  assert.deepEqual(server.controls.callRooms()[0].dropped, [ben.id]);
  const reloaded = await secondPage(ben);
  const annHears = next(ann.socket, 'user-joined-voice', 60000, (_, p) => p.user && p.user.id === ben.id);
  const joined = await joinVoice(reloaded, srv.id, voice.id);
  assert.deepEqual(joined.members.map((m) => m.id), [ann.id]);
  assert.equal((await annHears).payload.channelId, voice.id);
  assert.deepEqual(server.controls.callRooms()[0].dropped, []);
});

test('a ring answered on one page closes on the others; a late accept there ends nothing', async () => {
  const ann = await account('ann');
  const ben = await account('ben');
  server.controls.injectDm(ann.id, ben.id, { text: 'call?', username: 'ann' });
  const tab2 = await secondPage(ben);
  const rung = next(tab2, 'incoming-dm-call');
  ann.socket.emit('start-dm-call', { targetId: ben.id });
  const callId = (await rung).payload.callChannelId;
  const closed = next(tab2, 'dm-call-answered-elsewhere');
  const accepted = next(ann.socket, 'dm-call-accepted');
  ben.socket.emit('accept-dm-call', { callerId: ann.id, callChannelId: callId });
  await accepted;
  assert.deepEqual((await closed).payload, { callChannelId: callId });
  // Tab 2 accepts anyway (a prompt left open): refused; its end of that call ends nothing.
  const refused = next(tab2, 'dm-call-failed');
  tab2.emit('accept-dm-call', { callerId: ann.id, callChannelId: callId });
  assert.equal((await refused).payload.reason, 'That call is no longer ringing.');
  tab2.emit('end-dm-call', { targetId: ann.id, callChannelId: callId });
  await settle({ socket: tab2 });
  await silent(ann.socket, 'dm-call-ended');
  assert.deepEqual(server.controls.dmCalls()[0].members.sort(), [ann.id, ben.id].sort());
});
