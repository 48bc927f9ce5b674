// Conversation calls and a connection that drops: a call placed or joined
// while the page is not signed in waits for the sign-in within a bound, and
// an answer that never comes lets the microphone go with a message; a
// one-to-one call waits out its peer's short drop and ends, with a message on
// both sides, only when the server's grace runs out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isShown, pollUntil, SOCKET_WATCH_SCRIPT } from './helpers.mjs';
import { waitToast } from './chat-helpers.mjs';
import {
  callSuite, waitForTone, MEDIA_RECORDER, liveTracks, seedUsers, openConversation, waitRing, ringBen, dropAndHoldSignIn as dropAndHold,
} from './call-helpers.mjs';

let server;
const { pageFor } = callSuite((started) => {
  server = started;
}, { initScripts: ['window.__chorviaTestHooks = {};', MEDIA_RECORDER, SOCKET_WATCH_SCRIPT] });

// The pages' bound on a call request's answer, shortened for the test.
const BOUND_MS = 1500;
const OFFLINE = /You are offline\. The call can start once the connection is back\./;

const waitNoLiveTracks = (page) =>
  pollUntil(() => liveTracks(page), { what: 'every device track ended', timeout: 10000, accept: (live) => live.length === 0 });
const voiceBarShown = (page) => isShown(page, 'voice-connected-bar');
const waitVoiceBar = (page, shown) =>
  page.waitForFunction((on) => (getComputedStyle(document.getElementById('voice-connected-bar')).display !== 'none') === on, shown);
const dropAndHoldSignIn = (page, userId) => dropAndHold(server, page, userId);
const signInAgain = () => server.controls.setSilentAuth(false);

test('conversation calls while the connection is down: placed once signed in again; a sign-in or an answer that does not come lets the microphone go', async () => {
  const c = server.controls;
  const [ann, ben] = await seedUsers(server, ['ann', 'ben']);
  c.injectDm(ann.id, ben.id, { text: 'call?', username: 'ann' });
  const a = await pageFor('ann', 440);
  const b = await pageFor('ben', 660);
  await a.evaluate((ms) => {
    window.__chorviaTestHooks.pendingJoinMs = ms;
  }, BOUND_MS);
  await openConversation(a, 'ben');
  const sentBy = (event, user) => c.emitted(event).filter((e) => e.userId === user.id);

  // 1. Placed while reconnecting, signed in again within the bound: the call rings.
  await dropAndHoldSignIn(a, ann.id);
  await a.click('#dm-start-voice-btn');
  signInAgain();
  await waitRing(b, 'ann', 'Incoming voice call...');
  assert.equal(sentBy('start-dm-call', ann).length, 1);
  assert.deepEqual(await a.evaluate(() => window.__received.filter(([e]) => e === 'auth-required')), []);
  await b.click('#btn-decline-dm-call');
  await waitVoiceBar(a, false);
  await waitNoLiveTracks(a);

  // 2. Placed while the sign-in does not come back within the bound: a
  // message, no microphone, and nothing sent once it does come back.
  const gumBefore = await a.evaluate(() => window.__gum);
  const signIns = await a.evaluate(() => window.__received.filter(([e]) => e === 'auth-success').length);
  await dropAndHoldSignIn(a, ann.id);
  await a.click('#dm-start-voice-btn');
  await waitToast(a, 'warning', OFFLINE);
  assert.equal(await a.evaluate(() => window.__gum), gumBefore, 'no microphone taken');
  assert.equal(await voiceBarShown(a), false);
  signInAgain();
  await a.waitForFunction((n) => window.__received.filter(([e]) => e === 'auth-success').length > n, signIns);
  assert.equal(sentBy('start-dm-call', ann).length, 1, 'the given-up call is not placed late');
  assert.equal(await isShown(b, 'incoming-dm-call-modal'), false);
  assert.deepEqual(c.dmCalls(), []);

  // 3. Joining ben's running call, whose answer the server sits on: after the
  // bound the microphone goes with a message; the seat the server gives late
  // is given back.
  await openConversation(b, 'ann');
  await b.click('#dm-start-voice-btn');
  await waitRing(a, 'ben', 'Incoming voice call...');
  c.holdClientEvent('join-active-dm-call');
  await a.evaluate((id) => window.__chorviaTestHooks.callFeature('joinActiveCall', id, false), ben.id);
  await waitToast(a, 'warning', /The server did not answer/);
  await waitNoLiveTracks(a);
  assert.equal(await voiceBarShown(a), false);
  const [running] = c.dmCalls();
  c.releaseClientEvent('join-active-dm-call');
  await pollUntil(() => sentBy('end-dm-call', ann), {
    what: 'the late seat given back', timeout: 10000, accept: (sent) => sent.some((e) => e.args[0]?.callChannelId === running.id),
  });
  await pollUntil(() => c.callOf(ann.id), { what: 'no seat for ann', timeout: 10000, accept: (room) => room === null });
  assert.deepEqual(await liveTracks(a), []);

  // 4-6. Ben rings again and ann accepts: while her connection is down, or
  // while the server sits on the accept.
  const ringAnn = async () => {
    await pollUntil(() => c.dmCalls(), { what: 'no call running', timeout: 10000, accept: (calls) => calls.length === 0 });
    await waitVoiceBar(b, false);
    await b.click('#dm-start-voice-btn');
    await pollUntil(() => c.dmCalls(), {
      what: 'ben ringing ann', timeout: 10000, accept: (calls) => calls.length === 1 && calls[0].rung.includes(ann.id),
    });
    await waitRing(a, 'ben', 'Incoming voice call...');
    return c.dmCalls()[0].id;
  };
  const accepts = () => sentBy('accept-dm-call', ann).length;
  const acceptsBefore = accepts();

  // 4. Accepted while reconnecting, signed in again within the bound: the
  // accept goes out once signed in and the call connects.
  let callId = await ringAnn();
  await dropAndHoldSignIn(a, ann.id);
  await a.click('#btn-accept-dm-call');
  await waitVoiceBar(a, true);
  signInAgain();
  await pollUntil(() => c.dmCalls(), {
    what: 'ann seated in the call', timeout: 10000, accept: (calls) => calls.length === 1 && calls[0].members.sort().join() === [ann.id, ben.id].sort().join(),
  });
  await waitForTone(a, 660, { userId: ben.id });
  assert.equal(accepts(), acceptsBefore + 1);
  assert.equal(c.callOf(ann.id), callId);
  await a.click('#disconnect-voice-btn');
  await waitNoLiveTracks(a);

  // 5. Accepted while the sign-in does not come back within the bound: a
  // message, the call left, the microphone ended, and no accept sent late.
  callId = await ringAnn();
  const [signInsBefore, gumAccept] = await a.evaluate(() => [window.__received.filter(([e]) => e === 'auth-success').length, window.__gum]);
  await dropAndHoldSignIn(a, ann.id);
  await a.click('#btn-accept-dm-call');
  await waitToast(a, 'warning', /You are offline\. The call could not be answered\./);
  await waitVoiceBar(a, false);
  await waitNoLiveTracks(a);
  assert.ok(await a.evaluate(() => window.__gum) > gumAccept, 'the microphone was taken for the accept');
  signInAgain();
  await a.waitForFunction((n) => window.__received.filter(([e]) => e === 'auth-success').length > n, signInsBefore);
  assert.equal(accepts(), acceptsBefore + 1, 'the given-up accept is not sent late');
  assert.equal(c.callOf(ann.id), null);
  assert.equal(await voiceBarShown(a), false);
  await b.click('#disconnect-voice-btn');

  // 6. An accept whose answer the server sits on: after the bound the call is
  // left with a message; the seat the server gives late goes back, which
  // ends ben's call.
  callId = await ringAnn();
  c.holdClientEvent('accept-dm-call');
  await a.click('#btn-accept-dm-call');
  await waitToast(a, 'warning', /The server did not answer the call/);
  await waitVoiceBar(a, false);
  await waitNoLiveTracks(a);
  c.releaseClientEvent('accept-dm-call');
  await pollUntil(() => sentBy('end-dm-call', ann), {
    what: 'the late seat given back', timeout: 10000, accept: (sent) => sent.filter((e) => e.args[0]?.callChannelId === callId).length === 2,
  });
  await pollUntil(() => c.dmCalls(), { what: 'the call over', timeout: 10000, accept: (calls) => calls.length === 0 });
  assert.equal(c.callOf(ann.id), null);
  await waitVoiceBar(b, false);
  assert.deepEqual(await liveTracks(a), []);
});

test('a one-to-one call survives a two-second drop on either side of its link: the peer shows as reconnecting and both tones come back; past the grace it ends with a message on both sides', async () => {
  const c = server.controls;
  const { ann, ben, a, b } = await ringBen(server, pageFor);
  await b.click('#btn-accept-dm-call');
  await waitForTone(a, 660, { userId: ben.id });
  await waitForTone(b, 440, { userId: ann.id });
  const [{ id: callId }] = c.dmCalls();
  const reconnecting = (page, id) => page.evaluate((peer) => {
    const card = document.getElementById(`call-card-${peer}`);
    return !!card && card.classList.contains('reconnecting') && /Reconnecting/.test(card.textContent);
  }, id);

  // Each side's network is gone for about two seconds in turn (one offers
  // on the link, the other answers).
  for (const [gone, stays, gonePage, staysPage, goneTone, staysTone] of [[ben, ann, b, a, 660, 440], [ann, ben, a, b, 440, 660]]) {
    const what = `${gone.username} dropped`;
    await dropAndHoldSignIn(gonePage, gone.id);
    await waitToast(staysPage, 'warning', new RegExp(`@${gone.username} lost the connection`));
    await pollUntil(() => reconnecting(staysPage, gone.id), { what: `${what}: shown reconnecting`, timeout: 10000 });
    assert.equal(await voiceBarShown(staysPage), true, what);
    await gonePage.waitForTimeout(2000); // the length of the drop, not a wait for an outcome
    signInAgain();
    await pollUntil(async () => !(await reconnecting(staysPage, gone.id)), { what: `${what}: back`, timeout: 15000 });
    assert.deepEqual(c.dmCalls().map((x) => [x.id, x.members.sort()]), [[callId, [ann.id, ben.id].sort()]], what);
    // Each hears the other over the mesh again.
    await waitForTone(staysPage, goneTone, { userId: gone.id, path: 'mesh' });
    await waitForTone(gonePage, staysTone, { userId: stays.id, path: 'mesh' });
    for (const page of [a, b]) {
      assert.equal(await voiceBarShown(page), true, what);
      assert.deepEqual(await liveTracks(page), ['audio'], what);
    }
  }
  assert.equal(c.emitted('end-dm-call').length, 0, 'nobody hung up');

  // A drop that outlasts the seat's grace (shortened on the server and on
  // ben's page alike) ends the call, with a message on both sides: ben's own
  // page ends it while still offline, microphone and all.
  c.setVoiceGrace(1000);
  const signIns = await b.evaluate(() => {
    window.__chorviaTestHooks.dropGraceMs = 1000;
    return window.__received.filter(([e]) => e === 'auth-success').length;
  });
  await dropAndHoldSignIn(b, ben.id);
  await waitToast(a, 'warning', /@ben could not reconnect\. The call ended\./);
  await waitVoiceBar(a, false);
  await waitNoLiveTracks(a);
  await waitToast(b, 'warning', /The connection was lost\. The call ended\./);
  await waitVoiceBar(b, false);
  await waitNoLiveTracks(b);
  signInAgain();
  await b.waitForFunction((n) => window.__received.filter(([e]) => e === 'auth-success').length > n, signIns);
  assert.equal(await voiceBarShown(b), false, 'nothing comes back with the connection');
  assert.deepEqual(await liveTracks(b), []);
  assert.deepEqual(c.dmCalls(), []);
  assert.deepEqual([c.callOf(ann.id), c.callOf(ben.id)], [null, null]);
});
