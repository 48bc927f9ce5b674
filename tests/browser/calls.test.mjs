// Calls end to end: real Chromium pages with fake microphones (a different
// tone per user) and cameras, talking over the mesh and through the test
// server's real relay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, pollUntil } from './helpers.mjs';
import {
  callSuite, signedInPage, waitForTone, waitForNoTone, remoteTones, assertOneLivePathEach, PEER_STATE_WRAPPER, seedVoiceServer,
} from './call-helpers.mjs';

let server;
const { browserFor } = callSuite((started) => {
  server = started;
});

async function joinByClick(page, channelId) {
  await page.click(`.channel-item[data-channel-id="${channelId}"], [data-channel-id="${channelId}"]`);
  await waitShown(page, 'call-stage-screen');
}

const cardOf = (page, userId) => page.evaluate((id) => {
  const el = document.getElementById(`call-card-${id}`);
  if (!el) return null;
  const v = el.querySelector('video');
  return { speaking: el.classList.contains('speaking'), video: !!v, frames: v ? v.videoWidth : 0, cls: el.className };
}, userId);

const waitCard = (page, userId, pred, timeout = 20000) =>
  pollUntil(() => cardOf(page, userId), { what: `the card of ${userId}`, timeout, interval: 150, accept: (c) => !!c && pred(c) });

test('two users in a voice channel hear each other\'s tone, see speaking marks, mute, deafen and share cameras', async () => {
  const { users: [ann, ben], voice } = await seedVoiceServer(server, ['ann', 'ben']);
  const a = await signedInPage(await browserFor(440), server, 'ann');
  const b = await signedInPage(await browserFor(660), server, 'ben');
  await joinByClick(a, voice.id);
  await joinByClick(b, voice.id);

  await waitForTone(a, 660, { userId: ben.id });
  await waitForTone(b, 440, { userId: ann.id });
  assert.deepEqual(server.controls.callRooms()[0].members.sort(), [ann.id, ben.id].sort());
  // Speaking marks: each sees the other's card lit, and its own.
  await waitCard(a, ben.id, (c) => c.speaking);
  await waitCard(b, ann.id, (c) => c.speaking);
  await waitCard(a, ann.id, (c) => c.speaking);
  const grid = await a.evaluate(() => document.getElementById('call-video-grid').className);
  assert.equal(grid, 'call-video-grid grid-2');
  // The mesh carries the call: no relay copies of each other's microphone.
  assert.equal(await b.evaluate(() => document.querySelectorAll('#remote-audio-container audio').length), 1);

  // Mute: ann's tone goes quiet for ben and her card stops speaking.
  await a.click('#toggle-mic-btn');
  assert.equal(await a.evaluate(() => document.getElementById('mic-muted-icon').style.display), '');
  await waitForNoTone(b, 440);
  await waitCard(b, ann.id, (c) => !c.speaking);
  await a.click('#toggle-mic-btn');
  await waitForTone(b, 440, { userId: ann.id });

  // Deafen: every remote element muted, the microphone muted too; undeafen leaves it muted.
  await b.click('#toggle-deafen-btn');
  assert.deepEqual(await b.evaluate(() => [...document.querySelectorAll('#remote-audio-container audio')].map((e) => e.muted)), [true]);
  await waitCard(a, ben.id, (c) => !c.speaking);
  await b.click('#toggle-deafen-btn');
  assert.deepEqual(await b.evaluate(() => [...document.querySelectorAll('#remote-audio-container audio')].map((e) => e.muted)), [false]);
  assert.equal(await b.evaluate(() => document.getElementById('toggle-mic-btn').classList.contains('muted')), true);

  // Camera on: ben sees ann's video; off: the placeholder again.
  await a.click('#toggle-video-btn');
  await waitCard(b, ann.id, (c) => c.video && c.frames > 0);
  await waitCard(a, ann.id, (c) => c.video);
  await a.click('#toggle-video-btn');
  await waitCard(b, ann.id, (c) => !c.video);

  // Leaving: the other side hears the departure and drops the card.
  await a.click('#disconnect-voice-btn');
  await b.waitForFunction((id) => !document.getElementById(`call-card-${id}`), ann.id);
  assert.equal(await a.evaluate(() => getComputedStyle(document.getElementById('call-stage-screen')).display), 'none');
  assert.equal(server.controls.callOf(ann.id), null);
});

test('an offer held while its candidates flow: the answerer queues them and connects once the offer arrives', async () => {
  const { users: [ann, ben], voice } = await seedVoiceServer(server, ['ann', 'ben']);
  const a = await signedInPage(await browserFor(440), server, 'ann');
  const b = await signedInPage(await browserFor(660), server, 'ben');
  // The greater id offers; its offer waits at the server while its candidates go through.
  const [hi, lo] = ann.id > ben.id ? [ann, ben] : [ben, ann];
  server.controls.holdSignals(hi.id, lo.id, ['signal-offer']);
  await joinByClick(a, voice.id);
  await joinByClick(b, voice.id);
  const seenIce = () => server.controls.emitted('signal-ice').filter((e) => e.userId === hi.id).length;
  const end = Date.now() + 20000;
  while ((seenIce() === 0 || server.controls.heldSignals().length === 0) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  assert.ok(seenIce() > 0, 'candidates went ahead of the offer');
  // Only the offer waits (sent again, unchanged, while it stays unanswered).
  assert.deepEqual([...new Set(server.controls.heldSignals().map((s) => s.event))], ['signal-offer']);
  server.controls.releaseSignals(hi.id, lo.id);
  await waitForTone(a, 660, { userId: ben.id });
  await waitForTone(b, 440, { userId: ann.id });
});

test('a mesh connection forced to "failed" moves the call to the relay, where alone the tone arrives; the link back ends the relay copy', async () => {
  const { users: [ann, ben], voice } = await seedVoiceServer(server, ['ann', 'ben']);
  const scripts = ['window.__chorviaTestHooks = {};', PEER_STATE_WRAPPER];
  const a = await signedInPage(await browserFor(440, scripts), server, 'ann');
  const b = await signedInPage(await browserFor(660, scripts), server, 'ben');
  await joinByClick(a, voice.id);
  await joinByClick(b, voice.id);
  await waitForTone(b, 440, { userId: ann.id, path: 'mesh' });
  // A healthy two-person mesh publishes nothing to the relay.
  assert.deepEqual(server.controls.relayRoom(voice.id).producers, []);
  await a.evaluate(() => window.__forcePeerState('failed'));
  await b.evaluate(() => window.__forcePeerState('failed'));
  await waitForTone(b, 440, { userId: ann.id, path: 'relay' });
  await waitForTone(a, 660, { userId: ben.id, path: 'relay' });
  const producers = server.controls.relayRoom(voice.id).producers.map((p) => [p.userId, p.appData.type]).sort();
  assert.deepEqual(producers, [[ann.id, 'mic'], [ben.id, 'mic']].sort());
  // Each is heard once, through the relay: the broken link's copy is gone.
  const paths = async (page) => (await remoteTones(page)).map((t) => [t.userId, t.path]);
  assert.deepEqual(await paths(b), [[ann.id, 'relay']]);
  assert.deepEqual(await paths(a), [[ben.id, 'relay']]);
  assert.equal(await a.evaluate(() => document.getElementById('stage-encryption-badge').textContent), '🔒 DTLS-SRTP');

  // The link comes back: the mesh alone carries each voice again.
  await a.evaluate(() => window.__forcePeerState(null));
  await b.evaluate(() => window.__forcePeerState(null));
  await waitForTone(b, 440, { userId: ann.id, path: 'mesh' });
  await waitForTone(a, 660, { userId: ben.id, path: 'mesh' });
  assert.deepEqual(await paths(b), [[ann.id, 'mesh']]);
  await assertOneLivePathEach([[a, ann], [b, ben]]);
  // Nobody needs the relay any more: neither side publishes to it.
  await pollUntil(() => server.controls.relayRoom(voice.id).producers, {
    what: 'the relay producers closed', timeout: 15000, accept: (list) => list.length === 0,
  });
  for (const page of [a, b]) {
    assert.deepEqual(await page.evaluate(() => {
      const st = window.__chorviaTestHooks.state;
      return [st.forceSfuRelay, !!st.sfuAudioProducer];
    }), [false, false]);
  }
  await waitForTone(b, 440, { userId: ann.id, path: 'mesh' });
});
