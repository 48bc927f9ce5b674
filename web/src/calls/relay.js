// The relay (selective forwarding unit) client: joins the call channel's
// relay room with mediasoup-client, publishes the local tracks when the
// publishing rule allows, receives what the mesh does not carry, and takes
// over the whole call when a mesh link breaks.
import * as mediasoupClient from 'mediasoup-client';
import { state } from '../core/state.js';
import { relayRequest } from '../core/events.js';
import { selfId, playRemoteAudio, removeRemoteAudios, hooks } from './mesh.js';
import { shouldPublish, relayConsumeDecision } from './rules.js';

export const RELAY_REQUEST_TIMEOUT_MS = 10000;
export const RECV_RETRY_DELAY_MS = 1500;
export const MAX_RECV_RETRIES = 1;

const str = (v) => (v === undefined || v === null ? '' : String(v));
const log = (...args) => console.warn('[relay]', ...args);

// The library; a test may stand in for a build without it.
export function relayLibrary() {
  const hooksObj = typeof window !== 'undefined' ? window.__chorviaTestHooks : undefined;
  if (hooksObj && hooksObj.relayLibraryMissing) return null;
  return mediasoupClient;
}

// One acknowledged relay request, bounded so that a silent server cannot hold a step forever.
export function socketRequest(event, data = {}, timeoutMs = RELAY_REQUEST_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${event}: no answer from the server`)), timeoutMs);
    relayRequest(event, data).then(
      (answer) => {
        clearTimeout(timer);
        resolve(answer);
      },
      (err) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}

// The relay client's own bookkeeping: one run of initSfuClient at a time, a
// generation that closing moves on (a run that sees it move discards its work),
// the producers being consumed right now, and this page's own native share
// whose relay copy it set aside ({ producerId, track } or null).
const relay = { generation: 0, running: null, consuming: new Set(), ownShare: null };

const open = (t) => !!t && !t.closed;

function wireConnect(transport, channelId) {
  transport.on('connect', ({ dtlsParameters }, callback, errback) => {
    socketRequest('sfu-connect-transport', { channelId, transportId: transport.id, dtlsParameters }).then(() => callback(), errback);
  });
}

export function initSfuClient(channelId) {
  const id = str(channelId);
  if (relay.running && relay.running.channelId === id && relay.running.generation === relay.generation) return relay.running.promise;
  const generation = relay.generation;
  const promise = runInit(id, generation).finally(() => {
    if (relay.running && relay.running.promise === promise) relay.running = null;
  });
  relay.running = { channelId: id, generation, promise };
  return promise;
}

async function runInit(channelId, generation) {
  const lib = relayLibrary();
  if (!lib) {
    console.warn('[relay] mediasoup-client is not available; the call stays on the mesh');
    return false;
  }
  const stale = () => generation !== relay.generation || state.currentVoiceChannel !== channelId;
  const made = [];
  try {
    const caps = await socketRequest('sfu-get-rtp-capabilities', { channelId });
    if (!caps || !caps.rtpCapabilities) throw new Error('No RTP capabilities from server');
    if (stale()) return false;
    const device = new lib.Device();
    await device.load({ routerRtpCapabilities: caps.rtpCapabilities });
    const [sendParams, recvParams, list] = await Promise.all([
      socketRequest('sfu-create-transport', { channelId, direction: 'send' }),
      socketRequest('sfu-create-transport', { channelId, direction: 'recv' }),
      socketRequest('sfu-get-producers', { channelId }).catch(() => ({ producers: [] })),
    ]);
    if (stale()) return false;
    const send = device.createSendTransport(sendParams);
    made.push(send);
    wireConnect(send, channelId);
    send.on('produce', ({ kind, rtpParameters, appData }, callback, errback) => {
      socketRequest('sfu-produce', { channelId, transportId: send.id, kind, rtpParameters, appData })
        .then((a) => callback({ id: a.id }), errback);
    });
    const recv = makeRecvTransport(device, recvParams, channelId);
    made.push(recv);
    state.sfuDevice = device;
    state.sfuSendTransport = send;
    state.sfuRecvTransport = recv;
    const producers = list && Array.isArray(list.producers) ? list.producers : [];
    await Promise.all([syncSfuProducers(), ...producers.map((p) => consumeSfuProducer(channelId, p))]);
    return true;
  } catch (err) {
    if (stale()) for (const t of made) t.close();
    log('joining the relay room failed', err);
    return false;
  }
}

function makeRecvTransport(device, params, channelId) {
  const recv = device.createRecvTransport(params);
  wireConnect(recv, channelId);
  recv.on('connectionstatechange', (s) => onRecvState(recv, channelId, s));
  return recv;
}

function onRecvState(recv, channelId, s) {
  if (state.sfuRecvTransport !== recv) return;
  if (s === 'connected') {
    state.sfuRecvRetryCount = 0;
    if (state.sfuRecvRetryTimer) clearTimeout(state.sfuRecvRetryTimer);
    state.sfuRecvRetryTimer = null;
    return;
  }
  if (s !== 'failed' || state.currentVoiceChannel !== channelId) return;
  if ((state.sfuRecvRetryCount || 0) >= MAX_RECV_RETRIES) return;
  state.sfuRecvRetryCount = (state.sfuRecvRetryCount || 0) + 1;
  if (state.sfuRecvRetryTimer) clearTimeout(state.sfuRecvRetryTimer);
  state.sfuRecvRetryTimer = setTimeout(() => {
    state.sfuRecvRetryTimer = null;
    if (state.currentVoiceChannel !== channelId) return;
    closeSfuClient();
    initSfuClient(channelId).catch(() => {});
  }, RECV_RETRY_DELAY_MS);
}

const liveProducer = (p) => !!p && !p.closed;

// Publishing runs one at a time, so two calls never make two producers of one track.
let publishing = Promise.resolve();
export function syncSfuProducers() {
  const run = publishing.then(publishLocalTracks, publishLocalTracks);
  publishing = run.catch(() => {});
  return run;
}

async function publishLocalTracks() {
  const send = state.sfuSendTransport;
  if (!open(send)) return;
  if (!shouldPublish({ forced: state.forceSfuRelay, channelType: state.currentVoiceChannelType, meshCount: state.peerConnections.size })) return;
  const mic = state.localAudioStream && state.localAudioStream.getAudioTracks()[0];
  const cam = state.localVideoStream && state.localVideoStream.getVideoTracks()[0];
  const screen = state.localScreenStream && state.localScreenStream.getVideoTracks()[0];
  const screenAudio = state.localScreenStream && state.localScreenStream.getAudioTracks()[0];
  const plan = [
    ['sfuAudioProducer', mic, { codecOptions: { opusStereo: true, opusDtx: true }, appData: { type: 'mic' } }],
    ['sfuVideoProducer', cam, { appData: { type: 'cam' } }],
    ['sfuScreenProducer', screen && !screen.__relaySelfPreview ? screen : null, {
      encodings: [{ maxBitrate: 3500000, maxFramerate: 60 }], codecOptions: { videoGoogleStartBitrate: 2000 }, appData: { type: 'screen' },
    }],
    ['sfuScreenAudioProducer', screenAudio, { codecOptions: { opusStereo: true }, appData: { type: 'screen-audio' } }],
  ];
  for (const [key, track, options] of plan) {
    if (!track || liveProducer(state[key]) || state.sfuSendTransport !== send || send.closed) continue;
    try {
      // The page owns its tracks: a refused or closed producer must not stop
      // the microphone or camera the mesh sends too.
      state[key] = await send.produce({ track, stopTracks: false, ...options });
    } catch (err) {
      log(`publishing ${options.appData.type} failed`, err);
    }
  }
  hooks.updateEncryptionBadge();
}

function setTargets(consumer) {
  const r = consumer.rtpReceiver;
  if (!r) return;
  try {
    if ('playoutDelayHint' in r) r.playoutDelayHint = 0;
    if ('jitterBufferTarget' in r) r.jitterBufferTarget = 0;
  } catch {
    /* not supported */
  }
}

export async function consumeSfuProducer(channelId, info) {
  const id = str(channelId);
  if (!info || typeof info !== 'object' || !info.producerId) return;
  if ((!state.sfuDevice || !open(state.sfuRecvTransport)) && id === str(state.currentVoiceChannel)) await initSfuClient(id);
  const device = state.sfuDevice;
  const recv = state.sfuRecvTransport;
  if (!device || !open(recv)) return;
  const producerId = str(info.producerId);
  const userId = str(info.userId);
  const pc = state.peerConnections.get(userId);
  const decision = relayConsumeDecision({
    info,
    selfId: selfId(),
    forced: !!state.forceSfuRelay,
    meshState: pc ? pc.connectionState : undefined,
    consumed: state.sfuConsumerMap.has(producerId) || relay.consuming.has(producerId) || isOwnShare(producerId),
  });
  if (decision === 'skip') return;
  relay.consuming.add(producerId);
  const generation = relay.generation;
  try {
    const a = await socketRequest('sfu-consume', { channelId: id, transportId: recv.id, producerId, rtpCapabilities: device.rtpCapabilities });
    if (generation !== relay.generation || recv.closed) return;
    const appData = { ...(info.appData || {}), ...(a.appData || {}), userId };
    const consumer = await recv.consume({ id: a.id, producerId: a.producerId, kind: a.kind, rtpParameters: a.rtpParameters, appData });
    if (!firstConsumer.has(recv)) firstConsumer.set(recv, consumer.id);
    // The mesh link may have connected while this consumer was being made:
    // then it carries the user, and a second copy would play twice.
    const now = state.peerConnections.get(userId);
    const again = relayConsumeDecision({
      info, selfId: selfId(), forced: !!state.forceSfuRelay, meshState: now ? now.connectionState : undefined, consumed: false,
    });
    if (generation !== relay.generation || again === 'skip') {
      consumer.close();
      return;
    }
    state.sfuConsumers.set(consumer.id, consumer);
    state.sfuConsumerMap.set(producerId, consumer.id);
    const type = (a.appData && a.appData.type) || (info.appData && info.appData.type) || consumer.appData.type;
    consumer.appData.type = type;
    const native = !!(appData.nativeH264 || appData.nativeOpus);
    if (type === 'screen' || type === 'screen-audio' || native) setTargets(consumer);
    const track = consumer.track;
    const stream = new MediaStream([track]);
    consumer.appData.stream = stream;
    hooks.updateEncryptionBadge();
    if (consumer.kind === 'audio') {
      // The relay carries this user now: the broken link's copy goes quiet.
      if (!native) removeRemoteAudios(userId, { meshOnly: true });
      playRemoteAudio(`${userId}_sfu_${consumer.id}`, userId, stream);
    } else if (type === 'screen' && userId === selfId()) {
      // The own native stream comes back as the share's preview, only while
      // that share runs (a late one must not revive a stopped share).
      if (!hooks.adoptScreenPreview(track)) {
        closeSfuConsumer(consumer.id);
        return;
      }
      hooks.updateCallGridScaling();
    } else if (type === 'screen') {
      state.remoteScreenStreams.set(userId, stream);
      peerState(userId).isScreenSharing = true;
      track.addEventListener('unmute', () => hooks.updateCallGridScaling());
      hooks.updateCallGridScaling();
    } else {
      state.remoteStreams.set(userId, stream);
      peerState(userId).isVideoOn = true;
      hooks.updateCallGridScaling();
    }
    consumer.on('trackended', () => closeSfuConsumer(consumer.id));
    consumer.on('transportclose', () => closeSfuConsumer(consumer.id));
  } catch (err) {
    log('receiving a producer failed', err);
  } finally {
    relay.consuming.delete(producerId);
  }
}

function peerState(userId) {
  let s = state.peerMediaStates.get(userId);
  if (!s) state.peerMediaStates.set(userId, (s = { isVideoOn: false, isScreenSharing: false, isMuted: false, isDeafened: false }));
  return s;
}

// Drops a consumer from the books and closes it; answers it (null when unknown).
function forgetConsumer(consumerId) {
  const consumer = state.sfuConsumers.get(consumerId);
  if (!consumer) return null;
  state.sfuConsumers.delete(consumerId);
  for (const [pid, cid] of state.sfuConsumerMap) if (cid === consumerId) state.sfuConsumerMap.delete(pid);
  try {
    consumer.close();
  } catch {
    /* closed */
  }
  return consumer;
}

// Closes one consumer and withdraws only what it supplied.
export function closeSfuConsumer(consumerId) {
  const consumer = forgetConsumer(consumerId);
  if (!consumer) return;
  const userId = str(consumer.appData.userId);
  const stream = consumer.appData.stream;
  if (consumer.kind === 'audio') {
    const key = `${userId}_sfu_${consumer.id}`;
    const el = state.remoteAudios.get(key);
    if (el) {
      el.srcObject = null;
      el.remove();
      state.remoteAudios.delete(key);
    }
    return;
  }
  if (consumer.appData.type === 'screen') {
    if (userId === selfId()) {
      if (stream) hooks.onScreenPreviewClosed(stream.getVideoTracks()[0]);
      return;
    }
    if (state.remoteScreenStreams.get(userId) === stream) {
      state.remoteScreenStreams.delete(userId);
      const s = state.peerMediaStates.get(userId);
      if (s) s.isScreenSharing = false;
    }
  } else if (state.remoteStreams.get(userId) === stream) {
    state.remoteStreams.delete(userId);
    const s = state.peerMediaStates.get(userId);
    if (s) s.isVideoOn = false;
  }
  hooks.updateCallGridScaling();
}

// The first consumer of each receive transport: mediasoup-client cannot close
// a transport's first media section (it only disables it), and an engine may
// go on decoding a disabled section's packets, which the relay keeps sending.
const firstConsumer = new WeakMap();

const isOwnShare = (producerId) => !!relay.ownShare && relay.ownShare.producerId === producerId;

/**
 * Sets aside the relay's copy of this page's own native share (the consumer
 * whose track is `track`): the consumer closes here, so the engine neither
 * receives nor decodes it any longer, while its producer stays known as the
 * own share's stream: it is not consumed again, and its close still reaches
 * the share. Answers whether the copy was found.
 */
export function setAsideOwnScreenCopy(track) {
  const self = selfId();
  const consumer = [...state.sfuConsumers.values()].find((c) => c.track === track && c.appData.type === 'screen' && str(c.appData.userId) === self);
  if (!consumer) return false;
  relay.ownShare = { producerId: str(consumer.producerId), track };
  forgetConsumer(consumer.id);
  hooks.updateEncryptionBadge();
  const recv = state.sfuRecvTransport;
  if (open(recv) && firstConsumer.get(recv) === consumer.id && state.currentVoiceChannel) {
    renewRecvTransport(str(state.currentVoiceChannel)).catch((err) => log('renewing the receive transport failed', err));
  }
  return true;
}

// Replaces the receive transport (the server closes the old one with its
// consumers) and receives again what the room produces, the own share's
// stream left out: the way to drop a copy that holds the first media section.
async function renewRecvTransport(channelId) {
  const device = state.sfuDevice;
  const old = state.sfuRecvTransport;
  const generation = relay.generation;
  const params = await socketRequest('sfu-create-transport', { channelId, direction: 'recv' });
  if (generation !== relay.generation || state.sfuRecvTransport !== old || !open(old)) return;
  state.sfuRecvTransport = makeRecvTransport(device, params, channelId);
  // Its consumers report the close and are withdrawn (closeSfuConsumer).
  old.close();
  const list = await socketRequest('sfu-get-producers', { channelId }).catch(() => ({ producers: [] }));
  const producers = list && Array.isArray(list.producers) ? list.producers : [];
  await Promise.all(producers.map((p) => consumeSfuProducer(channelId, p)));
}

const PRODUCER_KEYS = ['sfuAudioProducer', 'sfuVideoProducer', 'sfuScreenProducer', 'sfuScreenAudioProducer'];

export function handleSfuProducerClosed(payload) {
  if (!payload || !payload.producerId) return;
  const producerId = str(payload.producerId);
  const cid = state.sfuConsumerMap.get(producerId);
  if (cid) closeSfuConsumer(cid);
  if (isOwnShare(producerId)) {
    const { track } = relay.ownShare;
    relay.ownShare = null;
    hooks.onScreenPreviewClosed(track);
  }
  // One of this page's own, closed by the server (a speaker moved off a stage):
  // forgotten, so that a later publish makes a new one.
  for (const key of PRODUCER_KEYS) {
    const p = state[key];
    if (!p || str(p.id) !== producerId) continue;
    state[key] = null;
    try {
      p.close();
    } catch {
      /* closed */
    }
    hooks.updateEncryptionBadge();
  }
}

// Once a mesh link carries a peer, its relay consumers go, whatever forced
// the relay (native desktop streams stay: only the relay carries them). With
// `all`, every one.
export function closeRelayConsumersOf(userId, { all = false } = {}) {
  const id = str(userId);
  for (const consumer of [...state.sfuConsumers.values()]) {
    if (str(consumer.appData.userId) !== id) continue;
    if (!all && (consumer.appData.nativeH264 || consumer.appData.nativeOpus)) continue;
    closeSfuConsumer(consumer.id);
  }
}

export async function activateSfuRelayFallback() {
  const channelId = state.currentVoiceChannel;
  if (!channelId) return false;
  try {
    state.forceSfuRelay = true;
    if (typeof window !== 'undefined') window.forceSfuRelay = true;
    hooks.updateEncryptionBadge();
    if (!state.sfuDevice || !open(state.sfuSendTransport) || !open(state.sfuRecvTransport)) {
      await initSfuClient(channelId);
    } else {
      await syncSfuProducers();
      const list = await socketRequest('sfu-get-producers', { channelId });
      for (const p of (list && list.producers) || []) await consumeSfuProducer(channelId, p);
    }
    // The links may have come back while the relay was being set up.
    stopPublishingIfUnneeded();
    return true;
  } catch (err) {
    log('relay fallback failed', err);
    return false;
  }
}

// Whether every link of the call is up: then nobody needs this page's media
// through the relay (a peer consumes them only while its link is down).
function everyLinkUp() {
  const up = (pc) => !!pc && pc.connectionState === 'connected';
  if (![...state.peerConnections.values()].every(up)) return false;
  return [...state.peerMediaStates.keys()].every((id) => up(state.peerConnections.get(id)));
}

// Once the links carry the call again the forced relay ends, and with it the
// publishing unless the publishing rule holds without it (a stage, a large
// call). Answers whether the relay stopped being forced.
export function stopPublishingIfUnneeded() {
  const channelId = state.currentVoiceChannel;
  if (!channelId || !everyLinkUp()) return false;
  const wasForced = !!state.forceSfuRelay;
  state.forceSfuRelay = false;
  if (typeof window !== 'undefined') window.forceSfuRelay = false;
  if (!shouldPublish({ forced: false, channelType: state.currentVoiceChannelType, meshCount: state.peerConnections.size })) {
    for (const key of PRODUCER_KEYS) {
      const p = state[key];
      if (!p) continue;
      state[key] = null;
      try {
        p.close();
      } catch {
        /* closed */
      }
      if (state.socket) state.socket.emit('sfu-close-producer', { channelId, producerId: p.id });
    }
  }
  hooks.updateEncryptionBadge();
  return wasForced;
}

export function closeSfuClient() {
  relay.generation += 1;
  relay.running = null;
  relay.consuming.clear();
  relay.ownShare = null;
  state.forceSfuRelay = false;
  if (typeof window !== 'undefined') window.forceSfuRelay = false;
  for (const key of PRODUCER_KEYS) {
    try {
      if (state[key]) state[key].close();
    } catch {
      /* closed */
    }
    state[key] = null;
  }
  for (const c of state.sfuConsumers.values()) {
    try {
      c.close();
    } catch {
      /* closed */
    }
  }
  state.sfuConsumers.clear();
  state.sfuConsumerMap.clear();
  for (const key of ['sfuSendTransport', 'sfuRecvTransport']) {
    try {
      if (state[key]) state[key].close();
    } catch {
      /* closed */
    }
    state[key] = null;
  }
  state.sfuDevice = null;
  hooks.updateEncryptionBadge();
}

// Turning the camera off withdraws its relay producer.
export function closeCameraProducer() {
  const p = state.sfuVideoProducer;
  if (!p) return;
  state.sfuVideoProducer = null;
  try {
    p.close();
  } catch {
    /* closed */
  }
  if (state.socket && state.currentVoiceChannel) state.socket.emit('sfu-close-producer', { channelId: state.currentVoiceChannel, producerId: p.id });
}

export function onSfuNewProducer(info) {
  if (!state.currentVoiceChannel) return;
  consumeSfuProducer(state.currentVoiceChannel, info);
}

