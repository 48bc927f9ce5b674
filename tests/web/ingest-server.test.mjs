// The test server's media ingest: who may open a stream, RTP packets of the
// access units and Opus packets, producers in the call's real relay room,
// key-frame requests, replacement, and closing from either side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { serverSuite, next } from './socket-clients.mjs';
import { splitAnnexB, h264Payloads, asksKeyFrame, rtpPacket } from '../server/rtp.mjs';
import { h264Clip, opusTone, pushIngest } from '../tools/media-fixtures.mjs';

let server;
const pool = serverSuite((s) => {
  server = s;
});

test('Annex B units split at 3- and 4-byte start codes; FU-A above the MTU reassembles', () => {
  const big = Buffer.alloc(3000, 7);
  big[0] = 0x65; // IDR slice, nal_ref_idc 3
  const stream = Buffer.concat([Buffer.from([0, 0, 0, 1, 0x67, 1, 2]), Buffer.from([0, 0, 1, 0x68, 3]), Buffer.from([0, 0, 0, 1]), big]);
  const nals = splitAnnexB(stream);
  assert.deepEqual(nals.map((n) => n.length), [3, 2, 3000]);
  assert.deepEqual([...nals[0]], [0x67, 1, 2]);
  const packets = h264Payloads(nals, 1200);
  assert.equal(packets.length, 2 + 3);
  assert.deepEqual(packets.map((p) => p.marker), [false, false, false, false, true]);
  const fu = packets.slice(2).map((p) => p.payload);
  for (const p of fu) assert.ok(p.length <= 1200);
  assert.equal(fu[0][0], (0x65 & 0xe0) | 28);
  assert.deepEqual(fu.map((p) => p[1] & 0xc0), [0x80, 0, 0x40]);
  const rebuilt = Buffer.concat([Buffer.from([(fu[0][0] & 0xe0) | (fu[0][1] & 0x1f)]), ...fu.map((p) => p.subarray(2))]);
  assert.ok(rebuilt.equals(big));
  const rtp = rtpPacket({ payloadType: 102, sequence: 65535, timestamp: 2 ** 32 - 1, ssrc: 42, marker: true, payload: Buffer.from([9]) });
  assert.deepEqual([...rtp.subarray(0, 12)], [0x80, 0x80 | 102, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 42]);
  const pli = Buffer.from([0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2]);
  const rr = Buffer.from([0x80, 201, 0, 1, 0, 0, 0, 1]);
  const nack = Buffer.from([0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 0]);
  for (const [name, pkt, want] of [['PLI', pli, true], ['RR then PLI', Buffer.concat([rr, pli]), true], ['RR', rr, false], ['NACK', nack, false]]) {
    assert.equal(asksKeyFrame(pkt), want, name);
  }
});

// Two members in a voice call; answers their sockets, tokens and the channel.
async function twoInCall() {
  const a = await pool.user(`ann${Date.now() % 100000}`);
  const b = await pool.user(`bob${Date.now() % 100000}`);
  const srv = server.controls.createServer(a.id, { name: 'Ingest' });
  server.controls.addMember(srv.id, b.id);
  const voice = srv.categories[1].channels[0];
  for (const u of [a, b]) {
    const joined = next(u.socket, 'voice-channel-joined');
    u.socket.emit('join-voice', { serverId: srv.id, channelId: voice.id });
    assert.equal((await joined).event, 'voice-channel-joined');
  }
  return { a, b, voice, srv };
}

const tokenOf = (u) => server.controls.issueToken(u.id);

function url(query) {
  return `${server.url.replace('http://', 'ws://')}/ws/h264-ingest?${new URLSearchParams(query)}`;
}

// The HTTP status of a refused upgrade, or 101 when it opened.
function upgradeStatus(address) {
  return new Promise((resolve) => {
    const ws = new WebSocket(address);
    ws.on('unexpected-response', (req, res) => resolve(res.statusCode));
    ws.on('open', () => {
      ws.close();
      resolve(101);
    });
    ws.on('error', () => {});
  });
}

test('only a signed-in member of the call opens a stream of a known type', async () => {
  const { a, voice } = await twoInCall();
  const outsider = await pool.user(`eve${Date.now() % 100000}`);
  const token = tokenOf(a);
  const ok = { token, channelId: voice.id, type: 'screen', fps: 30, res: 1080 };
  const cases = [
    ['no token', { ...ok, token: '' }, 401],
    ['unknown token', { ...ok, token: 'nope' }, 401],
    ['another channel', { ...ok, channelId: 'ch_other' }, 403],
    ['a user outside the call', { ...ok, token: tokenOf(outsider) }, 403],
    ['unknown type', { ...ok, type: 'camera' }, 400],
    ['audio type without kind', { ...ok, type: 'screen-audio' }, 400],
    ['video type marked audio', { ...ok, kind: 'audio' }, 400],
    ['video', ok, 101],
    ['audio', { ...ok, type: 'screen-audio', fps: 50, res: 0, kind: 'audio' }, 101],
  ];
  for (const [name, query, want] of cases) assert.equal(await upgradeStatus(url(query)), want, name);
});

test('a stream becomes a relay producer of its user, announced to every member; packets flow; closing either side ends it', async () => {
  const { a, b, voice } = await twoInCall();
  const token = tokenOf(a);
  const announcedA = next(a.socket, 'sfu-new-producer', 60000, (e, p) => p.appData && p.appData.nativeH264);
  const announcedB = next(b.socket, 'sfu-new-producer', 60000, (e, p) => p.appData && p.appData.nativeH264);
  const announcedAudio = next(b.socket, 'sfu-new-producer', 60000, (e, p) => p.appData && p.appData.nativeOpus);
  const push = pushIngest({
    videoUrl: url({ token, channelId: voice.id, type: 'screen', fps: 30, res: 720 }),
    audioUrl: `${url({ token, channelId: voice.id, type: 'screen-audio', fps: 50, res: 0 })}&kind=audio`,
    clip: h264Clip(), tone: opusTone(),
  });
  try {
    const [pa, pb, au] = await Promise.all([announcedA, announcedB, announcedAudio]);
    assert.deepEqual(pb.payload, { producerId: pb.payload.producerId, userId: a.id, kind: 'video', appData: { type: 'screen', nativeH264: true } });
    assert.equal(pa.payload.producerId, pb.payload.producerId, 'the sharer hears of its own stream too');
    assert.deepEqual(au.payload.appData, { type: 'screen-audio', nativeOpus: true });
    const room = server.controls.relayRoom(voice.id);
    assert.deepEqual(room.producers.map((p) => [p.userId, p.kind]).sort(), [[a.id, 'audio'], [a.id, 'video']]);
    const streams = server.controls.ingestStreams();
    assert.equal(server.controls.ingestCount(), 2);
    for (const s of streams) {
      assert.equal(s.query.includes(token), false, 'the token is masked');
      assert.match(s.query, /^token=\*\*\*&channelId=/);
    }
    // The relay receives RTP of both.
    const end = Date.now() + 60000;
    let stats;
    do {
      stats = await server.controls.relayStats(voice.id);
      if (Object.values(stats.producers).every((n) => n > 20)) break;
      await new Promise((r) => setTimeout(r, 100));
    } while (Date.now() < end);
    assert.ok(Object.values(stats.producers).every((n) => n > 20), JSON.stringify(stats));

    // A key-frame request of the relay reaches the sender as "keyframe".
    const before = push.state.keyframes;
    await server.controls.requestIngestKeyFrame(voice.id, pb.payload.producerId);
    const until = Date.now() + 30000;
    while (push.state.keyframes === before && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
    assert.ok(push.state.keyframes > before, 'keyframe text received');

    // The server closes the video stream: its producer closes for everyone, the audio stays.
    const closedB = next(b.socket, 'sfu-producer-closed', 60000, (e, p) => p.producerId === pb.payload.producerId);
    assert.equal(server.controls.closeIngest(a.id, 'screen'), 1);
    assert.equal((await closedB).payload.userId, a.id);
    await push.closed;
    assert.equal(server.controls.ingestCount(), 1);
    assert.deepEqual(server.controls.relayRoom(voice.id).producers.map((p) => p.kind), ['audio']);

    // Leaving the call ends the rest.
    const audioClosed = next(b.socket, 'sfu-producer-closed', 60000, (e, p) => p.producerId === au.payload.producerId);
    a.socket.emit('leave-voice');
    await audioClosed;
    assert.equal(server.controls.ingestCount(), 0);
  } finally {
    push.stop();
  }
});

test('a new stream of the same user and type replaces the old one; a sender that closes ends its producer', async () => {
  const { a, b, voice } = await twoInCall();
  const token = tokenOf(a);
  const address = url({ token, channelId: voice.id, type: 'screen', fps: 30, res: 1080 });
  const first = next(b.socket, 'sfu-new-producer');
  const one = pushIngest({ videoUrl: address, clip: h264Clip() });
  const p1 = (await first).payload.producerId;
  const replaced = next(b.socket, 'sfu-producer-closed', 60000, (e, p) => p.producerId === p1);
  const second = next(b.socket, 'sfu-new-producer', 60000, (e, p) => p.producerId !== p1);
  const two = pushIngest({ videoUrl: address, clip: h264Clip() });
  try {
    await replaced;
    await one.closed;
    const p2 = (await second).payload.producerId;
    assert.equal(server.controls.ingestCount(), 1);
    const gone = next(b.socket, 'sfu-producer-closed', 60000, (e, p) => p.producerId === p2);
    two.stop();
    await gone;
    assert.equal(server.controls.ingestCount(), 0);
    assert.deepEqual(server.controls.relayRoom(voice.id).producers, []);
  } finally {
    one.stop();
    two.stop();
  }
});
