// A native share whose start fails after the shell began capturing: the
// page stops the shell's capture again, so nothing keeps recording the
// screen behind a failed start. The shell's bridge is a stand-in that
// records each command; the page's own video surface is made to fail.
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
