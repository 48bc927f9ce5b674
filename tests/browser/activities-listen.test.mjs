// Listen-together end to end: two users in one call (a third joins late),
// the music embed stood in for by stubs/spotify-embed.html at its own origin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isShown, waitShown } from './helpers.mjs';
import { callSuite } from './call-helpers.mjs';
import { seedCall, pageInCall, embedFrame, openActivity, sent, activityTraces, until } from './activity-helpers.mjs';

let server;
const browsers = [];
callSuite((s) => {
  server = s;
}, { browsers });

const TOP_HITS = '37i9dQZF1DXcBWIGoYBM5M';
const TRACK_2 = '7qiZfU4dY1lWllzX7mPBI3';
const commands = (frame) => frame.evaluate(() => window.__embed.commands());
const clearCommands = (frame) => frame.evaluate(() => { window.__embed.st.commands.length = 0; });
const waitCommand = (frame, cmd, timeout = 10000) =>
  until(async () => ((await commands(frame).catch(() => [])).includes(cmd) ? commands(frame) : null), `embed command ${cmd}`, timeout);
const waitSent = (event, userId, pred, timeout = 10000) => until(() => sent(server, event, userId).find(pred), `${event} sent`, timeout);
// Lets the page's suppression windows (at most 1.5 s) pass on its clock.
const passSuppression = (page) => page.browser.context.clock.fastForward(1600);

test('listen-together: presets, track list, pauses, heartbeat drift, late joiner, re-sync and hostile input', async () => {
  const { users: [ann, ben, cat], voice } = await seedCall(server, ['ann', 'ben', 'cat']);
  const a = await pageInCall(server, browsers, 'ann', voice.id);
  const b = await pageInCall(server, browsers, 'ben', voice.id);

  // A starts from the launcher card, then picks a preset: both play it.
  await openActivity(a, 'stage-spotify-party-btn');
  await waitShown(a, 'spotify-party-stage');
  await a.click(`.spotify-preset-pill[data-id="${TOP_HITS}"]`);
  await embedFrame(a, { type: 'playlist', id: TOP_HITS });
  await waitShown(b, 'spotify-party-stage');
  await embedFrame(b, { type: 'playlist', id: TOP_HITS });
  assert.equal(await isShown(b, 'call-video-grid-wrapper'), false, 'the party covers the call grid');
  assert.equal(await b.textContent('#spotify-party-host-tag'), 'Host: @ann');

  // The track list, from the server's resolve.
  await b.waitForFunction(() => document.querySelectorAll('#spotify-party-tracks-list .spotify-track-row').length === 3);
  assert.equal(await b.textContent('#spotify-party-tracks-heading'), "🎵 TODAY'S TOP HITS (3 SONGS)");
  await a.waitForFunction(() => document.querySelectorAll('#spotify-party-tracks-list .spotify-track-row').length === 3);

  // A row clicked at A loads that track at B.
  await a.click('#tab-spotify-tracklist');
  await a.click(`.spotify-track-row[data-track-id="${TRACK_2}"]`);
  const frameB = await embedFrame(b, { type: 'track', id: TRACK_2 });
  const frameA = await embedFrame(a, { type: 'track', id: TRACK_2 });
  await b.waitForFunction((id) => document.querySelector(`.spotify-track-row[data-track-id="${id}"]`)?.classList.contains('active'), TRACK_2);

  // A pause of A's embed by its user pauses B.
  await passSuppression(a);
  await frameA.evaluate(() => window.__embed.userPlay());
  await passSuppression(a);
  await clearCommands(frameB);
  await frameA.evaluate(() => window.__embed.userPause());
  await waitCommand(frameB, 'pause');
  assert.equal((await waitSent('spotify-party-sync', ann.id, (p) => p.action === 'pause')).channelId, voice.id);

  // Heartbeats at B: a drift of 2.5 s is left alone, 3.5 s seeks; another
  // user's heartbeat and another call's are ignored.
  await passSuppression(b);
  await frameB.evaluate(() => window.__embed.userSeek(40));
  await waitSent('spotify-party-sync', ben.id, (p) => p.action === 'seek' && p.positionSec === 40);
  await passSuppression(b);
  const beat = (positionSec, extra = {}) => server.controls.emitToUser(ben.id, 'spotify-party-heartbeat', {
    channelId: voice.id, positionSec, isPlaying: false, activeTrackId: '', hostId: ann.id, ...extra,
  });
  await clearCommands(frameB);
  beat(42.5, { isPlaying: true });
  await waitCommand(frameB, 'resume'); // B was paused: it resumes
  assert.ok(!(await commands(frameB)).some((c) => c.startsWith('seek')), 'no seek for 2.5 s');
  await passSuppression(b);
  beat(60, { isPlaying: true, hostId: cat.id });
  beat(60, { isPlaying: true, channelId: 'ch-elsewhere' });
  beat(43.5, { isPlaying: true });
  await waitCommand(frameB, 'seek:43');
  assert.ok(!(await commands(frameB)).includes('seek:60'), 'only the host of this call is followed');

  // A late joiner whose party is at 95 s seeks there once.
  const music = server.ctx.activities.get(voice.id).music;
  music.positionSec = 95;
  music.isPlaying = true;
  const c = await pageInCall(server, browsers, 'cat', voice.id);
  const frameC = await embedFrame(c, { type: 'track', id: TRACK_2 });
  await waitCommand(frameC, 'seek:95');
  await c.waitForFunction(() => document.querySelectorAll('#spotify-party-tracks-list .spotify-track-row').length === 3);
  await frameC.evaluate(() => window.__embed.report());
  assert.deepEqual((await commands(frameC)).filter((x) => x.startsWith('seek')), ['seek:95']);

  // Re-sync sends the known position, not the start's.
  await passSuppression(a);
  await frameA.evaluate(() => window.__embed.userSeek(70));
  await waitSent('spotify-party-sync', ann.id, (p) => p.action === 'seek' && p.positionSec === 70);
  await a.click('#btn-spotify-party-resync');
  const resync = await waitSent('spotify-party-start', ann.id, (p) => p.positionSec === 70);
  assert.equal(resync.activeTrackId, TRACK_2);
  assert.equal(resync.isPlaying, false);

  // Messages from the page itself, another frame of the embed's origin, or a
  // frame of another origin are not the embed's.
  await passSuppression(b);
  const before = sent(server, 'spotify-party-sync', ben.id).length;
  await b.evaluate(() => {
    window.__done = 0;
    window.addEventListener('message', (e) => { if (e.data === 'done') window.__done += 1; });
    window.postMessage({ type: 'playback_update', payload: { isPaused: false, position: 999000, playingURI: 'spotify:track:4uLU6hMCjMI75M1A2tKUQC' } }, '*');
    for (const src of ['https://open.spotify.com/embed/track/4uLU6hMCjMI75M1A2tKUQC', 'https://evil.example/embed/track/4uLU6hMCjMI75M1A2tKUQC']) {
      const f = document.createElement('iframe');
      f.className = 'test-foreign-frame';
      f.src = src;
      document.body.appendChild(f);
    }
  });
  for (const host of ['open.spotify.com', 'evil.example']) {
    const frame = await (async () => {
      for (;;) {
        const f = b.frames().find((x) => x.url().startsWith(`https://${host}/embed/track/4uLU`));
        if (f && (await f.evaluate(() => !!window.__embed).catch(() => false))) return f;
        await new Promise((r) => setTimeout(r, 100));
      }
    })();
    await frame.evaluate(() => {
      window.__embed.userSeek(999);
      parent.postMessage('done', '*');
    });
  }
  await b.waitForFunction(() => window.__done === 2);
  assert.equal(sent(server, 'spotify-party-sync', ben.id).length, before, 'nothing was reported');
  await b.evaluate(() => document.querySelectorAll('.test-foreign-frame').forEach((f) => f.remove()));

  // Hostile records change nothing and leave no markup behind.
  const hostile = '<img src=x onerror="window.__pwned=1" class="injected">';
  server.controls.emitToUser(ben.id, 'spotify-party-started', { channelId: voice.id, entityType: 'playlist', entityId: '"><img src=x onerror=alert(1)>', title: hostile });
  server.controls.emitToUser(ben.id, 'spotify-party-started', { channelId: voice.id, entityType: 'javascript:alert(1)//', entityId: TOP_HITS });
  server.controls.emitToUser(ben.id, 'spotify-party-started', { channelId: 'ch-elsewhere', entityType: 'album', entityId: '6DEjYFkNZh67HP7R9PSZvv' });
  server.controls.emitToUser(ben.id, 'spotify-party-synced', { channelId: voice.id, action: 'track', activeTrackId: 'javascript:alert(1)', byUserId: ann.id, byUsername: hostile });
  server.controls.emitToUser(ben.id, 'spotify-party-stopped', { channelId: 'ch-elsewhere' });
  await embedFrame(b, { type: 'track', id: TRACK_2 });
  assert.equal(await isShown(b, 'spotify-party-stage'), true);
  assert.deepEqual(await activityTraces(b), { found: [], pwned: undefined });

  // A re-sync by a member who is not the host makes them the host on every
  // page, their own included, and their heartbeats go out.
  await b.click('#btn-spotify-party-resync');
  for (const p of [a, b, c]) await p.waitForFunction(() => document.getElementById('spotify-party-host-tag').textContent === 'Host: @ben');
  await passSuppression(b);
  await (await embedFrame(b, { type: 'track', id: TRACK_2 })).evaluate(() => window.__embed.userPlay());
  await waitSent('spotify-party-heartbeat', ben.id, (p) => p.channelId === voice.id, 15000);

  // End at A closes it everywhere.
  await a.click('#btn-stop-spotify-party');
  await b.waitForFunction(() => document.getElementById('spotify-party-stage').style.display === 'none');
  assert.equal(await isShown(b, 'call-video-grid-wrapper'), true);
  for (const p of [a, b, c]) assert.deepEqual(p.browser.errors, []);
});

test('listen-together search: the socket search, a link, and the HTTP fallback when the socket stalls', async () => {
  const { voice } = await seedCall(server, ['dot']);
  const a = await pageInCall(server, browsers, 'dot', voice.id);
  await openActivity(a, 'stage-spotify-party-btn');
  await a.waitForFunction(() => document.querySelectorAll('#spotify-party-search-list .spotify-search-card').length >= 1);
  await a.fill('#spotify-party-url-input', 'neon');
  await a.press('#spotify-party-url-input', 'Enter');
  await a.waitForFunction(() => [...document.querySelectorAll('.spotify-search-card')].some((c) => c.textContent.includes('Neon Drive')));
  assert.ok((await a.textContent('.spotify-search-card')).includes('💿 Album'));

  // A link starts that entity at once.
  await a.fill('#spotify-party-url-input', 'https://open.spotify.com/album/6DEjYFkNZh67HP7R9PSZvv?si=x');
  await a.press('#spotify-party-url-input', 'Enter');
  await embedFrame(a, { type: 'album', id: '6DEjYFkNZh67HP7R9PSZvv' });

  // A stalled socket search falls back to HTTP after 8 s (on the page's clock).
  server.controls.stallSearches(true);
  await a.fill('#spotify-party-url-input', 'lofi');
  await a.press('#spotify-party-url-input', 'Enter');
  await a.waitForFunction(() => document.getElementById('spotify-party-search-list').textContent.includes('Searching Spotify for "lofi"'));
  await a.browser.context.clock.fastForward(8100);
  await a.waitForFunction(() => [...document.querySelectorAll('.spotify-search-card')].some((c) => c.textContent.includes('Lofi Beats')));
  server.controls.stallSearches(false);
  assert.deepEqual(await activityTraces(a), { found: [], pwned: undefined });
});
