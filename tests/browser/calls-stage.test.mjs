// A stage end to end: real Chromium pages with fake microphones (a tone per
// user) on a stage channel through the test server and its real relay. The
// host speaks, the audience listens; a raised hand, the host's invitation, the
// invited listener heard once unmuted, moved back and silent again; a
// listener's own microphone never reaches anyone; a non-host invitation is
// refused; one live audio path per remote user. A listener offers neither
// camera nor screen, a listener's page that sends video anyway is shown by
// nobody, and a speaker moved back to the audience loses the camera.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, pollUntil, isShown, SOCKET_WATCH_SCRIPT } from './helpers.mjs';
import { waitToast } from './chat-helpers.mjs';
import { callSuite, waitForTone, remoteTones, assertOneLivePathEach, dropAndHoldSignIn } from './call-helpers.mjs';

let server;
const { pageFor } = callSuite((started) => {
  server = started;
}, { initScripts: ['window.__chorviaTestHooks = {};', SOCKET_WATCH_SCRIPT] });

// Whether some remote audio element of `userId` is audible at `hz` now.
const audible = (tones, userId, hz) => tones.some((t) => t.userId === userId && !t.muted && Math.abs(t.hz - hz) <= 15 && t.db > -70);

// Waits until no audible tone of `userId` plays on the page (several reads in a row).
async function waitSilent(page, userId, hz, timeout = 30000) {
  const end = Date.now() + timeout;
  let quiet = 0;
  let last = [];
  while (Date.now() < end) {
    last = await remoteTones(page);
    quiet = audible(last, userId, hz) ? 0 : quiet + 1;
    if (quiet >= 3) return;
  }
  throw new Error(`${userId} still heard: ${JSON.stringify(last)}`);
}

const stageOf = (page) => page.evaluate(() => ({
  hand: getComputedStyle(document.getElementById('stage-raise-hand-btn')).display !== 'none',
  raised: document.getElementById('stage-raise-hand-btn').classList.contains('raised'),
  mic: getComputedStyle(document.getElementById('stage-toggle-mic-btn')).display !== 'none',
  requests: getComputedStyle(document.getElementById('stage-requests-btn')).display !== 'none',
  badge: document.getElementById('stage-requests-badge').textContent,
  muted: document.getElementById('toggle-mic-btn').classList.contains('muted'),
}));

// Whether the voice bar offers the camera and the screen.
const ownVideoButtons = (page) => page.evaluate(() => ['toggle-video-btn', 'toggle-screen-btn']
  .map((id) => getComputedStyle(document.getElementById(id)).display !== 'none'));

// A modified page sends a moving canvas as its screen over its link to `peerId` anyway.
const forceScreen = (page, peerId) => page.evaluate(async (peer) => {
  const st = window.__chorviaTestHooks.state;
  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 180;
  const g = canvas.getContext('2d');
  let n = 0;
  setInterval(() => { g.fillStyle = `hsl(${(n += 7) % 360} 80% 50%)`; g.fillRect(0, 0, 320, 180); }, 40);
  const screen = canvas.captureStream(15);
  st.socket.emit('media-state-change', { isScreenSharing: true });
  const pc = st.peerConnections.get(peer);
  pc.addTrack(screen.getVideoTracks()[0], screen);
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  st.socket.emit('signal-offer', { targetId: peer, offer: { type: 'offer', sdp: offer.sdp } });
}, peerId);

const waitStage = (page, pred, timeout = 15000) =>
  pollUntil(() => stageOf(page), { what: 'the stage controls', timeout, accept: pred });

test('a stage: hand, badge, invitation, the invited listener heard once unmuted, moved back, a refused non-host invitation, a muted listener unheard', async () => {
  const c = server.controls;
  const host = await c.createUser({ username: 'hana', password: 'secret12' });
  const lis = await c.createUser({ username: 'lev', password: 'secret12' });
  const other = await c.createUser({ username: 'ola', password: 'secret12' });
  const srv = c.createServer(host.id, { name: 'Talks' });
  const stage = { id: 'ch-stage', name: 'Main Stage', type: 'stage', topic: '', isPrivate: false, allowedRoles: [], rolePermissions: {}, userLimit: 0 };
  srv.categories[1].channels.push(stage);
  for (const u of [lis, other]) c.addMember(srv.id, u.id);

  const h = await pageFor('hana', 440);
  const l = await pageFor('lev', 660);
  const o = await pageFor('ola', 880);
  for (const p of [h, l, o]) {
    await p.click(`[data-channel-id="${stage.id}"]`);
    await waitShown(p, 'call-stage-screen');
  }
  // The host speaks; the audience joins muted, with the hand button instead of the microphone.
  await waitStage(h, (s) => s.mic && s.requests && !s.hand);
  await waitStage(l, (s) => s.hand && !s.mic && s.muted && !s.requests);
  await waitForTone(l, 440, { userId: host.id });
  await waitForTone(o, 440, { userId: host.id });

  // A listener who unmutes with the voice bar's microphone button is played by no one.
  await o.evaluate(() => document.getElementById('toggle-mic-btn').click());
  await waitStage(o, (s) => !s.muted);
  await waitSilent(h, other.id, 880);
  await waitSilent(l, other.id, 880);

  // A listener is offered neither camera nor screen, and a click takes neither.
  assert.deepEqual(await ownVideoButtons(o), [false, false]);
  assert.deepEqual(await ownVideoButtons(h), [true, true]);
  await o.evaluate(() => document.getElementById('toggle-video-btn').click());
  await waitToast(o, 'warning', /Only speakers can share their camera or screen on a stage\./);
  await o.evaluate(() => document.getElementById('toggle-screen-btn').click());
  assert.equal(await isShown(o, 'screenshare-modal'), false);
  assert.deepEqual(await o.evaluate(() => [window.__chorviaTestHooks.state.isVideoOn, !!window.__chorviaTestHooks.state.localVideoStream]), [false, false]);
  // A listener's page that sends a screen anyway: the host receives it and shows nothing of it.
  await forceScreen(o, host.id);
  await h.waitForFunction((id) => {
    const st = window.__chorviaTestHooks.state;
    const pc = st.peerConnections.get(id);
    return !!pc && pc.getReceivers().some((r) => r.track.kind === 'video' && !r.track.muted) && !!st.peerMediaStates.get(id)?.isScreenSharing;
  }, other.id, { polling: 200, timeout: 30000 });
  await h.evaluate(() => window.__chorviaTestHooks.callFeature('updateCallGridScaling'));
  assert.doesNotMatch(await h.evaluate(() => document.getElementById('call-video-grid').className), /has-screenshare/);
  assert.equal(await h.evaluate(() => !!document.querySelector('#call-video-grid video')), false);

  // A non-host's invitation is refused.
  await l.evaluate((id) => window.__chorviaTestHooks.state.socket.emit('stage-invite-speaker', { channelId: 'ch-stage', targetUserId: id }), other.id);
  await waitToast(l, 'warning', /Only stage hosts can do that\./);
  assert.deepEqual(c.callRooms().find((r) => r.id === stage.id).stage.speakers, [host.id]);

  // One live audio path per remote user, whatever carried it first.
  await assertOneLivePathEach([[h, host], [l, lis], [o, other]]);

  // A hand raised while the connection is down goes up once signed in
  // again within the bound (the host's badge counts it); past the bound it
  // does not go up at all, with a message, and is not sent late.
  const hands = () => c.callRooms().find((r) => r.id === stage.id).stage.raisedHands;
  const signIns = () => l.evaluate(() => window.__received.filter(([e]) => e === 'auth-success').length);
  await l.evaluate(() => {
    window.__chorviaTestHooks.pendingJoinMs = 1500;
  });
  await dropAndHoldSignIn(server, l, lis.id);
  await l.click('#stage-raise-hand-btn');
  c.setSilentAuth(false);
  await waitStage(l, (s) => s.raised);
  await waitStage(h, (s) => s.badge === '1');
  await l.click('#stage-raise-hand-btn');
  await waitStage(l, (s) => !s.raised);
  const before = await signIns();
  await dropAndHoldSignIn(server, l, lis.id);
  await l.click('#stage-raise-hand-btn');
  await waitToast(l, 'warning', /You are offline\. Try again once the connection is back\./);
  assert.equal((await stageOf(l)).raised, false);
  c.setSilentAuth(false);
  await l.waitForFunction((n) => window.__received.filter(([e]) => e === 'auth-success').length > n, before);
  // A round trip on the new session: whatever the page sent after its sign-in is in.
  await l.evaluate(() => new Promise((done) => window.__chorviaTestHooks.state.socket.emit('leave-server', { serverId: '' }, done)));
  assert.deepEqual(hands(), []);
  assert.equal((await stageOf(l)).raised, false);

  // Raise the hand: the host's badge counts it.
  await l.click('#stage-raise-hand-btn');
  await waitStage(l, (s) => s.raised);
  await waitStage(h, (s) => s.badge === '1');
  await h.click('#stage-requests-btn');
  await waitShown(h, 'stage-requests-modal');
  await h.click(`#stage-requests-list .stage-request-row[data-user-id="${lis.id}"] button:text-is("Invite to Speak")`);
  await waitToast(l, 'success', /invited to speak on stage/);
  await waitStage(l, (s) => s.mic && !s.hand && s.muted);
  // Nothing unmutes by itself: the tone reaches the host once the listener unmutes.
  await waitSilent(h, lis.id, 660);
  await l.click('#stage-toggle-mic-btn');
  await waitStage(l, (s) => !s.muted);
  await waitForTone(h, 660, { userId: lis.id });
  await waitForTone(o, 660, { userId: lis.id });
  // A speaker has the camera, and turns it on.
  assert.deepEqual(await ownVideoButtons(l), [true, true]);
  await l.click('#stage-toggle-video-btn');
  await l.waitForFunction(() => window.__chorviaTestHooks.state.isVideoOn === true);
  const camera = await l.evaluateHandle(() => window.__chorviaTestHooks.state.localVideoStream.getVideoTracks()[0]);

  // Moved back to the audience: muted at once and silent for the others.
  await h.click(`#call-card-${lis.id} .stage-move-audience-btn`);
  await waitToast(l, 'info', /moved back to the audience/);
  await waitStage(l, (s) => s.hand && s.muted && !s.mic);
  await waitSilent(h, lis.id, 660);
  // ... and the camera is off again, its track ended.
  await l.waitForFunction((t) => t.readyState === 'ended' && !window.__chorviaTestHooks.state.isVideoOn, camera);
  assert.deepEqual(await ownVideoButtons(l), [false, false]);
});
