// The test chat server's call rules, driven by real socket.io clients on
// loopback: who may take a seat in a voice channel, what the room hears,
// the seat a dropped socket keeps, signalling only between two users of one
// call, and the relay's requests refused for anyone but their owner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverSuite, next, silent, ask } from './socket-clients.mjs';

let server;
const pool = serverSuite((started) => {
  server = started;
});
const { user } = pool;

// A server owned by `owner` with members, and channels by type.
function guild(owner, members = [], extraChannels = []) {
  const c = server.controls;
  const srv = c.createServer(owner.id, { name: 'Guild' });
  srv.categories[1].channels.push(...extraChannels);
  for (const m of [owner, ...members]) c.addMember(srv.id, m.id);
  return srv;
}
const voiceOf = (srv) => srv.categories[1].channels[0];
const channel = (id, type, extra = {}) => ({ id, name: id, type, topic: '', isPrivate: false, allowedRoles: [], rolePermissions: {}, userLimit: 0, ...extra });

async function joinVoice(u, serverId, channelId) {
  const got = next(u.socket, ['voice-channel-joined', 'error-msg']);
  u.socket.emit('join-voice', { serverId, channelId });
  return got;
}

test('join-voice: member, a voice or stage channel of that server, view rule, CONNECT_VOICE, user limit unless manager', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const c = await user('cat');
  const stranger = await user('sam');
  const srv = guild(a, [b, c], [
    channel('ch-private', 'voice', { isPrivate: true, allowedRoles: ['role-vip'] }),
    channel('ch-small', 'voice', { userLimit: 1 }),
    channel('ch-stage', 'stage'),
  ]);
  const other = guild(stranger);
  const text = srv.categories[0].channels[0].id;
  const cases = [
    [stranger, srv.id, voiceOf(srv).id, /not a member/],
    [b, srv.id, text, /no longer exists/],
    [b, srv.id, 'ch-missing', /no longer exists/],
    [b, other.id, voiceOf(other).id, /not a member/],
    [b, srv.id, voiceOf(other).id, /no longer exists/],
    [b, srv.id, 'ch-private', /cannot see/],
    [b, srv.id, voiceOf(srv).id, null],
    [c, srv.id, 'ch-small', null],
    [b, srv.id, 'ch-small', /full/],
    [a, srv.id, 'ch-small', null], // the owner manages channels: no limit
    [b, srv.id, 'ch-stage', null],
  ];
  for (const [u, sid, cid, err] of cases) {
    const r = await joinVoice(u, sid, cid);
    if (err) {
      assert.equal(r.event, 'error-msg', `${u.name} ${cid}`);
      assert.match(r.payload, err);
    } else {
      assert.equal(r.event, 'voice-channel-joined', `${u.name} ${cid}: ${JSON.stringify(r.payload)}`);
      assert.equal(r.payload.channelId, cid);
    }
  }
  // Without CONNECT_VOICE on the member role.
  server.controls.server(srv.id).roles.find((r) => r.isEveryone).permissions = ['SEND_MESSAGES'];
  const r = await joinVoice(c, srv.id, voiceOf(srv).id);
  assert.match(r.payload, /permission/);
  // b moved from the voice channel to the stage: one seat at a time.
  assert.equal(server.controls.callOf(b.id), 'ch-stage');
  assert.deepEqual(server.controls.callRooms().find((x) => x.id === 'ch-small').members.sort(), [a.id, c.id].sort());
});

test('the room: members and flags on joining, arrivals and departures to the server room, account state', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const c = await user('cat');
  const srv = guild(a, [b, c]);
  const v = voiceOf(srv).id;
  await joinVoice(a, srv.id, v);
  a.socket.emit('media-state-change', { isVideoOn: true, isMuted: 'yes' });
  const flags = await next(c.socket, 'user-state-changed', 3000, (_, acc) => acc.id === a.id && acc.isVideoOn);
  assert.equal(flags.payload.currentVoice, v);
  assert.equal(flags.payload.passwordHash, undefined);

  const arrival = next(c.socket, 'user-joined-voice');
  const r = await joinVoice(b, srv.id, v);
  assert.deepEqual(r.payload.members.map((m) => [m.id, m.isVideoOn, m.isMuted]), [[a.id, true, false]]);
  assert.equal(r.payload.channelType, 'voice');
  assert.equal(r.payload.channelName, 'General');
  const seen = (await arrival).payload;
  assert.equal(seen.user.id, b.id);
  assert.equal(seen.channelId, v);
  await silent(b.socket, 'user-joined-voice', 150);

  // Joining the same channel again answers again and announces nothing.
  const again = await joinVoice(b, srv.id, v);
  assert.equal(again.event, 'voice-channel-joined');
  await silent(c.socket, 'user-joined-voice', 150);

  // Signal relayed to a's call socket with the session's sender.
  const offer = next(a.socket, 'signal-offer');
  b.socket.emit('signal-offer', { targetId: a.id, senderId: c.id, offer: { type: 'offer', sdp: 'v=0' } });
  assert.deepEqual((await offer).payload, { senderId: b.id, offer: { type: 'offer', sdp: 'v=0' } });

  // Status and media flags reach only the other members.
  const status = next(a.socket, 'peer-status-update');
  b.socket.emit('voice-status-update', { isSpeaking: true });
  assert.deepEqual((await status).payload, { userId: b.id, isMuted: false, isDeafened: false, isSpeaking: true });
  const media = next(b.socket, 'peer-media-state');
  a.socket.emit('media-state-change', { isScreenSharing: true });
  assert.deepEqual((await media).payload, { userId: a.id, isScreenSharing: true });

  const departure = next(c.socket, 'user-left-voice');
  b.socket.emit('leave-voice');
  assert.deepEqual((await departure).payload, { userId: b.id, channelId: v });
  assert.equal(server.controls.account(b.id).currentVoice, null);
  // Keepalives of a member change nothing visible; of a non-member, nothing at all.
  a.socket.emit('voice-keepalive', { channelId: v });
  b.socket.emit('voice-keepalive', { channelId: v });
  assert.equal(server.controls.callOf(b.id), null);
  assert.equal(server.controls.callOf(a.id), v);
});

test('signalling only between two users of one call; held and dropped signals', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const c = await user('cat');
  const d = await user('dan');
  const srv = guild(a, [b, c, d], [channel('ch-other', 'voice')]);
  await joinVoice(a, srv.id, voiceOf(srv).id);
  await joinVoice(b, srv.id, voiceOf(srv).id);
  await joinVoice(c, srv.id, 'ch-other');
  const events = ['signal-offer', 'signal-answer', 'signal-ice'];
  // Another call, no call, oneself, malformed payloads: nothing arrives.
  c.socket.emit('signal-offer', { targetId: a.id, offer: { type: 'offer', sdp: 'x' } });
  d.socket.emit('signal-ice', { targetId: a.id, candidate: { candidate: 'x' } });
  a.socket.emit('signal-answer', { targetId: a.id, answer: { type: 'answer', sdp: 'x' } });
  b.socket.emit('signal-offer', { targetId: a.id, offer: 'v=0' });
  b.socket.emit('signal-ice', { targetId: a.id, candidate: 'x' });
  b.socket.emit('signal-answer', null);
  await silent(a.socket, events);

  const cases = [
    ['signal-offer', { offer: { type: 'offer', sdp: 'o' } }],
    ['signal-answer', { answer: { type: 'answer', sdp: 'a' } }],
    ['signal-ice', { candidate: { candidate: 'candidate:1', sdpMid: '0' } }],
  ];
  for (const [event, body] of cases) {
    const got = next(a.socket, event);
    b.socket.emit(event, { targetId: a.id, ...body });
    assert.deepEqual((await got).payload, { senderId: b.id, ...body });
  }

  server.controls.holdSignals(b.id, a.id);
  b.socket.emit('signal-ice', { targetId: a.id, candidate: { candidate: 'held' } });
  await silent(a.socket, events, 150);
  assert.deepEqual(server.controls.heldSignals(), [{ event: 'signal-ice', fromId: b.id, toId: a.id }]);
  const released = next(a.socket, 'signal-ice');
  server.controls.releaseSignals(b.id, a.id);
  assert.equal((await released).payload.candidate.candidate, 'held');
  server.controls.dropSignals(b.id, a.id);
  b.socket.emit('signal-ice', { targetId: a.id, candidate: { candidate: 'dropped' } });
  await silent(a.socket, events, 150);
  // a to b still flows.
  const back = next(b.socket, 'signal-ice');
  a.socket.emit('signal-ice', { targetId: b.id, candidate: { candidate: 'back' } });
  assert.equal((await back).payload.candidate.candidate, 'back');
});

test('a dropped socket keeps its seat for the grace period; rejoin-voice restores it and tells the others', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const srv = guild(a, [b]);
  const v = voiceOf(srv).id;
  await joinVoice(a, srv.id, v);
  await joinVoice(b, srv.id, v);
  server.controls.setVoiceGrace(60000);

  b.socket.disconnect();
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(server.controls.callRooms()[0].dropped, [b.id]);
  await silent(a.socket, 'user-left-voice', 150);

  const again = await pool.secondSocket(b);
  const back = next(a.socket, 'peer-reconnected-voice');
  const answer = await ask(again, 'rejoin-voice', { serverId: srv.id, channelId: v, isMuted: true, isVideoOn: false });
  assert.equal(answer.success, true);
  assert.deepEqual(answer.members.map((m) => m.id), [a.id]);
  assert.equal((await back).payload.userId, b.id);
  assert.equal(server.controls.account(b.id).isMuted, true);
  assert.deepEqual(server.controls.callRooms()[0].dropped, []);
  // Signals reach the new socket.
  const sig = next(again, 'signal-ice');
  a.socket.emit('signal-ice', { targetId: b.id, candidate: { candidate: 'x' } });
  assert.equal((await sig).event, 'signal-ice');

  // Past the grace period the seat is gone and the room hears the departure.
  server.controls.setVoiceGrace(50);
  const gone = next(a.socket, 'user-left-voice');
  again.disconnect();
  assert.deepEqual((await gone).payload, { userId: b.id, channelId: v });
  // A rejoin without a seat is a fresh, checked join; an ended direct call cannot be rejoined.
  const third = await pool.secondSocket(b);
  const arrival = next(a.socket, 'user-joined-voice');
  assert.equal((await ask(third, 'rejoin-voice', { serverId: srv.id, channelId: v })).success, true);
  assert.equal((await arrival).payload.user.id, b.id);
  assert.deepEqual(await ask(third, 'rejoin-voice', { channelId: 'dm_call_x' }), { success: false, error: 'That call has ended.' });
  assert.equal(server.controls.callOf(b.id), v, 'a refused rejoin leaves the seat alone');
});

test('sfu requests: only in one\'s own call, only one\'s own transports and producers', async () => {
  const a = await user('ann');
  const b = await user('ben');
  const c = await user('cat');
  const srv = guild(a, [b, c], [channel('ch-other', 'voice')]);
  const v = voiceOf(srv).id;
  await joinVoice(a, srv.id, v);
  await joinVoice(b, srv.id, v);
  await joinVoice(c, srv.id, 'ch-other');

  const caps = await ask(a.socket, 'sfu-get-rtp-capabilities', { channelId: v });
  const names = caps.rtpCapabilities.codecs.map((x) => x.mimeType.toLowerCase());
  assert.ok(names.includes('audio/opus') && names.includes('video/vp8') && names.includes('video/h264'), names.join());
  const h264 = caps.rtpCapabilities.codecs.find((x) => x.mimeType === 'video/H264');
  assert.equal(h264.parameters['profile-level-id'], '42e01f');
  assert.equal(h264.parameters['packetization-mode'], 1);

  const send = await ask(a.socket, 'sfu-create-transport', { channelId: v, direction: 'send' });
  assert.ok(send.id && send.iceParameters && send.dtlsParameters);
  assert.ok(send.iceCandidates.length > 0);
  for (const cand of send.iceCandidates) {
    assert.equal(cand.address ?? cand.ip, '127.0.0.1');
    assert.equal(cand.protocol, 'udp');
  }

  const refusals = [
    [c.socket, 'sfu-get-rtp-capabilities', { channelId: v }, /not in this call/],
    [c.socket, 'sfu-get-producers', { channelId: v }, /not in this call/],
    [b.socket, 'sfu-create-transport', { channelId: v, direction: 'sideways' }, /direction/],
    [b.socket, 'sfu-connect-transport', { channelId: v, transportId: send.id, dtlsParameters: send.dtlsParameters }, /not yours/],
    [b.socket, 'sfu-produce', { channelId: v, transportId: send.id, kind: 'audio', rtpParameters: {} }, /not yours/],
    [b.socket, 'sfu-consume', { channelId: v, transportId: send.id, producerId: 'x', rtpCapabilities: {} }, /not yours/],
    [a.socket, 'sfu-consume', { channelId: v, transportId: send.id, producerId: 'x', rtpCapabilities: {} }, /does not receive/],
    [a.socket, 'sfu-connect-transport', { channelId: v, transportId: 'nope', dtlsParameters: {} }, /gone/],
    [a.socket, 'sfu-produce', { channelId: v, transportId: send.id, kind: 'text', rtpParameters: {} }, /kind/],
    [a.socket, 'sfu-get-producers', null, /not in this call/],
  ];
  for (const [socket, event, payload, re] of refusals) {
    const answer = await ask(socket, event, payload);
    assert.match(String(answer && answer.error), re, `${event} ${JSON.stringify(payload)}`);
  }
  assert.deepEqual(await ask(b.socket, 'sfu-get-producers', { channelId: v }), { producers: [] });

  // Test controls: a failed or silent relay.
  server.controls.failSfu(b.id, 'sfu-get-producers', 'Relay down');
  assert.deepEqual(await ask(b.socket, 'sfu-get-producers', { channelId: v }), { error: 'Relay down' });
  server.controls.silenceSfu(b.id);
  assert.equal(await ask(b.socket, 'sfu-get-rtp-capabilities', { channelId: v }, 300), 'no answer');
  server.controls.clearSfuRules();

  // Leaving closes the member's transports.
  assert.equal(server.controls.relayRoom(v).transports.length, 1);
  a.socket.emit('leave-voice');
  await next(b.socket, 'user-left-voice');
  assert.deepEqual(server.controls.relayRoom(v).transports, []);
});

test('stage: hosts speak on joining, the audience raises hands, only hosts invite, dismiss and move back', async () => {
  const host = await user('hal');
  const b = await user('ben');
  const c = await user('cat');
  const srv = guild(host, [b, c], [channel('ch-stage', 'stage')]);
  const joined = await joinVoice(host, srv.id, 'ch-stage');
  assert.deepEqual(joined.payload.stageState, { channelId: 'ch-stage', isStage: true, speakers: [host.id], raisedHands: [] });
  const arrival = next(host.socket, 'user-joined-voice');
  const bj = await joinVoice(b, srv.id, 'ch-stage');
  assert.equal(bj.payload.channelType, 'stage');
  assert.deepEqual(bj.payload.stageState.speakers, [host.id]);
  assert.deepEqual((await arrival).payload.stageState.speakers, [host.id]);
  await joinVoice(c, srv.id, 'ch-stage');

  // The next stage state the socket hears that `accept` takes (earlier broadcasts may still be on their way).
  const stateAfter = (socket, fn, accept = () => true) => {
    const got = next(socket, 'stage-state-updated', 3000, (_, p) => accept(p));
    fn();
    return got.then((r) => r.payload);
  };
  let st = await stateAfter(host.socket, () => b.socket.emit('stage-raise-hand', { channelId: 'ch-stage' }));
  assert.deepEqual(st.raisedHands, [b.id]);
  st = await stateAfter(host.socket, () => c.socket.emit('stage-raise-hand', { channelId: 'ch-stage' }), (p) => p.raisedHands.includes(c.id));
  assert.deepEqual(st.raisedHands, [b.id, c.id]);

  const refusals = [
    [b, 'stage-invite-speaker', { channelId: 'ch-stage', targetUserId: b.id }, /hosts/],
    [b, 'stage-lower-hand', { channelId: 'ch-stage', targetUserId: c.id }, /hosts/],
    [b, 'stage-move-to-audience', { channelId: 'ch-stage', targetUserId: host.id }, /hosts/],
    [host, 'stage-raise-hand', { channelId: 'ch-stage' }, /already speaking/],
    [host, 'stage-invite-speaker', { channelId: 'ch-stage', targetUserId: 'usr_nobody' }, /not on this stage/],
    [host, 'stage-move-to-audience', { channelId: 'ch-stage', targetUserId: c.id }, /not speaking/],
    [b, 'stage-raise-hand', { channelId: voiceOf(srv).id }, /not on that stage/],
  ];
  for (const [u, event, payload, re] of refusals) {
    const got = next(u.socket, 'error-msg');
    u.socket.emit(event, payload);
    assert.match((await got).payload, re, `${u.name} ${event}`);
  }

  // A host dismisses c's hand; invites b onto the stage; moves b back.
  st = await stateAfter(b.socket, () => host.socket.emit('stage-lower-hand', { channelId: 'ch-stage', targetUserId: c.id }));
  assert.deepEqual(st.raisedHands, [b.id]);
  const invited = next(c.socket, 'stage-speaker-invited');
  st = await stateAfter(c.socket, () => host.socket.emit('stage-invite-speaker', { channelId: 'ch-stage', targetUserId: b.id }), (p) => p.speakers.includes(b.id));
  assert.deepEqual((await invited).payload, { channelId: 'ch-stage', targetUserId: b.id });
  assert.deepEqual([st.speakers, st.raisedHands], [[host.id, b.id], []]);
  const moved = next(b.socket, 'stage-moved-to-audience');
  st = await stateAfter(c.socket, () => host.socket.emit('stage-move-to-audience', { channelId: 'ch-stage', targetUserId: b.id }), (p) => !p.speakers.includes(b.id));
  assert.deepEqual((await moved).payload, { channelId: 'ch-stage', targetUserId: b.id });
  assert.deepEqual(st.speakers, [host.id]);
  // The audience cannot produce media on a stage.
  const send = await ask(b.socket, 'sfu-create-transport', { channelId: 'ch-stage', direction: 'send' });
  assert.ok(send.id, JSON.stringify(send));
  const r = await ask(b.socket, 'sfu-produce', { channelId: 'ch-stage', transportId: send.id, kind: 'audio', rtpParameters: { codecs: [] } });
  assert.match(r.error, /Only speakers/);
  // A speaker who leaves leaves the stage state.
  st = await stateAfter(b.socket, () => host.socket.emit('leave-voice'));
  assert.deepEqual(st.speakers, []);
});

test('server events: hosts create, start and delete; members mark interest; every change as the server record', async () => {
  const host = await user('hal');
  const b = await user('ben');
  const srv = guild(host, [b], [channel('ch-stage', 'stage')]);
  const text = srv.categories[0].channels[0].id;
  const create = (u, extra) => {
    const got = next(u.socket, ['server-updated', 'error-msg']);
    u.socket.emit('create-server-event', { serverId: srv.id, title: 'Town hall', channelId: 'ch-stage', startTime: '2026-05-12T18:00', description: '', ...extra });
    return got;
  };
  const refusals = [
    [b, {}, /hosts/],
    [host, { title: '  ' }, /topic/],
    [host, { title: 'x'.repeat(61) }, /60/],
    [host, { description: 'd'.repeat(201) }, /200/],
    [host, { channelId: text }, /voice or stage/],
    [host, { channelId: 'ch-elsewhere' }, /voice or stage/],
    [host, { startTime: 'tomorrow' }, /start/],
    [host, { serverId: 'srv_nope' }, /not found/],
  ];
  for (const [u, extra, re] of refusals) {
    const r = await create(u, extra);
    assert.equal(r.event, 'error-msg', JSON.stringify(extra));
    assert.match(r.payload, re);
  }
  const seen = next(b.socket, 'server-updated');
  const r = await create(host, { title: ' Town hall ', description: ' Q&A ', startsAt: 1778608800000 });
  assert.equal(r.event, 'server-updated');
  const ev = (await seen).payload.events[0];
  assert.deepEqual(
    [ev.title, ev.description, ev.channelId, ev.channelName, ev.startTime, ev.startsAt, ev.status, ev.interestedUserIds],
    ['Town hall', 'Q&A', 'ch-stage', 'ch-stage', '2026-05-12T18:00', 1778608800000, 'scheduled', []],
  );

  let upd = next(host.socket, 'server-updated');
  b.socket.emit('toggle-event-interested', { serverId: srv.id, eventId: ev.id });
  assert.deepEqual((await upd).payload.events[0].interestedUserIds, [b.id]);
  upd = next(host.socket, 'server-updated');
  b.socket.emit('toggle-event-interested', { serverId: srv.id, eventId: ev.id });
  assert.deepEqual((await upd).payload.events[0].interestedUserIds, []);

  const refusedStart = next(b.socket, 'error-msg');
  b.socket.emit('start-server-event', { serverId: srv.id, eventId: ev.id });
  assert.match((await refusedStart).payload, /hosts/);
  const started = next(b.socket, 'server-event-started');
  host.socket.emit('start-server-event', { serverId: srv.id, eventId: ev.id });
  const s = (await started).payload;
  assert.deepEqual([s.serverId, s.serverName, s.event.id, s.event.status], [srv.id, 'Guild', ev.id, 'active']);

  upd = next(b.socket, 'server-updated');
  host.socket.emit('delete-server-event', { serverId: srv.id, eventId: ev.id });
  assert.deepEqual((await upd).payload.events, []);
  const gone = next(host.socket, 'error-msg');
  host.socket.emit('delete-server-event', { serverId: srv.id, eventId: ev.id });
  assert.match((await gone).payload, /no longer exists/);
});
