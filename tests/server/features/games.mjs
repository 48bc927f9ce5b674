// Stage games of a call channel, with small deterministic rules standing in
// for the real server's: fixed words, Connect 4 turns and wins, chess by the
// client's move rule plus turn order, a drawer with a masked word, a trivial
// bot and scores. The server keeps the state and sends it whole after each
// change; only the drawer's strokes are relayed, checked and capped.
import {
  isClientValidChessMove, CHESS_START, sanitizeStroke, MAX_STROKES,
} from '../../../web/src/activities/games-logic.js';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
export const GAME_TYPES = ['scramble', 'bomb', 'skribbl', 'connect4', 'chess'];
export const SCRAMBLE_WORDS = [['PLANET', 'It orbits a star'], ['GUITAR', 'Six strings'], ['CASTLE', 'A king lives here']];
export const BOMB_SYLLABLES = ['ING', 'ER', 'AN'];
export const DRAW_WORDS = ['APPLE', 'HOUSE', 'TRAIN'];
const MAX_USED_WORDS = 200;

const scrambleOf = (word) => [...word].reverse().join('');
const masked = (word) => word.replace(/./g, '_ ').trim();

export function install(ctx) {
  const { store, calls } = ctx;
  const name = (id) => (store.accounts.get(id) || {}).username || 'Player';
  const games = new Map(); // channel id -> { state, word }
  let serial = 0;
  ctx.games = games;
  calls.emptyHooks.push((room) => games.delete(room.id));
  ctx.resetHooks.push(() => games.clear());

  // The state as one member sees it: the drawer alone gets the secret word.
  const viewFor = (g, userId) => {
    const s = { ...g.state };
    if (s.gameType === 'skribbl' && s.drawerId === userId) s.secretWord = g.word;
    return s;
  };
  const sendState = (room, g, event = 'stage-game-state') => {
    for (const uid of room.members.keys()) calls.emitToMember(room, uid, event, viewFor(g, uid));
  };
  const addScore = (s, userId, pts) => {
    const cur = s.scores[userId] || { username: name(userId), score: 0 };
    s.scores[userId] = { username: cur.username, score: cur.score + pts };
  };

  function newGame(room, type, starter) {
    const round = 1;
    const s = { channelId: room.id, gameType: type, startedAt: Date.now() * 1000 + (serial++ % 1000), round, scores: {}, lastEvent: `${name(starter)} started a game` };
    let word = '';
    if (type === 'scramble') {
      word = SCRAMBLE_WORDS[0][0];
      Object.assign(s, { scrambled: scrambleOf(word), hint: SCRAMBLE_WORDS[0][1] });
    } else if (type === 'bomb') {
      word = BOMB_SYLLABLES[0];
      Object.assign(s, { syllable: word, usedWords: [] });
    } else if (type === 'skribbl') {
      word = DRAW_WORDS[0];
      Object.assign(s, { drawerId: starter, drawerName: name(starter), maskedWord: masked(word), strokes: [] });
    } else if (type === 'connect4') {
      Object.assign(s, { board: Array.from({ length: 6 }, () => Array(7).fill(0)), turn: 1, winner: null, player1: { id: starter, username: name(starter) }, player2: null, botMode: false });
    } else {
      Object.assign(s, { board: CHESS_START.map((r) => [...r]), turn: 'w', winner: null, whitePlayer: { id: starter, username: name(starter) }, blackPlayer: null, botMode: false, lastMove: null });
    }
    return { state: s, word };
  }

  // ------------------------------------------------------------ word games
  function nextRound(room, g) {
    const s = g.state;
    s.round += 1;
    const i = (s.round - 1) % 3;
    if (s.gameType === 'scramble') {
      g.word = SCRAMBLE_WORDS[i][0];
      s.scrambled = scrambleOf(g.word);
      s.hint = SCRAMBLE_WORDS[i][1];
    } else if (s.gameType === 'bomb') {
      g.word = BOMB_SYLLABLES[i];
      s.syllable = g.word;
    } else if (s.gameType === 'skribbl') {
      const members = [...room.members.keys()];
      const at = members.indexOf(s.drawerId);
      s.drawerId = members[(at + 1) % members.length] || s.drawerId;
      s.drawerName = name(s.drawerId);
      g.word = DRAW_WORDS[i];
      s.maskedWord = masked(g.word);
      s.strokes = [];
    }
  }

  // ------------------------------------------------------------- Connect 4
  const c4Seat = (s, turn) => (turn === 1 ? s.player1 && s.player1.id : s.player2 && s.player2.id);
  function c4Drop(s, col, disc) {
    for (let r = 5; r >= 0; r--) {
      if (s.board[r][col] === 0) {
        s.board[r][col] = disc;
        return r;
      }
    }
    return -1;
  }
  function c4Wins(b, r, c) {
    const d = b[r][c];
    for (const [dr, dc] of [[0, 1], [1, 0], [1, 1], [1, -1]]) {
      let n = 1;
      for (const sign of [1, -1]) {
        let rr = r + dr * sign;
        let cc = c + dc * sign;
        while (rr >= 0 && rr < 6 && cc >= 0 && cc < 7 && b[rr][cc] === d) {
          n++;
          rr += dr * sign;
          cc += dc * sign;
        }
      }
      if (n >= 4) return true;
    }
    return false;
  }
  function c4Play(s, col, disc) {
    const r = c4Drop(s, col, disc);
    if (r < 0) return false;
    if (c4Wins(s.board, r, col)) s.winner = disc;
    else if (s.board[0].every((v) => v !== 0)) s.winner = 'draw';
    else s.turn = disc === 1 ? 2 : 1;
    return true;
  }
  function c4Bot(s) {
    if (!s.botMode || s.winner || s.turn !== 2) return;
    const col = [3, 2, 4, 1, 5, 0, 6].find((c) => s.board[0][c] === 0);
    if (col !== undefined) c4Play(s, col, 2);
  }

  // ------------------------------------------------------------------ chess
  const chessSeat = (s, side) => (side === 'w' ? s.whitePlayer && s.whitePlayer.id : s.blackPlayer && s.blackPlayer.id);
  function chessMove(s, fr, fc, tr, tc) {
    const piece = s.board[fr][fc];
    const taken = s.board[tr][tc];
    s.board[tr][tc] = piece[1] === 'P' && (tr === 0 || tr === 7) ? `${piece[0]}Q` : piece;
    s.board[fr][fc] = '';
    s.lastMove = { fromR: fr, fromC: fc, toR: tr, toC: tc };
    if (taken && taken[1] === 'K') s.winner = piece[0];
    else s.turn = piece[0] === 'w' ? 'b' : 'w';
  }
  function chessBot(s) {
    if (!s.botMode || s.winner || s.turn !== 'b') return;
    for (let fr = 0; fr < 8; fr++) {
      for (let fc = 0; fc < 8; fc++) {
        for (let tr = 0; tr < 8; tr++) {
          for (let tc = 0; tc < 8; tc++) {
            if (isClientValidChessMove(s.board, fr, fc, tr, tc, 'b')) return chessMove(s, fr, fc, tr, tc);
          }
        }
      }
    }
  }

  // One action; answers whether the state changed.
  function act(room, g, userId, action, payload) {
    const s = g.state;
    const p = isObj(payload) ? payload : {};
    const type = s.gameType;
    if (action === 'guess' && (type === 'scramble' || type === 'skribbl')) {
      const guess = typeof p.guess === 'string' ? p.guess.trim().toUpperCase() : '';
      if (!guess || guess !== g.word) return false;
      if (type === 'skribbl' && userId === s.drawerId) return false;
      addScore(s, userId, 10);
      if (type === 'skribbl') addScore(s, s.drawerId, 5);
      s.lastWinner = name(userId);
      s.lastAnswer = g.word;
      s.lastEvent = `${name(userId)} guessed ${g.word}`;
      nextRound(room, g);
      return true;
    }
    if (action === 'word' && type === 'bomb') {
      const word = typeof p.word === 'string' ? p.word.trim().toUpperCase() : '';
      if (!/^[A-Z]{3,30}$/.test(word) || !word.includes(g.word) || s.usedWords.includes(word)) return false;
      s.usedWords.push(word);
      if (s.usedWords.length > MAX_USED_WORDS) s.usedWords.shift();
      s.lastHit = { username: name(userId), word };
      addScore(s, userId, 5);
      nextRound(room, g);
      return true;
    }
    if (action === 'join' && (type === 'connect4' || type === 'chess')) {
      const seat = type === 'connect4' ? 'player2' : 'blackPlayer';
      const first = type === 'connect4' ? s.player1 : s.whitePlayer;
      if (s.botMode || s[seat] || (first && first.id === userId)) return false;
      s[seat] = { id: userId, username: name(userId) };
      return true;
    }
    if (action === 'toggle-bot' && (type === 'connect4' || type === 'chess')) {
      const seated = type === 'connect4' ? [c4Seat(s, 1), c4Seat(s, 2)] : [chessSeat(s, 'w'), chessSeat(s, 'b')];
      if (!seated.includes(userId)) return false;
      s.botMode = !s.botMode;
      if (s.botMode) {
        if (type === 'connect4') s.player2 = null;
        else s.blackPlayer = null;
      }
      if (type === 'connect4') c4Bot(s);
      else chessBot(s);
      return true;
    }
    if (action === 'drop' && type === 'connect4') {
      if (s.winner || !Number.isInteger(p.col) || p.col < 0 || p.col > 6) return false;
      if (c4Seat(s, s.turn) !== userId) return false;
      const disc = s.turn;
      if (!c4Play(s, p.col, disc)) return false;
      if (s.winner && s.winner !== 'draw') addScore(s, userId, 3);
      c4Bot(s);
      return true;
    }
    if (action === 'move' && type === 'chess') {
      const { fromR, fromC, toR, toC } = p;
      if (s.winner || chessSeat(s, s.turn) !== userId) return false;
      if (!isClientValidChessMove(s.board, fromR, fromC, toR, toC, s.turn)) return false;
      chessMove(s, fromR, fromC, toR, toC);
      if (s.winner) addScore(s, userId, 3);
      chessBot(s);
      return true;
    }
    return false;
  }

  ctx.socketHandlers.push((socket) => {
    const me = () => socket.data.userId;
    const ownCall = (p) => {
      const id = isObj(p) && typeof p.channelId === 'string' ? p.channelId : '';
      return id && calls.inRoom(me(), id) ? calls.rooms.get(id) || null : null;
    };

    socket.on('stage-game-get', (p, ack) => {
      const room = ownCall(p);
      const g = room && games.get(room.id);
      if (typeof ack === 'function') ack(g ? { game: viewFor(g, me()) } : null);
    });

    socket.on('stage-game-start', (p) => {
      const room = ownCall(p);
      if (!room || !GAME_TYPES.includes(p.gameType)) return;
      const g = newGame(room, p.gameType, me());
      games.set(room.id, g);
      sendState(room, g, 'stage-game-started');
    });

    socket.on('stage-game-stop', (p) => {
      const room = ownCall(p);
      if (!room || !games.has(room.id)) return;
      games.delete(room.id);
      calls.emitToMembers(room, 'stage-game-stopped', { channelId: room.id });
    });

    socket.on('stage-game-action', (p) => {
      const room = ownCall(p);
      const g = room && games.get(room.id);
      if (!g || typeof p.action !== 'string') return;
      if (act(room, g, me(), p.action, p.payload)) sendState(room, g);
    });

    socket.on('stage-game-draw', (p) => {
      const room = ownCall(p);
      const g = room && games.get(room.id);
      if (!g || g.state.gameType !== 'skribbl' || g.state.drawerId !== me()) return;
      if (p.clear === true) {
        g.state.strokes = [];
        calls.emitToMembers(room, 'stage-game-draw-clear', { channelId: room.id });
        return;
      }
      const stroke = sanitizeStroke(p.stroke);
      if (!stroke || g.state.strokes.length >= MAX_STROKES) return;
      g.state.strokes.push(stroke);
      calls.emitToMembers(room, 'stage-game-draw-stroke', { channelId: room.id, stroke }, me());
    });
  });
}

export function gameControls(ctx) {
  return {
    // The word (or syllable) the running game of a call channel waits for.
    gameWord(channelId) {
      const g = ctx.games.get(channelId);
      return g ? g.word : null;
    },
    gameState(channelId) {
      const g = ctx.games.get(channelId);
      return g ? JSON.parse(JSON.stringify(g.state)) : null;
    },
  };
}
