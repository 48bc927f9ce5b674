// The call view end to end: its controls carry their names, and opening the
// view again (the voice bar) leaves the running activities as they are: a
// watch party is not started over with its toast, a game the user closed
// stays closed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, isShown, pollUntil, SOCKET_WATCH_SCRIPT } from './helpers.mjs';
import { callSuite, seedVoiceServer } from './call-helpers.mjs';

// Every toast the page puts up, by its text: window.__toasts.
const TOAST_LOG = `(() => {
  window.__toasts = [];
  new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) {
      if (n.nodeType === 1 && n.classList.contains('toast-item')) window.__toasts.push(n.textContent);
    }
  }).observe(document, { childList: true, subtree: true });
})();`;

let server;
const { pageFor } = callSuite((started) => {
  server = started;
}, { initScripts: ['window.__chorviaTestHooks = {};', SOCKET_WATCH_SCRIPT, TOAST_LOG] });

const titles = (page) => page.evaluate(() => Object.fromEntries(
  ['voice-bar-click-expand', 'toggle-video-btn', 'stage-toggle-video-btn', 'toggle-mic-btn', 'stage-toggle-mic-btn', 'toggle-deafen-btn']
    .map((id) => [id, document.getElementById(id).title]),
));
const watchToasts = (page) => page.evaluate(() => window.__toasts.filter((t) => t.includes('Watch Together')).length);
const emitFromPage = (page, event, payload) => page.evaluate(([e, p]) => window.__chorviaTestHooks.state.socket.emit(e, p), [event, payload]);

// The server's answers to what the page asked so far have been handled once a
// marker sent after them has arrived: one connection keeps their order.
async function settle(page, userId) {
  const marker = `marker-${Math.random().toString(36).slice(2)}`;
  server.controls.emitToUser(userId, 'test-marker', marker);
  await page.waitForFunction((m) => window.__received.some(([e, json]) => e === 'test-marker' && json.includes(m)), marker);
}

test('the call view\'s controls carry their names; opening it again keeps a running watch party and a closed game as they are', async () => {
  const { users: [ann], voice } = await seedVoiceServer(server, ['ann']);
  const a = await pageFor('ann', 440);
  assert.deepEqual(await titles(a), {
    'voice-bar-click-expand': 'Open Call Stage',
    'toggle-video-btn': 'Share Camera',
    'stage-toggle-video-btn': 'Share Camera',
    'toggle-mic-btn': 'Mute Microphone',
    'stage-toggle-mic-btn': 'Mute Microphone',
    'toggle-deafen-btn': 'Deafen Audio',
  });
  await a.click(`[data-channel-id="${voice.id}"]`);
  await waitShown(a, 'call-stage-screen');

  // A game runs; then a watch party takes the stage and closes the arcade here.
  await emitFromPage(a, 'stage-game-start', { channelId: voice.id, gameType: 'scramble' });
  await waitShown(a, 'games-activity-stage');
  await emitFromPage(a, 'watch-party-start', { channelId: voice.id, video: { videoId: 'synthWave02', title: 'Night drive' } });
  await waitShown(a, 'watch-party-stage');
  assert.equal(await isShown(a, 'games-activity-stage'), false);
  assert.equal(await watchToasts(a), 1);

  const asked = (event) => server.controls.emitted(event).filter((e) => e.userId === ann.id).length;
  const gameAsks = asked('stage-game-get');
  await a.click('#voice-bar-click-expand');
  // The closed game is asked after (its arcade is hidden), and stays closed.
  await pollUntil(() => asked('stage-game-get'), { what: 'the game asked after', timeout: 10000, accept: (n) => n > gameAsks });
  await settle(a, ann.id);
  assert.equal(await isShown(a, 'games-activity-stage'), false);
  assert.equal(await isShown(a, 'watch-party-stage'), true);
  assert.equal(await watchToasts(a), 1);
});
