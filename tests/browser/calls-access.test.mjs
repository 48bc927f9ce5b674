// A call ends when the right to be in it ends, end to end with real pages
// (a tone per user): every way of losing access to a voice channel or a
// group call takes the member out, microphone off, with a message, and the
// others stop hearing them; of several tabs of one account only one is in a
// call, a sign-out in one tab ends the call of another, a ring answered in
// one tab closes in the others; a reload that joins the same channel again
// within the grace is heard both ways.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, isShown, pollUntil, SOCKET_WATCH_SCRIPT } from './helpers.mjs';
import { io as connect } from 'socket.io-client';
import { waitToast } from './chat-helpers.mjs';
import {
  callSuite, waitForTone, remoteTones, MEDIA_RECORDER, liveTracks, seedUsers, openConversation, waitRing,
} from './call-helpers.mjs';

let server;
const { pageFor } = callSuite((started) => {
  server = started;
}, { initScripts: ['window.__chorviaTestHooks = {};', MEDIA_RECORDER, SOCKET_WATCH_SCRIPT] });

const VIP = 'role-vip';
const STAFF = 'role-staff';

const waitNoLiveTracks = (page) =>
  pollUntil(() => liveTracks(page), { what: 'every device track ended', timeout: 20000, accept: (live) => live.length === 0 });
const waitOutOfCall = (page) =>
  page.waitForFunction(() => getComputedStyle(document.getElementById('voice-connected-bar')).display === 'none' && !window.__chorviaTestHooks.state.currentVoiceChannel);
const noCardOf = (page, userId) => page.waitForFunction((id) => !document.getElementById(`call-card-${id}`), userId);

// Opens a server of the page's rail and enters one of its voice channels.
async function joinChannel(page, serverId, channelId) {
  await page.evaluate((id) => window.__chorviaTestHooks.callFeature('switchServer', id), serverId);
  await page.click(`[data-channel-id="${channelId}"]`);
  await waitShown(page, 'call-stage-screen');
}

// A server ann owns with ben in it; ben holds the VIP role, nobody the staff role.
function accessServer(ann, ben, name) {
  const c = server.controls;
  const srv = c.createServer(ann.id, { name });
  for (const id of [VIP, STAFF]) srv.roles.push({ id, name: id, color: '#ffaa00', badge: '', permissions: [], position: 1, isEveryone: false });
  c.addMember(srv.id, ben.id, [`role-member-${srv.id}`, VIP]);
  return srv;
}

// What a page sends (the payloads the settings dialogs and menus send).
const emitFrom = (page, event, payload) => page.evaluate(([e, p]) => window.__chorviaTestHooks.state.socket.emit(e, p), [event, payload]);

// The ways ben loses his voice seat: each runs in a server of its own.
const CAUSES = [
  ['kicked', ({ a, srv, ben }) => emitFrom(a, 'kick-user', { serverId: srv.id, targetId: ben.id, reason: 'bye' })],
  ['banned', ({ a, srv, ben }) => emitFrom(a, 'ban-user', { serverId: srv.id, targetId: ben.id, reason: 'bye' })],
  ['leaves the server', ({ b, srv }) => emitFrom(b, 'leave-server', { serverId: srv.id })],
  ['loses the role of the private channel', ({ a, srv, ben, voice }) => {
    Object.assign(voice, { isPrivate: true, allowedRoles: [VIP] });
    return emitFrom(a, 'toggle-user-role', { serverId: srv.id, roleId: VIP, targetId: ben.id });
  }],
  ['sees the channel made private to another role', ({ a, srv, voice }) =>
    emitFrom(a, 'edit-channel', { serverId: srv.id, channelId: voice.id, name: voice.name, isPrivate: true, allowedRoles: [STAFF] })],
  ['sees the channel deleted', ({ a, srv, voice }) => emitFrom(a, 'delete-channel', { serverId: srv.id, channelId: voice.id })],
];

test('losing access ends the call on the member\'s page (microphone off, a message) and the others stop hearing them: server channels and a group call', async () => {
  const [ann, ben] = await seedUsers(server, ['ann', 'ben']);
  const servers = CAUSES.map(([cause]) => accessServer(ann, ben, cause.slice(0, 30)));
  const group = server.controls.createGroup(ann.id, [ben.id], { name: 'Crew' });
  server.controls.injectDm(ann.id, group.id, { text: 'all here?', username: 'ann' });
  const a = await pageFor('ann', 440);
  const b = await pageFor('ben', 660);

  // Both in the call, hearing each other; then ben's access ends.
  async function check(channelId, act, { annStays }) {
    await waitForTone(a, 660, { userId: ben.id });
    await waitForTone(b, 440, { userId: ann.id });
    await act();
    await waitOutOfCall(b);
    await waitToast(b, 'warning', /no longer have access/);
    await waitNoLiveTracks(b);
    assert.equal(server.controls.callOf(ben.id), null);
    assert.deepEqual(server.controls.relayRoom(channelId).transports.filter((x) => x.userId === ben.id), []);
    assert.deepEqual((await remoteTones(b)), []);
    if (annStays) {
      await noCardOf(a, ben.id);
      const heard = await remoteTones(a);
      assert.deepEqual(heard.filter((x) => x.userId === ben.id), []);
      assert.equal(server.controls.callOf(ann.id), channelId);
      await a.click('#disconnect-voice-btn');
      await waitOutOfCall(a);
    }
  }

  // One server and one pair of pages for every case (the suite resets the
  // server before each test and subtest, so the cases run in one test).
  const named = async (cause, run) => {
    try {
      await run();
    } catch (err) {
      err.message = `ben ${cause}: ${err.message}`;
      throw err;
    }
  };
  for (const [i, [cause, act]] of CAUSES.entries()) {
    await named(cause, async () => {
      const srv = servers[i];
      const voice = srv.categories[1].channels[0];
      await joinChannel(a, srv.id, voice.id);
      await joinChannel(b, srv.id, voice.id);
      await check(voice.id, () => act({ a, b, srv, ben, voice }), { annStays: cause !== 'sees the channel deleted' });
    });
  }

  await named('is removed from the group of the call', async () => {
    await openConversation(a, 'Crew');
    await a.click('#dm-start-voice-btn');
    await waitRing(b, 'Crew', 'Incoming group voice call from @ann...');
    await b.click('#btn-accept-dm-call');
    const callId = server.controls.callOf(ann.id);
    await check(callId, () => emitFrom(a, 'kick-dm-group-member', { groupId: group.id, memberId: ben.id }), { annStays: true });
  });
});

// ann and two tabs of ben (one browser: the second tab signs in with the stored session).
// ann (440 Hz) and ben (660 Hz) in the voice channel of ann's server, ann
// hearing ben.
async function annAndBenInVoice() {
  const [ann, ben] = await seedUsers(server, ['ann', 'ben']);
  const srv = server.controls.createServer(ann.id, { name: 'Callers' });
  server.controls.addMember(srv.id, ben.id);
  const voice = srv.categories[1].channels[0];
  const a = await pageFor('ann', 440);
  const b = await pageFor('ben', 660);
  await joinChannel(a, srv.id, voice.id);
  await joinChannel(b, srv.id, voice.id);
  await waitForTone(a, 660, { userId: ben.id });
  return { ann, ben, srv, voice, a, b };
}

async function annAndTwoTabs(extra = () => {}) {
  const [ann, ben] = await seedUsers(server, ['ann', 'ben']);
  const srv = server.controls.createServer(ann.id, { name: 'Callers' });
  server.controls.addMember(srv.id, ben.id);
  srv.categories[1].channels.push({ ...srv.categories[1].channels[0], id: 'ch-lounge', name: 'lounge' });
  extra({ ann, ben });
  const a = await pageFor('ann', 440);
  const b1 = await pageFor('ben', 660);
  const b2 = await b1.context().newPage();
  await b2.goto(b1.url());
  await b2.waitForFunction(() => !!window.__chorviaTestHooks.state.currentUser);
  return { ann, ben, srv, voice: srv.categories[1].channels[0], a, b1, b2 };
}

test('two tabs of one account: joining elsewhere in one tab ends the call of the other (microphone off, a message); signing out in one tab ends the call of the other', async () => {
  const { ann, ben, srv, voice, a, b1, b2 } = await annAndTwoTabs();
  await joinChannel(a, srv.id, voice.id);
  await joinChannel(b1, srv.id, voice.id);
  await waitForTone(a, 660, { userId: ben.id });

  // Tab 2 joins the lounge: the seat moves; tab 1 leaves its call.
  await joinChannel(b2, srv.id, 'ch-lounge');
  await waitOutOfCall(b1);
  await waitToast(b1, 'warning', /another tab/);
  await waitNoLiveTracks(b1);
  assert.equal(server.controls.callOf(ben.id), 'ch-lounge');
  await noCardOf(a, ben.id);
  assert.deepEqual((await b2.evaluate(() => window.__liveTracks())), ['audio']);

  // Tab 1 joins ann again: now tab 2 is out, and ann hears ben again.
  await joinChannel(b1, srv.id, voice.id);
  await waitOutOfCall(b2);
  await waitNoLiveTracks(b2);
  await waitForTone(a, 660, { userId: ben.id });
  await waitForTone(b1, 440, { userId: ann.id });

  // Tab 2 signs out: tab 1's call ends with it.
  await b2.evaluate(() => document.getElementById('logout-btn').click());
  await waitOutOfCall(b1);
  await waitToast(b1, 'warning', /signed out/);
  await waitNoLiveTracks(b1);
  assert.equal(server.controls.callOf(ben.id), null);
  await noCardOf(a, ben.id);
});

test('a page whose session ended while its connection was down leaves its call once it is back and told to sign in', async () => {
  const { ann, ben, srv, voice, a, b } = await annAndBenInVoice();
  const token = await b.evaluate(() => window.__chorviaTestHooks.state.sessionToken);

  // ben's connection drops; while his page's sign-in waits, the session is
  // signed out elsewhere (another window of the same browser, say).
  server.controls.setSilentAuth(true);
  server.controls.dropUser(ben.id);
  await pollUntil(() => server.controls.callRooms()[0].dropped, { what: 'ben dropped', accept: (d) => d.includes(ben.id) });
  await b.waitForFunction(() => window.__chorviaTestHooks.state.socket.connected);
  const other = connect(server.url, { transports: ['websocket'], reconnection: false });
  try {
    const answer = await new Promise((resolve) => other.emit('auth-logout', { token }, resolve));
    assert.deepEqual(answer, { success: true });
  } finally {
    other.close();
  }
  server.controls.setSilentAuth(false);
  await waitShown(b, 'auth-modal');
  await waitOutOfCall(b);
  await waitToast(b, 'warning', /signed out/);
  await waitNoLiveTracks(b);
});

test('a ring open in two tabs: answering in one closes it in the other; a late accept there ends nothing', async () => {
  const { ann, ben, a, b1, b2 } = await annAndTwoTabs(({ ann: x, ben: y }) => server.controls.injectDm(x.id, y.id, { text: 'call?', username: 'ann' }));
  await openConversation(a, 'ben');
  await a.click('#dm-start-voice-btn');
  await waitRing(b1, 'ann', 'Incoming voice call...');
  await waitRing(b2, 'ann', 'Incoming voice call...');
  const ring = await b2.evaluate(() => window.__chorviaTestHooks.state.incomingDmCallData);
  await b1.click('#btn-accept-dm-call');
  await b2.waitForFunction(() => getComputedStyle(document.getElementById('incoming-dm-call-modal')).display === 'none');
  await waitForTone(a, 660, { userId: ben.id });
  await waitForTone(b1, 440, { userId: ann.id });
  assert.deepEqual(await liveTracks(b2), []);

  // The prompt was still open in tab 2 (its close on the way) and was pressed: refused, and the call goes on.
  await b2.evaluate((r) => {
    window.__chorviaTestHooks.state.incomingDmCallData = r;
    document.getElementById('btn-accept-dm-call').click();
  }, ring);
  await waitToast(b2, 'error', /no longer ringing/);
  await waitOutOfCall(b2);
  await waitNoLiveTracks(b2);
  assert.equal(server.controls.emitted('end-dm-call').length, 0);
  assert.match(server.controls.callOf(ben.id), /^dm_call_/);
  assert.equal(server.controls.callOf(ann.id), server.controls.callOf(ben.id));
  await waitForTone(a, 660, { userId: ben.id });
  assert.equal(await isShown(b1, 'voice-connected-bar'), true);
});

test('a reload that joins the same voice channel within the grace: announced like a newcomer, heard both ways over a fresh link', async () => {
  const { ann, ben, srv, voice, a, b } = await annAndBenInVoice();

  await b.reload();
  await b.waitForFunction(() => !!window.__chorviaTestHooks.state.currentUser);
  await pollUntil(() => server.controls.callRooms()[0].dropped, { what: 'ben\'s seat held for the grace', accept: (d) => d.includes(ben.id) });
  await joinChannel(b, srv.id, voice.id);
  await waitForTone(a, 660, { userId: ben.id, path: 'mesh' });
  await waitForTone(b, 440, { userId: ann.id, path: 'mesh' });
  await a.waitForFunction((id) => !!document.getElementById(`call-card-${id}`), ben.id);
  assert.deepEqual(server.controls.callRooms()[0].dropped, []);
});

