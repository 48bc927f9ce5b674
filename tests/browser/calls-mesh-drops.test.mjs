// A voice join made while the connection is coming back: it goes out once
// the page is signed in again, comes up and stays, with no sign-in dialog on
// the way; both users hear each other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, receivedEvents, SOCKET_WATCH_SCRIPT, AUTH_WATCH_SCRIPT, pollUntil } from './helpers.mjs';
import { callSuite, waitForTone, seedVoiceServer, MEDIA_RECORDER, liveTracks } from './call-helpers.mjs';

let server;
const { pageFor } = callSuite((started) => {
  server = started;
}, { initScripts: ['window.__chorviaTestHooks = {};', SOCKET_WATCH_SCRIPT, AUTH_WATCH_SCRIPT, MEDIA_RECORDER] });

const JOIN_BOUND_MS = 1500;

test('a voice join made while reconnecting goes out once signed in, comes up and stays past its bound; no sign-in dialog', async () => {
  const c = server.controls;
  const { users: [ann, ben], voice } = await seedVoiceServer(server, ['ann', 'ben']);
  const a = await pageFor('ann', 440);
  const b = await pageFor('ben', 660);
  await b.click(`[data-channel-id="${voice.id}"]`);
  await waitShown(b, 'call-stage-screen');
  await a.evaluate((ms) => {
    window.__chorviaTestHooks.pendingJoinMs = ms;
    window.__authShownAt = null;
  }, JOIN_BOUND_MS);

  // ann's connection drops; it comes back, but her sign-in waits on the
  // server while she clicks the voice channel.
  c.setSilentAuth(true);
  c.dropUser(ann.id);
  await a.waitForFunction(() => window.__connLog.filter((e) => e === 'connect').length >= 2, null, { polling: 50 });
  await a.click(`[data-channel-id="${voice.id}"]`);
  await a.waitForFunction((id) => window.__chorviaTestHooks.state.currentVoiceChannel === id, voice.id, { polling: 50 });
  c.setSilentAuth(false);

  await waitShown(a, 'call-stage-screen');
  await pollUntil(() => c.callOf(ann.id), { what: 'ann seated', timeout: 10000, accept: (room) => room === voice.id });
  await waitForTone(a, 660, { userId: ben.id });
  await waitForTone(b, 440, { userId: ann.id });
  // Sent once, after the sign-in: nothing went ahead of the token to be turned away.
  assert.equal(c.emitted('join-voice').filter((e) => e.userId === ann.id).length, 1);
  assert.deepEqual(await receivedEvents(a, 'auth-required'), []);

  // Past the join's bound the call is still there, seat and microphone with it.
  await a.waitForTimeout(2 * JOIN_BOUND_MS); // outlasting the bound is the point: nothing may happen in it
  assert.equal(c.callOf(ann.id), voice.id);
  assert.equal(await a.evaluate(() => window.__chorviaTestHooks.state.currentVoiceChannel), voice.id);
  assert.deepEqual(await liveTracks(a), ['audio']);
  assert.equal(c.emitted('leave-voice').filter((e) => e.userId === ann.id).length, 0);
  assert.equal(await a.evaluate(() => window.__authShownAt), null, 'the sign-in dialog never showed');
  await waitForTone(b, 440, { userId: ann.id });
});
