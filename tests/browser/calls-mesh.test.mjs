// The mesh beyond two steady users, end to end: a dropped connection that
// signs in again by itself takes its seat back and the audio returns both
// ways; a camera turned on during a screen share stays a camera (the screen
// keeps the hero).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, receivedEvents, SOCKET_WATCH_SCRIPT } from './helpers.mjs';
import { callSuite, waitForTone, seedVoiceServer } from './call-helpers.mjs';

let server;
const { pageFor } = callSuite((started) => {
  server = started;
}, { initScripts: ['window.__chorviaTestHooks = {};', SOCKET_WATCH_SCRIPT] });

async function join(page, channelId) {
  await page.click(`[data-channel-id="${channelId}"]`);
  await waitShown(page, 'call-stage-screen');
}

test('a dropped connection signs in again silently, takes its seat back, and the audio returns both ways', async () => {
  const c = server.controls;
  const { users: [ann, ben], voice } = await seedVoiceServer(server, ['ann', 'ben']);
  const a = await pageFor('ann', 440);
  const b = await pageFor('ben', 660);
  await join(a, voice.id);
  await join(b, voice.id);
  await waitForTone(a, 660, { userId: ben.id });
  await waitForTone(b, 440, { userId: ann.id });

  // The network drops under ann: ben's side hears her go offline and closes
  // its connection to her; her seat waits out the grace period.
  c.dropUser(ann.id);
  // ann's client reconnects with its token (no dialog) and rejoins the call.
  await b.waitForFunction(() => window.__received.some(([e]) => e === 'peer-reconnected-voice'));
  assert.deepEqual((await receivedEvents(b, 'peer-reconnected-voice')).map((p) => p[0].userId), [ann.id]);
  assert.deepEqual((await receivedEvents(b, 'user-disconnected')).map((p) => p[0]), [ann.id]);
  const room = c.callRooms().find((r) => r.id === voice.id);
  assert.deepEqual([room.members.sort(), room.dropped], [[ann.id, ben.id].sort(), []]);
  assert.equal(await a.evaluate(() => getComputedStyle(document.getElementById('auth-modal')).display), 'none');
  // Nobody left: no departure reached ben, ann never said she was leaving.
  assert.deepEqual(await receivedEvents(b, 'user-left-voice'), []);
  assert.equal(c.emitted('leave-voice').length, 0);
  await waitForTone(b, 440, { userId: ann.id });
  await waitForTone(a, 660, { userId: ben.id });
  assert.equal(await a.evaluate(() => document.getElementById('current-voice-channel-label').textContent), await b.evaluate(() => document.getElementById('current-voice-channel-label').textContent));
});

// Shares a moving canvas as ann's screen over her mesh link to `peerId`, the
// way a screen-share client does: announced first, then the new track offered.
const shareScreen = (page, peerId) => page.evaluate(async (peer) => {
  const st = window.__chorviaTestHooks.state;
  const canvas = document.createElement('canvas');
  canvas.width = 640;
  canvas.height = 360;
  const g = canvas.getContext('2d');
  let n = 0;
  setInterval(() => { g.fillStyle = `hsl(${(n += 7) % 360} 80% 50%)`; g.fillRect(0, 0, 640, 360); }, 40);
  const screen = canvas.captureStream(25);
  st.localScreenStream = screen;
  st.isScreenSharing = true;
  st.socket.emit('media-state-change', { isScreenSharing: true });
  window.__sharedScreenId = screen.id;
  const pc = st.peerConnections.get(peer);
  pc.addTrack(screen.getVideoTracks()[0], screen);
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  st.socket.emit('signal-offer', { targetId: peer, offer: { type: 'offer', sdp: offer.sdp } });
  return screen.id;
}, peerId);

// What ben's grid shows of ann: the hero's stream and ann's card video stream.
const heroOf = (page, userId) => page.evaluate((id) => {
  const grid = document.getElementById('call-video-grid');
  const hero = grid.querySelector('.call-card.screen-share video');
  const card = document.getElementById(`call-card-${id}`);
  const cam = card && card.querySelector('video');
  return {
    grid: grid.className,
    hero: hero && hero.srcObject ? hero.srcObject.id : null,
    heroWidth: hero ? hero.videoWidth : 0,
    cam: cam && cam.srcObject ? cam.srcObject.id : null,
    camWidth: cam ? cam.videoWidth : 0,
  };
}, userId);

async function waitHero(page, userId, pred, timeout = 30000) {
  const end = Date.now() + timeout;
  let last = null;
  while (Date.now() < end) {
    last = await heroOf(page, userId);
    if (pred(last)) return last;
    await page.waitForTimeout(150);
  }
  throw new Error(`grid: ${JSON.stringify(last)}`);
}

test('a camera turned on during a screen share is the sharer\'s camera: the screen keeps the hero', async () => {
  const { users: [ann, ben], voice } = await seedVoiceServer(server, ['ann', 'ben']);
  const a = await pageFor('ann', 440);
  const b = await pageFor('ben', 660);
  await join(a, voice.id);
  await join(b, voice.id);
  await waitForTone(b, 440, { userId: ann.id });
  await b.waitForFunction((id) => window.__chorviaTestHooks.state.peerConnections.get(id)?.connectionState === 'connected', ann.id);

  const screenId = await shareScreen(a, ben.id);
  await waitHero(b, ann.id, (h) => h.hero === screenId && h.heroWidth > 0);
  assert.match((await heroOf(b, ann.id)).grid, /has-screenshare/);

  // The camera arrives as a new stream while the screen is live.
  await a.click('#toggle-video-btn');
  const both = await waitHero(b, ann.id, (h) => h.cam && h.cam !== screenId && h.camWidth > 0);
  assert.equal(both.hero, screenId);
  const roles = await b.evaluate((id) => {
    const st = window.__chorviaTestHooks.state;
    return { screen: st.remoteScreenStreams.get(id)?.id, camera: st.remoteStreams.get(id)?.id };
  }, ann.id);
  assert.deepEqual(roles, { screen: screenId, camera: both.cam });

  // Camera off again: the screen stays the hero.
  await a.click('#toggle-video-btn');
  const after = await waitHero(b, ann.id, (h) => !h.cam);
  assert.equal(after.hero, screenId);
});
