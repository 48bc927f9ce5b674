// Screen sharing on its other roads: the shell's JPEG/PCM fallback when the
// H.264 road is refused, the browser's own display capture, a mobile shell's
// callbacks (against a stand-in bridge object), and the stop from the dialog,
// on leaving the call and while nothing is shared.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, pollUntil } from './helpers.mjs';
import { callSuite, signedInPage, waitForTone, seedVoiceServer, waitForValue } from './call-helpers.mjs';
import {
  SCRIPTED_BRIDGE_SCRIPT, TOAST_WATCH_SCRIPT, TEST_HOOKS_SCRIPT, TIMER_DELAYS_SCRIPT, createBridge, attachBridge, ok, reject, bytes,
  waitHeroColor, waitNoHero, waitToast, openShareDialog, pageCalls, serverChoiceScript,
} from './screen-helpers.mjs';
import { solidJpeg, stopAllPushes } from '../tools/media-fixtures.mjs';
import { maskIngestUrl } from '../../web/src/calls/screen-share-rules.js';

let server;
const { browserFor } = callSuite((started) => {
  server = started;
});
afterEach(() => stopAllPushes());

// Waits for a condition of the test's side.
const until = (fn, what) => pollUntil(fn, { what, timeout: 60000, interval: 50 });

const RED = [0xd0, 0x20, 0x20];
const SOURCES = [{ id: 'monitor:0', name: 'Main Display (1920x1080)', app_name: 'Screen 1', is_window: false, width: 1920, height: 1080, thumbnail: null }];

async function joinByClick(page, channelId) {
  await page.click(`[data-channel-id="${channelId}"]`);
  await waitShown(page, 'call-stage-screen');
}

// ann (in the shell with `bridge`, in a plain browser without, or with extra
// scripts) and ben in one voice call, the mesh up both ways.
async function pair({ bridge = null, scripts = [] } = {}) {
  const { users: [ann, ben], voice } = await seedVoiceServer(server, ['ann', 'ben']);
  const own = bridge ? [SCRIPTED_BRIDGE_SCRIPT, serverChoiceScript(server.url)] : [];
  const ab = await browserFor(440, [...own, TOAST_WATCH_SCRIPT, TEST_HOOKS_SCRIPT, ...scripts]);
  if (bridge) await attachBridge(ab, bridge);
  const a = await signedInPage(ab, server, 'ann');
  const b = await signedInPage(await browserFor(660, [TOAST_WATCH_SCRIPT, TEST_HOOKS_SCRIPT]), server, 'ben');
  await joinByClick(a, voice.id);
  await joinByClick(b, voice.id);
  await waitForTone(b, 440, { userId: ann.id });
  await waitForTone(a, 660, { userId: ben.id });
  return { ann, ben, voice, a, b };
}

// The shell whose H.264 road is refused: preview JPEGs of one colour.
function fallbackBridge() {
  return createBridge()
    .on('get_desktop_sources', ok(SOURCES))
    .on('start_desktop_h264_capture', reject('The H.264 encoder library could not be loaded'))
    .on('start_desktop_capture', ok(8766))
    .on('get_latest_desktop_frame', bytes(solidJpeg({ color: '0xd02020' })))
    .on('get_desktop_audio_chunk', ok(null))
    .on('stop_desktop_capture', ok(null));
}

const sharing = (page) => page.evaluate(() => window.__chorviaTestHooks.state.isScreenSharing);

test('a refused H.264 road falls back to preview JPEGs sent over the mesh, polled every 12 ms at 60 FPS; a capture that ends in the shell ends the share, saying why', async () => {
  const bridge = fallbackBridge();
  const { a, b, ann } = await pair({ bridge, scripts: [TIMER_DELAYS_SCRIPT] });
  await openShareDialog(a);
  await a.waitForSelector('.shell-source-tile.active');
  await a.click('#stream-fps-selector [data-fps="60"]');
  await a.click('#btn-start-stream');
  await waitToast(a, '⚠️ Legacy JPEG fallback active — install latest Chorvia Setup for Hardware H.264!');
  await waitToast(a, 'Direct hardware stream active at 60 FPS with System Audio 🔊! 🚀');
  assert.deepEqual(bridge.callsOf('start_desktop_capture').map((c) => c.args), [{ sourceId: 'monitor:0', fps: 60, res: 1080, captureAudio: true }]);

  await waitHeroColor(b, RED);
  await waitHeroColor(a, RED);
  const badge = await a.evaluate((id) => document.querySelector(`#screen-card-${id} .screen-mode-badge`)?.textContent, ann.id);
  assert.equal(badge, '🐢 JPEG Legacy');
  const mesh = await a.evaluate(() => {
    const st = window.__chorviaTestHooks.state;
    const kinds = [];
    for (const pc of st.peerConnections.values()) for (const s of pc.getSenders()) if (s.track) kinds.push(s.track.kind);
    return kinds.sort();
  });
  assert.deepEqual(mesh, ['audio', 'audio', 'video'], 'microphone, the page audio track and the screen');

  // The poll: one run at a time, 12 ms between the end of one run and the next.
  await waitForValue(a, () => window.__bridgeCalls.filter((c) => c.name === 'get_latest_desktop_frame' && c.done).length >= 40);
  const runs = (await pageCalls(a, 'get_latest_desktop_frame')).filter((c) => c.done);
  for (let i = 1; i < runs.length; i++) {
    assert.ok(runs[i].at >= runs[i - 1].done, 'runs never overlap');
    assert.ok(runs[i].at - runs[i - 1].done >= 11.5, `gap ${runs[i].at - runs[i - 1].done} ms`);
  }
  assert.ok((await a.evaluate(() => window.__timerDelays['12'] || 0)) >= 40, 'the poll asks for 12 ms');
  assert.ok((await a.evaluate(() => window.__timerDelays['15'] || 0)) >= 10, 'the audio poll runs every 15 ms');

  // Stop from the dialog's confirmation.
  await a.click('#stage-toggle-screen-btn');
  await waitShown(a, 'confirm-warning-modal');
  assert.equal(await a.textContent('#confirm-modal-title'), 'Stop Screen Share?');
  assert.equal(await a.textContent('#confirm-modal-action-btn'), 'Stop Streaming');
  await a.click('#confirm-modal-action-btn');
  await waitToast(a, 'Screen share stopped.');
  await waitNoHero(b);
  assert.equal(await sharing(a), false);
  assert.equal(bridge.callsOf('stop_desktop_capture').length, 1);
  assert.equal(await a.evaluate(() => window.nativeScreenCanvas || window.chorviaLastScreenMode), null);

  // Again, and the shell's capture ends by itself (the shared window closed):
  // the frame poll learns why and the share ends where both can see it.
  await openShareDialog(a);
  await a.waitForSelector('.shell-source-tile.active');
  await a.click('#btn-start-stream');
  await waitHeroColor(b, RED);
  bridge.on('get_latest_desktop_frame', reject('Screen capture ended: the shared window was closed'));
  await waitToast(a, 'Screen share ended: the shared window was closed.');
  await waitNoHero(b);
  assert.equal(await sharing(a), false);
  assert.equal(bridge.callsOf('stop_desktop_capture').length, 2);
});

test('leaving the call stops the share; a stop while nothing is shared still tells the shell and the call', async () => {
  const bridge = fallbackBridge();
  const { a, b, ann } = await pair({ bridge });

  // Nothing shared: the shell and the call still hear the stop.
  server.controls.clearEmitted();
  await a.evaluate(() => window.__chorviaTestHooks.callFeature('stopScreenShare'));
  await waitToast(a, 'Screen share stopped.');
  assert.equal(bridge.callsOf('stop_desktop_capture').length, 1);
  const sent = () => server.controls.emitted('media-state-change').filter((e) => e.userId === ann.id).map((e) => e.args[0]);
  await until(() => sent().length > 0, 'the state change at the server');
  assert.deepEqual(sent(), [{ isScreenSharing: false }]);

  await openShareDialog(a);
  await a.waitForSelector('.shell-source-tile.active');
  await a.click('#btn-start-stream');
  await waitHeroColor(b, RED);
  await a.click('#stage-disconnect-btn');
  await waitNoHero(b);
  assert.equal(await sharing(a), false);
  assert.equal(bridge.callsOf('stop_desktop_capture').length, 2);
});

test('the browser road: the browser\'s own capture with the card as surface hint, ended by the browser', async () => {
  const RECORD = `(() => {
    window.__displayRequests = [];
    const md = navigator.mediaDevices;
    const orig = md.getDisplayMedia.bind(md);
    md.getDisplayMedia = (c) => { window.__displayRequests.push(JSON.parse(JSON.stringify(c))); return orig(c); };
  })();`;
  const { a, b, ann } = await pair({ scripts: [RECORD] });
  await openShareDialog(a);
  assert.equal(await a.evaluate(() => getComputedStyle(document.getElementById('shell-source-selector')).display), 'none');
  assert.equal(await a.evaluate(() => getComputedStyle(document.getElementById('web-source-cards')).display), 'grid');
  await a.click('#source-opt-window');
  await a.click('#stream-res-selector [data-res="720"]');
  await a.click('#btn-start-stream');
  await waitToast(a, 'Screen sharing started! You are live 🚀');
  const asked = await a.evaluate(() => window.__displayRequests);
  assert.equal(asked[0].video.displaySurface, 'window');
  assert.deepEqual(asked[0].video.width, { ideal: 1280, max: 1280 });
  await waitForValue(b, () => {
    const v = document.querySelector('#call-video-grid .call-card.screen-share video');
    return !!v && v.videoWidth > 0;
  });
  assert.equal(await a.evaluate((id) => !!document.querySelector(`#screen-card-${id} video`), ann.id), true);

  // The browser's own "stop sharing" ends the video track.
  await a.evaluate(() => window.__chorviaTestHooks.state.localScreenStream.getVideoTracks()[0].dispatchEvent(new Event('ended')));
  await waitToast(a, 'Screen share stopped.');
  await waitNoHero(b);
  assert.equal(await sharing(a), false);
});

test('a refused display capture ends silently in a browser', async () => {
  const REFUSE = `(() => {
    navigator.mediaDevices.getDisplayMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
  })();`;
  const { a } = await pair({ scripts: [REFUSE] });
  await openShareDialog(a);
  await a.click('#btn-start-stream');
  await waitForValue(a, () => document.getElementById('screenshare-modal').style.display === 'none');
  // One more round trip of the page's work queue: no toast came of it.
  await a.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await a.evaluate(() => window.__toasts.filter((t) => t.text.startsWith('Screen share')).map((t) => t.text)), []);
  assert.equal(await sharing(a), false);
});

test('inside the shell a refused display capture is reported, not taken for the user\'s refusal', async () => {
  const REFUSE = `(() => {
    navigator.mediaDevices.getDisplayMedia = () => Promise.reject(new DOMException('Invalid state', 'NotAllowedError'));
  })();`;
  const bridge = createBridge().on('get_desktop_sources', reject('X server unavailable')).on('stop_desktop_capture', ok(null));
  const { a } = await pair({ bridge, scripts: [REFUSE] });
  await openShareDialog(a);
  await a.waitForFunction(() => document.getElementById('shell-sources-grid').textContent === '⚠️ Could not scan desktop windows: X server unavailable');
  await a.click('#btn-start-stream');
  await waitToast(a, 'Screen share could not start: Invalid state');
  assert.equal(await sharing(a), false);
});

test('a mobile shell: its capture starts with the ingest URL; started, failed and stopped callbacks', async () => {
  // Two encodings of one picture: the shell hands over a new frame each time.
  const frames = [3, 5].map((quality) => solidJpeg({ color: '0xd02020', width: 72, height: 128, quality }).toString('base64'));
  const ANDROID = `(() => {
    window.__android = { calls: [], capturing: false };
    const rec = (name, ...args) => window.__android.calls.push([name, ...args]);
    window.AndroidNative = {
      isNativeApp: () => true,
      startScreenCaptureWithIngest: (url) => { rec('startScreenCaptureWithIngest', url); window.__android.capturing = true; },
      startScreenCapture: () => rec('startScreenCapture'),
      getLatestFrame: () => { const f = ${JSON.stringify(frames)}; window.__android.n = (window.__android.n || 0) + 1; return f[window.__android.n % 2]; },
      getDebugStatus: () => 'ok',
      isScreenCapturing: () => window.__android.capturing,
      stopScreenCapture: () => { rec('stopScreenCapture'); window.__android.capturing = false; },
    };
  })();`;
  const { a, b, voice } = await pair({ scripts: [serverChoiceScript(server.url), ANDROID] });
  await a.click('#stage-toggle-screen-btn');
  await waitToast(a, 'Opening Android system permission prompt...');
  const [[name, url]] = await a.evaluate(() => window.__android.calls);
  assert.equal(name, 'startScreenCaptureWithIngest');
  const token = await a.evaluate(() => localStorage.getItem('chorvia_token'));
  assert.equal(maskIngestUrl(url), `${server.url.replace('http://', 'ws://')}/ws/h264-ingest?token=***&channelId=${voice.id}&type=screen&fps=30&res=720`);
  assert.ok(url.includes(`token=${encodeURIComponent(token)}&`), 'the URL carries the signed-in user\'s token');
  assert.equal(await a.evaluate(() => document.getElementById('screenshare-modal').style.display), 'none');

  await a.evaluate(() => window.__onNativeScreenCaptureFailed('User cancelled'));
  await waitToast(a, 'Screen share cancelled: User cancelled');
  await a.evaluate(() => window.__onNativeScreenCaptureFailed());
  await waitToast(a, 'Screen share cancelled: Permission denied');

  await a.evaluate(() => window.__onNativeScreenCaptureStarted(8765, false));
  await waitToast(a, 'Screen share live! 🎮');
  assert.equal(await sharing(a), true);
  await waitHeroColor(b, RED);

  await a.evaluate(() => window.__onNativeScreenCaptureStopped());
  await waitToast(a, 'Screen share stopped.');
  await waitNoHero(b);
  assert.deepEqual((await a.evaluate(() => window.__android.calls)).map((c) => c[0]), ['startScreenCaptureWithIngest', 'stopScreenCapture']);
});
