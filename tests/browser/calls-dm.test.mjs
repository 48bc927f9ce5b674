// Conversation calls end to end: real Chromium pages with fake microphones
// (a tone per user) ring each other through the test server, accept, hear
// each other, hang up and decline; a held ring never opens the microphone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, isShown, pollUntil, SOCKET_WATCH_SCRIPT } from './helpers.mjs';
import { waitToast } from './chat-helpers.mjs';
import {
  callSuite, waitForTone, remoteTones, MEDIA_RECORDER, liveTracks, seedUsers, openConversation, waitRing, ringBen, gridClass,
} from './call-helpers.mjs';

let server;
const { pageFor } = callSuite((started) => {
  server = started;
}, { initScripts: [MEDIA_RECORDER, SOCKET_WATCH_SCRIPT] });

const gumCount = (page) => page.evaluate(() => window.__gum);
const waitNoLiveTracks = (page) =>
  pollUntil(() => liveTracks(page), { what: 'every device track ended', timeout: 10000, accept: (live) => live.length === 0 });
const voiceBarShown = (page) => isShown(page, 'voice-connected-bar');

// Delivers an event to one user, then a marker, and waits until the page took
// the marker: the page handles its events in order, so the first is handled by then.
async function deliverAndSettle(page, userId, event, payload) {
  const marker = `marker-${Math.random().toString(36).slice(2)}`;
  server.controls.emitToUser(userId, event, payload);
  server.controls.emitToUser(userId, 'test-marker', marker);
  await page.waitForFunction((m) => window.__received.some(([e, json]) => e === 'test-marker' && json.includes(m)), marker);
}

test('a one-to-one call: ring, accept, both tones heard, hang up; a second ring declined', async () => {
  const { ann, ben, a, b } = await ringBen(server, pageFor);
  // The caller sits in the ringing call with the call view open.
  await waitShown(a, 'call-stage-screen');
  assert.equal(await a.textContent('#stage-channel-title'), '@ben');
  await b.click('#btn-accept-dm-call');
  assert.equal(await isShown(b, 'incoming-dm-call-modal'), false);
  await waitForTone(a, 660, { userId: ben.id });
  await waitForTone(b, 440, { userId: ann.id });
  assert.equal(await gridClass(a), 'call-video-grid grid-one-on-one');
  assert.equal(await gridClass(b), 'call-video-grid grid-one-on-one');
  const [room] = server.controls.callRooms();
  assert.match(room.id, /^dm_call_/);
  assert.deepEqual(room.members.sort(), [ann.id, ben.id].sort());
  // One live path each way: the mesh, nothing doubled through the relay.
  assert.deepEqual((await remoteTones(b)).map((t) => [t.userId, t.path]), [[ann.id, 'mesh']]);

  // Hang up: the other side's call ends with it.
  await a.click('#disconnect-voice-btn');
  await b.waitForFunction(() => getComputedStyle(document.getElementById('voice-connected-bar')).display === 'none');
  await waitToast(b, 'info', /Call ended\./);
  // Both sides let every microphone track go.
  await waitNoLiveTracks(a);
  await waitNoLiveTracks(b);
  assert.equal(server.controls.callOf(ben.id), null);
  assert.deepEqual(server.controls.dmCalls(), []);
  const endSent = server.controls.emitted('end-dm-call').filter((e) => e.userId === ann.id);
  assert.equal(endSent.length, 1);
  assert.deepEqual(endSent[0].args[0], { targetId: ben.id, callChannelId: room.id });

  // A second ring, declined: the caller hears it and leaves the ringing call.
  await a.click('#dm-start-video-btn');
  await waitRing(b, 'ann', 'Incoming video call...');
  const gumBefore = await gumCount(b);
  await b.click('#btn-decline-dm-call');
  await waitToast(a, 'warning', /@ben declined the call\./);
  await a.waitForFunction(() => getComputedStyle(document.getElementById('voice-connected-bar')).display === 'none');
  assert.equal(await gumCount(b), gumBefore, 'declining takes no microphone');
  assert.deepEqual(server.controls.dmCalls(), []);
  assert.deepEqual(server.controls.emitted('decline-dm-call').map((e) => e.args[0]), [{ callerId: ann.id }]);
  // Leaving let the caller's camera and microphone go.
  assert.equal(await a.evaluate(() => document.getElementById('toggle-video-btn').classList.contains('active')), false);
  await waitNoLiveTracks(a);
  assert.deepEqual(await liveTracks(b), []);
});

test('a call whose rejoin the server refuses after a dropped connection ends here too, with the reason', async () => {
  const { ben, a, b } = await ringBen(server, pageFor);
  await b.click('#btn-accept-dm-call');
  await waitForTone(a, 660, { userId: ben.id });

  // ben's connection drops and his sign-in waits until his seat is given up.
  server.controls.setVoiceGrace(300);
  server.controls.setSilentAuth(true);
  server.controls.dropUser(ben.id);
  await pollUntil(() => server.controls.callOf(ben.id), { what: 'the seat given up', timeout: 20000, accept: (room) => room === null });
  server.controls.setSilentAuth(false);
  await waitToast(b, 'warning', /That call has ended\./);
  await b.waitForFunction(() => getComputedStyle(document.getElementById('voice-connected-bar')).display === 'none');
  assert.equal(await isShown(b, 'call-stage-screen'), false);
  await waitNoLiveTracks(b);
});

test('a held ring never opens the microphone: an offer before accepting, or after the accepted call ended, is ignored', async () => {
  const [ann, ben] = await seedUsers(server, ['ann', 'ben']);
  server.controls.injectDm(ann.id, ben.id, { text: 'call?', username: 'ann' });
  const a = await pageFor('ann', 440);
  const b = await pageFor('ben', 660);
  await openConversation(a, 'ben');
  const offer = await a.evaluate(async () => {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('audio');
    const o = await pc.createOffer();
    pc.close();
    return { type: o.type, sdp: o.sdp };
  });

  await a.click('#dm-start-voice-btn');
  await waitRing(b, 'ann', 'Incoming voice call...');
  // The server would never pass this on; a hostile one could.
  await deliverAndSettle(b, ben.id, 'signal-offer', { senderId: ann.id, offer });
  assert.equal(await gumCount(b), 0, 'no microphone before the ring is accepted');
  assert.equal(await voiceBarShown(b), false);
  assert.equal(server.controls.emitted('signal-answer').filter((e) => e.userId === ben.id).length, 0);

  await b.click('#btn-accept-dm-call');
  await waitForTone(a, 660, { userId: ben.id });
  await a.click('#disconnect-voice-btn');
  await b.waitForFunction(() => getComputedStyle(document.getElementById('voice-connected-bar')).display === 'none');
  const gumAfterCall = await gumCount(b);
  const answersAfterCall = server.controls.emitted('signal-answer').filter((e) => e.userId === ben.id).length;
  await deliverAndSettle(b, ben.id, 'signal-offer', { senderId: ann.id, offer });
  assert.equal(await gumCount(b), gumAfterCall, 'the ended call\'s ring brings nobody back in');
  assert.equal(await voiceBarShown(b), false);
  assert.equal(server.controls.emitted('signal-answer').filter((e) => e.userId === ben.id).length, answersAfterCall);
  assert.equal(await b.evaluate(() => document.querySelectorAll('#remote-audio-container audio').length), 0);
});
