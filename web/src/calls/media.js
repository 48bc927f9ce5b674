// Local media of a call: the microphone (once per call) and the camera, and
// speaking detection on the microphone.
import { state } from '../core/state.js';
import { $id } from '../core/dom.js';
import { showToast } from '../core/ui.js';
import { createSpeakingDetector, SPEAKING_TICK_MS } from './rules.js';
import { call, str, selfId, inCall, emit, log, setButtonsClass, CAMERA_BUTTONS } from './call-state.js';

export const MIC_CONSTRAINTS = Object.freeze({
  echoCancellation: true, noiseSuppression: true, autoGainControl: true, sampleRate: 48000, channelCount: 2,
});
export const CAMERA_CONSTRAINTS = Object.freeze({
  width: { ideal: 1280, max: 1920 }, height: { ideal: 720, max: 1080 }, frameRate: { ideal: 30 },
});

// ------------------------------------------------------------- local media

// A device request belongs to the call's media as they were when it was made
// (`call.mediaEpoch`, moved on whenever the call's media are released) and to
// its slot, where a newer request replaces an older one. A permission prompt
// can keep a request open for as long as the user likes: a stream that
// arrives for a request no longer current is stopped at once, never stored.
const pendingRequests = { microphone: null, camera: null };

export const stopStream = (stream) => {
  if (stream) for (const t of stream.getTracks()) t.stop();
};

// Whether a request of the slot ('microphone' or 'camera') is under way.
export const devicePending = (slot) => !!pendingRequests[slot];

// One getUserMedia request for `slot`; answers the stream, or null when the
// request stopped being current while it ran. A refusal rejects, unless the
// request stopped being current meanwhile (then null too).
export async function requestDevice(slot, constraints, epoch = call.mediaEpoch) {
  const token = { epoch };
  pendingRequests[slot] = token;
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia(constraints);
  } catch (err) {
    const current = pendingRequests[slot] === token && epoch === call.mediaEpoch;
    if (pendingRequests[slot] === token) pendingRequests[slot] = null;
    if (current) throw err;
    return null;
  }
  const mine = pendingRequests[slot] === token;
  if (mine) pendingRequests[slot] = null;
  if (mine && epoch === call.mediaEpoch) return stream;
  stopStream(stream);
  return null;
}

async function acquire(hasVideo, epoch) {
  const md = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
  if (!md || typeof md.getUserMedia !== 'function') {
    showToast('Media devices unavailable. Secure context (HTTPS) is required for voice and video.', 'error');
    return false;
  }
  // A call left while this request waited its turn wants nothing any more.
  if (epoch !== call.mediaEpoch) return false;
  try {
    if (!state.localAudioStream) {
      const stream = await requestDevice('microphone', { audio: { ...MIC_CONSTRAINTS }, video: false }, epoch);
      if (!stream) return false;
      for (const t of stream.getAudioTracks()) t.enabled = !state.isMuted;
      state.localAudioStream = stream;
      setupAudioDetection(stream);
    }
    if (hasVideo && !state.localVideoStream) {
      const stream = await requestDevice('camera', { video: { ...CAMERA_CONSTRAINTS }, audio: false }, epoch);
      if (!stream) return false;
      stopStream(state.localVideoStream);
      state.localVideoStream = stream;
      state.isVideoOn = true;
      setButtonsClass(CAMERA_BUTTONS, 'active', true);
    }
    return true;
  } catch (err) {
    showToast(`Microphone/Camera permission required: ${(err && err.message) || 'Permission denied'}`, 'error');
    return false;
  }
}

// Microphone once per call, and the camera when asked; one acquisition at a
// time. Answers false, holding nothing new, when the call's media were
// released before the devices answered.
export async function ensureLocalMediaStream(hasVideo = false) {
  const epoch = call.mediaEpoch;
  while (call.acquiring) {
    try {
      await call.acquiring;
    } catch {
      /* its failure is its caller's */
    }
  }
  const run = acquire(hasVideo, epoch);
  call.acquiring = run;
  try {
    return await run;
  } finally {
    if (call.acquiring === run) call.acquiring = null;
  }
}

// Lets the microphone and the camera go, and with them every request still
// waiting for a device.
export function releaseLocalMedia() {
  call.mediaEpoch += 1;
  pendingRequests.microphone = null;
  pendingRequests.camera = null;
  releaseLocalAudio();
  stopStream(state.localVideoStream);
  state.localVideoStream = null;
  state.isVideoOn = false;
  setButtonsClass(CAMERA_BUTTONS, 'active', false);
}

// Outside a call nothing keeps the microphone or camera: media taken for a
// call that did not start goes again.
export function releaseIdleMedia() {
  if (!inCall()) releaseLocalMedia();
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
