// Devices of a call end to end: every camera and microphone track the page
// was handed ends when the user turns the camera off or leaves, also when a
// request was still waiting for its answer (a permission prompt) at the time;
// such a late answer is stopped as it arrives and never reaches a call.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, pollUntil } from './helpers.mjs';
import {
  callSuite, MEDIA_RECORDER, liveTracks, waitHeldRequests, seedVoiceServer, ringBen,
} from './call-helpers.mjs';

let server;
const { pageFor } = callSuite((started) => {
  server = started;
}, { initScripts: ['window.__chorviaTestHooks = {};', MEDIA_RECORDER] });

const holdPrompts = (page) => page.evaluate(() => {
  window.__gumHold = true;
});
const releasePrompts = (page) => page.evaluate(() => window.__gumRelease());

// Until the page's live tracks are exactly `kinds` (sorted).
const waitLiveTracks = (page, kinds, what) =>
  pollUntil(() => liveTracks(page), { what, timeout: 10000, accept: (live) => JSON.stringify(live) === JSON.stringify(kinds) });

const cameraState = (page) => page.evaluate(() => {
  const st = window.__chorviaTestHooks.state;
  return {
    isVideoOn: !!st.isVideoOn,
    stream: !!st.localVideoStream,
    button: document.getElementById('toggle-video-btn').classList.contains('active'),
  };
});
const CAMERA_OFF = { isVideoOn: false, stream: false, button: false };

async function joinVoice(page, channelId) {
  await page.click(`[data-channel-id="${channelId}"]`);
  await waitShown(page, 'call-stage-screen');
  await waitLiveTracks(page, ['audio'], 'the microphone');
}

// ann alone in a voice channel.
async function aloneInVoice() {
  const { voice } = await seedVoiceServer(server, ['ann']);
  const a = await pageFor('ann', 440);
  await joinVoice(a, voice.id);
  return { a, voice };
}

const cases = [
  {
    name: 'two quick clicks on the camera make one camera; turning it off and leaving end every track',
    async run() {
      const { a } = await aloneInVoice();
      await holdPrompts(a);
      await a.click('#toggle-video-btn');
      await waitHeldRequests(a, 1);
      await a.click('#toggle-video-btn');
      await releasePrompts(a);
      await a.waitForFunction(() => window.__chorviaTestHooks.state.isVideoOn === true);
      await waitLiveTracks(a, ['audio', 'video'], 'one camera and the microphone');
      await a.click('#toggle-video-btn');
      await waitLiveTracks(a, ['audio'], 'the camera off');
      assert.deepEqual(await cameraState(a), CAMERA_OFF);
      await a.click('#disconnect-voice-btn');
      await waitLiveTracks(a, [], 'nothing after leaving');
    },
  },
  {
    name: 'leaving while the camera request waits: its late answer is stopped, and the next call starts without a camera',
    async run() {
      const { a, voice } = await aloneInVoice();
      await holdPrompts(a);
      await a.click('#toggle-video-btn');
      await waitHeldRequests(a, 1);
      await a.click('#disconnect-voice-btn');
      await releasePrompts(a);
      await a.waitForFunction(() => window.__gumWaiting === 0);
      await waitLiveTracks(a, [], 'nothing after leaving');
      assert.deepEqual(await cameraState(a), CAMERA_OFF);
      await joinVoice(a, voice.id);
      assert.deepEqual(await cameraState(a), CAMERA_OFF);
      assert.deepEqual(await liveTracks(a), ['audio']);
    },
  },
  {
    name: 'the caller hangs up while the callee\'s microphone request waits: the callee keeps no microphone',
    async run() {
      const { ben, a, b } = await ringBen(server, pageFor, { video: true });
      await holdPrompts(b);
      await b.click('#btn-accept-dm-call');
      await waitHeldRequests(b, 1);
      await a.click('#disconnect-voice-btn');
      await waitLiveTracks(a, [], 'nothing on the caller\'s side');
      await b.waitForFunction(() => getComputedStyle(document.getElementById('voice-connected-bar')).display === 'none');
      await releasePrompts(b);
      await b.waitForFunction(() => window.__gumWaiting === 0);
      await waitLiveTracks(b, [], 'nothing on the callee\'s side');
      assert.equal(await b.evaluate(() => !!window.__chorviaTestHooks.state.localAudioStream), false);
      assert.equal(server.controls.callOf(ben.id), null);
    },
  },
];

for (const c of cases) test(c.name, () => c.run());
