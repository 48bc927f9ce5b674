// Stage arcade and soundboard end to end: two users in one call against the
// test server's small deterministic games; the pages' oscillators are counted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isShown, waitShown } from './helpers.mjs';
import { callSuite } from './call-helpers.mjs';
import { seedCall, pageInCall, openActivity, sent, activityTraces, until } from './activity-helpers.mjs';

let server;
const browsers = [];
callSuite((s) => {
  server = s;
}, { browsers });

// Every oscillator the page starts, by frequency.
const TONE_COUNTER = `(() => {
  window.__tones = [];
  const start = OscillatorNode.prototype.start;
  OscillatorNode.prototype.start = function (...args) {
    window.__tones.push(Math.round(this.frequency.value));
    return start.apply(this, args);
  };
})();`;
const tones = (page) => page.evaluate(() => window.__tones.slice());
const arcadeShown = (page) => isShown(page, 'games-activity-stage');

test('soundboard: the presser hears the echo only, labels replace each other and fade, and outside a call it plays at once', async () => {
  const { users: [ann], voice } = await seedCall(server, ['ann', 'ben']);
  const a = await pageInCall(server, browsers, 'ann', voice.id, { initScripts: [TONE_COUNTER] });
  const b = await pageInCall(server, browsers, 'ben', voice.id, { initScripts: [TONE_COUNTER] });
  await waitShown(a, 'stage-soundboard-btn');
  await a.click('#stage-soundboard-btn');
  await waitShown(a, 'soundboard-popover');
  await a.click('.soundboard-btn[data-sound="coin"]');
  await until(async () => (await tones(b)).includes(988), 'coin at B');
  await until(async () => (await tones(a)).includes(988), 'coin at A from the echo');
  assert.deepEqual((await tones(a)).filter((f) => f === 988), [988], 'one coin at A: none before the echo');
  assert.equal(sent(server, 'play-soundboard', ann.id).length, 1);
  await b.waitForFunction((id) => document.querySelector(`#call-card-${id} .soundboard-avatar-float`)?.textContent === '🪙 +1 Coin!', ann.id);

  // A second sound of the same user replaces the label; it goes after 1850 ms.
  server.controls.emitToUser(server.controls.accountByName('ben').id, 'soundboard-played', { channelId: voice.id, userId: ann.id, username: 'ann', soundId: 'airhorn' });
  await b.waitForFunction((id) => document.querySelector(`#call-card-${id} .soundboard-avatar-float`)?.textContent === '📣 Airhorn!', ann.id);
  assert.equal(await b.evaluate((id) => document.querySelectorAll(`#call-card-${id} .soundboard-avatar-float`).length, ann.id), 1);
  await b.browser.context.clock.fastForward(1900);
  await b.waitForFunction((id) => !document.querySelector(`#call-card-${id} .soundboard-avatar-float`), ann.id);

  // Another call's sound, a hostile name and an unknown id.
  const before = (await tones(b)).length;
  const benId = server.controls.accountByName('ben').id;
  server.controls.emitToUser(benId, 'soundboard-played', { channelId: 'ch-elsewhere', userId: ann.id, username: 'x', soundId: 'coin' });
  server.controls.emitToUser(benId, 'soundboard-played', { channelId: voice.id, userId: '"><img src=x onerror=window.__pwned=1>', username: '<b class="injected">x</b>', soundId: '<script>' });
  await until(async () => (await b.evaluate(() => [...document.querySelectorAll('.toast-text')].some((t) => t.textContent.includes('🔊 Sound')))), 'unknown sound toast');
  assert.equal((await tones(b)).length, before);
  assert.deepEqual(await activityTraces(b), { found: [], pwned: undefined });

  // Outside a call the sound plays at once.
  await a.click('#stage-disconnect-btn');
  await a.waitForFunction(() => getComputedStyle(document.getElementById('call-stage-screen')).display === 'none');
  await a.evaluate(() => document.querySelector('.soundboard-btn[data-sound="fanfare"]').click());
  await until(async () => (await tones(a)).includes(523), 'fanfare outside a call');
  assert.equal(sent(server, 'play-soundboard', ann.id).length, 1);
  for (const p of [a, b]) assert.deepEqual(p.browser.errors, []);
});

test('stage arcade: scramble, chess highlights, drawing, dismissal, exit, and switching activities', async () => {
  const { users: [ann, ben], voice } = await seedCall(server, ['ann', 'ben']);
  const a = await pageInCall(server, browsers, 'ann', voice.id);
  const b = await pageInCall(server, browsers, 'ben', voice.id);

  // An empty arcade starts a word scramble, on both.
  await openActivity(a, 'stage-games-btn');
  for (const p of [a, b]) await p.waitForFunction(() => document.getElementById('games-main-board').textContent.includes('UNSCRAMBLE THE WORD'));
  assert.equal(sent(server, 'stage-game-start', ann.id)[0].gameType, 'scramble');
  assert.equal(await a.evaluate(() => document.activeElement && document.activeElement.id), 'game-guess-input');

  // The guess input does not take the focus from another text field on a redraw.
  await a.evaluate(() => {
    const t = document.createElement('textarea');
    t.id = 'test-composer';
    document.body.appendChild(t);
    t.focus();
  });
  await b.fill('#game-guess-input', server.controls.gameWord(voice.id).toLowerCase());
  await b.press('#game-guess-input', 'Enter');
  for (const p of [a, b]) await p.waitForFunction(() => document.getElementById('games-scoreboard-list').textContent.includes('ben10 pts'));
  assert.equal(await a.evaluate(() => document.activeElement.id), 'test-composer');
  assert.ok((await a.textContent('#games-main-board')).includes('🎉 @ben solved "PLANET"!'));

  // Chess: the selected pawn's squares are highlighted; a move elsewhere is still sent.
  await a.click('.game-tab-btn[data-game="chess"]');
  await a.waitForFunction(() => document.querySelectorAll('.chess-square').length === 64);
  await a.click('.chess-square[data-r="6"][data-c="4"]');
  const targets = await a.evaluate(() => [...document.querySelectorAll('.chess-square.legal-target')].map((e) => `${e.dataset.r},${e.dataset.c}`));
  assert.deepEqual(targets, ['4,4', '5,4']);
  assert.ok(await a.evaluate(() => document.querySelector('.chess-square[data-r="6"][data-c="4"]').classList.contains('selected')));
  await a.click('.chess-square[data-r="3"][data-c="4"]');
  await until(() => sent(server, 'stage-game-action', ann.id).find((p) => p.action === 'move'), 'move sent');
  assert.deepEqual(sent(server, 'stage-game-action', ann.id).find((p) => p.action === 'move').payload, { fromR: 6, fromC: 4, toR: 3, toC: 4 });
  await a.click('.chess-square[data-r="6"][data-c="4"]');
  await a.click('.chess-square[data-r="4"][data-c="4"]');
  await b.waitForFunction(() => document.querySelector('.chess-square[data-r="4"][data-c="4"] .chess-piece-w') && document.querySelector('.chess-square[data-r="4"][data-c="4"]').classList.contains('last-move'));

  // Draw and guess: A draws, B's canvas shows it; Clear empties both.
  await a.click('.game-tab-btn[data-game="skribbl"]');
  await a.waitForFunction(() => document.getElementById('skribbl-canvas') && document.getElementById('games-main-board').textContent.includes('SECRET WORD'));
  await b.waitForFunction(() => document.getElementById('skribbl-canvas') && document.getElementById('games-main-board').textContent.includes('WORD: _ _ _ _ _'));
  const inked = (p) => p.evaluate(() => {
    const c = document.getElementById('skribbl-canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] < 200) n++;
    return n;
  });
  const box = await (await a.$('#skribbl-canvas')).boundingBox();
  await a.mouse.move(box.x + 40, box.y + 40);
  await a.mouse.down();
  for (let i = 1; i <= 5; i++) await a.mouse.move(box.x + 40 + i * 30, box.y + 40 + i * 10);
  await a.mouse.up();
  await until(async () => (await inked(b)) > 50, 'strokes at B');
  // Hostile strokes and another call's are dropped or clamped, never break
  // drawing. A green marker stroke, sent last, shows that everything before
  // it was handled (events arrive in order).
  const benId = ben.id;
  const pixel = (p, x, y) => p.evaluate(([px, py]) => [...document.getElementById('skribbl-canvas').getContext('2d').getImageData(px, py, 1, 1).data].slice(0, 3), [x, y]);
  const before = await inked(b);
  const hostileStrokes = [
    { channelId: voice.id, stroke: { x0: 'a', y0: 1, x1: 2, y1: 2, color: '#ff0000' } }, // not a number: dropped
    { channelId: voice.id, stroke: { x0: 430, y0: 10, x1: '450', y1: 10, size: 20, color: '#ff0000' } }, // a number as text: dropped
    { channelId: 'ch-elsewhere', stroke: { x0: 380, y0: 20, x1: 450, y1: 20, size: 20, color: '#ff0000' } }, // another call's
    // Far outside the canvas, a huge width and a hostile colour: clamped to the canvas, 40 wide, the default ink.
    { channelId: voice.id, stroke: { x0: 0, y0: 0, x1: 1e9, y1: 1e9, size: 1e9, color: 'url(javascript:alert(1))' } },
    { channelId: voice.id, stroke: { x0: 10, y0: 240, x1: 40, y1: 240, size: 8, color: '#00ff00' } },
  ];
  server.controls.emitToUser(benId, 'stage-game-draw-clear', { channelId: 'ch-elsewhere' });
  for (const p of hostileStrokes) server.controls.emitToUser(benId, 'stage-game-draw-stroke', p);
  await until(async () => (await pixel(b, 25, 240)).join() === '0,255,0', 'the marker stroke at B');
  assert.deepEqual(await pixel(b, 440, 10), [255, 255, 255], 'the dropped strokes drew nothing');
  assert.deepEqual(await pixel(b, 415, 20), [255, 255, 255], "another call's stroke drew nothing");
  assert.deepEqual(await pixel(b, 455, 255), [0x11, 0x18, 0x27], 'the far stroke ends at the corner in the default ink');
  assert.deepEqual(await pixel(b, 230, 20), [255, 255, 255], 'the huge width is clamped');
  assert.ok((await inked(b)) > before, "another call's clear cleared nothing");
  await a.click('text=🧹 Clear');
  for (const p of [a, b]) await until(async () => (await inked(p)) === 0, 'cleared canvas');

  // A game closed locally does not reopen on its next state; a new game does.
  await openActivity(b, 'stage-games-btn');
  assert.equal(await arcadeShown(b), false);
  await a.mouse.move(box.x + 100, box.y + 100);
  await a.mouse.down();
  await a.mouse.move(box.x + 150, box.y + 120);
  await a.mouse.up();
  server.controls.emitToUser(benId, 'stage-game-state', { ...server.controls.gameState(voice.id), lastEvent: 'same game' });
  await until(() => sent(server, 'stage-game-draw', ann.id).length >= 6, 'strokes sent');
  assert.equal(await arcadeShown(b), false, 'the dismissed game stays closed');
  await a.click('.game-tab-btn[data-game="connect4"]');
  await waitShown(b, 'games-activity-stage');
  await b.waitForFunction(() => document.querySelectorAll('.connect4-cell').length === 42);
  assert.ok((await b.textContent('#games-main-board')).includes('🔴 Red: ann'));

  // Hostile state: names and events as text.
  const hostile = '<img src=x onerror="window.__pwned=1" class="injected">';
  server.controls.emitToUser(benId, 'stage-game-state', {
    ...server.controls.gameState(voice.id), lastEvent: hostile, player1: { id: ann.id, username: hostile }, scores: { [hostile]: { username: hostile, score: 1 } },
  });
  await b.waitForFunction(() => document.getElementById('games-main-board').textContent.includes('<img'));
  assert.deepEqual(await activityTraces(b), { found: [], pwned: undefined });

  // Exit stops the game for both.
  await a.click('#game-close-btn');
  await b.waitForFunction(() => document.getElementById('games-activity-stage').style.display === 'none');
  assert.equal(server.controls.gameState(voice.id), null);

  // Switching: the arcade hides listen-together, which comes back when it closes;
  // a listen-together party closes the arcade.
  await openActivity(a, 'stage-spotify-party-btn');
  await waitShown(b, 'spotify-party-stage');
  await openActivity(b, 'stage-games-btn');
  await waitShown(b, 'games-activity-stage');
  assert.equal(await isShown(b, 'spotify-party-stage'), false);
  await openActivity(b, 'stage-games-btn');
  await waitShown(b, 'spotify-party-stage');
  await openActivity(b, 'stage-games-btn');
  await waitShown(b, 'games-activity-stage');
  // B's empty arcade started a scramble, which opened A's arcade too.
  await waitShown(a, 'games-activity-stage');
  await openActivity(a, 'stage-games-btn');
  await waitShown(a, 'spotify-party-stage');
  await a.click('.spotify-preset-pill[data-id="37i9dQZF1DXcBWIGoYBM5M"]');
  await b.waitForFunction(() => document.getElementById('games-activity-stage').style.display === 'none');
  await waitShown(b, 'spotify-party-stage');
  for (const p of [a, b]) assert.deepEqual(p.browser.errors, []);
});
