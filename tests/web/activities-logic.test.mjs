// Pure rules of the shared activities: the chess move highlight, Connect 4
// and chess seats and status texts, the scoreboard, stroke checks, the music
// link parser, the drift decisions of both players, the playback report
// throttle and the echo-suppression window on an injected clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  isClientValidChessMove, chessTargets, CHESS_START, connect4View, chessView, scoreboardRows, stageGameKey, sanitizeStroke,
} from '../../web/src/activities/games-logic.js';
import {
  createSuppression, watchSyncTarget, watchHeartbeatSteps, transitSeconds, parseSpotifyEntityFromInput, playbackUpdateDecision,
  spotifyHeartbeatSteps, readPlaybackUpdate, spotifyPartyEmbedUrl, YT_STATE,
} from '../../web/src/activities/sync-logic.js';

const empty = () => Array.from({ length: 8 }, () => Array(8).fill(''));
const board = (pieces) => {
  const b = empty();
  for (const [r, c, p] of pieces) b[r][c] = p;
  return b;
};

test('isClientValidChessMove: the highlight rule of each piece', () => {
  const start = CHESS_START.map((r) => [...r]);
  const open = board([[4, 4, 'wQ'], [4, 6, 'bP'], [2, 4, 'wP'], [7, 7, 'wK'], [0, 0, 'bK']]);
  const cases = [
    // board, from, to, turn, expected
    [start, [6, 4], [5, 4], 'w', true],
    [start, [6, 4], [4, 4], 'w', true], // two from the starting row
    [start, [6, 4], [3, 4], 'w', false],
    [start, [6, 4], [5, 5], 'w', false], // diagonal without a capture
    [start, [1, 3], [3, 3], 'b', true],
    [start, [1, 3], [3, 3], 'w', false], // not the side to move
    [start, [1, 3], [3, 3], undefined, true], // no side given
    [start, [7, 1], [5, 2], 'w', true], // knight jumps
    [start, [7, 0], [5, 0], 'w', false], // rook blocked by its pawn
    [start, [7, 2], [5, 4], 'w', false], // bishop blocked
    [start, [7, 0], [6, 0], 'w', false], // own piece on the target
    [start, [4, 4], [3, 4], 'w', false], // empty start square
    [start, [6, 4], [6, 4], 'w', false], // same square
    [start, [6, 4], [8, 4], 'w', false], // off the board
    [start, [-1, 0], [0, 0], 'w', false],
    [open, [4, 4], [4, 6], 'w', true], // queen captures along the row
    [open, [4, 4], [4, 7], 'w', false], // not through a piece
    [open, [4, 4], [1, 1], 'w', true], // diagonal
    [open, [4, 4], [2, 4], 'w', false], // own pawn
    [open, [4, 4], [0, 4], 'w', false], // through own pawn
    [open, [4, 4], [2, 5], 'w', false], // not a queen line
    [open, [7, 7], [6, 6], 'w', true], // king one step
    [open, [7, 7], [5, 7], 'w', false],
    [board([[3, 3, 'bP'], [4, 4, 'wP']]), [3, 3], [4, 4], 'b', true], // black pawn captures downwards
    [board([[3, 3, 'bP'], [4, 3, 'wP']]), [3, 3], [4, 3], 'b', false], // blocked straight ahead
    [board([[1, 3, 'bP'], [2, 3, 'wN']]), [1, 3], [3, 3], 'b', false], // two ahead needs both empty
    [board([[1, 1, 'xZ']]), [1, 1], [2, 1], undefined, false], // not a piece
  ];
  for (const [b, [fr, fc], [tr, tc], turn, want] of cases) {
    assert.equal(isClientValidChessMove(b, fr, fc, tr, tc, turn), want, `${b[fr] && b[fr][fc]} ${fr},${fc}->${tr},${tc} ${turn}`);
  }
  // A white pawn on its starting row with both squares ahead empty and a piece
  // to take diagonally: three targets.
  const pawn = board([[6, 4, 'wP'], [5, 5, 'bN'], [5, 3, 'wN']]);
  assert.deepEqual(chessTargets(pawn, 6, 4, 'w'), [[4, 4], [5, 4], [5, 5]]);
  assert.equal(isClientValidChessMove(null, 0, 0, 1, 1, 'w'), false);
});

test('Connect 4: seats, turns, status texts and colours', () => {
  const names = { u1: 'ann', u2: 'ben' };
  const acct = (id) => names[id] || '';
  const cases = [
    // state, me, redName, yellowName, status, colour, canSit, bot label
    [{ turn: 'R', player1: { id: 'u1', username: 'Ann' } }, 'u1', 'Ann (You)', 'Open Seat', 'Turn: 🔴 Red (Your Turn!)', '#23a55a', false, '🤖 Play vs Bot'],
    [{ turn: 1, players: { p1: 'u1' } }, 'u2', 'ann', 'Open Seat', 'Turn: 🔴 Red', '#fee75c', true, '🤖 Play vs Bot'],
    [{ turn: 2, players: { p1: 'u1', p2: 'u2' } }, 'u2', 'ann', 'ben (You)', 'Turn: 🟡 Yellow (Your Turn!)', '#23a55a', false, '🤖 Play vs Bot'],
    [{ turn: 'Y', players: { p1: 'u1', p2Name: 'Zed' } }, 'u3', 'ann', 'Zed', 'Turn: 🟡 Yellow', '#fee75c', false, '🤖 Play vs Bot'],
    [{ turn: 2, botMode: true, player1: { id: 'u1', username: 'Ann' } }, 'u2', 'Ann', 'Chorbot (AI)', 'Turn: 🟡 Yellow', '#fee75c', false, '👥 2-Player Mode'],
    [{ turn: 1, vsBot: true }, 'u2', 'Player 1', 'Open Seat', 'Turn: 🔴 Red', '#fee75c', false, '👥 2-Player Mode'],
    [{ turn: 1, winner: 'DRAW', players: { p1: 'u1' } }, 'u1', 'ann (You)', 'Open Seat', '🤝 Draw Game!', '#fee75c', false, '🤖 Play vs Bot'],
    [{ turn: 1, winner: 'Y', players: { p1: 'u1' } }, 'u1', 'ann (You)', 'Open Seat', '🏆 🟡 Yellow Wins!', '#fee75c', false, '🤖 Play vs Bot'],
    [{ turn: 1, winner: 1 }, '', 'Player 1', 'Open Seat', '🏆 🔴 Red Wins!', '#fee75c', false, '🤖 Play vs Bot'],
    [{ turn: 1, winner: 'Bob' }, 'u1', 'Player 1', 'Open Seat', '🏆 Bob Wins!', '#fee75c', true, '🤖 Play vs Bot'],
  ];
  for (const [g, me, red, yellow, status, colour, canSit, bot] of cases) {
    const v = connect4View(g, me, acct);
    assert.deepEqual([v.redName, v.yellowName, v.status, v.statusColor, v.canSit, v.botLabel], [red, yellow, status, colour, canSit, bot], JSON.stringify(g));
  }
});

test('chess: seats, turns and status texts', () => {
  const acct = (id) => ({ w1: 'wendy', b1: 'bob' })[id] || '';
  const cases = [
    [{ turn: 'w', whitePlayer: { id: 'w1', username: 'W' } }, 'w1', 'W (You)', 'Open Seat', 'Turn: ♔ White (Your Turn!)', false],
    [{ turn: 'b', players: { w: 'w1', b: 'b1' } }, 'b1', 'wendy', 'bob (You)', 'Turn: ♚ Black (Your Turn!)', false],
    [{ turn: 'b', players: { w: 'w1' } }, 'x', 'wendy', 'Open Seat', 'Turn: ♚ Black', true],
    [{ turn: 'w', botMode: true, players: { w: 'w1' } }, 'x', 'wendy', 'Chorbot (AI)', 'Turn: ♔ White', false],
    [{ turn: 'w', winner: 'b', players: { w: 'w1', bName: 'Zed' } }, 'w1', 'wendy (You)', 'Zed', '🏆 ♚ Black Wins!', false],
    [{ turn: 'w', winner: 'w' }, 'w1', 'Player 1', 'Open Seat', '🏆 ♔ White Wins!', true],
  ];
  for (const [g, me, white, black, status, canJoin] of cases) {
    const v = chessView(g, me, acct);
    assert.deepEqual([v.whiteName, v.blackName, v.status, v.canJoin], [white, black, status, canJoin], JSON.stringify(g));
  }
});

test('scoreboard: names, points from number, score or pts, order and medals; game keys', () => {
  const rows = scoreboardRows({ u1: 5, u2: { username: 'Ben', score: 12 }, u3: { pts: 7 }, u4: { username: 'Dee' }, u5: 'x' }, (id) => (id === 'u1' ? 'ann' : ''));
  assert.deepEqual(rows.map((r) => [r.name, r.pts, r.medal]), [['Ben', 12, '🥇'], ['u3', 7, '🥈'], ['ann', 5, '🥉'], ['Dee', 0, '•'], ['u5', 0, '•']]);
  assert.deepEqual(scoreboardRows(null), []);
  assert.deepEqual(scoreboardRows({}), []);
  assert.equal(stageGameKey({ gameType: 'chess', startedAt: 17 }), 'chess:17');
  assert.equal(stageGameKey({ gameType: 'bomb', round: 3 }), 'bomb:3');
  assert.equal(stageGameKey({ gameType: 'bomb' }), 'bomb:1');
});

test('strokes: finite, clamped into the canvas, size 1..40, colour checked', () => {
  const cases = [
    [{ x0: 1, y0: 2, x1: 3, y1: 4 }, { x0: 1, y0: 2, x1: 3, y1: 4, color: '#111827', size: 4 }],
    [{ x0: -5, y0: 999, x1: 1000, y1: -1, size: 0, color: '#abc' }, { x0: 0, y0: 260, x1: 460, y1: 0, color: '#abc', size: 1 }],
    [{ x0: 1, y0: 1, x1: 1, y1: 1, size: 99, color: 'url(javascript:x)' }, { x0: 1, y0: 1, x1: 1, y1: 1, color: '#111827', size: 40 }],
    [{ x0: 1, y0: 1, x1: 1, y1: 1, size: NaN, color: '#a1b2c3' }, { x0: 1, y0: 1, x1: 1, y1: 1, color: '#a1b2c3', size: 4 }],
    [{ x0: Infinity, y0: 1, x1: 1, y1: 1 }, null],
    [{ x0: '1', y0: 1, x1: 1, y1: 1 }, null],
    [{ x0: 1, y0: 1 }, null],
    ['stroke', null],
  ];
  for (const [input, want] of cases) assert.deepEqual(sanitizeStroke(input), want, JSON.stringify(input));
});

test('parseSpotifyEntityFromInput: links and URIs of the service, else a search text', () => {
  const cases = [
    ['https://open.spotify.com/playlist/37i9dQZF1DXcBWIGoYBM5M', { type: 'playlist', id: '37i9dQZF1DXcBWIGoYBM5M' }],
    ['  open.spotify.com/intl-de/TRACK/4uLU6hMCjMI75M1A2tKUQC?si=abc ', { type: 'track', id: '4uLU6hMCjMI75M1A2tKUQC' }],
    ['spotify:album:6DEjYFkNZh67HP7R9PSZvv', { type: 'album', id: '6DEjYFkNZh67HP7R9PSZvv' }],
    ['Spotify:Episode:6DEjYFkNZh67HP7R9PSZvv', { type: 'episode', id: '6DEjYFkNZh67HP7R9PSZvv' }],
    ['https://open.spotify.com/user/37i9dQZF1DXcBWIGoYBM5M', { query: 'https://open.spotify.com/user/37i9dQZF1DXcBWIGoYBM5M' }],
    ['https://open.spotify.com/track/short', { query: 'https://open.spotify.com/track/short' }],
    ['https://evil.example/open.spotify.com/track/4uLU6hMCjMI75M1A2tKUQC', { query: 'https://evil.example/open.spotify.com/track/4uLU6hMCjMI75M1A2tKUQC' }],
    ['spotify:track:4uLU6hMCjMI75M1A2tKUQC"><img>', { query: 'spotify:track:4uLU6hMCjMI75M1A2tKUQC"><img>' }],
    ['lofi beats', { query: 'lofi beats' }],
    [null, { query: '' }],
  ];
  for (const [input, want] of cases) assert.deepEqual(parseSpotifyEntityFromInput(input), want, String(input));
  assert.equal(spotifyPartyEmbedUrl('playlist', '37i9dQZF1DWWQRwui0ExPn'), 'https://open.spotify.com/embed/playlist/37i9dQZF1DWWQRwui0ExPn?utm_source=generator&theme=0&autoplay=1');
  assert.equal(spotifyPartyEmbedUrl('track', 'javascript:alert(1)'), '');
  assert.equal(spotifyPartyEmbedUrl('../x', '37i9dQZF1DWWQRwui0ExPn'), '');
});

test('watch party: a peer sync lands at its time plus at most 2.0 s of transit', () => {
  const now = 1_000_000;
  const cases = [
    [{ action: 'play', currentTime: 10, timestamp: now - 5000 }, { playing: true, target: 12, status: 'Playing in Sync' }],
    [{ action: 'play', currentTime: 10, timestamp: now - 500 }, { playing: true, target: 10.5, status: 'Playing in Sync' }],
    [{ action: 'play', currentTime: 10, timestamp: now + 3000 }, { playing: true, target: 10, status: 'Playing in Sync' }],
    [{ action: 'pause', currentTime: 10, timestamp: now - 5000 }, { playing: false, target: 10, status: 'Paused in Sync' }],
    [{ action: 'seek', currentTime: 30, isPlaying: false, timestamp: now - 1000 }, { playing: false, target: 30, status: 'Seeking in Sync' }],
    [{ action: 'rate', currentTime: 5, playbackRate: 1.5 }, { playing: true, target: 5, status: 'Speed 1.5x' }],
    [{ action: 'rate', currentTime: 'x' }, { playing: true, target: 0, status: 'Speed 1x' }],
  ];
  for (const [p, want] of cases) assert.deepEqual(watchSyncTarget(p, now), want, JSON.stringify(p));
  assert.equal(transitSeconds('soon', true, now), 0);
});

test('watch party: heartbeat drift decisions', () => {
  const now = 5_000_000;
  const P = YT_STATE.PLAYING;
  const both = [0.25, 0.5, 1, 1.05, 0.95, 2];
  const cases = [
    // heartbeat, player, steps
    [{ currentTime: 10, isPlaying: true, timestamp: now }, { time: 10.2, state: P, rate: 1, rates: both }, []],
    [{ currentTime: 11, isPlaying: true, timestamp: now }, { time: 10, state: P, rate: 1, rates: both }, [{ suppress: 600 }, { rate: 1.05 }]],
    [{ currentTime: 10, isPlaying: true, timestamp: now }, { time: 11, state: P, rate: 1, rates: both }, [{ suppress: 600 }, { rate: 0.95 }]],
    [{ currentTime: 11, isPlaying: true, timestamp: now }, { time: 10, state: P, rate: 1, rates: [1] }, []],
    [{ currentTime: 11.3, isPlaying: true, timestamp: now }, { time: 10, state: P, rate: 1, rates: [1] }, [{ suppress: 1100 }, { seek: 11.3 }]],
    [{ currentTime: 20, isPlaying: true, timestamp: now, playbackRate: 1 }, { time: 10, state: P, rate: 1.05, rates: both }, [{ suppress: 1200 }, { seek: 20 }, { rate: 1 }]],
    [{ currentTime: 10, isPlaying: true, timestamp: now - 5000 }, { time: 10, state: P, rate: 1, rates: both }, [{ suppress: 1200 }, { seek: 12 }, { rate: 1 }]],
    [{ currentTime: 10.1, isPlaying: true, timestamp: now }, { time: 10, state: P, rate: 1.05, rates: both }, [{ suppress: 500 }, { rate: 1 }]],
    [{ currentTime: 10.37, isPlaying: true, timestamp: now }, { time: 10, state: P, rate: 1.05, rates: both }, []],
    [{ currentTime: 11, isPlaying: false, timestamp: now }, { time: 10, state: YT_STATE.PAUSED, rate: 1, rates: both }, []],
    [{ currentTime: 10, isPlaying: false, timestamp: now }, { time: 10, state: P, rate: 1, rates: both }, [{ suppress: 1000 }, { pause: true }]],
    [{ currentTime: 10, isPlaying: true, timestamp: now }, { time: 10, state: YT_STATE.PAUSED, rate: 1, rates: both }, [{ suppress: 1000 }, { play: true }]],
  ];
  for (const [hb, player, want] of cases) {
    const got = watchHeartbeatSteps(hb, player, now).map((s) => (s.seek !== undefined ? { seek: Math.round(s.seek * 100) / 100 } : s));
    assert.deepEqual(got, want, `${JSON.stringify(hb)} vs ${JSON.stringify(player)}`);
  }
});

test('listen-together: late-join catch-up, heartbeat drift and the report throttle', () => {
  const base = { pendingSeek: 0, pendingPlay: true, knownPaused: false, knownPos: 10, knownUri: 'spotify:track:4uLU6hMCjMI75M1A2tKUQC', lastEmitAt: 0, suppressed: false };
  const u = (pos, paused = false, uri = base.knownUri) => ({ pos, paused, uri });
  const now = 100_000;
  const cases = [
    [{ ...base, pendingSeek: 95 }, u(10), 'catchup'],
    [{ ...base, pendingSeek: 95, suppressed: true }, u(10), 'catchup'],
    [{ ...base, pendingSeek: 95, knownPos: 95 }, u(93), 'none'],
    [base, u(10, true), 'pause'],
    [{ ...base, knownPaused: true }, u(10, false), 'play'],
    [{ ...base, knownPaused: null }, u(10, true), 'none'],
    [{ ...base, lastEmitAt: now - 300 }, u(10, true), 'none'],
    [base, u(13), 'seek'],
    [base, u(12), 'none'],
    [{ ...base, suppressed: true }, u(30, true), 'none'],
    [base, u(10, false, 'spotify:track:7qiZfU4dY1lWllzX7mPBI3'), 'track'],
    [{ ...base, lastEmitAt: now - 200 }, u(10, false, 'spotify:track:7qiZfU4dY1lWllzX7mPBI3'), 'none'],
    [base, u(10, false, 'spotify:episode:7qiZfU4dY1lWllzX7mPBI3'), 'none'],
    // A report without a position is no seek (not a jump to 0), and settles no catch-up.
    [base, u(null), 'none'],
    [{ ...base, knownPos: 95 }, u(null), 'none'],
    [{ ...base, pendingSeek: 95 }, u(null), 'none'],
    [{ ...base, knownPos: 95 }, u(null, true), 'pause'],
  ];
  for (const [st, upd, kind] of cases) assert.equal(playbackUpdateDecision(st, upd, now).kind, kind, `${JSON.stringify(st)} ${JSON.stringify(upd)}`);
  assert.equal(playbackUpdateDecision(base, u(10, false, 'spotify:track:7qiZfU4dY1lWllzX7mPBI3'), now).trackId, '7qiZfU4dY1lWllzX7mPBI3');

  // Two flips within 350 ms of a report: only the first is sent.
  let st = { ...base };
  const sent = [];
  for (const [t, paused] of [[now, true], [now + 200, false], [now + 600, true]]) {
    const d = playbackUpdateDecision(st, u(10, paused), t);
    if (d.kind !== 'none') {
      sent.push(d.kind);
      st = { ...st, lastEmitAt: t };
    }
    st = { ...st, knownPaused: paused };
  }
  assert.deepEqual(sent, ['pause', 'pause'], 'the flip back within 350 ms is not sent; a later one is');

  // Heartbeat drift: 2.5 s no seek, 3.5 s a seek.
  const party = { activeTrackId: '' };
  assert.deepEqual(spotifyHeartbeatSteps({ positionSec: 12.5, isPlaying: true }, party, false, 10), []);
  assert.deepEqual(spotifyHeartbeatSteps({ positionSec: 13.5, isPlaying: true }, party, false, 10), [{ suppress: 1200 }, { seek: 13 }, { resume: true }]);
  assert.deepEqual(spotifyHeartbeatSteps({ positionSec: 10, isPlaying: true }, party, true, 10), [{ suppress: 1000 }, { resume: true }]);
  assert.deepEqual(spotifyHeartbeatSteps({ positionSec: 10, isPlaying: true, activeTrackId: 'B'.repeat(22) }, { activeTrackId: 'A'.repeat(22) }, false, 10), [{ track: 'B'.repeat(22) }]);

  assert.deepEqual(readPlaybackUpdate({ type: 'playback_update', payload: { isPaused: true, position: 95999, playingURI: 'spotify:track:x' } }), { paused: true, pos: 95, uri: 'spotify:track:x' });
  assert.deepEqual(readPlaybackUpdate({ type: 'playback_update', data: { position: -5 } }), { paused: null, pos: 0, uri: '' });
  assert.deepEqual(readPlaybackUpdate({ isPaused: false, position: 'x', playingURI: 5 }), { paused: false, pos: null, uri: '' });
});

test('suppression window on an injected clock: a later, longer window keeps the flag', () => {
  let now = 0;
  const timers = [];
  const s = createSuppression({ now: () => now, setTimer: (fn, ms) => timers.push({ at: now + ms, fn }) });
  const advance = (ms) => {
    now += ms;
    for (const t of timers.filter((x) => x.at <= now)) {
      timers.splice(timers.indexOf(t), 1);
      t.fn();
    }
  };
  assert.equal(s.active(), false);
  s.set(1000);
  assert.equal(s.active(), true);
  advance(500);
  s.set(1200); // until 1700
  advance(500); // the first timer: the deadline moved beyond it, the flag stays
  assert.equal(s.flag, true);
  assert.equal(s.active(), true);
  advance(700);
  assert.equal(s.flag, false);
  assert.equal(s.active(), false);
  // A later call within 20 ms of the first deadline lets the first timer clear it.
  s.set(1000);
  advance(10);
  s.set(1000); // until + 10
  advance(990);
  assert.equal(s.flag, false);
  assert.equal(s.active(), true, 'the deadline itself is still ahead');
  advance(10);
  assert.equal(s.active(), false);
});
