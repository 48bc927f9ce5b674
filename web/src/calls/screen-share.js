// Screen sharing: the start and stop of a share on one of its roads (the
// dialog that picks the source is in screen-share-picker.js). Inside the
// desktop shell the shell captures, encodes H.264 and streams it (with system
// sound as Opus) into the call's relay; when that road is unavailable the page
// polls the shell's preview JPEGs and PCM chunks and turns them into tracks.
// In a plain browser the browser's own capture is used, in a mobile shell
// that shell's.
import { state } from '../core/state.js';
import { $id } from '../core/dom.js';
import { showToast } from '../core/ui.js';
import { shellInvoke, isShellDesktop } from '../core/shell.js';
import { getAppServerBaseUrl } from '../core/env.js';
import { tokenForOrigin } from '../core/session.js';
import { callMobile, hasMobileFunction, isMobileNativeApp } from '../core/mobile.js';
import {
  selfId, inCall, callTicket, maySendVideo, LISTENER_VIDEO_TEXT, optimizeScreenSender, renegotiatePeer, hooks,
} from './mesh.js';
import {
  ingestUrl, maskIngestUrl, framePollInterval, decodePcmChunk, pcmStartTime, sizeForRes,
  startedToast, h264Answer, displayMediaRequests, PHONE_REQUESTS, isPhoneLike, isIos, isRefusal, AUDIO_POLL_MS, PCM_RATE, CANVAS_FILL, PREVIEW_DEADLINE_MS, SELF_PREVIEW_FPS,
  captureEndReason,
} from './screen-share-rules.js';
import { lowRatePreview, shellJpegPreview, drawJpeg, pollShellFrames } from './screen-share-preview.js';


const str = (v) => (v === undefined || v === null ? '' : String(v));
const win = () => (typeof window !== 'undefined' ? window : globalThis);
const open = (t) => !!t && !t.closed;
const errText = (err) => str(err && err.message ? err.message : err);
const log = (...args) => console.warn('[screen]', ...args);
const toInt = (v, fallback) => {
  const n = Math.trunc(Number(v));
  return Number.isFinite(n) ? n : fallback;
};

export const SCREEN_BUTTONS = ['toggle-screen-btn', 'stage-toggle-screen-btn'];
export const NOT_IN_CALL = 'Join a voice channel before sharing your screen.';

// The share's own state beside the shared call state (isScreenSharing, localScreenStream).
export const share = {
  selectedStreamRes: 1080,
  selectedStreamFps: 30,
  selectedStreamSurface: 'monitor',
  shellDesktopSources: [],
  selectedShellSourceId: null,
  currentShellTab: 'screens',
  shellTrackGenerator: null,
  shellTrackWriter: null,
  shellScreenAudioCtx: null,
  shellScreenAudioDest: null,
  shellScreenAudioNextTime: 0,
  nativeFramePollTimeout: null,
  nativeAudioPollTimeout: null,
  // bookkeeping: a start under way; a generation every start and stop moves on
  // (timers and late answers of an older share see it and end); the relay
  // preview's deadline; whether the page audio track is made on the first chunk.
  starting: false,
  shellStarted: false, // the shell began capturing for the start under way
  generation: 0,
  previewTimer: null,
  previewAdopted: false,
  preview: null,
  lazyPageAudio: false,
  fps: 30,
  androidTimer: null,
  androidDiagTimer: null,
};

// Names the call view and the shell read on the window.
function setWindowValue(name, value) {
  try {
    win()[name] = value;
  } catch {
    /* read-only */
  }
}
export const setScreenMode = (mode) => setWindowValue('chorviaLastScreenMode', mode);
export const screenMode = () => win().chorviaLastScreenMode || null;
const setHardwareTrack = (on) => setWindowValue('shellHardwareTrackActive', !!on);
const setCanvas = (c) => setWindowValue('nativeScreenCanvas', c);
const nativeCanvas = () => win().nativeScreenCanvas || null;
const nativeHwShare = () => state.isScreenSharing && str(screenMode()).startsWith('hw-');

const emit = (event, payload) => {
  if (state.socket) state.socket.emit(event, payload);
};

function setButtons(on) {
  for (const id of SCREEN_BUTTONS) {
    const el = $id(id);
    if (el) el.classList.toggle('active', on);
  }
}

// ------------------------------------------------------------------ ingest

/**
 * The ingest URL of this page's server for a call channel, or '' without a
 * token or channel. The token goes only to the origin that issued it.
 */
export function buildH264IngestUrl(channelId, streamType = 'screen', fps = 30, res = 1080) {
  try {
    const w = win();
    let origin = '';
    try {
      origin = getAppServerBaseUrl(w);
    } catch {
      origin = '';
    }
    if (!origin && w.location) origin = str(w.location.origin);
    return ingestUrl({ origin, token: tokenForOrigin(origin), channelId, type: streamType, fps, res });
  } catch {
    return '';
  }
}

// ------------------------------------------------------------- page audio

function includeAudio() {
  const box = $id('stream-include-audio');
  return box ? !!box.checked : true;
}

// A 48 kHz context and a destination whose track carries the polled PCM.
function makePageAudio() {
  const Ctx = win().AudioContext || win().webkitAudioContext;
  if (!share.shellScreenAudioCtx || share.shellScreenAudioCtx.state === 'closed') share.shellScreenAudioCtx = new Ctx({ sampleRate: PCM_RATE });
  const ctx = share.shellScreenAudioCtx;
  if (ctx.state === 'suspended') ctx.resume().catch(() => {});
  share.shellScreenAudioDest = ctx.createMediaStreamDestination();
  share.shellScreenAudioNextTime = 0;
  return share.shellScreenAudioDest.stream.getAudioTracks()[0];
}

export function processDesktopAudioChunk(b64) {
  const ctx = share.shellScreenAudioCtx;
  const dest = share.shellScreenAudioDest;
  if (!b64 || !ctx || !dest) return;
  try {
    const pcm = decodePcmChunk(b64);
    if (pcm.error) throw new Error(pcm.error);
    if (pcm.ignored) return;
    const buffer = ctx.createBuffer(2, pcm.frames, PCM_RATE);
    buffer.copyToChannel(pcm.left, 0);
    buffer.copyToChannel(pcm.right, 1);
    const src = ctx.createBufferSource();
    src.buffer = buffer;
    src.connect(dest);
    const at = pcmStartTime(share.shellScreenAudioNextTime, ctx.currentTime);
    src.start(at);
    share.shellScreenAudioNextTime = at + buffer.duration;
  } catch (err) {
    log('audio chunk dropped', err);
  }
}

const meshTracks = (stream, audioOnly) =>
  (stream ? (audioOnly ? stream.getAudioTracks() : stream.getTracks()) : []).filter((t) => !t.__relaySelfPreview);

// Adds the given tracks of the share to every mesh connection and renegotiates.
function addToMesh(stream, tracks, { res, fps, tuneVideo }) {
  if (!tracks.length) return;
  for (const [peerId, pc] of state.peerConnections) {
    for (const t of tracks) {
      try {
        pc.addTrack(t, stream);
      } catch {
        /* already sent, or closed */
      }
    }
    const video = tracks.find((t) => t.kind === 'video');
    if (tuneVideo && video) optimizeScreenSender(pc, video, res, fps);
    renegotiatePeer(peerId);
  }
}

function publish() {
  if (open(state.sfuSendTransport)) hooks.syncSfuProducers().catch((err) => log('publishing the share failed', err));
}

// The page track made when the first chunk comes (the direct Opus stream
// failed on the shell's side, which then collects PCM instead).
function adoptLazyPageAudio() {
  share.lazyPageAudio = false;
  const track = makePageAudio();
  const stream = state.localScreenStream;
  if (!stream || !track) return;
  stream.addTrack(track);
  publish();
  addToMesh(stream, [track], { tuneVideo: false });
}

function startAudioPoll(gen) {
  const run = async () => {
    share.nativeAudioPollTimeout = null;
    if (!state.isScreenSharing || gen !== share.generation) return;
    try {
      const chunk = await shellInvoke('get_desktop_audio_chunk');
      if (chunk && gen === share.generation && state.isScreenSharing) {
        if (share.lazyPageAudio && !share.shellScreenAudioDest) adoptLazyPageAudio();
        processDesktopAudioChunk(chunk);
      }
    } catch {
      /* the next run asks again */
    }
    if (state.isScreenSharing && gen === share.generation) share.nativeAudioPollTimeout = setTimeout(run, AUDIO_POLL_MS);
  };
  share.nativeAudioPollTimeout = setTimeout(run, AUDIO_POLL_MS);
}

// ------------------------------------------------------------- frame poll

function startFramePoll(gen, fps) {
  pollShellFrames({
    delay: framePollInterval(fps),
    alive: () => state.isScreenSharing && gen === share.generation,
    onAnswer: (bytes) => (bytes ? drawJpeg(bytes, { writer: share.shellTrackWriter, canvas: nativeCanvas() }) : null),
    onEnded: (reason) => endNativeShare(gen, reason),
    setTimer: (t) => {
      share.nativeFramePollTimeout = t;
    },
  });
}

// ------------------------------------------------------------ native road

function fallbackVideo(res, fps) {
  const w = win();
  if (typeof w.MediaStreamTrackGenerator === 'function' && typeof w.VideoFrame === 'function') {
    try {
      const generator = new w.MediaStreamTrackGenerator({ kind: 'video' });
      share.shellTrackGenerator = generator;
      share.shellTrackWriter = generator.writable.getWriter();
      setHardwareTrack(true);
      return new MediaStream([generator]);
    } catch (err) {
      log('track generator unavailable', err);
      share.shellTrackGenerator = null;
      share.shellTrackWriter = null;
      setHardwareTrack(false);
    }
  }
  const canvas = nativeCanvas() || document.createElement('canvas');
  const { width, height } = sizeForRes(res);
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d');
  g.fillStyle = CANVAS_FILL;
  g.fillRect(0, 0, width, height);
  setCanvas(canvas);
  return canvas.captureStream(fps);
}

// The end of the share's video (the browser's own stop, a closed source) ends this share.
function watchEnd(stream) {
  const gen = share.generation;
  const video = stream.getVideoTracks()[0];
  if (!video) return;
  try {
    video.contentHint = 'motion';
  } catch {
    /* read-only */
  }
  video.addEventListener('ended', () => {
    if (gen === share.generation && state.localScreenStream === stream) stopScreenShare();
  });
}

// Ends a native share whose stream stopped reaching the relay.
function endDeadNativeShare(reason) {
  if (!nativeHwShare()) return;
  stopScreenShare();
  showToast(`Screen share ended: ${reason}`, 'warning');
}

// Ends the native share of generation `gen` whose capture ended by itself in
// the shell (the shared window closed), saying why.
function endNativeShare(gen, reason) {
  if (gen !== share.generation || !state.isScreenSharing) return;
  stopScreenShare();
  showToast(`Screen share ended: ${reason}.`, 'warning');
}

// The native stream stopped reaching the relay: the shell says why when its
// capture ended by itself (asked before the stop forgets it); otherwise the
// stream itself is the reason.
async function endStoppedNativeStream() {
  const gen = share.generation;
  let reason = null;
  try {
    await shellInvoke('get_latest_desktop_frame');
  } catch (err) {
    reason = captureEndReason(err);
  }
  if (gen !== share.generation) return;
  if (reason !== null) endNativeShare(gen, reason);
  else endDeadNativeShare('the stream to the server stopped.');
}

async function nativeStart(sourceId, res, fps) {
  const captureAudio = includeAudio();
  const channel = state.currentVoiceChannel;
  // The call this share is for: after every wait it must still be the
  // current one (a leave and rejoin of the same channel is another call).
  const sameCall = callTicket();
  if (channel && (!state.sfuDevice || !open(state.sfuRecvTransport))) {
    try {
      await hooks.initSfuClient(channel);
    } catch {
      /* the fallback road needs no relay */
    }
    if (!sameCall()) return;
  }
  setScreenMode('legacy-jpeg');
  const videoUrl = buildH264IngestUrl(channel, 'screen', fps, res);
  const audioBase = captureAudio ? buildH264IngestUrl(channel, 'screen-audio', 50, 0) : '';
  const audioUrl = captureAudio && audioBase ? `${audioBase}&kind=audio` : null;

  let hw = false;
  let directOpus = false;
  let processExcluded = false;
  if (videoUrl && open(state.sfuRecvTransport)) {
    try {
      const answer = await shellInvoke('start_desktop_h264_capture', {
        sourceId, fps, res, captureAudio, ingestUrl: videoUrl, audioIngestUrl: audioUrl,
      });
      share.shellStarted = true;
      hw = true;
      ({ directOpus, processExcluded } = h264Answer(answer));
      setScreenMode(directOpus ? 'hw-h264-opus' : 'hw-h264');
    } catch (err) {
      log('hardware H.264 road refused:', maskIngestUrl(errText(err)));
      showToast('⚠️ Legacy JPEG fallback active — install latest Chorvia Setup for Hardware H.264!', 'warning');
    }
  }
  if (!sameCall()) {
    abandonNativeStart(null);
    return;
  }
  setHardwareTrack(hw);
  share.shellTrackGenerator = null;
  share.shellTrackWriter = null;

  let stream;
  if (hw) {
    share.shellStarted = true;
    setCanvas(null);
    stream = new MediaStream();
  } else {
    await shellInvoke('start_desktop_capture', { sourceId, fps, res, captureAudio });
    share.shellStarted = true;
    stream = fallbackVideo(res, fps);
  }
  // The call ended or changed while the shell was starting, or the user left
  // the stage meanwhile: its capture goes again.
  if (!sameCall() || !maySendVideo(selfId())) {
    abandonNativeStart(stream);
    return;
  }

  share.generation += 1;
  const gen = share.generation;
  share.fps = fps;
  share.previewAdopted = false;
  state.isScreenSharing = true;
  setButtons(true);
  state.localScreenStream = stream;

  let pageAudio = false;
  share.lazyPageAudio = false;
  if (captureAudio && !(hw && directOpus)) {
    try {
      stream.addTrack(makePageAudio());
      pageAudio = true;
    } catch (err) {
      log('system audio through the page unavailable', err);
    }
  } else if (captureAudio) {
    share.lazyPageAudio = true;
  }
  watchEnd(stream);
  publish();
  addToMesh(stream, meshTracks(stream, hw), { res, fps, tuneVideo: !hw });
  emit('media-state-change', { isScreenSharing: true });
  hooks.updateCallGridScaling();
  if (!hw) startFramePoll(gen, fps);
  if (pageAudio || share.lazyPageAudio) startAudioPoll(gen);
  if (hw) {
    share.previewTimer = setTimeout(() => {
      share.previewTimer = null;
      if (gen === share.generation && !share.previewAdopted) endDeadNativeShare('the stream did not reach the server.');
    }, PREVIEW_DEADLINE_MS);
  }
  showToast(startedToast({ road: hw ? (directOpus ? 'h264-opus' : 'h264') : 'jpeg', fps, audio: captureAudio, processExcluded }), 'success');
}

// Undoes a native start that goes no further: the shell's capture stops and
// the page forgets the road it had begun.
function abandonNativeStart(stream) {
  shellInvoke('stop_desktop_capture').catch(() => {});
  if (stream) for (const t of stream.getTracks()) t.stop();
  setScreenMode(null);
  setHardwareTrack(false);
  setCanvas(null);
  share.shellTrackGenerator = null;
  share.shellTrackWriter = null;
}

// A stage listener shares nothing; answers whether the user may share.
export function mayShare() {
  if (maySendVideo(selfId())) return true;
  showToast(LISTENER_VIDEO_TEXT, 'warning');
  return false;
}

export async function startShellDesktopScreenCapture(sourceId, res = 1080, fps = 30) {
  if (share.starting || !mayShare()) return;
  share.starting = true;
  share.shellStarted = false;
  try {
    await nativeStart(sourceId, toInt(res, 1080), toInt(fps, 30));
  } catch (err) {
    // Whatever the shell started for this attempt stops with it.
    if (share.shellStarted) {
      if (state.isScreenSharing) stopScreenShare();
      else abandonNativeStart(null);
    }
    showToast(`Failed to start desktop capture: ${maskIngestUrl(errText(err))}`, 'error');
  } finally {
    share.starting = false;
    share.shellStarted = false;
  }
}

/**
 * The relay's copy of this page's own native stream: taken as the share's
 * preview only while a native H.264 share runs; answers whether it was taken.
 * Its arrival is the sign the stream reaches the relay. Once it shows a frame
 * the card moves to the shell's own preview JPEGs where the shell offers them,
 * and the copy is no longer received (see offerShellPreview).
 */
export function adoptScreenPreview(track) {
  if (!track || !nativeHwShare()) return false;
  track.__relaySelfPreview = true;
  dropPreview();
  const preview = lowRatePreview(track, SELF_PREVIEW_FPS, { onFirstFrame: () => offerShellPreview(track) });
  preview.track.__relaySelfPreview = true;
  share.preview = { source: track, ...preview };
  showPreviewTrack(preview.track);
  share.previewAdopted = true;
  if (share.previewTimer) clearTimeout(share.previewTimer);
  share.previewTimer = null;
  return true;
}

function showPreviewTrack(track) {
  const stream = state.localScreenStream;
  if (stream) {
    for (const old of stream.getVideoTracks()) stream.removeTrack(old);
    stream.addTrack(track);
  } else {
    state.localScreenStream = new MediaStream([track]);
  }
}

// The relay's copy `source` has shown a frame: the shell's preview JPEGs take
// over the card once the first arrives, and the copy is set aside (its
// consumer closed here, so the engine stops receiving and decoding it; its
// producer still counts as this share's stream, whose close ends the share).
// Without JPEGs the copy stays.
function offerShellPreview(source) {
  const gen = share.generation;
  const current = () => gen === share.generation && nativeHwShare() && !!share.preview && share.preview.source === source;
  if (!current()) return;
  const own = shellJpegPreview(SELF_PREVIEW_FPS, {
    onEnded: (reason) => {
      if (current()) endNativeShare(gen, reason);
    },
    onSwitch: () => {
      if (!current() || !hooks.setAsideOwnScreenCopy(source)) return false;
      const relayCopy = share.preview;
      share.preview = { source, track: own.track, stop: own.stop };
      relayCopy.stop();
      showPreviewTrack(own.track);
      hooks.updateCallGridScaling();
      return true;
    },
  });
  share.preview.pending = own;
}

function dropPreview() {
  const preview = share.preview;
  share.preview = null;
  if (!preview) return;
  preview.stop();
  if (preview.pending) preview.pending.stop();
}

// The shell ended one of the share's streams on its own side (the sound
// server went away for good): the share goes on without it, and the user is
// told why rather than sharing silence.
export function onNativeCaptureEvent(evt) {
  if (!evt || typeof evt !== 'object' || evt.type !== 'stream-ended' || !state.isScreenSharing) return;
  if (str(evt.stream) === 'audio') showToast(`Screen share sound stopped: ${str(evt.reason).slice(0, 300)}`, 'warning');
}

// The adopted preview's producer closed (the server ended the stream).
export function onScreenPreviewClosed(track) {
  if (!share.previewAdopted || !share.preview || share.preview.source !== track) return;
  endStoppedNativeStream();
}

// ----------------------------------------------------------- browser road

async function requestDisplay(md, requests, { phone }) {
  let last = null;
  for (const request of requests) {
    try {
      return await md.getDisplayMedia(request);
    } catch (err) {
      if (isRefusal(err) && !isShellDesktop()) return null;
      last = err;
      // Inside the shell a refusal is no person's answer: it is reported below.
      if (isRefusal(err)) break;
    }
  }
  showToast(`${phone ? 'Screen share could not start on phone: ' : 'Screen share could not start: '}${(last && last.message) || 'Permission denied'}`, 'error');
  return null;
}

async function browserStart(surface, res, fps, sameCall) {
  const w = win();
  const nav = w.navigator || {};
  const md = nav.mediaDevices;
  if (!md || typeof md.getDisplayMedia !== 'function') {
    showToast('Screen sharing is not supported by your current browser. On mobile, please use Google Chrome on Android 10+.', 'error');
    return;
  }
  if (isIos(nav.userAgent)) {
    showToast('iOS Safari does not permit screen recording in web apps due to Apple limitations.', 'warning');
    return;
  }
  const phone = isPhoneLike({ userAgent: nav.userAgent, maxTouchPoints: nav.maxTouchPoints, innerWidth: w.innerWidth });
  const captureAudio = includeAudio();
  const requests = phone ? PHONE_REQUESTS : displayMediaRequests({ surface, res, fps, audio: captureAudio });
  const stream = await requestDisplay(md, requests, { phone });
  if (!stream) return;
  // Picked for the call the start was made in: any other call gets nothing,
  // and neither does this one once the user is no longer a speaker in it.
  if (!sameCall() || !maySendVideo(selfId())) {
    for (const t of stream.getTracks()) t.stop();
    return;
  }
  share.generation += 1;
  share.fps = fps;
  setScreenMode(null);
  setHardwareTrack(false);
  state.localScreenStream = stream;
  state.isScreenSharing = true;
  setButtons(true);
  showToast('Screen sharing started! You are live 🚀', 'success');
  watchEnd(stream);
  publish();
  addToMesh(stream, stream.getTracks(), { res, fps, tuneVideo: true });
  emit('media-state-change', { isScreenSharing: true });
  hooks.updateCallGridScaling();
}

export async function startDirectScreenShare(surface = 'monitor', res = 1080, fps = 30) {
  if (!inCall()) {
    showToast(NOT_IN_CALL, 'error');
    return;
  }
  if (!mayShare()) return;
  if (isMobileNativeApp()) {
    startNativeAndroidScreenCapture();
    return;
  }
  if (share.starting) return;
  share.starting = true;
  try {
    await browserStart(surface, toInt(res, 1080), toInt(fps, 30), callTicket());
  } finally {
    share.starting = false;
  }
}

// ------------------------------------------------------ mobile-shell road

function androidStarted(port = 8765, usedH264 = false) {
  try {
    if (usedH264) {
      setCanvas(null);
      state.isScreenSharing = true;
      setButtons(true);
      emit('media-state-change', { isScreenSharing: true });
      hooks.updateCallGridScaling();
      showToast('Android Hardware H.264 Stream Live! 🚀', 'success');
      return;
    }
    let canvas = nativeCanvas();
    if (!canvas) {
      canvas = document.createElement('canvas');
      canvas.width = 720;
      canvas.height = 1280;
      setCanvas(canvas);
    }
    share.generation += 1;
    const gen = share.generation;
    state.isScreenSharing = true;
    setButtons(true);
    const stream = canvas.captureStream(30);
    state.localScreenStream = stream;
    watchEnd(stream);
    const video = stream.getVideoTracks()[0];
    for (const [peerId, pc] of state.peerConnections) {
      try {
        pc.addTrack(video, stream);
      } catch {
        /* closed */
      }
      optimizeScreenSender(pc, video);
      renegotiatePeer(peerId);
    }
    emit('media-state-change', { isScreenSharing: true });
    hooks.updateCallGridScaling();
    let last = '';
    let loading = false;
    let drawn = false;
    share.androidTimer = setInterval(() => {
      if (gen !== share.generation || loading) return;
      const r = callMobile('getLatestFrame');
      const b64 = r.called && !r.error && typeof r.value === 'string' ? r.value : '';
      if (b64.length <= 50 || b64 === last) return;
      last = b64;
      loading = true;
      const img = new Image();
      img.onload = () => {
        loading = false;
        const c = nativeCanvas();
        if (!c || gen !== share.generation) return;
        if (c.width !== img.naturalWidth || c.height !== img.naturalHeight) {
          c.width = img.naturalWidth;
          c.height = img.naturalHeight;
        }
        c.getContext('2d').drawImage(img, 0, 0);
        if (!drawn) {
          drawn = true;
          showToast('Screen share live! 🎮', 'success');
        }
      };
      img.onerror = () => {
        loading = false;
      };
      img.src = `data:image/jpeg;base64,${b64}`;
    }, 33);
    share.androidDiagTimer = setTimeout(() => {
      share.androidDiagTimer = null;
      if (gen !== share.generation || drawn || !state.isScreenSharing) return;
      const r = callMobile('getDebugStatus');
      if (r.called && !r.error) showToast(`Screen diagnostic: ${str(r.value)}`, 'warning');
    }, 3000);
  } catch (err) {
    showToast(`Native stream capture error: ${errText(err)}`, 'error');
  }
}

export async function startNativeAndroidScreenCapture() {
  if (!inCall()) {
    showToast(NOT_IN_CALL, 'error');
    return;
  }
  showToast('Opening Android system permission prompt...', 'info');
  const channel = state.currentVoiceChannel;
  const sameCall = callTicket();
  if (!state.sfuDevice || !open(state.sfuRecvTransport)) {
    try {
      await hooks.initSfuClient(channel);
    } catch {
      /* the canvas road needs no relay */
    }
    if (!sameCall()) return;
  }
  const w = win();
  w.__onNativeScreenCaptureStarted = (port = 8765, usedH264 = false) => androidStarted(port, usedH264);
  w.__onNativeScreenCaptureFailed = (reason) => showToast(`Screen share cancelled: ${str(reason) || 'Permission denied'}`, 'warning');
  w.__onNativeScreenCaptureStopped = () => {
    if (state.isScreenSharing) stopScreenShare();
  };
  const url = buildH264IngestUrl(channel, 'screen', 30, 720);
  if (url && hasMobileFunction('startScreenCaptureWithIngest')) callMobile('startScreenCaptureWithIngest', [url]);
  else callMobile('startScreenCapture');
}

// -------------------------------------------------------------------- stop

const step = (fn) => {
  try {
    fn();
  } catch (err) {
    log('stop step failed', err);
  }
};

function closeProducer(key) {
  const p = state[key];
  if (!p) return;
  state[key] = null;
  try {
    p.close();
  } catch {
    /* closed */
  }
  if (state.currentVoiceChannel) emit('sfu-close-producer', { channelId: state.currentVoiceChannel, producerId: p.id });
}

export function stopScreenShare() {
  share.generation += 1;
  share.previewAdopted = false;
  share.lazyPageAudio = false;
  // 1
  step(() => {
    if (isShellDesktop()) shellInvoke('stop_desktop_capture').catch(() => {});
    if (hasMobileFunction('stopScreenCapture')) {
      const r = callMobile('isScreenCapturing');
      if (r.called && !r.error && r.value === true) callMobile('stopScreenCapture');
    }
  });
  // 2
  step(() => {
    for (const key of ['nativeFramePollTimeout', 'nativeAudioPollTimeout', 'previewTimer', 'androidDiagTimer']) {
      if (share[key]) clearTimeout(share[key]);
      share[key] = null;
    }
    if (share.androidTimer) clearInterval(share.androidTimer);
    share.androidTimer = null;
  });
  // 3
  step(() => {
    const dest = share.shellScreenAudioDest;
    share.shellScreenAudioDest = null;
    if (dest) for (const t of dest.stream.getTracks()) t.stop();
    const ctx = share.shellScreenAudioCtx;
    share.shellScreenAudioCtx = null;
    if (ctx && ctx.state !== 'closed') ctx.close().catch(() => {});
  });
  // 4
  step(() => {
    const canvas = nativeCanvas();
    setCanvas(null);
    if (canvas && canvas.parentNode) canvas.remove();
  });
  // 5
  step(() => {
    const writer = share.shellTrackWriter;
    const generator = share.shellTrackGenerator;
    share.shellTrackWriter = null;
    share.shellTrackGenerator = null;
    setHardwareTrack(false);
    setScreenMode(null);
    if (writer) writer.close().catch(() => {});
    if (generator) generator.stop();
  });
  // 6
  step(() => {
    const stage = $id('call-stage-screen');
    if (stage) stage.classList.remove('landscape-hud-hidden');
    const o = typeof screen !== 'undefined' ? screen.orientation : null;
    if (o && typeof o.unlock === 'function') o.unlock();
  });
  // 7
  step(() => closeProducer('sfuScreenProducer'));
  step(() => closeProducer('sfuScreenAudioProducer'));
  // 8
  step(() => {
    dropPreview();
    const stream = state.localScreenStream;
    if (!stream) return;
    state.localScreenStream = null;
    for (const t of stream.getTracks()) t.stop();
    const cam = state.isVideoOn && state.localVideoStream ? state.localVideoStream.getVideoTracks()[0] : null;
    const mic = state.localAudioStream ? state.localAudioStream.getAudioTracks() : [];
    for (const pc of state.peerConnections.values()) {
      for (const sender of pc.getSenders()) {
        const t = sender.track;
        if (!t) continue;
        const keep = t.kind === 'video' ? !!cam && t === cam : mic.includes(t);
        if (!keep) sender.replaceTrack(null).catch(() => {});
      }
    }
  });
  // 9
  step(() => {
    state.isScreenSharing = false;
    setButtons(false);
    emit('media-state-change', { isScreenSharing: false });
    hooks.updateCallGridScaling();
    showToast('Screen share stopped.', 'info');
  });
}

// ----------------------------------------------------------------- wiring

// While sharing, a hidden page pauses the own screen card's video.
function onVisibilityChange() {
  if (!state.isScreenSharing) return;
  const card = $id(`screen-card-${selfId()}`);
  const video = card && card.querySelector('video');
  if (!video) return;
  if (document.hidden) video.pause();
  else {
    const p = video.play();
    if (p && typeof p.catch === 'function') p.catch(() => {});
  }
}

// The share buttons and the source dialog are wired by screen-share-picker.js.
export function wireScreenShare() {
  document.addEventListener('visibilitychange', onVisibilityChange);
}
