// Watch party end to end: two users in one call (a third joins late), the
// YouTube player API stood in for by stubs/yt-iframe-api.js, whose media clock
// only the test moves; suppression windows pass on the pages' own clocks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isShown, waitShown } from './helpers.mjs';
import { callSuite } from './call-helpers.mjs';
import { seedCall, pageInCall, openActivity, sent, activityTraces, joinCall, until } from './activity-helpers.mjs';

let server;
const browsers = [];
callSuite((s) => {
  server = s;
}, { browsers });

const player = (page) => page.evaluate(() => {
  const p = window.__ytStub && window.__ytStub.current();
  return p ? { videoId: p.videoId, time: p.getCurrentTime(), state: p.state, rate: p.rate, calls: p.calls.map((c) => c.join(':')) } : null;
});
const clearCalls = (page) => page.evaluate(() => { window.__ytStub.current().calls.length = 0; });
const passSuppression = (page) => page.browser.context.clock.fastForward(1600);
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast-item .toast-text')].map((e) => e.textContent));

const playerWith = (page, pred, what) => until(async () => {
  const p = await player(page);
  return p && pred(p) ? p : null;
}, what);

test('watch party: play now on both, seeks, echoes, host drift correction, queue, end and leave', async () => {
  const { users: [ann, ben], voice } = await seedCall(server, ['ann', 'ben']);
  const a = await pageInCall(server, browsers, 'ann', voice.id);
  const b = await pageInCall(server, browsers, 'ben', voice.id);

  await openActivity(a, 'stage-watch-party-btn');
  await waitShown(a, 'watch-party-stage');
  await a.waitForFunction(() => document.querySelectorAll('#watch-party-results-list .yt-video-card').length > 0);
  assert.equal(a.browser.youTubeRequests, 0, 'the player API loads only with a party');
  await a.click('#watch-party-results-list .yt-video-card .yt-play-now');
  for (const p of [a, b]) await playerWith(p, (x) => x.videoId === 'lofiStudy01' && x.state === 1, 'playing');
  assert.equal(await b.textContent('#watch-party-host-badge'), 'Host: @ann');
  assert.equal(await isShown(b, 'call-video-grid-wrapper'), false);

  // A seek by A's user reaches B as "seek"; A does not follow its own echo.
  await passSuppression(a);
  await passSuppression(b);
  await clearCalls(a);
  await clearCalls(b);
  await a.evaluate(() => window.__ytStub.current().userSeek(30));
  await playerWith(b, (x) => x.calls.some((c) => c.startsWith('seekTo:3')), 'B follows the seek');
  const seeks = sent(server, 'watch-party-sync', ann.id).filter((p) => p.action === 'seek');
  assert.equal(seeks.length, 1);
  assert.equal(seeks[0].currentTime, 30);
  assert.deepEqual((await player(a)).calls.filter((c) => c.startsWith('seekTo')), [], 'own echo changes nothing');

  // Peers' seeks move B only when more than 0.7 s off (no transit: a stamp ahead).
  const pageNow = () => b.evaluate(() => Date.now());
  const sync = async (extra) => server.controls.emitToUser(ben.id, 'watch-party-synced', {
    channelId: voice.id, action: 'seek', isPlaying: true, byUserId: ann.id, timestamp: (await pageNow()) + 60000, ...extra,
  });
  await passSuppression(b);
  await clearCalls(b);
  const t0 = (await player(b)).time;
  await sync({ currentTime: t0 + 0.5, action: 'seek' });
  await sync({ currentTime: t0 + 5, action: 'seek', channelId: 'ch-elsewhere' });
  await sync({ currentTime: t0 + 0.3, action: 'pause', isPlaying: false });
  await playerWith(b, (x) => x.calls.includes('pauseVideo'), 'the pause');
  assert.deepEqual((await player(b)).calls.filter((c) => c.startsWith('seekTo')), [], 'within 0.7 s, or another call: no seek');
  await sync({ currentTime: t0 + 5, action: 'play', isPlaying: true });
  await playerWith(b, (x) => x.calls.includes(`seekTo:${t0 + 5}:true`) && x.state === 1, 'seek beyond 0.7 s');

  // The host's heartbeat on the stand-in's clock: 1.0 s behind speeds up to
  // 1.05, within 0.35 s returns to 1; without 1.05 only more than 1.2 s seeks.
  const beat = async (currentTime, extra = {}) => server.controls.emitToUser(ben.id, 'watch-party-heartbeat', {
    channelId: voice.id, currentTime, isPlaying: true, playbackRate: 1, hostId: ann.id, timestamp: (await pageNow()) + 60000, ...extra,
  });
  await passSuppression(b);
  await clearCalls(b);
  const t1 = (await player(b)).time;
  await beat(t1 + 1.0, { hostId: 'not-the-host' });
  await beat(t1 + 1.0);
  await playerWith(b, (x) => x.rate === 1.05, 'nudged to 1.05');
  await passSuppression(b);
  await beat(t1 + 0.1);
  await playerWith(b, (x) => x.rate === 1, 'back to the host speed');
  assert.deepEqual((await player(b)).calls.filter((c) => c.startsWith('seekTo')), []);
  await b.evaluate(() => window.__ytStub.setRates([0.5, 1, 1.5, 2]));
  await passSuppression(b);
  await beat(t1 + 1.0);
  await passSuppression(b);
  await beat(t1 + 1.3);
  await playerWith(b, (x) => x.calls.some((c) => c.startsWith('seekTo:')), 'a seek past 1.2 s');
  const bSeeks = (await player(b)).calls.filter((c) => c.startsWith('seekTo:'));
  assert.equal(bSeeks.length, 1, JSON.stringify(bSeeks));
  assert.ok(Math.abs(Number(bSeeks[0].split(':')[1]) - (t1 + 1.3)) < 1e-6);

  // The queue, on both.
  await a.click('#watch-party-results-list .yt-video-card .yt-queue');
  await b.waitForFunction(() => document.getElementById('watch-party-queue-badge').textContent === 'Queue (1)');
  await b.click('#btn-toggle-watch-queue');
  await b.waitForFunction(() => document.getElementById('watch-party-queue-list').textContent.includes('Added by @ann'));

  // Hostile records change nothing and leave no markup behind.
  const hostile = '<img src=x onerror="window.__pwned=1" class="injected">';
  server.controls.emitToUser(ben.id, 'watch-party-queue-updated', {
    channelId: voice.id,
    queue: [
      { videoId: 'lofiStudy01', title: hostile, channel: hostile, thumbnail: 'javascript:alert(1)', addedBy: hostile },
      { videoId: '"><svg onload=alert(1)>', title: 'bad id' },
    ],
  });
  server.controls.emitToUser(ben.id, 'watch-party-started', { channelId: voice.id, videoId: 'javascript:x', title: hostile });
  server.controls.emitToUser(ben.id, 'watch-party-started', { channelId: 'ch-elsewhere', videoId: 'synthWave02', title: 'other call' });
  server.controls.emitToUser(ben.id, 'watch-party-stopped', { channelId: 'ch-elsewhere' });
  await b.waitForFunction(() => document.getElementById('watch-party-queue-badge').textContent === 'Queue (1)'
    && document.getElementById('watch-party-queue-list').textContent.includes('<img'));
  assert.equal((await player(b)).videoId, 'lofiStudy01');
  assert.equal(await isShown(b, 'watch-party-stage'), true);
  assert.deepEqual(await activityTraces(b), { found: [], pwned: undefined });

  // End at A: A tears down without the end toast, B shows it.
  await a.click('#btn-stop-watch-party');
  await a.click('#confirm-modal-action-btn');
  await b.waitForFunction(() => document.getElementById('watch-party-stage').style.display === 'none');
  await until(async () => (await toasts(b)).includes('Watch Together activity ended.'), 'end toast at B');
  assert.ok(!(await toasts(a)).includes('Watch Together activity ended.'));
  assert.equal(await isShown(b, 'call-video-grid-wrapper'), true);
  assert.equal(await player(b), null, 'the player is destroyed');

  // Leaving the call ends it without the toast.
  await a.click('#watch-party-results-list .yt-video-card .yt-play-now').catch(async () => {
    await openActivity(a, 'stage-watch-party-btn');
    await a.click('#watch-party-results-list .yt-video-card .yt-play-now');
  });
  await playerWith(b, (x) => x.videoId === 'lofiStudy01', 'second party');
  await until(async () => !(await toasts(b)).includes('Watch Together activity ended.'), 'earlier toast gone', 20000);
  await b.click('#stage-disconnect-btn');
  await b.waitForFunction(() => document.getElementById('watch-party-stage').style.display === 'none');
  assert.ok(!(await toasts(b)).includes('Watch Together activity ended.'));
  for (const p of [a, b]) assert.deepEqual(p.browser.errors, []);
});

test('watch party: the host leaves mid-video; the new host keeps the room in step and starts the next queued video', async () => {
  const { users: [, ben, cat], voice } = await seedCall(server, ['ann', 'ben', 'cat']);
  const a = await pageInCall(server, browsers, 'ann', voice.id);
  const b = await pageInCall(server, browsers, 'ben', voice.id);
  const c = await pageInCall(server, browsers, 'cat', voice.id);

  await openActivity(a, 'stage-watch-party-btn');
  await a.waitForFunction(() => document.querySelectorAll('#watch-party-results-list .yt-video-card').length > 0);
  await a.click('#watch-party-results-list .yt-video-card .yt-play-now');
  for (const p of [a, b, c]) await playerWith(p, (x) => x.videoId === 'lofiStudy01' && x.state === 1, 'playing');
  await a.fill('#watch-party-search-input', 'synthwave');
  await a.press('#watch-party-search-input', 'Enter');
  await a.waitForFunction(() => !document.getElementById('watch-party-results-list').textContent.includes('Lofi')
    && document.querySelectorAll('#watch-party-results-list .yt-video-card').length > 0);
  await a.click('#watch-party-results-list .yt-video-card .yt-queue');
  await c.waitForFunction(() => document.getElementById('watch-party-queue-badge').textContent === 'Queue (1)');
  const queuedId = server.controls.activitiesOf(voice.id).queue[0].videoId;
  assert.notEqual(queuedId, 'lofiStudy01');

  // The host leaves: both pages that stay name the new host.
  await a.click('#stage-disconnect-btn');
  for (const p of [b, c]) await p.waitForFunction(() => document.getElementById('watch-party-host-badge').textContent === 'Host: @ben');

  // The new host's heartbeats go out and move the follower: B's player runs
  // a second ahead (no seek report below 1.6 s), and C speeds up to catch it.
  await passSuppression(b);
  await passSuppression(c);
  await clearCalls(c);
  await b.evaluate(() => window.__ytStub.advance(1.0));
  await until(() => sent(server, 'watch-party-heartbeat', ben.id).length > 0, 'heartbeats of the new host');
  await playerWith(c, (x) => x.rate === 1.05 || x.calls.some((k) => k.startsWith('seekTo:')), 'C follows the new host');
  assert.deepEqual(sent(server, 'watch-party-heartbeat', cat.id), [], 'only the host beats');

  // The video ends at the new host: the queued one starts for everyone.
  await b.evaluate(() => window.__ytStub.current().userEnd());
  for (const p of [b, c]) await playerWith(p, (x) => x.videoId === queuedId && x.state === 1, 'the queued video plays');
  assert.equal(sent(server, 'watch-party-next', ben.id).length, 1);
  assert.deepEqual(sent(server, 'watch-party-next', cat.id), []);
  await c.waitForFunction(() => document.getElementById('watch-party-queue-badge').textContent === 'Queue (0)');
  for (const p of [b, c]) assert.deepEqual(p.browser.errors, []);
});

test('watch party: a stalled socket search falls back to HTTP; a party ended before the API loads leaves no player', async () => {
  const { users: [, ben], voice } = await seedCall(server, ['cal', 'ben']);
  const a = await pageInCall(server, browsers, 'cal', voice.id);
  await openActivity(a, 'stage-watch-party-btn');
  await a.waitForFunction(() => document.querySelectorAll('#watch-party-results-list .yt-video-card').length > 0);
  server.controls.stallSearches(true);
  await a.fill('#watch-party-search-input', 'ambient');
  await a.press('#watch-party-search-input', 'Enter');
  await a.waitForFunction(() => document.getElementById('watch-party-results-list').textContent.includes('Searching YouTube for "ambient"'));
  await a.browser.context.clock.fastForward(8100);
  await a.waitForFunction(() => document.getElementById('watch-party-results-list').textContent.includes('Relaxing ambient sounds'));
  server.controls.stallSearches(false);

  // B's player API is held back; the party ends before it arrives.
  const b = await pageInCall(server, browsers, 'ben', null, { holdYouTube: true });
  await joinCall(b, voice.id);
  await a.click('#watch-party-results-list .yt-video-card .yt-play-now');
  await waitShown(b, 'watch-party-stage');
  await until(async () => b.browser.youTubeRequests > 0, 'API requested');
  await a.click('#btn-stop-watch-party');
  await a.click('#confirm-modal-action-btn');
  await b.waitForFunction(() => document.getElementById('watch-party-stage').style.display === 'none');
  b.browser.releaseYouTube();
  await b.waitForFunction(() => !!window.YT && !!window.__ytStub);
  await b.browser.context.clock.fastForward(1000);
  assert.equal(await b.evaluate(() => window.__ytStub.created), 0, 'no player after the party ended');
  assert.equal(await b.evaluate(() => document.querySelectorAll('#watch-party-player-target *').length), 0);
  // The one party was A's, and B's page, which never had a player, sent nothing of it.
  assert.equal(sent(server, 'watch-party-start').length, 1);
  for (const event of ['watch-party-start', 'watch-party-sync', 'watch-party-heartbeat', 'watch-party-next']) {
    assert.deepEqual(sent(server, event, ben.id), [], event);
  }
});

test('switching with Browse Together: co-browse closes the parties locally; a party or the arcade closes co-browse', async () => {
  const { users: [ann], voice } = await seedCall(server, ['ann', 'ben']);
  const a = await pageInCall(server, browsers, 'ann', voice.id);
  const b = await pageInCall(server, browsers, 'ben', voice.id);
  const hidden = (page, id) => page.waitForFunction((x) => document.getElementById(x).style.display === 'none', id);

  await openActivity(a, 'stage-watch-party-btn');
  await a.waitForFunction(() => document.querySelectorAll('#watch-party-results-list .yt-video-card').length > 0);
  await a.click('#watch-party-results-list .yt-video-card .yt-play-now');
  for (const p of [a, b]) await playerWith(p, (x) => x.videoId === 'lofiStudy01' && x.state === 1, 'playing');

  // Browse Together at A ends A's watch party there only, without the end toast.
  await openActivity(a, 'stage-cobrowse-btn');
  await waitShown(a, 'cobrowse-stage');
  await hidden(a, 'watch-party-stage');
  assert.equal(await player(a), null);
  assert.ok(!(await toasts(a)).includes('Watch Together activity ended.'));
  assert.equal(sent(server, 'watch-party-stop', ann.id).length, 0);
  await waitShown(b, 'cobrowse-stage');
  assert.equal((await player(b)).videoId, 'lofiStudy01', "B's party goes on");

  // Listen-together at A closes its co-browse locally; co-browse again closes the party locally.
  await openActivity(a, 'stage-spotify-party-btn');
  await waitShown(a, 'spotify-party-stage');
  await hidden(a, 'cobrowse-stage');
  await openActivity(a, 'stage-cobrowse-btn');
  await waitShown(a, 'cobrowse-stage');
  await hidden(a, 'spotify-party-stage');
  assert.ok(await a.evaluate(() => {
    const f = document.getElementById('spotify-party-iframe');
    return !f || f.src === 'about:blank';
  }), 'the embed is gone');
  assert.equal(sent(server, 'spotify-party-stop', ann.id).length, 0);
  assert.equal(sent(server, 'cobrowse-stop', ann.id).length, 0);

  // The arcade closes co-browse locally; a peer's co-browse closes the arcade.
  await openActivity(a, 'stage-games-btn');
  await waitShown(a, 'games-activity-stage');
  await hidden(a, 'cobrowse-stage');
  await waitShown(b, 'games-activity-stage');
  await openActivity(b, 'stage-cobrowse-btn');
  await waitShown(a, 'cobrowse-stage');
  await hidden(a, 'games-activity-stage');

  // A watch party being shown closes co-browse, on both.
  await openActivity(a, 'stage-watch-party-btn');
  await a.waitForFunction(() => document.querySelectorAll('#watch-party-results-list .yt-video-card').length > 0);
  await a.click('#watch-party-results-list .yt-video-card .yt-play-now');
  for (const p of [a, b]) {
    await playerWith(p, (x) => x.state === 1, 'playing again');
    await hidden(p, 'cobrowse-stage');
    assert.equal(await isShown(p, 'watch-party-stage'), true);
    assert.deepEqual(await activityTraces(p), { found: [], pwned: undefined });
    assert.deepEqual(p.browser.errors, []);
  }
});
