// Conversation calls beside other calls, end to end: accepting from a voice
// channel gives its seat up; a group call rings every member and is joined
// later from the conversation banner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, isShown, SOCKET_WATCH_SCRIPT } from './helpers.mjs';
import {
  callSuite, waitForTone, remoteTones, MEDIA_RECORDER, seedUsers, openConversation, waitRing, gridClass,
} from './call-helpers.mjs';

let server;
const { pageFor } = callSuite((started) => {
  server = started;
}, { initScripts: [MEDIA_RECORDER, SOCKET_WATCH_SCRIPT] });

test('accepting a call while in a voice channel gives up the seat there, and the new call carries the tone', async () => {
  const [ann, ben, cat] = await seedUsers(server, ['ann', 'ben', 'cat']);
  server.controls.injectDm(ann.id, ben.id, { text: 'call?', username: 'ann' });
  const srv = server.controls.createServer(ben.id, { name: 'Callers' });
  server.controls.addMember(srv.id, cat.id);
  const voice = srv.categories[1].channels[0];
  const a = await pageFor('ann', 440);
  const b = await pageFor('ben', 660);
  const c = await pageFor('cat', 880);
  for (const p of [b, c]) {
    await p.click(`[data-channel-id="${voice.id}"]`);
    await waitShown(p, 'call-stage-screen');
  }
  await waitForTone(c, 660, { userId: ben.id });

  await openConversation(a, 'ben');
  await a.click('#dm-start-voice-btn');
  await waitRing(b, 'ann', 'Incoming voice call...');
  await b.click('#btn-accept-dm-call');
  await waitForTone(b, 440, { userId: ann.id });
  await waitForTone(a, 660, { userId: ben.id });
  assert.match(server.controls.callOf(ben.id), /^dm_call_/);
  assert.deepEqual(server.controls.callRooms().find((r) => r.id === voice.id).members, [cat.id]);
  // cat saw ben go; ben hears only ann now.
  await c.waitForFunction((id) => !document.getElementById(`call-card-${id}`), ben.id);
  const heard = await remoteTones(b);
  assert.deepEqual(heard.map((t) => t.userId), [ann.id]);
  // The voice bar names the call now.
  assert.equal(await b.evaluate(() => document.getElementById('current-voice-channel-label').textContent), '@ann');
});

test('a group call: members rung, one accepts, another joins later from the conversation banner; one live path per remote user', async () => {
  const [ann, ben, cat] = await seedUsers(server, ['ann', 'ben', 'cat']);
  const group = server.controls.createGroup(ann.id, [ben.id, cat.id], { name: 'Crew' });
  server.controls.injectDm(ann.id, group.id, { text: 'all here?', username: 'ann' });
  const a = await pageFor('ann', 440);
  const b = await pageFor('ben', 660);
  const c = await pageFor('cat', 880);
  await openConversation(a, 'Crew');
  await a.click('#dm-start-voice-btn');
  await waitRing(b, 'Crew', 'Incoming group voice call from @ann...');
  await waitRing(c, 'Crew', 'Incoming group voice call from @ann...');
  await b.click('#btn-accept-dm-call');
  await waitForTone(a, 660, { userId: ben.id });
  await waitForTone(b, 440, { userId: ann.id });

  // cat dismisses the ring (no event for a group) and joins from the banner.
  await c.click('#btn-decline-dm-call');
  assert.equal(server.controls.emitted('decline-dm-call').length, 0);
  await openConversation(c, 'Crew');
  await waitShown(c, 'active-call-banner');
  assert.equal(await c.textContent('#active-call-banner-text'), '📞 Voice call in progress (2 participants)');
  assert.equal(await c.textContent('#dm-join-active-call-btn'), '📞 Join Call (2)');
  await c.click('#active-call-banner-join-btn');
  await waitForTone(c, 440, { userId: ann.id });
  await waitForTone(c, 660, { userId: ben.id });
  await waitForTone(a, 880, { userId: cat.id });
  await waitForTone(b, 880, { userId: cat.id });
  assert.equal(await isShown(c, 'active-call-banner'), false);
  for (const [p, self] of [[a, ann], [b, ben], [c, cat]]) {
    const paths = (await remoteTones(p)).map((t) => t.userId);
    const others = [ann, ben, cat].filter((u) => u !== self).map((u) => u.id);
    assert.deepEqual(paths.sort(), others.sort(), `${self.username} hears each other member once`);
  }
  assert.equal(await gridClass(c), 'call-video-grid grid-4');
});
