// The media ingest of native desktop streams: a WebSocket at /ws/h264-ingest
// per stream. Video messages (one H.264 access unit each, Annex B) and audio
// messages (one 20 ms Opus packet each) become RTP fed into the call's relay
// room as producers of the token's user, announced like any other producer.
// The relay's key-frame requests go back as the text "keyframe"; a closed
// socket closes its producer, and a closed producer its socket.
import { WebSocketServer } from 'ws';
import { hashToken, newToken } from '../store.mjs';
import { splitAnnexB, h264Payloads, asksKeyFrame, rtpStream, H264_CLOCK, OPUS_SAMPLES_PER_PACKET } from '../rtp.mjs';

export const INGEST_PATH = '/ws/h264-ingest';
export const MAX_INGEST_MESSAGE = 4 * 1024 * 1024;

const VIDEO_PT = 102;
const AUDIO_PT = 100;

export const VIDEO_RTP_PARAMETERS = Object.freeze({
  codecs: [{
    mimeType: 'video/H264',
    payloadType: VIDEO_PT,
    clockRate: H264_CLOCK,
    parameters: { 'packetization-mode': 1, 'profile-level-id': '42e01f', 'level-asymmetry-allowed': 1 },
    rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }],
  }],
});
export const AUDIO_RTP_PARAMETERS = Object.freeze({
  codecs: [{ mimeType: 'audio/opus', payloadType: AUDIO_PT, clockRate: 48000, channels: 2, parameters: { 'sprop-stereo': 1 } }],
});

// The query with its token hidden, for anything a test or a log reads.
export function maskedQuery(search) {
  const params = new URLSearchParams(search);
  if (params.has('token')) params.set('token', '***');
  return params.toString();
}

// Why an upgrade is refused (status and text), or null with the stream's facts.
export function checkIngestRequest(ctx, url) {
  const q = url.searchParams;
  const token = q.get('token') || '';
  const userId = token ? ctx.store.sessions.get(hashToken(token)) : undefined;
  if (!userId) return { status: 401, error: 'Not signed in.' };
  const channelId = q.get('channelId') || '';
  if (!ctx.calls.inRoom(userId, channelId)) return { status: 403, error: 'You are not in this call.' };
  const room = ctx.calls.rooms.get(channelId);
  if (room && room.stage && !room.stage.speakers.includes(userId)) return { status: 403, error: 'Only speakers can send media on a stage.' };
  const type = q.get('type');
  const audio = q.get('kind') === 'audio';
  if (!((type === 'screen' && !audio) || (type === 'screen-audio' && audio))) return { status: 400, error: 'Unknown stream type.' };
  return { userId, channelId, type, kind: audio ? 'audio' : 'video' };
}

export function install(ctx) {
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_INGEST_MESSAGE });
  const ingests = new Map(); // `${userId}|${type}` -> entry

  function refuse(socket, status, error) {
    const reason = { 401: 'Unauthorized', 403: 'Forbidden', 400: 'Bad Request' }[status] || 'Error';
    socket.end(`HTTP/1.1 ${status} ${reason}\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: ${Buffer.byteLength(error)}\r\n\r\n${error}`);
  }

  function closeEntry(entry, { code = 1000, reason = '' } = {}) {
    if (entry.closed) return;
    entry.closed = true;
    if (ingests.get(entry.key) === entry) ingests.delete(entry.key);
    if (entry.producer) ctx.sfu.closeProducer(entry.channelId, entry.producer.id);
    try {
      if (entry.transport) entry.transport.close();
    } catch {
      /* closed with its router */
    }
    if (entry.ws.readyState === entry.ws.OPEN || entry.ws.readyState === entry.ws.CONNECTING) entry.ws.close(code, reason);
  }

  async function startProducer(entry) {
    const router = await ctx.relay.router(entry.channelId);
    const transport = await router.createDirectTransport();
    entry.transport = transport;
    if (entry.closed) {
      transport.close();
      return;
    }
    const rtp = rtpStream(entry.kind === 'video' ? VIDEO_PT : AUDIO_PT);
    entry.rtp = rtp;
    const params = entry.kind === 'video' ? VIDEO_RTP_PARAMETERS : AUDIO_RTP_PARAMETERS;
    const appData = entry.kind === 'video' ? { type: 'screen', nativeH264: true } : { type: 'screen-audio', nativeOpus: true };
    const producer = await transport.produce({
      kind: entry.kind,
      rtpParameters: { codecs: params.codecs.map((c) => ({ ...c })), encodings: [{ ssrc: rtp.ssrc }] },
      appData,
    });
    if (entry.closed) {
      producer.close();
      transport.close();
      return;
    }
    entry.producer = producer;
    if (entry.kind === 'video') {
      transport.on('rtcp', (packet) => {
        if (asksKeyFrame(packet) && entry.ws.readyState === entry.ws.OPEN) {
          entry.keyframeRequests += 1;
          entry.ws.send('keyframe');
        }
      });
    }
    producer.observer.on('close', () => closeEntry(entry, { reason: 'producer closed' }));
    ctx.sfu.addProducer(entry.channelId, { producer, userId: entry.userId, transportId: transport.id, appData });
    for (const m of entry.pending.splice(0)) feed(entry, m);
  }

  function feed(entry, data) {
    if (!entry.producer) {
      if (entry.pending.length < 300) entry.pending.push(data);
      return;
    }
    entry.messages += 1;
    entry.bytes += data.length;
    if (data.length > entry.largest) entry.largest = data.length;
    if (entry.kind === 'audio') {
      entry.producer.send(entry.rtp.packet(data, entry.audioTime));
      entry.audioTime = (entry.audioTime + OPUS_SAMPLES_PER_PACKET) >>> 0;
      return;
    }
    const ts = (entry.tsBase + Math.round((performance.now() - entry.t0) * (H264_CLOCK / 1000))) >>> 0;
    for (const { payload, marker } of h264Payloads(splitAnnexB(data))) entry.producer.send(entry.rtp.packet(payload, ts, marker));
  }

  function onConnection(ws, facts, search) {
    const key = `${facts.userId}|${facts.type}`;
    const old = ingests.get(key);
    if (old) closeEntry(old, { reason: 'replaced' });
    const entry = {
      key, ws, ...facts, query: maskedQuery(search), closed: false, producer: null, transport: null, rtp: null, pending: [],
      messages: 0, bytes: 0, largest: 0, keyframeRequests: 0, t0: performance.now(), tsBase: Math.floor(Math.random() * 0xffffffff), audioTime: 0,
    };
    ingests.set(key, entry);
    ws.on('message', (data, isBinary) => {
      if (!isBinary || entry.closed) return;
      try {
        feed(entry, Buffer.isBuffer(data) ? data : Buffer.concat(data));
      } catch {
        /* one bad message is dropped */
      }
    });
    ws.on('close', () => closeEntry(entry));
    ws.on('error', () => closeEntry(entry));
    startProducer(entry).catch(() => closeEntry(entry, { code: 1011, reason: 'relay unavailable' }));
  }

  ctx.onHttpUpgrade.push((req, socket, head) => {
    let url;
    try {
      url = new URL(req.url, 'http://ingest.invalid');
    } catch {
      return false;
    }
    if (url.pathname !== INGEST_PATH) return false;
    const facts = checkIngestRequest(ctx, url);
    if (facts.error) {
      refuse(socket, facts.status, facts.error);
      return true;
    }
    wss.handleUpgrade(req, socket, head, (ws) => onConnection(ws, facts, url.search));
    return true;
  });

  // Leaving the call ends the member's streams (their producers close with it).
  ctx.calls.leaveHooks.push((room, userId) => {
    for (const e of [...ingests.values()]) if (e.userId === userId) closeEntry(e, { reason: 'left the call' });
  });
  // Transports of the key-frame control.
  const probes = [];
  ctx.resetHooks.push(() => {
    for (const e of [...ingests.values()]) closeEntry(e, { reason: 'reset' });
    for (const t of probes.splice(0)) t.close();
  });
  ctx.onClose.push(() => {
    for (const e of [...ingests.values()]) closeEntry(e, { code: 1001, reason: 'server closing' });
    wss.close();
  });
  ctx.ingest = { ingests, closeEntry, probes };
}

export function ingestControls(ctx) {
  const list = () => [...ctx.ingest.ingests.values()];
  return {
    // A fresh session token of a user, as a sign-in would issue.
    issueToken(userId) {
      const token = newToken();
      ctx.store.sessions.set(hashToken(token), userId);
      return token;
    },
    // Asks a producer for a key frame as a consumer of the relay would,
    // through a consumer of its own (kept until the next reset).
    async requestIngestKeyFrame(channelId, producerId) {
      const router = await ctx.relay.router(channelId);
      const transport = await router.createDirectTransport();
      ctx.ingest.probes.push(transport);
      const consumer = await transport.consume({ producerId, rtpCapabilities: router.rtpCapabilities });
      await consumer.requestKeyFrame();
    },
    // Closes a user's ingest sockets (of one type, or all) from the server side.
    closeIngest(userId, type = null) {
      let n = 0;
      for (const e of list()) {
        if (e.userId !== userId || (type && e.type !== type)) continue;
        ctx.ingest.closeEntry(e, { reason: 'closed by the server' });
        n += 1;
      }
      return n;
    },
    ingestCount() {
      return list().length;
    },
    // The open ingests: user, type, channel, the query with its token masked, and what they carried.
    ingestStreams() {
      return list().map((e) => ({
        userId: e.userId, type: e.type, channelId: e.channelId, query: e.query, messages: e.messages,
        bytes: e.bytes, largest: e.largest, keyframeRequests: e.keyframeRequests, producerId: e.producer ? e.producer.id : null,
      }));
    },
  };
}
