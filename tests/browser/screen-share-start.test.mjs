// A native share whose start fails after the shell began capturing: the
// page stops the shell's capture again, so nothing keeps recording the
// screen behind a failed start. The shell's bridge is a stand-in that
// records each command; the page's own video surface is made to fail.
// A screen picked for one call never goes live in another: on either road,
// a call left or changed while the start waits ends that start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, pollUntil, shellBridgeScript } from './helpers.mjs';
import { callSuite, seedVoiceServer, signedInPage } from './call-helpers.mjs';
import { serverChoiceScript, TEST_HOOKS_SCRIPT, TOAST_WATCH_SCRIPT, waitToast } from './screen-helpers.mjs';

let server;
const { browserFor } = callSuite((started) => {
  server = started;
});

// The page cannot make the share's own video: no track generator, and a
// canvas that refuses to be captured.
const NO_SHARE_VIDEO = `(() => {
  delete window.MediaStreamTrackGenerator;
  HTMLCanvasElement.prototype.captureStream = () => { throw new Error('canvas capture unavailable'); };
})();`;

const commands = (page) => page.evaluate(() => window.__bridgeCalls.map((c) => c.name).filter((n) => /^(start|stop)_desktop/.test(n)));

test('a native start that fails after the shell began capturing stops the capture again', async () => {
  const { voice } = await seedVoiceServer(server, ['ann']);
  const bridge = shellBridgeScript({ start_desktop_capture: null, stop_desktop_capture: null, get_desktop_sources: [] });
  const browser = await browserFor(440, [bridge, serverChoiceScript(server.url), TEST_HOOKS_SCRIPT, TOAST_WATCH_SCRIPT, NO_SHARE_VIDEO]);
  const a = await signedInPage(browser, server, 'ann');
  await a.click(`[data-channel-id="${voice.id}"]`);
  await waitShown(a, 'call-stage-screen');
  await a.evaluate(() => window.__chorviaTestHooks.callFeature('startShellDesktopScreenCapture', 'monitor:0', 1080, 30));
  await waitToast(a, 'Failed to start desktop capture: canvas capture unavailable');
  await pollUntil(() => commands(a), {
    what: 'the capture stopped', timeout: 10000, accept: (names) => names.includes('stop_desktop_capture'),
  });
  const names = await commands(a);
  assert.equal(names.filter((n) => n === 'start_desktop_capture').length, 1);
  assert.ok(names.lastIndexOf('stop_desktop_capture') > names.indexOf('start_desktop_capture'), names.join(', '));
  assert.equal(await a.evaluate(() => window.__chorviaTestHooks.state.isScreenSharing), false);
});

// The shell's starts and the browser's picker wait until the test lets them answer.
const HELD_STARTS = `(() => {
  window.__bridgeCalls = [];
  const held = [];
  const answers = { stop_desktop_capture: null, get_desktop_sources: [], get_latest_desktop_frame: null, get_desktop_audio_chunk: null };
  const invoke = (name, args) => {
    window.__bridgeCalls.push({ name, args });
    if (/^start_desktop/.test(name)) return new Promise((resolve) => held.push(resolve));
    return Object.prototype.hasOwnProperty.call(answers, name) ? Promise.resolve(answers[name]) : Promise.reject('Unknown command: ' + name);
  };
  Object.defineProperty(window, '__CHORVIA__', { value: Object.freeze({ core: Object.freeze({ invoke }) }) });
  window.__displayStreams = [];
  navigator.mediaDevices.getDisplayMedia = () => new Promise((resolve) => held.push(() => {
    const c = document.createElement('canvas');
    c.width = 320;
    c.height = 180;
    c.getContext('2d').fillRect(0, 0, 320, 180);
    const stream = c.captureStream(5);
    window.__displayStreams.push(stream);
    resolve(stream);
  }));
  window.__heldStarts = () => held.length;
  window.__releaseStarts = (value) => { for (const r of held.splice(0)) r(value); };
})();`;

const SHARE_ROADS = [
  { road: 'browser', start: ['startDirectScreenShare', 'monitor', 1080, 30] },
  { road: 'native', start: ['startShellDesktopScreenCapture', 'monitor:0', 1080, 30] },
];
const MOVES = ['another channel', 'the same channel again'];

test('a screen picked for one call never goes live in another: a call changed while the start waits ends that start, on both roads', async () => {
  const { users: [ann], srv, voice } = await seedVoiceServer(server, ['ann']);
  const lounge = { id: `ch_lounge_${Date.now()}`, name: 'Lounge', type: 'voice', topic: '', isPrivate: false, allowedRoles: [], rolePermissions: {}, userLimit: 0 };
  srv.categories[1].channels.push(lounge);
  const browser = await browserFor(440, [HELD_STARTS, serverChoiceScript(server.url), TEST_HOOKS_SCRIPT, TOAST_WATCH_SCRIPT]);
  const a = await signedInPage(browser, server, 'ann');
  const enter = async (channelId) => {
    await a.click(`[data-channel-id="${channelId}"]`);
    await a.waitForFunction((id) => window.__chorviaTestHooks.state.currentVoiceChannel === id
      && getComputedStyle(document.getElementById('call-stage-screen')).display !== 'none', channelId);
    await pollUntil(() => server.controls.callOf(ann.id), { what: 'the seat', timeout: 10000, accept: (room) => room === channelId });
  };
  for (const { road, start } of SHARE_ROADS) {
    for (const move of MOVES) {
      const what = `${road} road, ${move}`;
      await enter(voice.id);
      const sharedBefore = server.controls.emitted('media-state-change').length;
      await a.evaluate((args) => {
        window.__startRun = window.__chorviaTestHooks.callFeature(...args);
      }, start);
      await a.waitForFunction(() => window.__heldStarts() > 0);
      if (move === 'another channel') {
        await enter(lounge.id);
      } else {
        await a.click('#disconnect-voice-btn');
        await pollUntil(() => server.controls.callOf(ann.id), { what: 'the seat given up', timeout: 10000, accept: (room) => room === null });
        await enter(voice.id);
      }
      await a.evaluate((hw) => {
        window.__releaseStarts(hw ? 'h264-sfu' : undefined);
        return window.__startRun;
      }, road === 'native');
      const after = await a.evaluate(() => {
        const st = window.__chorviaTestHooks.state;
        return {
          sharing: st.isScreenSharing,
          stream: !!st.localScreenStream,
          live: window.__displayStreams.flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live').length,
          commands: window.__bridgeCalls.map((c) => c.name).filter((n) => /^(start|stop)_desktop/.test(n)),
        };
      });
      assert.deepEqual([after.sharing, after.stream, after.live], [false, false, 0], what);
      if (road === 'native') {
        assert.equal(after.commands.at(-1), 'stop_desktop_capture', `${what}: ${after.commands}`);
      }
      const announced = server.controls.emitted('media-state-change').slice(sharedBefore).filter((e) => e.userId === ann.id && e.args[0]?.isScreenSharing === true);
      assert.deepEqual(announced, [], what);
      assert.equal(server.controls.account(ann.id).isScreenSharing, false, what);
      await a.evaluate(() => window.__bridgeCalls.splice(0));
    }
  }
});
