// Screen-sharing decisions: ingest URLs, poll intervals, preview-frame
// answers, PCM chunks and their schedule, sizes, toasts, the source picker and
// the browser's capture requests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ingestUrl, maskIngestUrl, framePollInterval, frameAnswerBytes, decodePcmChunk, pcmStartTime, sizeForRes, pillValue,
  startedToast, h264Answer, pickerView, tileSubtitle, safeThumbnail, displayMediaRequests, isPhoneLike, isMobileBrowser, previewFrameDue,
  selfPreviewStep, SHELL_PREVIEW_WAIT_MS, captureEndReason,
} from '../../web/src/calls/screen-share-rules.js';
import { buildH264IngestUrl, processDesktopAudioChunk, share } from '../../web/src/calls/screen-share.js';
import { state } from '../../web/src/core/state.js';

const base = { origin: 'http://127.0.0.1:3000', token: 'tok', channelId: 'ch1' };
const Q = 'token=tok&channelId=ch1&type=screen&fps=30&res=1080';

test('ingest URL: scheme, host, query and its encoding', () => {
  const cases = [
    ['no token', { ...base, token: '' }, ''],
    ['null token', { ...base, token: null }, ''],
    ['no channel', { ...base, channelId: '' }, ''],
    ['plain http', base, `ws://127.0.0.1:3000/ws/h264-ingest?${Q}`],
    ['trailing slashes', { ...base, origin: 'http://127.0.0.1:3000///' }, `ws://127.0.0.1:3000/ws/h264-ingest?${Q}`],
    ['upper-case secure scheme', { ...base, origin: 'HTTPS://Chat.Example.org/' }, `wss://Chat.Example.org/ws/h264-ingest?${Q}`],
    ['mixed-case plain scheme', { ...base, origin: 'Http://host:8080' }, `ws://host:8080/ws/h264-ingest?${Q}`],
    ['values with & # and space', { ...base, token: 'a&b#c d', channelId: 'x y&z' },
      'ws://127.0.0.1:3000/ws/h264-ingest?token=a%26b%23c%20d&channelId=x%20y%26z&type=screen&fps=30&res=1080'],
    ['chosen rate and size', { ...base, fps: 60, res: 1440 }, 'ws://127.0.0.1:3000/ws/h264-ingest?token=tok&channelId=ch1&type=screen&fps=60&res=1440'],
    ['audio stream', { ...base, type: 'screen-audio', fps: 50, res: 0, audio: true },
      'ws://127.0.0.1:3000/ws/h264-ingest?token=tok&channelId=ch1&type=screen-audio&fps=50&res=0&kind=audio'],
  ];
  for (const [name, input, want] of cases) assert.equal(ingestUrl(input), want, name);
  const keys = [...new URL(ingestUrl({ ...base, audio: true })).searchParams.keys()];
  assert.deepEqual(keys, ['token', 'channelId', 'type', 'fps', 'res', 'kind']);
  assert.equal(maskIngestUrl(ingestUrl({ ...base, token: 'secret-1' })).includes('secret-1'), false);
  assert.match(maskIngestUrl('ws://h/ws/h264-ingest?token=abc&channelId=c'), /\?token=\*\*\*&channelId=c$/);
});

test('the page builds the URL from its server origin and sends only that origin\'s token', (t) => {
  const saved = { location: globalThis.location, token: state.sessionToken, origin: state.sessionTokenOrigin };
  t.after(() => {
    globalThis.location = saved.location;
    state.sessionToken = saved.token;
    state.sessionTokenOrigin = saved.origin;
  });
  globalThis.location = { origin: 'http://127.0.0.1:4100', protocol: 'http:', host: '127.0.0.1:4100', hostname: '127.0.0.1', port: '4100', href: 'http://127.0.0.1:4100/' };
  state.sessionToken = 'tk&1';
  state.sessionTokenOrigin = 'http://127.0.0.1:4100';
  assert.equal(buildH264IngestUrl('c 1'), 'ws://127.0.0.1:4100/ws/h264-ingest?token=tk%261&channelId=c%201&type=screen&fps=30&res=1080');
  assert.equal(buildH264IngestUrl('c', 'screen-audio', 50, 0), 'ws://127.0.0.1:4100/ws/h264-ingest?token=tk%261&channelId=c&type=screen-audio&fps=50&res=0');
  assert.equal(buildH264IngestUrl(''), '');
  // A token another server issued never travels to this one.
  state.sessionTokenOrigin = 'http://other.invalid';
  assert.equal(buildH264IngestUrl('c'), '');
});

test('frame poll interval by frame rate', () => {
  for (const [fps, want] of [[15, 62], [30, 29], [60, 12], [250, 1], [1000, 1], ['60', 12]]) assert.equal(framePollInterval(fps), want, `${fps} FPS`);
});

test('preview-frame answers: more than 100 bytes is a frame, 100 or fewer none', () => {
  const bytes = (n) => Uint8Array.from({ length: n }, (_, i) => i & 0xff);
  const b64 = (n) => Buffer.from(bytes(n)).toString('base64');
  const cases = [
    ['ArrayBuffer 100', bytes(100).buffer, null],
    ['ArrayBuffer 101', bytes(101).buffer, 101],
    ['typed view 100', bytes(100), null],
    ['typed view 101', bytes(101), 101],
    ['offset view of 101', new Uint8Array(bytes(120).buffer, 19, 101), 101],
    ['number array 100', Array.from(bytes(100)), null],
    ['number array 101', Array.from(bytes(101)), 101],
    ['base64 text of 100 characters', 'A'.repeat(100), null],
    ['base64 text of 101 bytes', b64(101), 101],
    ['null', null, null],
    ['empty buffer', new ArrayBuffer(0), null],
    ['a number', 12345, null],
  ];
  for (const [name, answer, want] of cases) {
    const got = frameAnswerBytes(answer);
    assert.equal(got ? got.length : null, want, name);
    if (got) assert.deepEqual(Array.from(got.slice(0, 3)), name.startsWith('offset') ? [19, 20, 21] : [0, 1, 2], name);
  }
});

test('a frame poll rejected because the shell\'s capture ended says why; other failures say nothing', () => {
  const cases = [
    ['the shell\'s text', 'Screen capture ended: the shared window was closed', 'the shared window was closed'],
    ['an Error of it', new Error('Screen capture ended: the screen could not be read'), 'the screen could not be read'],
    ['no reason given', 'Screen capture ended: ', 'the capture stopped'],
    ['another failure', 'Unknown command: get_latest_desktop_frame', null],
    ['the prefix not at the start', 'x Screen capture ended: y', null],
    ['nothing', undefined, null],
    ['an object without a message', { code: 1 }, null],
  ];
  for (const [name, err, want] of cases) assert.equal(captureEndReason(err), want, name);
});

const pcm = (floats) => {
  const b = Buffer.alloc(floats.length * 4);
  floats.forEach((f, i) => b.writeFloatLE(f, i * 4));
  return b.toString('base64');
};

test('PCM chunks: short ones ignored, partial samples refused, channels split', () => {
  const cases = [
    ['4 bytes', Buffer.alloc(4).toString('base64'), { ignored: 'short' }],
    ['7 bytes', Buffer.alloc(7).toString('base64'), { ignored: 'short' }],
    ['10 bytes', Buffer.alloc(10).toString('base64'), 'error'],
    ['empty', '', { ignored: 'empty' }],
    ['not text', null, { ignored: 'empty' }],
  ];
  for (const [name, input, want] of cases) {
    const got = decodePcmChunk(input);
    if (want === 'error') assert.ok(got.error, name);
    else assert.deepEqual(got, want, name);
  }
  const two = decodePcmChunk(pcm([0.5, -0.5, 0.25, -0.25]));
  assert.equal(two.frames, 2);
  assert.deepEqual(Array.from(two.left), [0.5, 0.25]);
  assert.deepEqual(Array.from(two.right), [-0.5, -0.25]);
  // An odd float count drops the lone last sample.
  const odd = decodePcmChunk(pcm([0.5, -0.5, 0.75]));
  assert.equal(odd.frames, 1);
  assert.deepEqual(Array.from(odd.left), [0.5]);
});

test('PCM schedule: behind or too far ahead restarts 15 ms ahead; inside the window it continues', () => {
  const cases = [
    ['behind the clock', 9.9, 10, 10.015],
    ['just ahead', 10.02, 10, 10.02],
    ['at the clock', 10, 10, 10],
    ['at the 50 ms edge', 10.05, 10, 10.05],
    ['beyond 50 ms', 10.051, 10, 10.015],
    ['first chunk', 0, 3, 3.015],
  ];
  for (const [name, next, now, want] of cases) assert.ok(Math.abs(pcmStartTime(next, now) - want) < 1e-9, name);
});

test('PCM chunks play back to back and a broken chunk is dropped with a console entry', (t) => {
  const starts = [];
  const ctx = {
    currentTime: 5,
    createBuffer: (ch, frames, rate) => ({ duration: frames / rate, copyToChannel() {} }),
    createBufferSource: () => ({ connect() {}, start: (at) => starts.push(at) }),
  };
  const saved = { ctx: share.shellScreenAudioCtx, dest: share.shellScreenAudioDest, next: share.shellScreenAudioNextTime };
  const warned = [];
  t.mock.method(console, 'warn', (...a) => warned.push(a.join(' ')));
  t.after(() => Object.assign(share, { shellScreenAudioCtx: saved.ctx, shellScreenAudioDest: saved.dest, shellScreenAudioNextTime: saved.next }));
  Object.assign(share, { shellScreenAudioCtx: ctx, shellScreenAudioDest: {}, shellScreenAudioNextTime: 0 });
  const chunk = pcm(new Array(960 * 2).fill(0.1)); // 20 ms
  processDesktopAudioChunk(chunk);
  processDesktopAudioChunk(chunk);
  processDesktopAudioChunk(Buffer.alloc(10).toString('base64'));
  processDesktopAudioChunk(Buffer.alloc(4).toString('base64'));
  assert.equal(starts.length, 2);
  assert.ok(Math.abs(starts[0] - 5.015) < 1e-9);
  assert.ok(Math.abs(starts[1] - 5.035) < 1e-9);
  assert.equal(warned.length, 1, 'only the broken chunk is reported');
  // After a pause longer than what was scheduled, playback restarts 15 ms ahead.
  ctx.currentTime = 9;
  processDesktopAudioChunk(chunk);
  assert.ok(Math.abs(starts[2] - 9.015) < 1e-9);
});

test('canvas and capture sizes by resolution class; pills that do not parse', () => {
  const cases = [[720, [1280, 720]], [1080, [1920, 1080]], [1440, [2560, 1440]], [480, [1920, 1080]], [undefined, [1920, 1080]], ['720', [1280, 720]]];
  for (const [res, [w, h]] of cases) assert.deepEqual(sizeForRes(res), { width: w, height: h }, String(res));
  for (const [raw, fallback, want] of [['720', 1080, 720], ['x', 1080, 1080], [undefined, 30, 30], ['60', 30, 60]]) assert.equal(pillValue(raw, fallback), want);
});

test('success toasts by road and audio name this build\'s audio path', () => {
  const cases = [
    [{ road: 'h264-opus', fps: 60, audio: true, processExcluded: true }, 'Hardware H.264 + Direct Opus Audio live at 60 FPS (Zero-Echo SFU)! 🚀'],
    [{ road: 'h264-opus', fps: 60, audio: true, processExcluded: false }, 'Hardware H.264 + Direct Opus Audio live at 60 FPS! 🚀'],
    [{ road: 'h264-opus', fps: 30, audio: true }, 'Hardware H.264 + Direct Opus Audio live at 30 FPS! 🚀'],
    [{ road: 'h264', fps: 30, audio: true }, 'Hardware H.264 stream live at 30 FPS (Zero-Copy SFU) + System Audio 🔊! 🚀'],
    [{ road: 'h264', fps: 30, audio: false }, 'Hardware H.264 stream live at 30 FPS (Zero-Copy SFU)! 🚀'],
    [{ road: 'jpeg', fps: 15, audio: true }, 'Direct hardware stream active at 15 FPS with System Audio 🔊! 🚀'],
    [{ road: 'jpeg', fps: 60, audio: false }, 'Direct hardware stream active at 60 FPS! 🚀'],
  ];
  for (const [input, want] of cases) assert.equal(startedToast(input), want);
});

test('the H.264 start\'s answer: the road, and whether its audio leaves the program\'s own sound out', () => {
  const cases = [
    ['h264-sfu', { directOpus: false, processExcluded: false }],
    ['h264-opus-sfu', { directOpus: true, processExcluded: false }],
    [{ road: 'h264-opus-sfu', process_excluded: true }, { directOpus: true, processExcluded: true }],
    [{ road: 'h264-opus-sfu', process_excluded: false }, { directOpus: true, processExcluded: false }],
    [{ road: 'h264-opus-sfu', process_excluded: 'yes' }, { directOpus: true, processExcluded: false }],
    [{ road: 'h264-sfu', process_excluded: true }, { directOpus: false, processExcluded: true }],
    [null, { directOpus: false, processExcluded: false }],
  ];
  for (const [answer, want] of cases) assert.deepEqual(h264Answer(answer), want, JSON.stringify(answer));
});

const src = (id, isWindow, extra = {}) => ({ id, name: id, app_name: 'app', is_window: isWindow, width: 800, height: 600, thumbnail: null, ...extra });

test('source picker: counts, the tab\'s entries, the selection and the empty line', () => {
  const listing = [src('monitor:0', false), src('window:1', true), src('window:2', true)];
  const cases = [
    ['screens, nothing selected', listing, 'screens', null, { screens: 1, apps: 2, ids: ['monitor:0'], selected: 'monitor:0', empty: '' }],
    ['apps, nothing selected', listing, 'apps', null, { screens: 1, apps: 2, ids: ['window:1', 'window:2'], selected: 'window:1', empty: '' }],
    ['selection kept across tabs', listing, 'apps', 'monitor:0', { screens: 1, apps: 2, ids: ['window:1', 'window:2'], selected: 'monitor:0', empty: '' }],
    ['a vanished selection', listing, 'screens', 'window:9', { screens: 1, apps: 2, ids: ['monitor:0'], selected: 'monitor:0', empty: '' }],
    ['no windows', [src('monitor:0', false)], 'apps', null, { screens: 1, apps: 0, ids: [], selected: null, empty: 'No application windows detected.' }],
    ['no screens', [src('window:1', true)], 'screens', 'window:1', { screens: 0, apps: 1, ids: [], selected: 'window:1', empty: 'No displays detected.' }],
    ['not a list', null, 'screens', null, { screens: 0, apps: 0, ids: [], selected: null, empty: 'No displays detected.' }],
  ];
  for (const [name, sources, tab, sel, want] of cases) {
    const v = pickerView(sources, tab, sel);
    assert.deepEqual({ screens: v.screens, apps: v.apps, ids: v.list.map((s) => s.id), selected: v.selected, empty: v.empty }, want, name);
  }
  assert.equal(tileSubtitle(src('w', true)), 'app • 800x600');
});

test('thumbnails: only base64 JPEG data URLs', () => {
  const cases = [
    ['data:image/jpeg;base64,/9j/4AAQSkZJRg==', true],
    ['data:image/png;base64,iVBORw0KGgo=', false],
    ['data:image/jpeg;base64,abc") ; background:url(http://x', false],
    ['javascript:alert(1)', false],
    ['http://127.0.0.1/x.jpg', false],
    [null, false],
  ];
  for (const [url, ok] of cases) assert.equal(safeThumbnail(url), ok ? url : '', String(url));
});

test('browser capture requests: exact, relaxed, plain; the card choice as surface hint', () => {
  const [first, second, third] = displayMediaRequests({ surface: 'window', res: 720, fps: 60, audio: true });
  assert.deepEqual(first.video, {
    width: { ideal: 1280, max: 1280 }, height: { ideal: 720, max: 720 }, frameRate: { ideal: 60, max: 60 }, displaySurface: 'window',
  });
  assert.deepEqual(first.audio, { echoCancellation: false, noiseSuppression: false, autoGainControl: false, sampleRate: 48000, channelCount: 2 });
  assert.equal(first.systemAudio, 'include');
  assert.equal(first.surfaceSwitching, 'include');
  assert.equal(first.monitorTypeSurfaces, 'include');
  assert.deepEqual(second, { video: { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 60, max: 60 }, displaySurface: 'window' }, audio: true });
  assert.deepEqual(third, { video: true, audio: true });
  const silent = displayMediaRequests({ surface: 'bogus', res: 1080, fps: 30, audio: false });
  assert.equal(silent[0].audio, false);
  assert.equal(silent[0].systemAudio, 'exclude');
  assert.equal(silent[0].video.displaySurface, 'monitor');
  assert.deepEqual(silent[2], { video: true, audio: false });
});

test('phones and mobile browsers', () => {
  const phone = [
    [{ userAgent: 'Mozilla/5.0 (Linux; Android 14)' }, true],
    [{ userAgent: 'X Tablet' }, true],
    [{ userAgent: 'Desktop', maxTouchPoints: 5, innerWidth: 800 }, true],
    [{ userAgent: 'Desktop', maxTouchPoints: 1, innerWidth: 800 }, false],
    [{ userAgent: 'Desktop', maxTouchPoints: 5, innerWidth: 1200 }, false],
  ];
  for (const [input, want] of phone) assert.equal(isPhoneLike(input), want, JSON.stringify(input));
  const mobile = [
    [{ userAgent: 'iPad' }, true],
    [{ userAgent: 'Desktop', innerWidth: 700, touch: true }, true],
    [{ userAgent: 'Desktop', innerWidth: 700, touch: false }, false],
    [{ userAgent: 'Desktop', innerWidth: 1280, touch: true }, false],
  ];
  for (const [input, want] of mobile) assert.equal(isMobileBrowser(input), want, JSON.stringify(input));
});

test('own preview: which frames pass at a low rate', () => {
  const cases = [
    ['first frame', null, 0, 5, true],
    ['a 30 FPS frame after the last shown', 0, 33333, 5, false],
    ['a full interval on', 0, 200000, 5, true],
    ['a little early (source jitter)', 0, 160000, 5, true],
    ['too early', 0, 140000, 5, false],
    ['stamp going back (restarted source)', 500000, 1000, 5, true],
    ['no rate: every frame', 0, 1, 0, true],
    ['bad rate: every frame', 0, 1, 'x', true],
    ['bad stamp', 0, undefined, 5, true],
  ];
  for (const [name, last, now, fps, want] of cases) assert.equal(previewFrameDue(last, now, fps), want, name);
});

test('the sharer\'s own preview switches to the shell\'s JPEGs once one comes, and keeps the relay copy when none does', () => {
  const cases = [
    ['a JPEG at once', { shellFrame: true, waitedMs: 0 }, 'switch'],
    ['a JPEG late, still taken', { shellFrame: true, waitedMs: SHELL_PREVIEW_WAIT_MS + 5000 }, 'switch'],
    ['none yet', { shellFrame: false, waitedMs: 200 }, 'wait'],
    ['none just before the limit', { shellFrame: false, waitedMs: SHELL_PREVIEW_WAIT_MS - 1 }, 'wait'],
    ['none by the limit: an older shell', { shellFrame: false, waitedMs: SHELL_PREVIEW_WAIT_MS }, 'keep-relay'],
    ['a broken clock gives up', { shellFrame: false, waitedMs: Number.NaN }, 'keep-relay'],
  ];
  for (const [name, input, want] of cases) assert.equal(selfPreviewStep(input), want, name);
});
