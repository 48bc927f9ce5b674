// The test chat server's rules for the shared activities of a call, driven by
// real socket.io clients on loopback: the sender must be in the call its
// channelId names, broadcasts reach that call only and carry its channel,
// heartbeats and the next video come only from the host, ids are checked,
// strokes come only from the drawer, checked and capped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverSuite, next, silent, ask } from './socket-clients.mjs';
import { MAX_STROKES } from '../../web/src/activities/games-logic.js';

let server;
const { user } = serverSuite((s) => {
  server = s;
});

// Four users: a and b in one voice channel, c in a second channel of the same
// server, d in no call.
async function rooms() {
  const [a, b, c, d] = [await user('ann'), await user('ben'), await user('cat'), await user('dan')];
  const ctl = server.controls;
  const srv = ctl.createServer(a.id, { name: 'Guild' });
  srv.categories[1].channels.push({ id: 'ch-two', name: 'two', type: 'voice', topic: '', isPrivate: false, allowedRoles: [], rolePermissions: {}, userLimit: 0 });
  for (const u of [a, b, c, d]) ctl.addMember(srv.id, u.id);
  const one = srv.categories[1].channels[0].id;
  for (const [u, ch] of [[a, one], [b, one], [c, 'ch-two']]) {
    const got = next(u.socket, 'voice-channel-joined');
    u.socket.emit('join-voice', { serverId: srv.id, channelId: ch });
    assert.ok((await got).payload, `${u.name} joined`);
  }
  return { a, b, c, d, one, two: 'ch-two', srv };
}

const video = (videoId = 'lofiStudy01', extra = {}) => ({ videoId, title: 'T', channel: 'C', thumbnail: '/t.jpg', ...extra });

test('watch party: only members of the call start, sync and stop it; broadcasts carry the channel and the server stamps', async () => {
  const { a, b, c, d, one } = await rooms();
  // Senders outside the call, or naming another call, change nothing.
  for (const [u, channelId] of [[d, one], [c, one], [a, 'ch-two'], [a, undefined]]) {
    u.socket.emit('watch-party-start', { channelId, video: video() });
  }
  await silent(b.socket, 'watch-party-started');
  assert.equal(server.controls.activitiesOf(one), null);

  const got = next(b.socket, 'watch-party-started');
  const other = next(c.socket, 'watch-party-started', 400);
  a.socket.emit('watch-party-start', { channelId: one, video: video('lofiStudy01', { hostId: b.id, hostName: 'forged' }) });
  const party = (await got).payload;
  assert.equal(party.channelId, one);
  assert.equal(party.videoId, 'lofiStudy01');
  assert.equal(party.hostId, a.id, 'the host is the sender, whatever the payload says');
  assert.equal(party.hostName, 'ann');
  assert.equal((await other).event, 'timeout', 'another call hears nothing');

  const synced = next(b.socket, 'watch-party-synced');
  const echo = next(a.socket, 'watch-party-synced');
  const before = Date.now();
  a.socket.emit('watch-party-sync', { channelId: one, action: 'seek', currentTime: 42, isPlaying: true, byUserId: b.id, timestamp: 1 });
  const s = (await synced).payload;
  assert.equal(s.byUserId, a.id);
  assert.equal(s.channelId, one);
  assert.ok(s.timestamp >= before, 'the server stamps the time');
  assert.equal(s.currentTime, 42);
  assert.equal((await echo).payload.byUserId, a.id, 'the sender hears its own change, marked as its own');

  // Bad syncs are dropped.
  for (const bad of [
    { action: 'jump', currentTime: 1 },
    { action: 'seek', currentTime: -1 },
    { action: 'seek', currentTime: Number.NaN },
    { action: 'seek', currentTime: '5' },
    { action: 'rate', currentTime: 1, playbackRate: 100 },
  ]) a.socket.emit('watch-party-sync', { channelId: one, ...bad });
  await silent(b.socket, 'watch-party-synced');

  // The answers of a join carry the party.
  const rejoin = await ask(b.socket, 'rejoin-voice', { channelId: one, serverId: server.controls.callRooms()[0].serverId });
  assert.equal(rejoin.watchParty.videoId, 'lofiStudy01');
  assert.equal((await ask(b.socket, 'watch-party-get', { channelId: one })).videoId, 'lofiStudy01');
  assert.equal(await ask(c.socket, 'watch-party-get', { channelId: one }), null, 'another call cannot read it');

  const stopped = next(b.socket, 'watch-party-stopped');
  c.socket.emit('watch-party-stop', { channelId: one });
  await silent(b.socket, 'watch-party-stopped');
  b.socket.emit('watch-party-stop', { channelId: one });
  assert.equal((await stopped).payload.channelId, one);
});

test('watch party: heartbeats and the next video only from the host; ids and queue indexes checked', async () => {
  const { a, b, one } = await rooms();
  const started = next(b.socket, 'watch-party-started');
  a.socket.emit('watch-party-start', { channelId: one, video: video() });
  await started;

  b.socket.emit('watch-party-heartbeat', { channelId: one, currentTime: 99, isPlaying: true, playbackRate: 1 });
  await silent(a.socket, 'watch-party-heartbeat');
  const hb = next(b.socket, 'watch-party-heartbeat');
  a.socket.emit('watch-party-heartbeat', { channelId: one, currentTime: 12.5, isPlaying: true, playbackRate: 1, hostId: b.id });
  const beat = (await hb).payload;
  assert.deepEqual([beat.hostId, beat.currentTime, beat.channelId], [a.id, 12.5, one]);
  assert.ok(Number.isFinite(beat.timestamp));

  // Queue: only valid ids; remove by a whole index in range.
  for (const v of [video('short'), video('lofiStudy01"<x'), { title: 'no id' }, null]) a.socket.emit('watch-party-queue-add', { channelId: one, video: v });
  await silent(b.socket, 'watch-party-queue-updated');
  const q = next(b.socket, 'watch-party-queue-updated');
  a.socket.emit('watch-party-queue-add', { channelId: one, video: video('synthWave02', { addedBy: 'forged' }) });
  assert.deepEqual((await q).payload.queue.map((v) => [v.videoId, v.addedBy]), [['synthWave02', 'ann']]);
  for (const index of [-1, 1, 0.5, '0']) b.socket.emit('watch-party-queue-remove', { channelId: one, index });
  await silent(a.socket, 'watch-party-queue-updated');

  // The next video: from the host only, taken from the queue.
  b.socket.emit('watch-party-next', { channelId: one });
  await silent(a.socket, 'watch-party-started');
  const nextVideo = next(b.socket, 'watch-party-started');
  a.socket.emit('watch-party-next', { channelId: one });
  assert.equal((await nextVideo).payload.videoId, 'synthWave02');
  assert.deepEqual(server.controls.activitiesOf(one).queue, []);
});

test('listen-together: member senders, checked types and ids, host-only heartbeats, the party in join answers', async () => {
  const { a, b, c, d, one } = await rooms();
  const good = { channelId: one, entityType: 'playlist', entityId: '37i9dQZF1DWWQRwui0ExPn', title: 'x', subtitle: 'y', activeTrackId: '' };
  for (const [u, p] of [
    [d, good], [c, good],
    [a, { ...good, entityType: 'javascript' }],
    [a, { ...good, entityId: '../../x' }],
    [a, { ...good, entityId: 'short' }],
  ]) u.socket.emit('spotify-party-start', p);
  await silent(b.socket, 'spotify-party-started');

  const started = next(b.socket, 'spotify-party-started');
  a.socket.emit('spotify-party-start', { ...good, activeTrackId: '<img src=x>', hostId: b.id });
  const party = (await started).payload;
  assert.deepEqual([party.hostId, party.hostName, party.activeTrackId, party.channelId], [a.id, 'ann', '', one]);

  // Syncs: a track needs a valid id; names and ids come from the server.
  b.socket.emit('spotify-party-sync', { channelId: one, action: 'track', activeTrackId: 'javascript:alert(1)', positionSec: 0 });
  b.socket.emit('spotify-party-sync', { channelId: one, action: 'explode' });
  await silent(a.socket, 'spotify-party-synced');
  const synced = next(a.socket, 'spotify-party-synced');
  b.socket.emit('spotify-party-sync', { channelId: one, action: 'track', activeTrackId: '4uLU6hMCjMI75M1A2tKUQC', activeTrackTitle: 'Never Far', positionSec: 0, isPlaying: true, byUsername: 'forged' });
  const s = (await synced).payload;
  assert.deepEqual([s.byUserId, s.byUsername, s.activeTrackId, s.channelId], [b.id, 'ben', '4uLU6hMCjMI75M1A2tKUQC', one]);

  b.socket.emit('spotify-party-heartbeat', { channelId: one, positionSec: 50, isPlaying: true });
  await silent(a.socket, 'spotify-party-heartbeat');
  const hb = next(b.socket, 'spotify-party-heartbeat');
  a.socket.emit('spotify-party-heartbeat', { channelId: one, positionSec: 50, isPlaying: true, activeTrackId: '' });
  assert.deepEqual(((p) => [p.hostId, p.positionSec, p.channelId])((await hb).payload), [a.id, 50, one]);

  const rejoin = await ask(b.socket, 'rejoin-voice', { channelId: one, serverId: server.controls.callRooms()[0].serverId });
  assert.equal(rejoin.spotifyParty.entityId, '37i9dQZF1DWWQRwui0ExPn');
  assert.equal(await ask(d.socket, 'spotify-party-get', { channelId: one }), null);

  const stopped = next(a.socket, 'spotify-party-stopped');
  b.socket.emit('spotify-party-stop', { channelId: one });
  assert.equal((await stopped).payload.channelId, one);
});

test('host changes reach every member of the call, the new host included; a refused track change writes nothing', async () => {
  const { a, b, c, one, srv } = await rooms();
  const joined = next(c.socket, 'voice-channel-joined');
  c.socket.emit('join-voice', { serverId: srv.id, channelId: one });
  await joined;
  const music = { channelId: one, entityType: 'playlist', entityId: '37i9dQZF1DWWQRwui0ExPn', title: 'x', subtitle: 'y', activeTrackId: '', positionSec: 10, isPlaying: true };
  const watchStarted = next(c.socket, 'watch-party-started');
  a.socket.emit('watch-party-start', { channelId: one, video: video() });
  await watchStarted;
  const musicStarted = next(c.socket, 'spotify-party-started');
  a.socket.emit('spotify-party-start', music);
  await musicStarted;

  // A track change with a bad id is refused before anything is written.
  b.socket.emit('spotify-party-sync', { channelId: one, action: 'track', activeTrackId: 'not a track', positionSec: 77, isPlaying: false });
  const kept = await ask(b.socket, 'spotify-party-get', { channelId: one });
  assert.deepEqual([kept.positionSec, kept.isPlaying], [10, true]);

  // The host leaves: both parties go to the member who joined next, and everyone left hears it.
  const told = [];
  for (const u of [b, c]) for (const e of ['watch-party-host-changed', 'spotify-party-host-changed']) told.push([u.name, e, next(u.socket, e)]);
  a.socket.emit('leave-voice');
  for (const [who, e, got] of told) {
    assert.deepEqual(((p) => [p.hostId, p.hostName, p.channelId])((await got).payload), [b.id, 'ben', one], `${who} ${e}`);
  }
  // The new host's heartbeats and next video are taken.
  const beat = next(c.socket, 'watch-party-heartbeat');
  b.socket.emit('watch-party-heartbeat', { channelId: one, currentTime: 30, isPlaying: true, playbackRate: 1 });
  assert.equal((await beat).payload.hostId, b.id);
  const queued = next(b.socket, 'watch-party-queue-updated');
  c.socket.emit('watch-party-queue-add', { channelId: one, video: video('synthWave02') });
  await queued;
  const nextVideo = next(c.socket, 'watch-party-started');
  b.socket.emit('watch-party-next', { channelId: one });
  assert.deepEqual(((p) => [p.videoId, p.hostId])((await nextVideo).payload), ['synthWave02', b.id]);

  // A re-sync by another member moves the host to them, and both pages are told.
  const moved = [b, c].map((u) => next(u.socket, 'spotify-party-host-changed'));
  c.socket.emit('spotify-party-start', { ...kept, channelId: one });
  for (const got of moved) assert.equal((await got).payload.hostId, c.id);
  // The same host starting again changes no host.
  c.socket.emit('spotify-party-start', { ...kept, channelId: one });
  await silent(b.socket, 'spotify-party-host-changed');
});

test('searches answer from the catalogue over the socket and HTTP; a stalled socket search stays unanswered', async () => {
  const { a } = await rooms();
  const yt = await ask(a.socket, 'watch-party-search', { query: 'lofi' });
  assert.equal(yt.success, true);
  assert.ok(yt.results.some((v) => v.videoId === 'lofiStudy01'));
  const sp = await ask(a.socket, 'spotify-party-search', { query: 'top hits' });
  assert.ok(sp.results.some((r) => r.id === '37i9dQZF1DXcBWIGoYBM5M'));
  const http = await (await fetch(`${server.url}/api/youtube/search?q=ambient`)).json();
  assert.deepEqual(http.results.map((v) => v.videoId), ['ambientRn04']);
  const resolved = await (await fetch(`${server.url}/api/spotify-resolve?type=playlist&id=37i9dQZF1DWWQRwui0ExPn`)).json();
  assert.equal(resolved.success, true);
  assert.equal(resolved.tracks.length, 2);
  assert.equal((await fetch(`${server.url}/api/spotify-resolve?type=evil&id=x`)).status, 400);
  assert.ok((await (await fetch(`${server.url}/api/spotify-search?q=neon`)).json()).results.length >= 1);
  server.controls.stallSearches(true);
  assert.equal(await ask(a.socket, 'watch-party-search', { query: 'lofi' }, 400), 'no answer');
  assert.equal(await ask(a.socket, 'spotify-party-search', { query: 'lofi' }, 400), 'no answer');
});

test('soundboard: known sounds from members of the call, announced to that call with the sender from the server', async () => {
  const { a, b, c, d, one } = await rooms();
  d.socket.emit('play-soundboard', { channelId: one, soundId: 'coin' });
  c.socket.emit('play-soundboard', { channelId: one, soundId: 'coin' });
  a.socket.emit('play-soundboard', { channelId: one, soundId: 'nuke' });
  a.socket.emit('play-soundboard', { channelId: one, soundId: '__proto__' });
  await silent(b.socket, 'soundboard-played');
  const atB = next(b.socket, 'soundboard-played');
  const atA = next(a.socket, 'soundboard-played');
  const atC = next(c.socket, 'soundboard-played', 400);
  a.socket.emit('play-soundboard', { channelId: one, soundId: 'coin', userId: b.id, username: 'forged' });
  assert.deepEqual((await atB).payload, { userId: a.id, username: 'ann', soundId: 'coin', channelId: one });
  assert.equal((await atA).payload.soundId, 'coin', 'the presser hears the echo');
  assert.equal((await atC).event, 'timeout');
});

async function startGame(starter, others, channelId, gameType) {
  const waits = others.map((u) => next(u.socket, 'stage-game-started'));
  const own = next(starter.socket, 'stage-game-started');
  starter.socket.emit('stage-game-start', { channelId, gameType });
  const state = (await own).payload;
  for (const w of waits) await w;
  return state;
}

test('games: scramble and bomb score right answers; states reach the call only', async () => {
  const { a, b, c, one } = await rooms();
  c.socket.emit('stage-game-start', { channelId: one, gameType: 'scramble' });
  a.socket.emit('stage-game-start', { channelId: one, gameType: 'tetris' });
  await silent(b.socket, 'stage-game-started');
  const s = await startGame(a, [b], one, 'scramble');
  assert.equal(s.channelId, one);
  assert.equal(s.scrambled, [...server.controls.gameWord(one)].reverse().join(''));
  b.socket.emit('stage-game-action', { channelId: one, action: 'guess', payload: { guess: 'WRONG' } });
  await silent(a.socket, 'stage-game-state');
  const st = next(a.socket, 'stage-game-state');
  b.socket.emit('stage-game-action', { channelId: one, action: 'guess', payload: { guess: ` ${server.controls.gameWord(one).toLowerCase()} ` } });
  const after1 = (await st).payload;
  assert.equal(after1.scores[b.id].score, 10);
  assert.equal(after1.lastWinner, 'ben');
  assert.equal(after1.round, 2);

  await startGame(b, [a], one, 'bomb');
  const syl = server.controls.gameWord(one);
  for (const word of ['xx', `${syl}<b>`, 'QQQQ']) a.socket.emit('stage-game-action', { channelId: one, action: 'word', payload: { word } });
  await silent(b.socket, 'stage-game-state');
  const bomb = next(b.socket, 'stage-game-state');
  a.socket.emit('stage-game-action', { channelId: one, action: 'word', payload: { word: `ZZ${syl}` } });
  const hit = (await bomb).payload;
  assert.deepEqual(hit.lastHit, { username: 'ann', word: `ZZ${syl}` });
  assert.equal(hit.usedWords.length, 1);
  // The same word twice does not count.
  a.socket.emit('stage-game-action', { channelId: one, action: 'word', payload: { word: `ZZ${syl}` } });
  await silent(b.socket, 'stage-game-state');

  const stopped = next(b.socket, 'stage-game-stopped');
  c.socket.emit('stage-game-stop', { channelId: one });
  a.socket.emit('stage-game-stop', { channelId: one });
  assert.equal((await stopped).payload.channelId, one);
  assert.equal(await ask(a.socket, 'stage-game-get', { channelId: one }), null);
});

test('games: Connect 4 seats, turns, a win and the bot; chess by the move rule and turn order', async () => {
  const { a, b, one } = await rooms();
  await startGame(a, [b], one, 'connect4');
  const state = () => server.controls.gameState(one);
  b.socket.emit('stage-game-action', { channelId: one, action: 'drop', payload: { col: 0 } }); // not seated
  await silent(a.socket, 'stage-game-state');
  const joined = next(a.socket, 'stage-game-state');
  b.socket.emit('stage-game-action', { channelId: one, action: 'join', payload: {} });
  assert.equal((await joined).payload.player2.id, b.id);
  const drop = async (u, col) => {
    const got = next(a.socket, 'stage-game-state');
    u.socket.emit('stage-game-action', { channelId: one, action: 'drop', payload: { col } });
    return (await got).payload;
  };
  await drop(a, 0);
  a.socket.emit('stage-game-action', { channelId: one, action: 'drop', payload: { col: 1 } }); // not a's turn
  for (const col of [7, -1, 1.5, '1']) b.socket.emit('stage-game-action', { channelId: one, action: 'drop', payload: { col } });
  await silent(a.socket, 'stage-game-state');
  await drop(b, 1);
  await drop(a, 0);
  await drop(b, 1);
  await drop(a, 0);
  await drop(b, 1);
  const won = await drop(a, 0);
  assert.equal(won.winner, 1);
  assert.equal(won.scores[a.id].score, 3);

  // Against the bot: the bot answers each drop at once.
  await startGame(a, [b], one, 'connect4');
  await (async () => {
    const got = next(a.socket, 'stage-game-state');
    a.socket.emit('stage-game-action', { channelId: one, action: 'toggle-bot', payload: {} });
    assert.equal((await got).payload.botMode, true);
  })();
  const afterBot = await drop(a, 6);
  assert.equal(afterBot.turn, 1);
  assert.equal(afterBot.board.flat().filter((v) => v === 2).length, 1);

  // Chess: a move outside the rule, out of turn, or by a stranger is refused.
  await startGame(a, [b], one, 'chess');
  const move = (u, m) => u.socket.emit('stage-game-action', { channelId: one, action: 'move', payload: m });
  move(a, { fromR: 6, fromC: 4, toR: 3, toC: 4 }); // three squares
  move(b, { fromR: 1, fromC: 4, toR: 3, toC: 4 }); // black before white, and unseated
  move(a, { fromR: 7, fromC: 0, toR: 5, toC: 0 }); // rook through a pawn
  await silent(b.socket, 'stage-game-state');
  const moved = next(b.socket, 'stage-game-state');
  move(a, { fromR: 6, fromC: 4, toR: 4, toC: 4 });
  const m = (await moved).payload;
  assert.deepEqual([m.board[4][4], m.board[6][4], m.turn], ['wP', '', 'b']);
  assert.deepEqual(m.lastMove, { fromR: 6, fromC: 4, toR: 4, toC: 4 });
  assert.equal(state().turn, 'b');
});

test('draw and guess: the drawer alone sees the word and draws; strokes are checked and capped', async () => {
  const { a, b, c, one } = await rooms();
  const atB = next(b.socket, 'stage-game-started');
  const atA = next(a.socket, 'stage-game-started');
  a.socket.emit('stage-game-start', { channelId: one, gameType: 'skribbl' });
  const [sa, sb] = [(await atA).payload, (await atB).payload];
  assert.equal(sa.secretWord, server.controls.gameWord(one));
  assert.equal(sb.secretWord, undefined, 'a guesser never gets the word');
  assert.equal(sb.maskedWord, '_ _ _ _ _');

  // Only the drawer's strokes; hostile values are clamped or dropped.
  b.socket.emit('stage-game-draw', { channelId: one, stroke: { x0: 1, y0: 1, x1: 2, y1: 2 } });
  c.socket.emit('stage-game-draw', { channelId: one, clear: true });
  a.socket.emit('stage-game-draw', { channelId: one, stroke: { x0: 'a', y0: 1, x1: 2, y1: 2 } });
  a.socket.emit('stage-game-draw', { channelId: one, stroke: { x0: Infinity, y0: 1, x1: 2, y1: 2 } });
  await silent(b.socket, ['stage-game-draw-stroke', 'stage-game-draw-clear']);
  const stroke = next(b.socket, 'stage-game-draw-stroke');
  a.socket.emit('stage-game-draw', { channelId: one, stroke: { x0: -50, y0: 9999, x1: 10, y1: 20, size: 500, color: 'red;background:url(x)' } });
  assert.deepEqual((await stroke).payload, { channelId: one, stroke: { x0: 0, y0: 260, x1: 10, y1: 20, size: 40, color: '#111827' } });
  await silent(a.socket, 'stage-game-draw-stroke');

  // The cap: strokes past it are dropped.
  const ctx = server.ctx.games.get(one);
  ctx.state.strokes.length = MAX_STROKES;
  a.socket.emit('stage-game-draw', { channelId: one, stroke: { x0: 1, y0: 1, x1: 2, y1: 2 } });
  await silent(b.socket, 'stage-game-draw-stroke');

  const cleared = next(b.socket, 'stage-game-draw-clear');
  a.socket.emit('stage-game-draw', { channelId: one, clear: true });
  assert.equal((await cleared).payload.channelId, one);
  assert.equal(server.controls.gameState(one).strokes.length, 0);

  // A right guess scores guesser and drawer, and the pen passes on.
  const st = next(a.socket, 'stage-game-state');
  b.socket.emit('stage-game-action', { channelId: one, action: 'guess', payload: { guess: server.controls.gameWord(one) } });
  const s = (await st).payload;
  assert.deepEqual([s.scores[b.id].score, s.scores[a.id].score, s.drawerId], [10, 5, b.id]);
  assert.equal(s.secretWord, undefined);
});
