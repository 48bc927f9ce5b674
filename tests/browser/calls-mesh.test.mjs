// The mesh beyond two steady users, end to end: a dropped connection that
// signs in again by itself takes its seat back and the audio returns both
// ways; a camera turned on during a screen share stays a camera (the screen
// keeps the hero); offers that cross on one link settle on one session;
// five users hear each other once each; a join the server refuses, or never
// answers, ends; an offer or answer lost on the way is sent again, and a link
// whose peer answers nothing hands the call to the relay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, receivedEvents, SOCKET_WATCH_SCRIPT, pollUntil } from './helpers.mjs';
import { until } from './activity-helpers.mjs';
import { callSuite, waitForTone, seedVoiceServer, assertOneLivePathEach } from './call-helpers.mjs';

let server;
const { pageFor } = callSuite((started) => {
  server = started;
}, { initScripts: ['window.__chorviaTestHooks = {};', SOCKET_WATCH_SCRIPT] });

async function join(page, channelId) {
  await page.click(`[data-channel-id="${channelId}"]`);
  await waitShown(page, 'call-stage-screen');
}

// ann (a 440 Hz tone) and ben (660 Hz) in one voice channel, ann first.
async function twoInCall() {
  const { users: [ann, ben], voice } = await seedVoiceServer(server, ['ann', 'ben']);
  const a = await pageFor('ann', 440);
  const b = await pageFor('ben', 660);
  await join(a, voice.id);
  await join(b, voice.id);
  return { ann, ben, voice, a, b };
}

// Whichever side of the link drops, the one the offer rule picks or the other,
// the link comes back over the mesh.
for (const role of ['offers', 'answers']) {
  test(`a dropped connection (its user ${role} on the link) signs in again silently, takes its seat back, and the mesh carries the audio both ways again`, async () => {
    const c = server.controls;
    const { ann, ben, voice, a, b } = await twoInCall();
    await waitForTone(a, 660, { userId: ben.id });
    await waitForTone(b, 440, { userId: ann.id });
    const annOffers = ann.id > ben.id;
    const [gone, stays, gonePage, staysPage] = annOffers === (role === 'offers') ? [ann, ben, a, b] : [ben, ann, b, a];
    const [goneTone, staysTone] = gone === ann ? [440, 660] : [660, 440];

    // The network drops under one side: the other hears it go offline and
    // closes its connection to it; its seat waits out the grace period.
    c.dropUser(gone.id);
    // Its client reconnects with its token (no dialog) and rejoins the call.
    await staysPage.waitForFunction(() => window.__received.some(([e]) => e === 'peer-reconnected-voice'), null, { polling: 100 });
    assert.deepEqual((await receivedEvents(staysPage, 'peer-reconnected-voice')).map((p) => p[0].userId), [gone.id]);
    assert.deepEqual((await receivedEvents(staysPage, 'user-disconnected')).map((p) => p[0]), [gone.id]);
    const room = c.callRooms().find((r) => r.id === voice.id);
    assert.deepEqual([room.members.sort(), room.dropped], [[ann.id, ben.id].sort(), []]);
    assert.equal(await gonePage.evaluate(() => getComputedStyle(document.getElementById('auth-modal')).display), 'none');
    // Nobody left: no departure reached the other side, nobody said they were leaving.
    assert.deepEqual(await receivedEvents(staysPage, 'user-left-voice'), []);
    assert.equal(c.emitted('leave-voice').length, 0);
    await waitForTone(staysPage, goneTone, { userId: gone.id, path: 'mesh' });
    await waitForTone(gonePage, staysTone, { userId: stays.id, path: 'mesh' });
    assert.equal(await a.evaluate(() => document.getElementById('current-voice-channel-label').textContent), await b.evaluate(() => document.getElementById('current-voice-channel-label').textContent));
  });
}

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

const waitHero = (page, userId, pred, timeout = 30000) =>
  pollUntil(() => heroOf(page, userId), { what: 'the grid', timeout, interval: 150, accept: pred });

test('a camera turned on during a screen share is the sharer\'s camera: the screen keeps the hero', async () => {
  const { ann, ben, voice, a, b } = await twoInCall();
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

// Per page, each mesh link's signalling and connection state.
const linksOf = (page) => page.evaluate(() => [...window.__chorviaTestHooks.state.peerConnections]
  .map(([id, pc]) => ({ id, signaling: pc.signalingState, connection: pc.connectionState })));

// Waits until every page holds a stable, connected link to each of the others.
async function waitFullMesh(members, timeout) {
  const settled = async () => {
    for (const [page, self] of members) {
      const links = await linksOf(page);
      const want = members.map(([, u]) => u.id).filter((id) => id !== self.id).sort();
      if (JSON.stringify(links.map((l) => l.id).sort()) !== JSON.stringify(want)) return false;
      if (!links.every((l) => l.signaling === 'stable' && l.connection === 'connected')) return false;
    }
    return true;
  };
  const end = Date.now() + timeout;
  while (!(await settled())) {
    if (Date.now() > end) {
      const seen = await Promise.all(members.map(async ([page, u]) => [u.username, await linksOf(page)]));
      throw new Error(`the mesh did not settle: ${JSON.stringify(seen)}`);
    }
    await new Promise((r) => setTimeout(r, 250));
  }
}

test('offers crossing on one link: one side gives way, both ends settle on one session, both cameras arrive and both still hear each other', async () => {
  const c = server.controls;
  const { ann, ben, voice, a, b } = await twoInCall();
  await waitFullMesh([[a, ann], [b, ben]], 30000);

  // Both turn their cameras on while each one's offer waits at the server, so
  // the two offers cross when they are let go together.
  c.holdSignals(ann.id, ben.id, ['signal-offer']);
  c.holdSignals(ben.id, ann.id, ['signal-offer']);
  await a.click('#toggle-video-btn');
  await b.click('#toggle-video-btn');
  // (An offer unanswered for a while is sent again: it waits there too.)
  const senders = () => [...new Set(c.heldSignals().map((s) => s.fromId))].sort();
  const end = Date.now() + 20000;
  while (senders().length < 2 && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(senders(), [ann.id, ben.id].sort());
  assert.deepEqual((await linksOf(a)).map((l) => l.signaling), ['have-local-offer']);
  assert.deepEqual((await linksOf(b)).map((l) => l.signaling), ['have-local-offer']);
  c.releaseSignals(ann.id, ben.id);
  c.releaseSignals(ben.id, ann.id);

  const cameraFrom = (page, id) => page.waitForFunction((peer) => {
    const v = document.querySelector(`#call-card-${peer} video`);
    return !!v && v.videoWidth > 0;
  }, id, { polling: 200, timeout: 30000 });
  await cameraFrom(a, ben.id);
  await cameraFrom(b, ann.id);
  await waitFullMesh([[a, ann], [b, ben]], 30000);
  // Each end's session is the other's: the credentials, fingerprint and media
  // sections one side uses are the ones the other holds for it.
  const [da, db] = await Promise.all([a, b].map((p) => p.evaluate(() => {
    const pc = [...window.__chorviaTestHooks.state.peerConnections.values()][0];
    const key = (sdp) => sdp.split(/\r?\n/).filter((l) => /^a=(ice-ufrag|fingerprint|mid):/.test(l)).join('|');
    return { local: key(pc.localDescription.sdp), remote: key(pc.remoteDescription.sdp) };
  })));
  assert.equal(da.local, db.remote);
  assert.equal(db.local, da.remote);
  await waitForTone(a, 660, { userId: ben.id, path: 'mesh' });
  await waitForTone(b, 440, { userId: ann.id, path: 'mesh' });
});

test('five users: a full mesh where each hears the other four once; the fifth arrival also publishes to the relay, which nobody consumes', async () => {
  const c = server.controls;
  const { users, voice } = await seedVoiceServer(server, ['ann', 'ben', 'cid', 'dot', 'eve']);
  // Joining in id order makes the last arrival the one that offers to all four.
  const order = [...users].sort((x, y) => (x.id < y.id ? -1 : 1));
  const tones = [330, 440, 550, 660, 770];
  const members = [];
  for (const [i, u] of order.entries()) members.push([await pageFor(u.username, tones[i]), u]);
  for (const [page] of members) await join(page, voice.id);
  // Twenty loopback links between five browsers, each through ICE and DTLS.
  await waitFullMesh(members, 120000);

  for (const [page, self] of members) {
    for (const [i, other] of order.entries()) {
      if (other.id !== self.id) await waitForTone(page, tones[i], { userId: other.id, path: 'mesh' });
    }
  }
  await assertOneLivePathEach(members);

  // Beyond three links the page publishes too: the fifth arrival held four when it published.
  const last = order[4];
  const producers = c.relayRoom(voice.id).producers;
  assert.deepEqual(producers.map((p) => [p.userId, p.appData.type]), [[last.id, 'mic']]);
  const consumers = await Promise.all(members.map(([page]) => page.evaluate(() => window.__chorviaTestHooks.state.sfuConsumers.size)));
  assert.deepEqual(consumers, [0, 0, 0, 0, 0]);
  assert.equal(await members[4][0].evaluate(() => document.getElementById('call-video-grid').className), 'call-video-grid grid-many');
});

test('a join the server refuses ends there: the microphone is released, the label cleared, no call view, no seat', async () => {
  const c = server.controls;
  const { users: [, ben, cid], voice } = await seedVoiceServer(server, ['ann', 'ben', 'cid']);
  const b = await pageFor('ben', 440);
  const x = await pageFor('cid', 660);
  await join(b, voice.id);
  // The seat limit changes on the server before cid's page hears of it, so
  // only the server can turn the join away (ann, the owner, could still pass).
  voice.userLimit = 1;
  await x.click(`[data-channel-id="${voice.id}"]`);
  await x.waitForFunction(() => {
    const st = window.__chorviaTestHooks.state;
    return window.__received.some(([e]) => e === 'error-msg') && !st.currentVoiceChannel && !st.localAudioStream;
  }, null, { polling: 100 });
  // The page did take the microphone and ask (the join is sent once the microphone is there).
  assert.equal(c.emitted('join-voice').filter((e) => e.userId === cid.id).length, 1);
  assert.equal(await x.evaluate(() => document.getElementById('current-voice-channel-label').textContent), '');
  assert.equal(await x.evaluate(() => getComputedStyle(document.getElementById('call-stage-screen')).display), 'none');
  assert.deepEqual(c.callRooms().map((r) => [r.id, r.members]), [[voice.id, [ben.id]]]);
  assert.equal(c.callOf(cid.id), null);
});

// Keeps every stream the page's getUserMedia hands out: window.__streams.
const keepStreams = (page) => page.evaluate(() => {
  const md = navigator.mediaDevices;
  const take = md.getUserMedia.bind(md);
  window.__streams = [];
  md.getUserMedia = async (c) => {
    const stream = await take(c);
    window.__streams.push(stream);
    return stream;
  };
});

test('a join the server never answers ends after its bound: the microphone is released and the label cleared; a seat taken late is given back', async () => {
  const c = server.controls;
  const { users: [, ben], voice } = await seedVoiceServer(server, ['ann', 'ben']);
  const b = await pageFor('ben', 440);
  await keepStreams(b);
  // The page's bound, shortened for the test; the server sits on the join.
  await b.evaluate(() => {
    window.__chorviaTestHooks.pendingJoinMs = 1500;
  });
  c.holdClientEvent('join-voice');
  await b.click(`[data-channel-id="${voice.id}"]`);
  await b.waitForFunction(() => {
    const st = window.__chorviaTestHooks.state;
    return window.__streams.length === 1 && !st.currentVoiceChannel && !st.localAudioStream;
  }, null, { polling: 100 });
  assert.equal(c.heldClientEvents('join-voice'), 1);
  assert.deepEqual(await b.evaluate(() => window.__streams[0].getTracks().map((t) => [t.kind, t.readyState])), [['audio', 'ended']]);
  assert.equal(await b.evaluate(() => document.getElementById('current-voice-channel-label').textContent), '');
  assert.equal(await b.evaluate(() => getComputedStyle(document.getElementById('call-stage-screen')).display), 'none');

  // The server gets to the join at last and seats ben: the page, no longer
  // joining, gives the seat back and takes no microphone.
  c.releaseClientEvent('join-voice');
  await b.waitForFunction(() => window.__received.some(([e]) => e === 'voice-channel-joined'), null, { polling: 100 });
  await until(() => c.callOf(ben.id) === null && c.callRooms().length === 0, 'seat given back');
  assert.deepEqual(await b.evaluate(() => [window.__streams.length, !!window.__chorviaTestHooks.state.currentVoiceChannel]), [1, false]);
});

// Waits until the server has seen `count` signals of `event` from one user to another.
const sawSignals = (c, event, from, to, count = 1) =>
  until(() => c.emitted(event).filter((e) => e.userId === from.id && e.args[0]?.targetId === to.id).length >= count, `${event} ${count}`, 30000);

const forced = (page) => page.evaluate(() => !!window.__chorviaTestHooks.state.forceSfuRelay);

// Lost signals: the server drops them between two users of the call. An offer
// or answer lost once is repaired over the mesh by the offer sent again; a
// peer whose answers never arrive leaves the link down, and the relay carries
// both ways.
const LOST = [
  {
    what: 'the first offer of a join is lost',
    async run({ c, hi, lo, pages, voice }) {
      c.dropSignals(hi.id, lo.id, ['signal-offer']);
      for (const p of pages) await join(p, voice.id);
      await sawSignals(c, 'signal-offer', hi, lo);
      c.releaseSignals(hi.id, lo.id);
      return 'mesh';
    },
  },
  {
    what: 'the answer to a camera\'s offer is lost',
    async run({ c, hi, lo, pages, users, voice }) {
      for (const p of pages) await join(p, voice.id);
      await waitFullMesh(pages.map((p, i) => [p, users[i]]), 30000);
      const before = c.emitted('signal-answer').length;
      c.dropSignals(lo.id, hi.id, ['signal-answer']);
      // hi's camera goes on: its offer reaches lo, lo's answer does not reach hi.
      const hiPage = pages[users.indexOf(hi)];
      await hiPage.click('#toggle-video-btn');
      await until(() => c.emitted('signal-answer').length > before, 'an answer dropped', 30000);
      c.releaseSignals(lo.id, hi.id);
      const loPage = pages[users.indexOf(lo)];
      await loPage.waitForFunction((peer) => {
        const v = document.querySelector(`#call-card-${peer} video`);
        return !!v && v.videoWidth > 0;
      }, hi.id, { polling: 200, timeout: 30000 });
      await waitFullMesh(pages.map((p, i) => [p, users[i]]), 30000);
      return 'mesh';
    },
  },
  {
    what: 'a peer\'s answers never arrive',
    async run({ c, hi, lo, pages, voice }) {
      c.dropSignals(lo.id, hi.id, ['signal-answer']);
      for (const p of pages) await join(p, voice.id);
      // The offer goes again while it is unanswered.
      await sawSignals(c, 'signal-offer', hi, lo, 2);
      return 'relay';
    },
  },
];

for (const { what, run } of LOST) {
  test(`lost signals: ${what}; the tones still arrive both ways`, async () => {
    const c = server.controls;
    const { users, voice } = await seedVoiceServer(server, ['ann', 'ben']);
    const pages = [await pageFor('ann', 440), await pageFor('ben', 660)];
    const tones = [440, 660];
    // The greater id offers on the link.
    const [hi, lo] = users[0].id > users[1].id ? [users[0], users[1]] : [users[1], users[0]];
    const path = await run({ c, hi, lo, pages, users, voice });
    for (const [i, page] of pages.entries()) {
      const other = 1 - i;
      // The relay takes over once the answers have stayed away for the page's bound (15 s).
      await waitForTone(page, tones[other], { userId: users[other].id, path, timeout: path === 'relay' ? 60000 : 30000 });
    }
    assert.deepEqual(await Promise.all(pages.map(forced)), path === 'relay' ? [true, true] : [false, false]);
  });
}
