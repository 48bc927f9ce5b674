// The call engine: microphone and camera, one peer connection to every other
// participant (a full mesh signalled through the chat server), SDP and sender
// tuning, ICE restarts with the relay as fallback, speaking detection, the
// keepalive, joining and leaving server channels, and the rebuild after a
// silent reconnect.
import { state } from '../core/state.js';
import { STUN_SERVERS } from '../core/config.js';
import { $id } from '../core/dom.js';
import { showToast, showDesktopNotification, playChime } from '../core/ui.js';
import { callFeature } from '../core/hooks.js';
import {
  shouldOffer, optimizeOpusAudioInSdp, orderH264First, screenBitrate, CAMERA_SENDER, classifyVideoStream,
  remoteAudioAllowed, createSpeakingDetector, SPEAKING_TICK_MS, isDmCallChannel, isOneToOneCall, sdpOrigin,
} from './rules.js';

// The calls' own bookkeeping beside the shared call state.
export const call = {
  acquiring: null, // the running media acquisition
  pendingJoin: null, // { channelId, timer } between join-voice and voice-channel-joined
  abandonedJoin: null, // the channel of the last join given up on
  detector: null,
  detectionTimer: null,
  callPeerId: null, // a direct call's other party, remembered when the call was entered
  acceptedRing: null, // { callChannelId, callerId } of the ring this user accepted
  streamRoles: new Map(), // peer id -> Map(stream id -> 'camera' | 'screen')
  speakingPeers: new Set(), // peers whose last status said they speak
  signalQueues: new Map(), // peer id -> the tail of that peer's offers and answers being applied
  keepaliveTimer: null,
  screenRes: 1080,
  screenFps: 30,
};

export const PENDING_JOIN_MS = 10000;

// How long a join waits for the server; a test may shorten it
// (window.__chorviaTestHooks.pendingJoinMs) so it need not sit out the real bound.
export function pendingJoinMs() {
  const testHooks = typeof window !== 'undefined' ? window.__chorviaTestHooks : undefined;
  const ms = testHooks && Number(testHooks.pendingJoinMs);
  return ms > 0 ? ms : PENDING_JOIN_MS;
}
export const RESTART_AFTER_MS = 2000;
export const FALLBACK_AFTER_MS = 2500;
export const KEEPALIVE_MS = 15000;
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
export const MIC_CONSTRAINTS = Object.freeze({
  echoCancellation: true, noiseSuppression: true, autoGainControl: true, sampleRate: 48000, channelCount: 2,
});
export const CAMERA_CONSTRAINTS = Object.freeze({
  width: { ideal: 1280, max: 1920 }, height: { ideal: 720, max: 1080 }, frameRate: { ideal: 30 },
});

state.rtcConfig = { iceServers: STUN_SERVERS.length ? STUN_SERVERS.map((urls) => ({ urls })) : [] };

const str = (v) => (v === undefined || v === null ? '' : String(v));
export const selfId = () => (state.currentUser ? str(state.currentUser.id) : '');
export const inCall = () => !!state.currentVoiceChannel;
const emit = (event, payload) => {
  if (state.socket) state.socket.emit(event, payload);
};
const log = (...args) => console.warn('[calls]', ...args);

// Calls into sibling modules registered at start (the relay client, the call view, DM calls).
export const hooks = {
  initSfuClient: async () => false,
  closeSfuClient: () => {},
  activateSfuRelayFallback: async () => false,
  closeRelayConsumersOf: () => {},
  syncSfuProducers: async () => {},
  updateCallGridScaling: () => {},
  updateVoiceUI: () => {},
  openCallStageView: () => {},
  hideCallStage: () => {},
  updateStageControlsUI: () => {},
  checkActiveCallForCurrentChat: () => {},
  updateMicUI: () => {},
  updateEncryptionBadge: () => {},
  adoptScreenPreview: () => false,
  onScreenPreviewClosed: () => {},
};

function setButtonsClass(ids, cls, on) {
  for (const id of ids) {
    const el = $id(id);
    if (el) el.classList.toggle(cls, on);
  }
}
export const CAMERA_BUTTONS = ['toggle-video-btn', 'stage-toggle-video-btn'];

// ------------------------------------------------------------- local media

async function acquire(hasVideo) {
  const md = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
  if (!md || typeof md.getUserMedia !== 'function') {
    showToast('Media devices unavailable. Secure context (HTTPS) is required for voice and video.', 'error');
    return false;
  }
  try {
    if (!state.localAudioStream) {
      const stream = await md.getUserMedia({ audio: { ...MIC_CONSTRAINTS }, video: false });
      for (const t of stream.getAudioTracks()) t.enabled = !state.isMuted;
      state.localAudioStream = stream;
      setupAudioDetection(stream);
    }
    if (hasVideo && !state.localVideoStream) {
      state.localVideoStream = await md.getUserMedia({ video: { ...CAMERA_CONSTRAINTS }, audio: false });
      state.isVideoOn = true;
      setButtonsClass(CAMERA_BUTTONS, 'active', true);
    }
    return true;
  } catch (err) {
    showToast(`Microphone/Camera permission required: ${(err && err.message) || 'Permission denied'}`, 'error');
    return false;
  }
}

// Microphone once per call, and the camera when asked; one acquisition at a time.
export async function ensureLocalMediaStream(hasVideo = false) {
  while (call.acquiring) {
    try {
      await call.acquiring;
    } catch {
      /* its failure is its caller's */
    }
  }
  const run = acquire(hasVideo);
  call.acquiring = run;
  try {
    return await run;
  } finally {
    if (call.acquiring === run) call.acquiring = null;
  }
}

// Outside a call nothing keeps the microphone or camera: media taken for a
// call that did not start goes again.
export function releaseIdleMedia() {
  if (inCall()) return;
  releaseLocalAudio();
  if (state.localVideoStream) for (const t of state.localVideoStream.getTracks()) t.stop();
  state.localVideoStream = null;
  state.isVideoOn = false;
  setButtonsClass(CAMERA_BUTTONS, 'active', false);
}

export function releaseLocalAudio() {
  stopAudioDetection();
  if (state.localAudioStream) for (const t of state.localAudioStream.getTracks()) t.stop();
  state.localAudioStream = null;
  if (state.audioContext) state.audioContext.close().catch(() => {});
  state.audioContext = null;
  state.analyser = null;
}

// --------------------------------------------------------- speaking detection

export function stopAudioDetection() {
  if (call.detectionTimer) clearInterval(call.detectionTimer);
  call.detectionTimer = null;
  if (call.detector) call.detector.stop();
  call.detector = null;
}

export function setupAudioDetection(stream) {
  stopAudioDetection();
  if (state.audioContext) state.audioContext.close().catch(() => {});
  state.audioContext = null;
  state.analyser = null;
  const Ctx = typeof window !== 'undefined' ? window.AudioContext || window.webkitAudioContext : undefined;
  if (!Ctx || !stream) return;
  try {
    const ctx = new Ctx();
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 256;
    ctx.createMediaStreamSource(stream).connect(analyser);
    state.audioContext = ctx;
    state.analyser = analyser;
  } catch (err) {
    log('speaking detection unavailable', err);
    return;
  }
  const bins = new Uint8Array(128);
  call.detector = createSpeakingDetector({ onChange: (v) => updateSpeakingState(v) });
  call.detectionTimer = setInterval(() => {
    if (!inCall() || !state.analyser || state.isMuted) return;
    if (state.audioContext && state.audioContext.state === 'suspended') state.audioContext.resume().catch(() => {});
    state.analyser.getByteFrequencyData(bins);
    if (call.detector) call.detector.tick(bins);
  }, SPEAKING_TICK_MS);
}

export function updateSpeakingState(speaking) {
  if (!state.currentUser) return;
  state.isSpeaking = !!speaking;
  const card = $id(`call-card-${selfId()}`);
  if (card) card.classList.toggle('speaking', state.isSpeaking);
  const avatar = $id('self-avatar');
  if (avatar) avatar.classList.toggle('speaking', state.isSpeaking);
  emit('voice-status-update', { isSpeaking: state.isSpeaking });
}

export function updatePeerSpeakingVisual(userId, speaking) {
  if (speaking) call.speakingPeers.add(str(userId));
  else call.speakingPeers.delete(str(userId));
  const card = $id(`call-card-${str(userId)}`);
  if (card) card.classList.toggle('speaking', !!speaking);
}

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

function clearLinkTimers(pc) {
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

function restartAndRenegotiate(peerId, pc) {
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
    // The mesh carries this peer now: relay copies made before it connected go.
    hooks.closeRelayConsumersOf(peerId);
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
    if (track.kind === 'audio') {
      const key = `${id}_${stream ? stream.id : 'stream'}_${track.id}`;
      playRemoteAudio(key, id, stream || new MediaStream([track]));
    } else if (track.kind === 'video') {
      onRemoteVideo(id, track, stream);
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
  // An offer still queued when the call ended takes no microphone.
  if (!inCall()) return;
  await ensureLocalMediaStream(false);
  if (!inCall()) return;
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

// ------------------------------------------------------------ membership

export function storeAccount(account) {
  if (!account || typeof account !== 'object' || account.id === undefined || account.id === null) return null;
  const id = str(account.id);
  state.accountsMap.set(id, account);
  return id;
}

export function storeMemberState(account) {
  const id = storeAccount(account);
  if (!id || id === selfId()) return null;
  state.peerMediaStates.set(id, {
    isVideoOn: !!account.isVideoOn,
    isScreenSharing: !!account.isScreenSharing,
    isMuted: !!account.isMuted,
    isDeafened: !!account.isDeafened,
  });
  return id;
}

// A peer is known when the call has told us about them.
export const knownPeer = (id) => state.peerMediaStates.has(str(id)) || state.peerConnections.has(str(id));

// Offers to every listed member this user must offer to, one after the other.
// A connection already under way (its arrival was heard while this user's own
// join was pending) is kept: a second offer would replace it mid-negotiation.
export async function offerToMembers(members) {
  for (const m of members || []) {
    const id = m && m.id !== undefined ? str(m.id) : '';
    if (!id || id === selfId()) continue;
    if (shouldOffer(selfId(), id) && !usable(state.peerConnections.get(id))) await initiatePeerCall(id);
  }
}

function clearPendingJoin() {
  if (call.pendingJoin) clearTimeout(call.pendingJoin.timer);
  call.pendingJoin = null;
}

// A join the server did not take: the microphone goes and the label clears.
export function abandonPendingJoin() {
  const pending = call.pendingJoin;
  if (!pending) return;
  clearPendingJoin();
  if (state.currentVoiceChannel !== pending.channelId) return;
  call.abandonedJoin = pending.channelId;
  emit('leave-voice');
  state.currentVoiceChannel = null;
  releaseLocalAudio();
  const label = $id('current-voice-channel-label');
  if (label) label.textContent = '';
  hooks.updateVoiceUI();
}

export async function joinVoiceChannel(channelId, channelName, channelType = 'voice') {
  const id = str(channelId);
  if (!id) return;
  state.currentVoiceChannelType = channelType || 'voice';
  if (state.currentVoiceChannel === id) {
    hooks.openCallStageView();
    return;
  }
  if (!(await ensureLocalMediaStream(false))) return;
  if (state.currentVoiceChannel) {
    leaveVoiceChannel(false);
    state.currentVoiceChannelType = channelType || 'voice';
    if (!(await ensureLocalMediaStream(false))) return;
  }
  state.currentVoiceChannel = id;
  const label = $id('current-voice-channel-label');
  if (label) label.textContent = str(channelName);
  clearPendingJoin();
  call.abandonedJoin = null;
  const timer = setTimeout(() => abandonPendingJoin(), pendingJoinMs());
  call.pendingJoin = { channelId: id, timer };
  emit('join-voice', { serverId: state.currentServerId, channelId: id });
}

// The audience is muted: flag set and microphone tracks off.
export function muteForAudience() {
  state.isMuted = true;
  if (state.localAudioStream) for (const t of state.localAudioStream.getAudioTracks()) t.enabled = false;
  hooks.updateMicUI();
}

export async function onVoiceChannelJoined(payload) {
  if (!payload || typeof payload !== 'object' || typeof payload.channelId !== 'string') return;
  const id = payload.channelId;
  const pending = call.pendingJoin && call.pendingJoin.channelId === id;
  if (!pending && state.currentVoiceChannel !== id) {
    // The server took a join this page had given up on: it holds a seat
    // nobody sits in, which the others would see and call.
    if (call.abandonedJoin === id && !inCall() && !call.pendingJoin) emit('leave-voice');
    if (call.abandonedJoin === id) call.abandonedJoin = null;
    return;
  }
  clearPendingJoin();
  state.currentVoiceChannel = id;
  state.currentVoiceChannelType = payload.channelType || (id.startsWith('dm_') ? 'dm' : 'voice');
  state.currentStageState = payload.stageState && typeof payload.stageState === 'object' ? payload.stageState : null;
  call.callPeerId = null;
  hooks.updateVoiceUI();
  playChime('join');
  hooks.openCallStageView();
  const stage = state.currentStageState;
  if (state.currentVoiceChannelType === 'stage' && stage) {
    const speakers = Array.isArray(stage.speakers) ? stage.speakers.map(str) : [];
    if (!speakers.includes(selfId())) muteForAudience();
  }
  hooks.updateStageControlsUI();
  if (payload.watchParty) callFeature('handleWatchPartyStarted', payload.watchParty);
  if (payload.spotifyParty) callFeature('handleSpotifyPartyStarted', payload.spotifyParty);
  const members = Array.isArray(payload.members) ? payload.members : [];
  for (const m of members) storeMemberState(m);
  await offerToMembers(members);
  if (state.currentVoiceChannel !== id) return;
  hooks.initSfuClient(id).catch((err) => log('relay', err));
  hooks.updateCallGridScaling();
}

function renderTrees() {
  callFeature('renderCategoriesAndChannels');
  hooks.checkActiveCallForCurrentChat();
}

export function onUserJoinedVoice(payload) {
  if (!payload || typeof payload !== 'object') return;
  const channelId = str(payload.channelId);
  const current = str(state.currentVoiceChannel);
  if (payload.stageState && current && str(payload.stageState.channelId || channelId) === current && channelId === current) {
    state.currentStageState = payload.stageState;
    hooks.updateStageControlsUI();
    refreshRemoteAudioMuting();
  }
  const user = payload.user;
  if (current && channelId === current && user && user.id !== undefined && str(user.id) !== selfId()) {
    const id = storeMemberState(user);
    playChime('join');
    const name = str(user.username);
    showToast(`@${name} joined the call! 🎧`, 'info');
    showDesktopNotification('Call Update 🎧', `@${name} joined your voice call.`);
    // A connection already under way (a direct call's acceptance) is not started again.
    if (shouldOffer(selfId(), id) && !usable(state.peerConnections.get(id))) initiatePeerCall(id);
    if (state.isScreenSharing || state.isVideoOn) {
      emit('media-state-change', {
        isVideoOn: !!state.isVideoOn, isScreenSharing: !!state.isScreenSharing, isMuted: !!state.isMuted, isDeafened: !!state.isDeafened,
      });
      setTimeout(() => renegotiatePeer(id), 300);
    }
    hooks.updateCallGridScaling();
  }
  renderTrees();
}

export function onUserLeftVoice(payload) {
  if (!payload || typeof payload !== 'object' || payload.userId === undefined) return;
  const id = str(payload.userId);
  if (id === selfId()) return;
  const name = (state.accountsMap.get(id) && state.accountsMap.get(id).username) || 'A user';
  const current = str(state.currentVoiceChannel);
  const forCurrent = !!current && str(payload.channelId) === current;
  closePeerConnection(id);
  hooks.closeRelayConsumersOf(id, { all: true });
  if (forCurrent) {
    playChime('leave');
    showToast(`@${name} left the call.`, 'info');
    showDesktopNotification('Call Update 🎧', `@${name} left the voice call.`);
    if (isOneToOneCall(current)) {
      leaveVoiceChannel(false);
      return;
    }
    hooks.updateCallGridScaling();
  }
  renderTrees();
}

export function onPeerReconnectedVoice(payload) {
  if (!inCall() || !payload || payload.userId === undefined || payload.userId === null) return;
  const id = str(payload.userId);
  if (payload.user) storeMemberState(payload.user);
  else if (!state.peerMediaStates.has(id)) state.peerMediaStates.set(id, { isVideoOn: false, isScreenSharing: false, isMuted: false, isDeafened: false });
  if (!shouldOffer(selfId(), id)) return;
  const pc = state.peerConnections.get(id);
  if (pc && pc.connectionState === 'disconnected') restartAndRenegotiate(id, pc);
  else if (!pc || ['closed', 'failed'].includes(pc.connectionState)) initiatePeerCall(id);
}

export function onPeerMediaState(payload) {
  if (!payload || payload.userId === undefined) return;
  const id = str(payload.userId);
  const s = state.peerMediaStates.get(id) || { isVideoOn: false, isScreenSharing: false, isMuted: false, isDeafened: false };
  for (const f of ['isVideoOn', 'isScreenSharing', 'isMuted', 'isDeafened']) if (typeof payload[f] === 'boolean') s[f] = payload[f];
  state.peerMediaStates.set(id, s);
  if (payload.isVideoOn === false) {
    const cam = state.remoteStreams.get(id);
    if (cam) for (const t of cam.getVideoTracks()) t.stop();
    state.remoteStreams.delete(id);
  }
  if (payload.isScreenSharing === false) {
    const scr = state.remoteScreenStreams.get(id);
    if (scr) for (const t of scr.getTracks()) t.stop();
    state.remoteScreenStreams.delete(id);
  }
  callFeature('renderCategoriesAndChannels');
  hooks.updateCallGridScaling();
}

export function onPeerStatusUpdate(payload) {
  if (!payload || payload.userId === undefined) return;
  updatePeerSpeakingVisual(payload.userId, !!payload.isSpeaking);
}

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

// --------------------------------------------------------------- leaving

export function leaveVoiceChannel(opts = true) {
  const playAudio = typeof opts === 'object' && opts !== null ? !opts.silent : opts !== false;
  if (!inCall()) {
    abandonPendingJoin();
    return;
  }
  const channel = str(state.currentVoiceChannel);
  clearPendingJoin();
  // 1
  if (playAudio) playChime('leave');
  callFeature('closeCoBrowseLocalUI');
  callFeature('closeSpotifyPartyLocalUI');
  callFeature('closeStageGamesArcade', false);
  callFeature('hideSoundboardPopover');
  // 2
  state.currentStageState = null;
  state.currentVoiceChannelType = 'voice';
  hooks.updateStageControlsUI();
  // 3
  if (isDmCallChannel(channel)) {
    emit('end-dm-call', { targetId: call.callPeerId, callChannelId: channel });
  } else {
    emit('leave-voice');
  }
  // 4
  releaseLocalAudio();
  // 5
  if (state.localVideoStream) for (const t of state.localVideoStream.getTracks()) t.stop();
  state.localVideoStream = null;
  state.isVideoOn = false;
  setButtonsClass(CAMERA_BUTTONS, 'active', false);
  // 6
  if (state.isScreenSharing || state.localScreenStream) {
    if (!callFeature('stopScreenShare')) {
      if (state.localScreenStream) for (const t of state.localScreenStream.getTracks()) t.stop();
      state.localScreenStream = null;
      state.isScreenSharing = false;
    }
  }
  // 7
  try {
    hooks.closeSfuClient();
  } catch (err) {
    log('relay close', err);
  }
  // 8
  for (const pc of state.peerConnections.values()) {
    clearLinkTimers(pc);
    try {
      pc.close();
    } catch {
      /* closed */
    }
  }
  state.peerConnections.clear();
  state.pendingIceCandidates.clear();
  for (const el of state.remoteAudios.values()) {
    el.srcObject = null;
    el.remove();
  }
  state.remoteAudios.clear();
  state.remoteStreams.clear();
  state.remoteScreenStreams.clear();
  call.streamRoles.clear();
  call.speakingPeers.clear();
  // 9
  state.currentVoiceChannel = null;
  state.peerMediaStates.clear();
  const grid = $id('call-video-grid');
  if (grid) grid.replaceChildren();
  state.isCallStageActive = false;
  callFeature('handleWatchPartyStopped', true);
  // 10
  if (call.acceptedRing && call.acceptedRing.callChannelId === channel) call.acceptedRing = null;
  if (state.incomingDmCallData && state.incomingDmCallData.callChannelId === channel) state.incomingDmCallData = null;
  call.callPeerId = null;
  hooks.updateVoiceUI();
  hooks.hideCallStage();
  callFeature('updateActivitiesButtonState');
  callFeature('renderCategoriesAndChannels');
  hooks.checkActiveCallForCurrentChat();
}

// ---------------------------------------------------- keepalive and rejoin

export function startKeepalive() {
  if (call.keepaliveTimer) return;
  call.keepaliveTimer = setInterval(() => {
    if (inCall() && state.socket && state.socket.connected) emit('voice-keepalive', { channelId: state.currentVoiceChannel });
  }, KEEPALIVE_MS);
}

export async function onVoiceRejoined(answer) {
  if (!answer || !answer.success || !inCall()) return;
  const channel = state.currentVoiceChannel;
  try {
    hooks.closeSfuClient();
  } catch {
    /* ignored */
  }
  hooks.initSfuClient(channel).catch(() => {});
  const members = Array.isArray(answer.members) ? answer.members : [];
  for (const m of members) {
    const id = storeMemberState(m);
    if (!id) continue;
    const pc = state.peerConnections.get(id);
    if (shouldOffer(selfId(), id)) {
      // Everyone closed their side of this user's links when its socket
      // dropped, so a link kept here leads nowhere, and a restart offer made
      // while the socket was down never arrived: the offering side calls anew.
      await initiatePeerCall(id);
    } else if (usable(pc) && pc.connectionState !== 'connected') {
      restartAndRenegotiate(id, pc);
    }
  }
  if (answer.watchParty) callFeature('handleWatchPartyStarted', answer.watchParty);
  if (answer.spotifyParty) callFeature('handleSpotifyPartyStarted', answer.spotifyParty);
  hooks.updateCallGridScaling();
}

// A refusal while a join is pending ends that join.
export function onErrorMessage() {
  if (call.pendingJoin) abandonPendingJoin();
}
