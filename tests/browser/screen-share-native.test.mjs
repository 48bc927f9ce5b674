// Screen sharing inside the desktop shell, the shell's bridge played by a
// scripted stand-in whose H.264 road streams an ffmpeg-made clip and tone
// into the test server's ingest and real relay. Two users in a voice channel:
// ann shares, ben watches and listens.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, pollUntil } from './helpers.mjs';
import { callSuite, signedInPage, waitForTone, seedVoiceServer, waitForValue } from './call-helpers.mjs';
import {
  SCRIPTED_BRIDGE_SCRIPT, TOAST_WATCH_SCRIPT, TEST_HOOKS_SCRIPT, createBridge, attachBridge, nativeRoad, pacedPcm, ok, reject, bytes,
  waitHeroColor, waitNoHero, serverChoiceScript, waitToast, openShareDialog, pageCalls, toasts,
} from './screen-helpers.mjs';
import { solidJpeg, pcmToneChunks, stopAllPushes } from '../tools/media-fixtures.mjs';
import { maskIngestUrl, SELF_PREVIEW_FPS } from '../../web/src/calls/screen-share-rules.js';

let server;
const { browserFor } = callSuite((started) => {
  server = started;
});
afterEach(() => stopAllPushes());

// Counts the 48 kHz audio contexts the page makes: window.__audio48.
const AUDIO_CONTEXT_COUNTER = `(() => {
  window.__audio48 = 0;
  const Orig = window.AudioContext;
  window.AudioContext = class extends Orig {
    constructor(opts) { super(opts); if (opts && opts.sampleRate === 48000) window.__audio48 += 1; }
  };
})();`;

// Waits for a condition of the test's side.
const until = (fn, what) => pollUntil(fn, { what, timeout: 60000, interval: 50 });

const CLIP_RGB = [0x20, 0xc0, 0x40];
const thumb = `data:image/jpeg;base64,${solidJpeg({ color: '0x3060a0', width: 64, height: 36 }).toString('base64')}`;
const SOURCES = [
  { id: 'monitor:0', name: 'Main Display (1920x1080)', app_name: 'Screen 1', is_window: false, width: 1920, height: 1080, thumbnail: thumb },
  {
    id: 'window:11', name: '<img src=x onerror="window.__pwned=1">', app_name: '"><script>window.__pwned=2</script>', is_window: true, width: 800, height: 600,
    thumbnail: 'data:image/jpeg;base64,AAAA") ; background-image: url("http://127.0.0.1:9/x',
  },
  { id: 'window:12', name: 'Editor & <b>bold</b>', app_name: 'code', is_window: true, width: 1024, height: 768, thumbnail: null },
];

async function joinByClick(page, channelId) {
  await page.click(`[data-channel-id="${channelId}"]`);
  await waitShown(page, 'call-stage-screen');
}

// ann (with the bridge stand-in) and ben in one voice call, the mesh up both ways.
async function pair(bridge) {
  const { users: [ann, ben], voice } = await seedVoiceServer(server, ['ann', 'ben']);
  const ab = await browserFor(440, [SCRIPTED_BRIDGE_SCRIPT, serverChoiceScript(server.url), TOAST_WATCH_SCRIPT, TEST_HOOKS_SCRIPT, AUDIO_CONTEXT_COUNTER]);
  await attachBridge(ab, bridge);
  const a = await signedInPage(ab, server, 'ann');
  const logs = [];
  a.on('console', (m) => logs.push(m.text()));
  const b = await signedInPage(await browserFor(660, [TOAST_WATCH_SCRIPT, TEST_HOOKS_SCRIPT]), server, 'ben');
  await joinByClick(a, voice.id);
  await joinByClick(b, voice.id);
  await waitForTone(b, 440, { userId: ann.id });
  await waitForTone(a, 660, { userId: ben.id });
  // The relay room is joined (the H.264 road needs its receive transport).
  await waitForValue(a, () => !!window.__chorviaTestHooks.state.sfuRecvTransport);
  const token = await a.evaluate(() => localStorage.getItem('chorvia_token'));
  return { ann, ben, voice, a, b, logs, token };
}

function baseBridge() {
  return createBridge()
    .on('get_desktop_sources', ok(SOURCES))
    .on('get_latest_desktop_frame', bytes(Buffer.alloc(0)))
    .on('get_desktop_audio_chunk', ok(null))
    .on('start_desktop_capture', ok(8766))
    .on('stop_desktop_capture', ok(null));
}

const screenState = (page) => page.evaluate(() => {
  const st = window.__chorviaTestHooks.state;
  const s = st.localScreenStream;
  return {
    sharing: st.isScreenSharing, mode: window.chorviaLastScreenMode || null,
    video: s ? s.getVideoTracks().length : 0, audio: s ? s.getAudioTracks().length : 0,
  };
});

const ownCard = (page, id) => page.evaluate((uid) => {
  const card = document.getElementById(`screen-card-${uid}`);
  if (!card) return null;
  const v = card.querySelector('video');
  const badge = card.querySelector('.screen-mode-badge');
  const ph = card.querySelector('.screen-starting-placeholder');
  return { playing: !!v && v.videoWidth > 0, badge: badge ? badge.textContent : null, placeholder: ph ? ph.textContent : null };
}, id);

// The page as the browser reports it when its tab is hidden or shown again:
// document.hidden / visibilityState and the visibilitychange event.
const setPageHidden = (page, hidden) => page.evaluate((h) => {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
  document.dispatchEvent(new Event('visibilitychange'));
}, hidden);

const ingestUrl = (server, token, channelId, tail) =>
  `${server.url.replace('http://', 'ws://')}/ws/h264-ingest?token=${encodeURIComponent(token)}&channelId=${encodeURIComponent(channelId)}&${tail}`;

// Start arguments compared with the token masked (a failing assertion prints
// them), and the tokens themselves compared apart.
function assertStart(got, want) {
  const masked = (a) => ({ ...a, ingestUrl: maskIngestUrl(a.ingestUrl), audioIngestUrl: a.audioIngestUrl && maskIngestUrl(a.audioIngestUrl) });
  assert.deepEqual(masked(got), masked(want));
  assert.ok(got.ingestUrl === want.ingestUrl && got.audioIngestUrl === want.audioIngestUrl, 'the URLs carry the signed-in user\'s token');
}

test('the picker shows hostile window titles as text; Go Live and a double click start with the dialog\'s choices', async () => {
  const bridge = baseBridge();
  const road = nativeRoad(bridge, { answer: 'h264-sfu', withAudio: false });
  const { a, voice, token, logs } = await pair(bridge);

  await openShareDialog(a);
  assert.equal(await a.evaluate(() => getComputedStyle(document.getElementById('shell-source-selector')).display), 'flex');
  assert.equal(await a.evaluate(() => getComputedStyle(document.getElementById('web-source-cards')).display), 'none');
  await a.waitForSelector('#shell-sources-grid .shell-source-tile');
  const screens = await a.evaluate(() => ({
    counts: [document.getElementById('count-shell-screens').textContent, document.getElementById('count-shell-apps').textContent],
    tiles: [...document.querySelectorAll('.shell-source-tile')].map((t) => ({
      id: t.dataset.sourceId, active: t.classList.contains('active'), bg: t.querySelector('.source-tile-thumb').style.backgroundImage,
      title: t.querySelector('.source-tile-title').textContent, sub: t.querySelector('.source-tile-sub').textContent, tip: t.title,
    })),
  }));
  assert.deepEqual(screens.counts, ['1', '2']);
  assert.equal(screens.tiles.length, 1);
  assert.equal(screens.tiles[0].active, true, 'the first entry is chosen by default');
  assert.ok(screens.tiles[0].bg.startsWith('url("data:image/jpeg;base64,'), screens.tiles[0].bg);
  assert.equal(screens.tiles[0].sub, 'Screen 1 • 1920x1080');
  assert.equal(screens.tiles[0].tip, 'Main Display (1920x1080) (Click to select, double-click to Go Live)');

  await a.click('#tab-shell-apps');
  const apps = await a.evaluate(() => ({
    tiles: [...document.querySelectorAll('.shell-source-tile')].map((t) => ({
      active: t.classList.contains('active'), bg: t.querySelector('.source-tile-thumb').style.backgroundImage,
      icon: (t.querySelector('.source-tile-icon') || {}).textContent || null,
      title: t.querySelector('.source-tile-title').textContent, sub: t.querySelector('.source-tile-sub').textContent,
    })),
    markup: document.querySelectorAll('#shell-sources-grid img, #shell-sources-grid script, #shell-sources-grid b').length,
    pwned: window.__pwned === undefined ? null : window.__pwned,
  }));
  assert.deepEqual(apps.tiles.map((t) => [t.title, t.sub]), [
    ['<img src=x onerror="window.__pwned=1">', '"><script>window.__pwned=2</script> • 800x600'],
    ['Editor & <b>bold</b>', 'code • 1024x768'],
  ]);
  assert.deepEqual(apps.tiles.map((t) => [t.bg, t.icon]), [['', '🪟'], ['', '🪟']], 'a thumbnail that is not a JPEG data URL is not used');
  assert.equal(apps.markup, 0);
  assert.equal(apps.pwned, null);
  assert.equal(apps.tiles.some((t) => t.active), false, 'the screen stays chosen across tabs');

  // Go Live: 720p, 60 FPS, no audio; the chosen screen.
  await a.click('#stream-res-selector [data-res="720"]');
  await a.click('#stream-fps-selector [data-fps="60"]');
  await a.uncheck('#stream-include-audio');
  await a.click('#btn-start-stream');
  await waitForValue(a, () => window.__chorviaTestHooks.state.isScreenSharing);
  assert.equal(road.starts.length, 1);
  assertStart(road.starts[0], {
    sourceId: 'monitor:0', fps: 60, res: 720, captureAudio: false,
    ingestUrl: ingestUrl(server, token, voice.id, 'type=screen&fps=60&res=720'),
    audioIngestUrl: null,
  });
  assert.equal(await a.evaluate(() => window.__audio48), 0, 'no audio context without audio');
  assert.equal((await pageCalls(a, 'get_desktop_audio_chunk')).length, 0);
  assert.equal(bridge.callsOf('start_desktop_capture').length, 0);

  // Stop, then a double click starts at once with the pills as they stand.
  await a.evaluate(() => window.__chorviaTestHooks.callFeature('stopScreenShare'));
  await openShareDialog(a);
  await a.waitForSelector('.shell-source-tile[data-source-id="window:12"]');
  await a.dblclick('.shell-source-tile[data-source-id="window:12"]');
  await waitForValue(a, () => window.__chorviaTestHooks.state.isScreenSharing);
  assert.equal(await a.evaluate(() => document.getElementById('screenshare-modal').style.display), 'none');
  assert.deepEqual({ ...road.starts[1], ingestUrl: undefined }, { sourceId: 'window:12', fps: 60, res: 720, captureAudio: false, ingestUrl: undefined, audioIngestUrl: null });

  // The ingest URLs carry the token: never in the console or a toast.
  const shown = [...logs, ...(await toasts(a))];
  assert.equal(shown.some((l) => l.includes(token)), false, 'the token was shown or logged');
});

test('the H.264 road: ben sees and hears the native stream through the relay, ann her own preview; a server-side close ends it', async () => {
  const bridge = baseBridge();
  const road = nativeRoad(bridge, { answer: { road: 'h264-opus-sfu', process_excluded: true }, hold: true });
  const { a, b, ann, voice, token } = await pair(bridge);

  await openShareDialog(a);
  await a.waitForSelector('.shell-source-tile.active');
  await a.click('#btn-start-stream');
  await waitForValue(a, () => window.__chorviaTestHooks.state.isScreenSharing);
  assertStart(road.starts[0], {
    sourceId: 'monitor:0', fps: 30, res: 1080, captureAudio: true,
    ingestUrl: ingestUrl(server, token, voice.id, 'type=screen&fps=30&res=1080'),
    audioIngestUrl: ingestUrl(server, token, voice.id, 'type=screen-audio&fps=50&res=0&kind=audio'),
  });
  await waitToast(a, 'Hardware H.264 + Direct Opus Audio live at 30 FPS (Zero-Echo SFU)! 🚀');

  // Before the preview comes back the share holds through a relayout, its card waiting.
  await a.evaluate(() => window.__chorviaTestHooks.callFeature('updateCallGridScaling'));
  assert.deepEqual(await screenState(a), { sharing: true, mode: 'hw-h264-opus', video: 0, audio: 0 });
  assert.equal((await ownCard(a, ann.id)).placeholder, 'Starting stream…');

  road.release();
  await waitHeroColor(b, CLIP_RGB);
  await waitForValue(a, (id) => {
    const v = document.querySelector(`#screen-card-${id} video`);
    return !!v && v.videoWidth > 0;
  }, ann.id, 60000);
  assert.equal((await ownCard(a, ann.id)).badge, '⚡ H.264+Opus');
  await waitHeroColor(a, CLIP_RGB);
  await waitForTone(b, 1000, { userId: ann.id, path: 'relay', timeout: 60000 });

  // Hiding the page pauses the own preview; showing it again plays it on.
  await setPageHidden(a, true);
  await waitForValue(a, (id) => document.querySelector(`#screen-card-${id} video`).paused, ann.id);
  await setPageHidden(a, false);
  await waitForValue(a, (id) => {
    const v = document.querySelector(`#screen-card-${id} video`);
    return !v.paused && v.currentTime > 0;
  }, ann.id);
  const advanced = await a.evaluate((id) => new Promise((resolve) => {
    const v = document.querySelector(`#screen-card-${id} video`);
    v.requestVideoFrameCallback(() => resolve(true));
  }), ann.id);
  assert.equal(advanced, true, 'the preview shows new frames again');

  // The own card shows the 30 FPS stream at the low preview rate: count the
  // frames it presents over a few seconds (load only lowers the count).
  const shown = await a.evaluate((id) => new Promise((resolve) => {
    const v = document.querySelector(`#screen-card-${id} video`);
    let frames = 0;
    const t0 = performance.now();
    const tick = () => {
      frames += 1;
      v.requestVideoFrameCallback(tick);
    };
    v.requestVideoFrameCallback(tick);
    setTimeout(() => resolve({ frames, ms: performance.now() - t0 }), 3000);
  }), ann.id);
  const cap = Math.ceil(((shown.ms / 1000) * SELF_PREVIEW_FPS) / 0.75) + 2;
  assert.ok(shown.frames <= cap, `own preview presented ${shown.frames} frames in ${Math.round(shown.ms)} ms (at most ${cap})`);

  // The video never passes through the page: no mesh sender carries it, no page producer.
  const senders = await a.evaluate(() => {
    const st = window.__chorviaTestHooks.state;
    const out = [];
    for (const pc of st.peerConnections.values()) for (const s of pc.getSenders()) if (s.track) out.push(s.track.kind);
    return { kinds: out.sort(), screenProducer: !!st.sfuScreenProducer };
  });
  assert.deepEqual(senders, { kinds: ['audio'], screenProducer: false });
  const streams = server.controls.ingestStreams();
  assert.deepEqual(streams.map((s) => s.type).sort(), ['screen', 'screen-audio']);

  // The shell ends the sound on its side (its sound server went away): ann
  // is told why, as text, and the share goes on without it.
  const reason = 'the sound server went away and did not come back (<img src=x onerror="window.__pwned=3">).';
  await a.evaluate((r) => window.__onNativeCaptureEvent({ type: 'stream-ended', stream: 'audio', reason: r }), reason);
  await waitToast(a, `Screen share sound stopped: ${reason}`);
  assert.equal(await a.evaluate(() => window.__chorviaTestHooks.state.isScreenSharing && window.__pwned === undefined), true);

  // The server closes the streams: ann's share ends with a warning, ben's hero goes.
  server.controls.closeIngest(ann.id);
  await waitToast(a, 'Screen share ended: the stream to the server stopped.');
  await waitForValue(a, () => !window.__chorviaTestHooks.state.isScreenSharing);
  await waitNoHero(b);
  await waitNoHero(a);
  assert.ok(bridge.callsOf('stop_desktop_capture').length >= 1);
});

// What the page's receive transport receives of video: the frames it decoded
// and the video transceivers that receive (not the relay's bandwidth probe).
// Its own share's relay copy is the only video it is sent here.
const inboundVideo = (page) => page.evaluate(async () => {
  const recv = window.__chorviaTestHooks.state.sfuRecvTransport;
  const pc = recv && recv._handler && recv._handler._pc;
  if (!pc) return { decoded: 0, receiving: 0 };
  const receiving = pc.getTransceivers().filter((t) => t.receiver.track.kind === 'video' && t.mid !== 'probator' && /recv/.test(t.currentDirection || '')).length;
  let decoded = 0;
  (await pc.getStats()).forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video') decoded += r.framesDecoded || 0;
  });
  return { decoded, receiving };
});

test('the H.264 road with the shell\'s preview JPEGs: ann\'s card shows them and her page no longer receives its relay copy; a server-side close still ends the share', async () => {
  const SHELL_RGB = [0xd0, 0x20, 0x20];
  const bridge = baseBridge().on('get_latest_desktop_frame', bytes(solidJpeg({ color: '0xd02020', width: 640, height: 360 })));
  nativeRoad(bridge, { answer: 'h264-sfu', withAudio: false });
  const { a, b, ann } = await pair(bridge);

  await openShareDialog(a);
  await a.waitForSelector('.shell-source-tile.active');
  await a.click('#btn-start-stream');
  await waitHeroColor(b, CLIP_RGB);
  // ann's own hero: the shell's frames, not the relay's copy of the clip
  // (taken only once that copy has shown a frame).
  await waitHeroColor(a, SHELL_RGB);
  assert.equal(bridge.callsOf('start_desktop_capture').length, 0);
  await waitForValue(a, () => ![...window.__chorviaTestHooks.state.sfuConsumers.values()].some((c) => c.kind === 'video'));
  await until(async () => (await inboundVideo(a)).receiving === 0, 'the relay copy no longer received');
  const { decoded } = await inboundVideo(a);
  // The card goes on showing frames while the 30 FPS copy would have added many.
  const presented = await a.evaluate((id) => new Promise((resolve) => {
    const v = document.querySelector(`#screen-card-${id} video`);
    let n = 0;
    const tick = () => {
      n += 1;
      if (n < 4) v.requestVideoFrameCallback(tick);
      else resolve(n);
    };
    v.requestVideoFrameCallback(tick);
  }), ann.id);
  assert.equal(presented, 4);
  assert.deepEqual(await inboundVideo(a), { decoded, receiving: 0 }, 'no frame of the own share decoded from the relay');
  await waitHeroColor(a, SHELL_RGB);
  assert.equal((await ownCard(a, ann.id)).badge, '⚡ HW H.264');

  // The server ends the stream: the set-aside copy's producer closing ends ann's share.
  server.controls.closeIngest(ann.id);
  await waitToast(a, 'Screen share ended: the stream to the server stopped.');
  await waitForValue(a, () => !window.__chorviaTestHooks.state.isScreenSharing);
  await waitNoHero(b);
  await waitNoHero(a);
});

test('a native capture that ends in the shell (its window closed) ends the share, saying why', async () => {
  const bridge = baseBridge();
  const road = nativeRoad(bridge, { answer: 'h264-sfu', withAudio: false });
  const { a, b, ann } = await pair(bridge);

  await openShareDialog(a);
  await a.waitForSelector('.shell-source-tile.active');
  await a.click('#btn-start-stream');
  await waitHeroColor(b, CLIP_RGB);
  await waitForValue(a, (id) => {
    const v = document.querySelector(`#screen-card-${id} video`);
    return !!v && v.videoWidth > 0;
  }, ann.id, 60000);
  // The shell's capture ends: its stream closes, and its frame poll says why.
  bridge.on('get_latest_desktop_frame', reject('Screen capture ended: the shared window was closed'));
  for (const p of road.pushes) p.stop();
  await waitToast(a, 'Screen share ended: the shared window was closed.');
  await waitForValue(a, () => !window.__chorviaTestHooks.state.isScreenSharing);
  await waitNoHero(b);
  assert.ok(bridge.callsOf('stop_desktop_capture').length >= 1);
});

test('the H.264 road whose direct Opus failed still carries system sound through the page', async () => {
  const bridge = baseBridge();
  nativeRoad(bridge, { answer: 'h264-opus-sfu', withAudio: false });
  bridge.on('get_desktop_audio_chunk', pacedPcm(pcmToneChunks({ frequency: 700, count: 50 })));
  const { a, b, ann } = await pair(bridge);

  await openShareDialog(a);
  await a.waitForSelector('.shell-source-tile.active');
  await a.click('#btn-start-stream');
  await waitHeroColor(b, CLIP_RGB);
  await waitForValue(a, () => window.__chorviaTestHooks.state.localScreenStream?.getAudioTracks().length === 1);
  await waitForTone(b, 700, { userId: ann.id, timeout: 60000 });
  assert.equal((await screenState(a)).mode, 'hw-h264-opus');

  // Stopping ends the polls and the native side's streams.
  await a.evaluate(() => window.__chorviaTestHooks.callFeature('stopScreenShare'));
  await waitNoHero(b);
  await waitToast(a, 'Screen share stopped.');
  assert.equal(await a.evaluate(() => window.__chorviaTestHooks.state.localScreenStream), null);
  await until(() => server.controls.ingestCount() === 0, 'the ingest sockets close');
});

test('one start at a time; a native stream that never reaches the relay ends the share, and its late preview revives nothing', async () => {
  const bridge = baseBridge();
  const road = nativeRoad(bridge, { answer: 'h264-sfu', withAudio: false, hold: true });
  const { a, b, ann, voice } = await pair(bridge);

  // Two starts while the shell is still answering the first: one reaches it.
  let open;
  road.gate = new Promise((r) => {
    open = r;
  });
  await a.evaluate(() => {
    window.__chorviaTestHooks.callFeature('startShellDesktopScreenCapture', 'monitor:0', 1080, 30);
    window.__chorviaTestHooks.callFeature('startShellDesktopScreenCapture', 'window:12', 720, 60);
  });
  await until(() => road.starts.length === 1, 'the first start');
  open();
  await waitForValue(a, () => window.__chorviaTestHooks.state.isScreenSharing);
  assert.equal(road.starts.length, 1);
  assert.equal(road.starts[0].sourceId, 'monitor:0');

  // No preview comes back (the held stream never starts): the share ends with a warning.
  await waitToast(a, 'Screen share ended: the stream did not reach the server.');
  assert.deepEqual(await screenState(a), { sharing: false, mode: null, video: 0, audio: 0 });
  assert.equal(bridge.callsOf('stop_desktop_capture').length, 1);

  // The stream arrives late after all: it is no one's share.
  road.release();
  await waitHeroColor(b, CLIP_RGB);
  const own = () => server.controls.relayRoom(voice.id).consumers.find((c) => c.userId === ann.id && c.kind === 'video');
  await until(own, 'ann asks for her own stream');
  // Her page made the receiver (its decision follows at once, in the same task).
  await waitForValue(a, () => {
    const recv = window.__chorviaTestHooks.state.sfuRecvTransport;
    const pc = recv && recv._handler && recv._handler._pc;
    return !pc || pc.getTransceivers().some((t) => t.receiver.track.kind === 'video');
  });
  assert.equal(await a.evaluate((id) => !!document.getElementById(`screen-card-${id}`), ann.id), false);
  assert.deepEqual(await screenState(a), { sharing: false, mode: null, video: 0, audio: 0 });
});
