// Screen-sharing decisions that depend only on their inputs: the ingest URL,
// poll intervals, the preview-frame answer, PCM chunk decoding and scheduling,
// sizes by resolution class, toasts by road, the source picker's listing, and
// the browser's capture requests.

const text = (v) => (v === undefined || v === null ? '' : String(v));

export const INGEST_PATH = '/ws/h264-ingest';
export const AUDIO_POLL_MS = 15;
export const PCM_RATE = 48000;
export const PCM_MAX_AHEAD_S = 0.05;
export const PCM_RESTART_AHEAD_S = 0.015;
export const MIN_FRAME_BYTES = 100;
export const CANVAS_FILL = '#111214';
export const PREVIEW_DEADLINE_MS = 10000;
// The sharer's own card shows its stream at this rate: it only confirms what
// goes out, and every shown frame costs the page a full compositor pass.
export const SELF_PREVIEW_FPS = 5;
// How long after the relay's copy of a native share first shows the page
// waits for the shell's own preview JPEGs before it keeps that copy (an older
// shell offers none).
export const SHELL_PREVIEW_WAIT_MS = 10000;
// A still screen yields no new preview JPEG: the last one is shown again this
// often, so a card that attaches late still gets a frame.
export const SHELL_PREVIEW_REPEAT_MS = 1000;
export const RES_CLASSES = Object.freeze([720, 1080, 1440]);
export const FPS_CHOICES = Object.freeze([15, 30, 60]);

/**
 * The media-ingest WebSocket URL, or '' without a token or a channel.
 *   origin   the chat server's origin ("http(s)://host[:port]", any case, trailing slashes allowed)
 *   token    the session token
 *   audio    true for the system-audio stream (adds "&kind=audio")
 */
export function ingestUrl({ origin, token, channelId, type = 'screen', fps = 30, res = 1080, audio = false }) {
  try {
    const tok = text(token);
    const channel = text(channelId);
    if (!tok || !channel) return '';
    const o = text(origin);
    const scheme = o.toLowerCase().startsWith('https://') ? 'wss://' : 'ws://';
    const host = o.replace(/^https?:\/\//i, '').replace(/\/+$/, '');
    const query = `token=${encodeURIComponent(tok)}&channelId=${encodeURIComponent(channel)}&type=${encodeURIComponent(text(type))}`
      + `&fps=${Number(fps)}&res=${Number(res)}`;
    return `${scheme}${host}${INGEST_PATH}?${query}${audio ? '&kind=audio' : ''}`;
  } catch {
    return '';
  }
}

// The URL with its token replaced, for anything a person or a log may read.
export function maskIngestUrl(url) {
  return text(url).replace(/([?&]token=)[^&#]*/g, '$1***');
}

// The frame poll's pause between runs: 4 ms shorter than the frame period, at least 1 ms.
export function framePollInterval(fps) {
  const f = Number(fps);
  if (!Number.isFinite(f) || f <= 0) return framePollInterval(30);
  return Math.max(1, Math.floor(1000 / f) - 4);
}

function base64Bytes(s) {
  if (typeof atob === 'function') {
    const bin = atob(s);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  return new Uint8Array(Buffer.from(s, 'base64'));
}

// The shell's frame poll fails with this text, followed by why, once its
// capture ended by itself (the shared window closed, its content unreadable).
export const CAPTURE_ENDED_PREFIX = 'Screen capture ended: ';

/**
 * Why the shell's capture ended, from a rejected frame poll (the rejection's
 * text or its message); null for any other failure.
 */
export function captureEndReason(err) {
  const t = text(err && typeof err === 'object' && 'message' in err ? err.message : err);
  if (!t.startsWith(CAPTURE_ENDED_PREFIX)) return null;
  return t.slice(CAPTURE_ENDED_PREFIX.length).trim() || 'the capture stopped';
}

/**
 * The bytes of a preview-frame answer, or null when it holds no new frame:
 * an ArrayBuffer or typed view, an array of numbers, or base64 text, each of
 * more than 100 bytes (characters for text).
 */
export function frameAnswerBytes(answer) {
  if (answer instanceof ArrayBuffer) return answer.byteLength > MIN_FRAME_BYTES ? new Uint8Array(answer) : null;
  if (ArrayBuffer.isView(answer)) {
    return answer.byteLength > MIN_FRAME_BYTES ? new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength) : null;
  }
  if (Array.isArray(answer)) return answer.length > MIN_FRAME_BYTES ? Uint8Array.from(answer) : null;
  if (typeof answer === 'string') {
    if (answer.length <= MIN_FRAME_BYTES) return null;
    try {
      return base64Bytes(answer);
    } catch {
      return null;
    }
  }
  return null;
}

/**
 * One PCM chunk (interleaved stereo float32 little-endian) from its base64
 * text: { left, right, frames }, { ignored } for an empty or too short chunk,
 * or { error } for one that is not whole floats.
 */
export function decodePcmChunk(b64) {
  if (typeof b64 !== 'string' || !b64) return { ignored: 'empty' };
  let bytes;
  try {
    bytes = base64Bytes(b64);
  } catch {
    return { error: 'not base64' };
  }
  if (bytes.length < 8) return { ignored: 'short' };
  if (bytes.length % 4 !== 0) return { error: `${bytes.length} bytes are not whole 32-bit samples` };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const floats = bytes.length / 4;
  const frames = Math.floor(floats / 2);
  if (frames === 0) return { ignored: 'short' };
  const left = new Float32Array(frames);
  const right = new Float32Array(frames);
  for (let i = 0; i < frames; i++) {
    left[i] = view.getFloat32(i * 8, true);
    right[i] = view.getFloat32(i * 8 + 4, true);
  }
  return { left, right, frames };
}

// When the next chunk starts: where the schedule stands, unless it fell
// behind the clock or ran more than 50 ms ahead; then 15 ms from now.
export function pcmStartTime(nextTime, now) {
  if (!(nextTime >= now) || nextTime > now + PCM_MAX_AHEAD_S) return now + PCM_RESTART_AHEAD_S;
  return nextTime;
}

// Pixel size of a resolution class (720, 1440, anything else 1080).
export function sizeForRes(res) {
  const r = Number(res);
  if (r === 720) return { width: 1280, height: 720 };
  if (r === 1440) return { width: 2560, height: 1440 };
  return { width: 1920, height: 1080 };
}

// A pill's value, or the default when it does not parse.
export function pillValue(raw, fallback) {
  const n = parseInt(raw, 10);
  return Number.isFinite(n) ? n : fallback;
}

// The name of this build's system-audio path in the success toasts.
export const AUDIO_PATH_NAME = 'System Audio';

/**
 * The shell's answer to an H.264 start: a road name, or (with system audio as
 * Opus) { road, process_excluded }. Answers whether the audio goes as Opus and
 * whether it leaves the program's own sounds (the call itself) out.
 */
export function h264Answer(answer) {
  const road = answer && typeof answer === 'object' ? answer.road : answer;
  return { directOpus: road === 'h264-opus-sfu', processExcluded: !!(answer && typeof answer === 'object' && answer.process_excluded === true) };
}

/**
 * The success toast of a native start: road 'h264-opus', 'h264' or 'jpeg';
 * "Zero-Echo" only when the system audio leaves the call's own sound out.
 */
export function startedToast({ road, fps, audio, processExcluded = false }) {
  if (road === 'h264-opus') {
    return `Hardware H.264 + Direct Opus Audio live at ${fps} FPS${processExcluded ? ' (Zero-Echo SFU)' : ''}! 🚀`;
  }
  if (road === 'h264') return `Hardware H.264 stream live at ${fps} FPS (Zero-Copy SFU)${audio ? ` + ${AUDIO_PATH_NAME} 🔊` : ''}! 🚀`;
  return `Direct hardware stream active at ${fps} FPS${audio ? ` with ${AUDIO_PATH_NAME} 🔊` : ''}! 🚀`;
}

/**
 * What the picker shows: screens and apps of the listing, the current tab's
 * entries, the selection (kept while it names any entry of the listing, else
 * the tab's first entry, else null) and the line for an empty tab.
 */
export function pickerView(sources, tab, selectedId) {
  const all = Array.isArray(sources) ? sources.filter((s) => s && typeof s === 'object') : [];
  const screens = all.filter((s) => !s.is_window);
  const apps = all.filter((s) => !!s.is_window);
  const list = tab === 'apps' ? apps : screens;
  let selected = selectedId === undefined ? null : selectedId;
  if (selected === null || !all.some((s) => s.id === selected)) selected = list.length ? list[0].id : null;
  const empty = list.length ? '' : `No ${tab === 'apps' ? 'application windows' : 'displays'} detected.`;
  return { screens: screens.length, apps: apps.length, list, selected, empty };
}

// A tile's subtitle.
export function tileSubtitle(s) {
  return `${text(s.app_name)} • ${text(s.width)}x${text(s.height)}`;
}

// The thumbnail when it is a base64 JPEG data URL; anything else is not shown.
export function safeThumbnail(url) {
  return typeof url === 'string' && /^data:image\/jpeg;base64,[A-Za-z0-9+/]+={0,2}$/.test(url) ? url : '';
}

/**
 * The browser road's capture requests, tried in order: exact size and rate
 * with audio constraints, ideal size with plain audio, then plain video. The
 * card's choice goes in as the display-surface hint.
 */
export function displayMediaRequests({ surface = 'monitor', res = 1080, fps = 30, audio = true }) {
  const { width, height } = sizeForRes(res);
  const f = Number(fps) || 30;
  const hint = ['monitor', 'window', 'browser'].includes(surface) ? surface : 'monitor';
  const first = {
    video: {
      width: { ideal: width, max: width }, height: { ideal: height, max: height }, frameRate: { ideal: f, max: f }, displaySurface: hint,
    },
    audio: audio ? { echoCancellation: false, noiseSuppression: false, autoGainControl: false, sampleRate: 48000, channelCount: 2 } : false,
    systemAudio: audio ? 'include' : 'exclude',
    surfaceSwitching: 'include',
    monitorTypeSurfaces: 'include',
  };
  const second = { video: { width: { ideal: width }, height: { ideal: height }, frameRate: { ideal: f, max: f }, displaySurface: hint }, audio: !!audio };
  const third = { video: true, audio: !!audio };
  return [first, second, third];
}

// The phone road's requests: a size-bounded one, then plain video.
export const PHONE_REQUESTS = Object.freeze([
  { video: { width: { ideal: 1280, max: 1920 }, height: { ideal: 720, max: 1080 }, frameRate: { ideal: 24, max: 30 } }, audio: false },
  { video: true, audio: false },
]);

// A phone or tablet for the browser road.
export function isPhoneLike({ userAgent = '', maxTouchPoints = 0, innerWidth = 1280 }) {
  return /Android|Mobile|Tablet/i.test(text(userAgent)) || (Number(maxTouchPoints) > 1 && Number(innerWidth) < 850);
}

// A mobile browser, where the dialog does not open.
export function isMobileBrowser({ userAgent = '', innerWidth = 1280, touch = false }) {
  return /Android|iPhone|iPad|iPod|Mobile/i.test(text(userAgent)) || (Number(innerWidth) <= 768 && !!touch);
}

export const isIos = (userAgent) => /iPad|iPhone|iPod/.test(text(userAgent));

// The user's refusal of a capture prompt.
export const isRefusal = (err) => !!err && err.name === 'NotAllowedError';

/**
 * Whether a frame stamped `now` (microseconds) goes to a preview shown at
 * `fps`, the last one shown stamped `last` (null before the first). A
 * quarter-interval slack keeps a jittery source from skipping every other
 * due frame; a stamp going back (a restarted source) shows at once.
 */
export function previewFrameDue(last, now, fps) {
  if (last === null || last === undefined) return true;
  const rate = Number(fps);
  if (!Number.isFinite(rate) || rate <= 0) return true;
  const gap = Number(now) - Number(last);
  if (!Number.isFinite(gap)) return true;
  return gap < 0 || gap >= (1e6 / rate) * 0.75;
}

/**
 * The sharer's own preview of a native share after one poll of the shell's
 * preview JPEGs (polled once the relay's copy has shown a frame, the proof
 * that the stream reaches the relay): 'switch' to the shell's frames once one
 * came, 'keep-relay' when none came within SHELL_PREVIEW_WAIT_MS of the start
 * of the polling, else 'wait'.
 */
export function selfPreviewStep({ shellFrame, waitedMs }) {
  if (shellFrame) return 'switch';
  const waited = Number(waitedMs);
  return Number.isFinite(waited) && waited < SHELL_PREVIEW_WAIT_MS ? 'wait' : 'keep-relay';
}
