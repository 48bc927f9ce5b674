// The mesh's connections: one peer connection to every other participant,
// signalled through the chat server; SDP and sender tuning, received media,
// offers, answers and candidates, and ICE restarts with the relay as fallback.
import { state } from '../core/state.js';
import { $id } from '../core/dom.js';
import {
  shouldOffer, optimizeOpusAudioInSdp, orderH264First, screenBitrate, CAMERA_SENDER, classifyVideoStream,
  remoteAudioAllowed, sdpOrigin,
} from './rules.js';
import { call, hooks, str, selfId, inCall, emit, log, callTicket } from './call-state.js';
import { ensureLocalMediaStream } from './media.js';

export const RESTART_AFTER_MS = 2000;
export const FALLBACK_AFTER_MS = 2500;
// An offer unanswered this long is sent again, unchanged, and again after
// twice the wait each time (at most OFFER_RESEND_MAX_MS apart): a lost offer
// or a lost answer is repaired by the copy, and a late answer to the first
// send still fits, since both describe the same session.
export const OFFER_RESEND_MS = RESTART_AFTER_MS;
export const OFFER_RESEND_MAX_MS = 4000;
// A link that is not up while its offer has stayed unanswered this long, on
// the offering side, or while copies of an offer answered this long ago keep
// coming, on the answering side, has a peer whose signals do not get
// through: the relay takes the call, as for a link that failed. Both sides
// see it, so both publish and receive there. The bound is well above a slow
// answer on a loaded machine (five browsers on two cores answer within about
// 11 s), so a healthy call is not moved to the relay.
export const NO_ANSWER_FALLBACK_MS = 15000;

// ------------------------------------------------------------ SDP and senders

export { optimizeOpusAudioInSdp };

export function preferHardwareH264(pc) {
  try {
    const caps = typeof RTCRtpSender !== 'undefined' && RTCRtpSender.getCapabilities ? RTCRtpSender.getCapabilities('video') : null;
    const order = caps ? orderH264First(caps.codecs) : null;
    if (!order) return;
    for (const tr of pc.getTransceivers()) {
      const isVideo = (tr.sender.track && tr.sender.track.kind === 'video') || (tr.receiver.track && tr.receiver.track.kind === 'video');
      if (!isVideo || tr.stopped || typeof tr.setCodecPreferences !== 'function') continue;
      try {
        tr.setCodecPreferences(order);
      } catch {
        /* a transceiver that cannot take it */
      }
    }
  } catch {
    /* no capabilities */
  }
}

async function tuneSender(sender, values) {
  if (!sender) return;
  try {
    const params = sender.getParameters();
    if (!params.encodings || params.encodings.length === 0) params.encodings = [{}];
    const enc = params.encodings[0];
    if (values.maxBitrate) enc.maxBitrate = values.maxBitrate;
    if (values.maxFramerate) enc.maxFramerate = values.maxFramerate;
    if (values.priority) {
      enc.priority = values.priority;
      enc.networkPriority = values.priority;
    }
    if (values.degradationPreference) {
      params.degradationPreference = values.degradationPreference;
      enc.degradationPreference = values.degradationPreference;
    }
    await sender.setParameters(params);
  } catch {
    /* the browser keeps its own */
  }
}

const senderOf = (pc, track) => (track ? pc.getSenders().find((s) => s.track && (s.track === track || s.track.id === track.id)) : null);

export function optimizeVideoSender(pc, track) {
  return tuneSender(senderOf(pc, track), CAMERA_SENDER);
}

export function optimizeScreenSender(pc, track, res = call.screenRes, fps = call.screenFps) {
  if (!track) return Promise.resolve();
  try {
    track.contentHint = 'motion';
  } catch {
    /* read-only */
  }
  preferHardwareH264(pc);
  return tuneSender(senderOf(pc, track), {
    maxBitrate: screenBitrate(res, fps), maxFramerate: Number(fps) || 30, priority: 'high', degradationPreference: 'maintain-framerate',
  });
}

function retuneSenders(pc) {
  const screen = state.localScreenStream && state.localScreenStream.getVideoTracks().find((t) => !t.__relaySelfPreview);
  if (screen) optimizeScreenSender(pc, screen);
  const cam = state.localVideoStream && state.localVideoStream.getVideoTracks()[0];
  if (cam) optimizeVideoSender(pc, cam);
}

// ----------------------------------------------------------- remote media

const remoteAudioContainer = () => $id('remote-audio-container');

function retryPlayOnGesture(el) {
  if (typeof document === 'undefined') return;
  const retry = () => el.play().catch(() => {});
  document.addEventListener('click', retry, { once: true });
  document.addEventListener('touchstart', retry, { once: true });
}

// Whether a remote user's audio may be heard now (deafened or a stage listener: no).
export function remoteAudioMuted(userId) {
  return state.isDeafened || !remoteAudioAllowed({ channelType: state.currentVoiceChannelType, stageState: state.currentStageState, userId });
}

export function playRemoteAudio(key, userId, stream) {
  let el = state.remoteAudios.get(key);
  if (!el) {
    el = document.createElement('audio');
    el.autoplay = true;
    el.setAttribute('playsinline', '');
    el.setAttribute('webkit-playsinline', '');
    el.dataset.userId = str(userId);
    el.dataset.path = key.startsWith(`${str(userId)}_sfu_`) ? 'relay' : 'mesh';
    const box = remoteAudioContainer();
    if (box) box.appendChild(el);
    state.remoteAudios.set(key, el);
  }
  el.muted = remoteAudioMuted(userId);
  if (el.srcObject !== stream) el.srcObject = stream;
  const p = el.play();
  if (p && typeof p.catch === 'function') p.catch(() => retryPlayOnGesture(el));
  return el;
}

// Re-applies deafen and stage rules to every remote audio element.
export function refreshRemoteAudioMuting() {
  for (const el of state.remoteAudios.values()) el.muted = remoteAudioMuted(el.dataset.userId);
}

export function removeRemoteAudios(userId, { meshOnly = false } = {}) {
  const id = str(userId);
  for (const [key, el] of [...state.remoteAudios]) {
    if (key !== id && !key.startsWith(`${id}_`)) continue;
    if (meshOnly && key.startsWith(`${id}_sfu_`)) continue;
    el.srcObject = null;
    el.remove();
    state.remoteAudios.delete(key);
  }
}

const liveVideo = (stream) => !!stream && stream.getVideoTracks().some((t) => t.readyState === 'live');

function onRemoteVideo(peerId, track, stream) {
  try {
    track.contentHint = 'motion';
  } catch {
    /* read-only */
  }
  const s = stream || new MediaStream([track]);
  let roles = call.streamRoles.get(peerId);
  if (!roles) call.streamRoles.set(peerId, (roles = new Map()));
  const peerState = state.peerMediaStates.get(peerId) || {};
  const currentScreen = state.remoteScreenStreams.get(peerId);
  const role = classifyVideoStream({
    knownRole: roles.get(s.id),
    peerSharing: !!peerState.isScreenSharing,
    hasLiveScreen: !!currentScreen && currentScreen.id !== s.id && liveVideo(currentScreen),
    hasCamera: state.remoteStreams.has(peerId) && state.remoteStreams.get(peerId).id !== s.id,
  });
  roles.set(s.id, role);
  if (role === 'screen') state.remoteScreenStreams.set(peerId, s);
  else state.remoteStreams.set(peerId, s);
  track.addEventListener('unmute', () => hooks.updateCallGridScaling());
  track.addEventListener('ended', () => {
    state.remoteStreams.delete(peerId);
    state.remoteScreenStreams.delete(peerId);
    hooks.updateCallGridScaling();
  });
  hooks.updateCallGridScaling();
}

// ----------------------------------------------------------- connections

function clearRestartTimer(pc) {
  if (pc && pc.__restartTimer) clearTimeout(pc.__restartTimer);
  if (pc) pc.__restartTimer = null;
}

function clearOfferWatch(pc) {
  if (pc && pc.__offerWatch) clearTimeout(pc.__offerWatch.timer);
  if (pc) pc.__offerWatch = null;
}

export function clearLinkTimers(pc) {
  clearRestartTimer(pc);
  clearOfferWatch(pc);
}

// A link whose peer's signals do not get through: the relay carries it.
function giveUpOnSignals(peerId, pc, since) {
  if (pc.__gaveUp || pc.connectionState === 'connected' || Date.now() - since < NO_ANSWER_FALLBACK_MS) return;
  pc.__gaveUp = true;
  log('no answer from the peer; the relay takes over', peerId);
  fallBackToRelay();
}

// Watches the offer just sent on `pc` until signalling is stable again.
function watchOffer(peerId, pc, wait = OFFER_RESEND_MS, since = Date.now()) {
  clearOfferWatch(pc);
  // The offer's origin stays while its text grows by the gathered candidates.
  const origin = sdpOrigin(pc.localDescription && pc.localDescription.sdp);
  const timer = setTimeout(() => {
    pc.__offerWatch = null;
    if (state.peerConnections.get(peerId) !== pc || !inCall() || !usable(pc)) return;
    // Answered (or rolled back, or replaced by a newer offer) meanwhile.
    if (pc.signalingState !== 'have-local-offer' || !pc.localDescription || sdpOrigin(pc.localDescription.sdp) !== origin) return;
    log('no answer to the offer; sending it again', peerId);
    emit('signal-offer', { targetId: peerId, offer: { type: 'offer', sdp: pc.localDescription.sdp } });
    giveUpOnSignals(peerId, pc, since);
    watchOffer(peerId, pc, Math.min(wait * 2, OFFER_RESEND_MAX_MS), since);
  }, wait);
  pc.__offerWatch = { timer };
}

export function restartAndRenegotiate(peerId, pc) {
  try {
    pc.restartIce();
  } catch {
    /* closed */
  }
  renegotiatePeer(peerId);
}

function fallBackToRelay() {
  hooks.activateSfuRelayFallback().catch((err) => log('relay fallback failed', err));
}

function onConnectionState(peerId, pc) {
  if (state.peerConnections.get(peerId) !== pc) return;
  const s = pc.connectionState;
  if (s === 'connected') {
    clearRestartTimer(pc);
    pc.__failedHandled = false;
    meshCarries(peerId, pc);
  } else if (s === 'disconnected') {
    if (pc.__restartTimer) return;
    pc.__restartTimer = setTimeout(() => {
      pc.__restartTimer = null;
      if (pc.connectionState !== 'disconnected' && pc.connectionState !== 'failed') return;
      restartAndRenegotiate(peerId, pc);
      pc.__restartTimer = setTimeout(() => {
        pc.__restartTimer = null;
        if (pc.connectionState !== 'connected') fallBackToRelay();
      }, FALLBACK_AFTER_MS);
    }, RESTART_AFTER_MS);
  } else if (s === 'failed') {
    onFailed(peerId, pc);
  } else if (s === 'closed') {
    clearLinkTimers(pc);
    closePeerConnection(peerId);
  }
}

// The mesh carries this peer (again): relay copies made while the link was
// down go, and what the link receives is heard and shown again. The peer's
// media flags are its own, whichever path brought its media.
function meshCarries(peerId, pc) {
  const relayed = [...state.sfuConsumers.values()].some((c) => str(c.appData.userId) === peerId);
  if (relayed) {
    const flags = state.peerMediaStates.get(peerId);
    const saved = flags ? { ...flags } : null;
    hooks.closeRelayConsumersOf(peerId);
    if (saved && state.peerMediaStates.get(peerId)) Object.assign(state.peerMediaStates.get(peerId), saved);
  }
  let restored = false;
  for (const [key, stream] of pc.__remoteAudio || []) {
    if (state.remoteAudios.has(key) || !stream.getAudioTracks().some((t) => t.readyState === 'live')) continue;
    playRemoteAudio(key, peerId, stream);
    restored = true;
  }
  const roles = call.streamRoles.get(peerId);
  for (const stream of pc.__remoteVideo || []) {
    if (!liveVideo(stream) || !roles) continue;
    const map = roles.get(stream.id) === 'screen' ? state.remoteScreenStreams : state.remoteStreams;
    if (liveVideo(map.get(peerId))) continue;
    map.set(peerId, stream);
    restored = true;
  }
  if (relayed || restored) hooks.updateCallGridScaling();
  hooks.stopPublishingIfUnneeded();
}

function onFailed(peerId, pc) {
  if (pc.__failedHandled) return;
  pc.__failedHandled = true;
  clearRestartTimer(pc);
  restartAndRenegotiate(peerId, pc);
  fallBackToRelay();
}

export function createPeerConnection(peerId) {
  const id = str(peerId);
  const pc = new RTCPeerConnection(state.rtcConfig || { iceServers: [] });
  pc.__chorviaPeerId = id;
  if (state.localAudioStream) {
    for (const t of state.localAudioStream.getAudioTracks()) {
      const sender = pc.addTrack(t, state.localAudioStream);
      try {
        const params = sender.getParameters();
        if (params.encodings && params.encodings.length) {
          params.encodings[0].priority = 'very-high';
          params.encodings[0].networkPriority = 'very-high';
          sender.setParameters(params).catch(() => {});
        }
      } catch {
        /* ignored */
      }
    }
  }
  const cam = state.localVideoStream ? state.localVideoStream.getVideoTracks() : [];
  for (const t of cam) pc.addTrack(t, state.localVideoStream).__cameraSender = true;
  if (cam[0]) optimizeVideoSender(pc, cam[0]);
  // The relay's copy of this page's own native stream never goes over the mesh.
  const screen = state.localScreenStream ? state.localScreenStream.getTracks().filter((t) => !t.__relaySelfPreview) : [];
  for (const t of screen) pc.addTrack(t, state.localScreenStream);
  const screenVideo = screen.find((t) => t.kind === 'video');
  if (screenVideo) optimizeScreenSender(pc, screenVideo);
  if (!cam.length && !screenVideo) {
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('video', { direction: 'recvonly' });
  }
  preferHardwareH264(pc);

  pc.addEventListener('icecandidate', (e) => {
    if (e.candidate) emit('signal-ice', { targetId: id, candidate: e.candidate.toJSON ? e.candidate.toJSON() : e.candidate });
  });
  pc.addEventListener('track', (e) => {
    const track = e.track;
    const stream = e.streams && e.streams[0];
    // Each received stream is remembered on its link, to be heard and shown
    // again when the link comes back after the relay stood in for it.
    if (track.kind === 'audio') {
      const key = `${id}_${stream ? stream.id : 'stream'}_${track.id}`;
      const s = stream || new MediaStream([track]);
      (pc.__remoteAudio ||= new Map()).set(key, s);
      playRemoteAudio(key, id, s);
    } else if (track.kind === 'video') {
      const s = stream || new MediaStream([track]);
      (pc.__remoteVideo ||= new Set()).add(s);
      onRemoteVideo(id, track, s);
    }
  });
  pc.addEventListener('connectionstatechange', () => onConnectionState(id, pc));
  pc.addEventListener('signalingstatechange', () => {
    if (pc.signalingState === 'stable' || pc.signalingState === 'closed') clearOfferWatch(pc);
  });
  pc.addEventListener('iceconnectionstatechange', () => {
    if (pc.iceConnectionState === 'failed' && state.peerConnections.get(id) === pc) onFailed(id, pc);
  });
  const old = state.peerConnections.get(id);
  if (old && old !== pc) {
    clearLinkTimers(old);
    try {
      old.close();
    } catch {
      /* closed */
    }
  }
  state.peerConnections.set(id, pc);
  return pc;
}

// Of two peers whose offers cross, the one the offer rule does not pick gives
// way: it rolls its own offer back and answers. The other keeps its offer
// and ignores the crossing one, so both ends settle on the same session.
const givesWay = (peerId) => !shouldOffer(selfId(), peerId);

async function sendOffer(peerId, pc, options) {
  pc.__makingOffer = true;
  try {
    const offer = await pc.createOffer(options);
    const sdp = optimizeOpusAudioInSdp(offer.sdp);
    if (pc.signalingState !== 'stable') {
      // A crossing offer got in first: this change goes out once that settles.
      renegotiatePeer(peerId);
      return false;
    }
    await pc.setLocalDescription({ type: 'offer', sdp });
    retuneSenders(pc);
    emit('signal-offer', { targetId: peerId, offer: { type: 'offer', sdp } });
    watchOffer(peerId, pc);
    return true;
  } finally {
    pc.__makingOffer = false;
  }
}

export async function initiatePeerCall(peerId) {
  const id = str(peerId);
  try {
    const pc = createPeerConnection(id);
    await sendOffer(id, pc);
  } catch (err) {
    log('offer failed', err);
  }
}

export const usable = (pc) => !!pc && pc.connectionState !== 'closed' && pc.connectionState !== 'failed' && pc.signalingState !== 'closed';

export async function drainPendingIceCandidates(peerId) {
  const id = str(peerId);
  const pc = state.peerConnections.get(id);
  const queue = state.pendingIceCandidates.get(id);
  if (!pc || !queue || !queue.length) return;
  state.pendingIceCandidates.delete(id);
  for (const c of queue) {
    try {
      await pc.addIceCandidate(c);
    } catch {
      /* a stale candidate */
    }
  }
}

// One peer's offers and answers are applied one at a time, in arrival order:
// a second offer never interleaves with the answer to the first.
function queueSignal(peerId, work) {
  const prev = call.signalQueues.get(peerId) || Promise.resolve();
  const next = prev.then(work).catch((err) => log('signalling', err));
  call.signalQueues.set(peerId, next);
  next.finally(() => {
    if (call.signalQueues.get(peerId) === next) call.signalQueues.delete(peerId);
  });
  return next;
}

export function handlePeerOffer(senderId, offer) {
  const id = str(senderId);
  return queueSignal(id, () => answerOffer(id, offer));
}

async function answerOffer(id, offer) {
  // An offer still queued when the call ended takes no microphone, and one
  // whose call ended while the microphone was asked for answers nothing.
  if (!inCall()) return;
  const stillInCall = callTicket();
  await ensureLocalMediaStream(false);
  if (!stillInCall()) return;
  try {
    let pc = state.peerConnections.get(id);
    const origin = sdpOrigin(offer && offer.sdp);
    if (usable(pc) && origin && pc.__answered && pc.__answered.origin === origin) {
      // The peer sent this offer again: the answer it got lost. The same
      // answer goes back; answering anew would start a second negotiation.
      emit('signal-answer', { targetId: id, answer: { type: 'answer', sdp: pc.__answered.sdp } });
      giveUpOnSignals(id, pc, pc.__answered.at);
      return;
    }
    if (!usable(pc)) pc = createPeerConnection(id);
    const crossing = pc.__makingOffer || pc.signalingState === 'have-local-offer';
    // The peer gives way to this side's own offer and answers it.
    if (crossing && !givesWay(id)) return;
    if (crossing) {
      // This side gives way. Rolling its own offer back would leave the
      // audio this connection receives silent (the browser keeps the track
      // but feeds it nothing), so a fresh connection answers instead, and
      // what the dropped offer carried follows in a new offer.
      removeRemoteAudios(id, { meshOnly: true });
      pc = createPeerConnection(id);
    } else if (pc.signalingState !== 'stable') {
      try {
        await pc.setLocalDescription({ type: 'rollback' });
      } catch {
        /* nothing to roll back */
      }
    }
    await pc.setRemoteDescription(offer);
    await drainPendingIceCandidates(id);
    const answer = await pc.createAnswer();
    const sdp = optimizeOpusAudioInSdp(answer.sdp);
    await pc.setLocalDescription({ type: 'answer', sdp });
    retuneSenders(pc);
    pc.__answered = origin ? { origin, sdp, at: Date.now() } : null;
    emit('signal-answer', { targetId: id, answer: { type: 'answer', sdp } });
    if (crossing) renegotiatePeer(id);
  } catch (err) {
    console.warn('[calls] answer failed', err);
  }
}

export async function renegotiatePeer(peerId) {
  const id = str(peerId);
  const pc = state.peerConnections.get(id);
  if (!usable(pc)) return;
  if (pc.signalingState !== 'stable') {
    const onChange = () => {
      if (pc.signalingState !== 'stable') return;
      pc.removeEventListener('signalingstatechange', onChange);
      renegotiatePeer(id);
    };
    pc.addEventListener('signalingstatechange', onChange);
    return;
  }
  try {
    await sendOffer(id, pc);
  } catch (err) {
    log('renegotiation failed', err);
  }
}

export async function addIceCandidateSafely(peerId, candidate) {
  const id = str(peerId);
  const pc = state.peerConnections.get(id);
  if (!pc || !pc.remoteDescription || !pc.remoteDescription.type) {
    if (!state.pendingIceCandidates.has(id)) state.pendingIceCandidates.set(id, []);
    state.pendingIceCandidates.get(id).push(candidate);
    return;
  }
  try {
    await pc.addIceCandidate(candidate);
  } catch {
    /* a stale candidate */
  }
}

// Closes one connection and forgets the peer's media.
export function closePeerConnection(peerId) {
  const id = str(peerId);
  const pc = state.peerConnections.get(id);
  if (pc) {
    clearLinkTimers(pc);
    state.peerConnections.delete(id);
    try {
      pc.close();
    } catch {
      /* closed */
    }
  }
  state.pendingIceCandidates.delete(id);
  removeRemoteAudios(id);
  state.remoteStreams.delete(id);
  state.remoteScreenStreams.delete(id);
  state.peerMediaStates.delete(id);
  call.streamRoles.delete(id);
  call.speakingPeers.delete(id);
  for (const prefix of ['call-card-', 'screen-card-']) {
    const el = $id(`${prefix}${id}`);
    if (el) el.remove();
  }
  hooks.updateCallGridScaling();
}

// A peer is known when the call has told us about them.
export const knownPeer = (id) => state.peerMediaStates.has(str(id)) || state.peerConnections.has(str(id));

// ------------------------------------------------------------- signalling

export function onSignalOffer(payload) {
  if (!payload || payload.senderId === undefined || !payload.offer) return;
  const sender = str(payload.senderId);
  if (!inCall()) {
    // Only the caller of a ring this user accepted may bring them into its call.
    const ring = call.acceptedRing;
    if (!ring || ring.callerId !== sender) return;
    state.currentVoiceChannel = ring.callChannelId;
    state.currentVoiceChannelType = 'dm';
    call.callPeerId = sender;
  }
  const ring = call.acceptedRing;
  const fromAcceptedCaller = ring && ring.callerId === sender && ring.callChannelId === state.currentVoiceChannel;
  if (!knownPeer(sender) && !fromAcceptedCaller) return;
  if (!state.peerMediaStates.has(sender)) state.peerMediaStates.set(sender, { isVideoOn: false, isScreenSharing: false, isMuted: false, isDeafened: false });
  handlePeerOffer(sender, payload.offer);
}

export async function onSignalAnswer(payload) {
  if (!payload || payload.senderId === undefined || !payload.answer) return;
  const id = str(payload.senderId);
  if (!inCall() || !knownPeer(id)) return;
  await queueSignal(id, async () => {
    const pc = state.peerConnections.get(id);
    // An answer to an offer this side no longer has (rolled back, or made by
    // a connection since replaced) is stale.
    if (!pc || pc.signalingState !== 'have-local-offer') return;
    try {
      await pc.setRemoteDescription(payload.answer);
      await drainPendingIceCandidates(id);
    } catch (err) {
      console.warn('[calls] answer not applied', err);
    }
  });
}

export function onSignalIce(payload) {
  if (!payload || payload.senderId === undefined || !payload.candidate) return;
  const id = str(payload.senderId);
  if (!inCall() || !knownPeer(id)) return;
  addIceCandidateSafely(id, payload.candidate);
}

