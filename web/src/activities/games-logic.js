// Pure rules of the stage arcade: the chess move highlight, seats, turns and
// status texts of Connect 4 and chess, the scoreboard and the game key.
// Importable without a document (the test server uses the chess rule too).

const SIDES = ['w', 'b'];

const cell = (board, r, c) => (Array.isArray(board) && Array.isArray(board[r]) ? board[r][c] : '');
const pieceOf = (v) => (typeof v === 'string' && /^[wb][KQRBNP]$/.test(v) ? v : '');
const inBoard = (n) => Number.isInteger(n) && n >= 0 && n <= 7;

// Whether every square strictly between two squares on one line is empty.
function pathClear(board, fr, fc, tr, tc) {
  const dr = Math.sign(tr - fr);
  const dc = Math.sign(tc - fc);
  let r = fr + dr;
  let c = fc + dc;
  while (r !== tr || c !== tc) {
    if (pieceOf(cell(board, r, c))) return false;
    r += dr;
    c += dc;
  }
  return true;
}

// The move highlight rule: plain piece moves, no castling, en passant,
// promotion or check. `turn` ("w" or "b") limits it to the side to move.
export function isClientValidChessMove(board, fromR, fromC, toR, toC, turn) {
  if (![fromR, fromC, toR, toC].every(inBoard)) return false;
  if (fromR === toR && fromC === toC) return false;
  const piece = pieceOf(cell(board, fromR, fromC));
  if (!piece) return false;
  const side = piece[0];
  if (SIDES.includes(turn) && side !== turn) return false;
  const target = pieceOf(cell(board, toR, toC));
  if (target && target[0] === side) return false;
  const dr = toR - fromR;
  const dc = toC - fromC;
  const adr = Math.abs(dr);
  const adc = Math.abs(dc);
  switch (piece[1]) {
    case 'P': {
      const dir = side === 'w' ? -1 : 1;
      const home = side === 'w' ? 6 : 1;
      if (dc === 0) {
        if (target) return false;
        if (dr === dir) return true;
        return dr === 2 * dir && fromR === home && !pieceOf(cell(board, fromR + dir, fromC));
      }
      return adc === 1 && dr === dir && !!target;
    }
    case 'N':
      return (adr === 2 && adc === 1) || (adr === 1 && adc === 2);
    case 'K':
      return adr <= 1 && adc <= 1;
    case 'R':
      return (dr === 0 || dc === 0) && pathClear(board, fromR, fromC, toR, toC);
    case 'B':
      return adr === adc && pathClear(board, fromR, fromC, toR, toC);
    case 'Q':
      return (dr === 0 || dc === 0 || adr === adc) && pathClear(board, fromR, fromC, toR, toC);
    default:
      return false;
  }
}

// Every square the piece on (r, c) may reach by the highlight rule.
export function chessTargets(board, r, c, turn) {
  const out = [];
  for (let tr = 0; tr < 8; tr++) for (let tc = 0; tc < 8; tc++) if (isClientValidChessMove(board, r, c, tr, tc, turn)) out.push([tr, tc]);
  return out;
}

export const CHESS_START = Object.freeze([
  ['bR', 'bN', 'bB', 'bQ', 'bK', 'bB', 'bN', 'bR'],
  ['bP', 'bP', 'bP', 'bP', 'bP', 'bP', 'bP', 'bP'],
  ['', '', '', '', '', '', '', ''],
  ['', '', '', '', '', '', '', ''],
  ['', '', '', '', '', '', '', ''],
  ['', '', '', '', '', '', '', ''],
  ['wP', 'wP', 'wP', 'wP', 'wP', 'wP', 'wP', 'wP'],
  ['wR', 'wN', 'wB', 'wQ', 'wK', 'wB', 'wN', 'wR'],
].map((row) => Object.freeze(row)));

const str = (v) => (v === undefined || v === null ? '' : String(v));
const isRec = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

// The key of a game instance: type ":" start (else round, else 1).
export function stageGameKey(game) {
  if (!isRec(game)) return '';
  const at = game.startedAt !== undefined && game.startedAt !== null && game.startedAt !== '' ? game.startedAt : game.round || 1;
  return `${str(game.gameType)}:${str(at)}`;
}

export const BOT_NAME = 'Chorbot (AI)';

// Name of a seat: the seat record's username, the players record's name,
// the account of the players record's id, else the fallback.
function seatName(seatRec, players, nameKey, idKey, accountName, fallback) {
  if (isRec(seatRec) && seatRec.username) return str(seatRec.username);
  if (isRec(players) && players[nameKey]) return str(players[nameKey]);
  const id = isRec(players) ? str(players[idKey]) : '';
  const fromAccount = id ? accountName(id) : '';
  return fromAccount || fallback;
}

function seatId(seatRec, players, idKey) {
  if (isRec(players) && players[idKey]) return str(players[idKey]);
  if (isRec(seatRec) && seatRec.id) return str(seatRec.id);
  return '';
}

const botOn = (g) => !!(g.botMode || g.vsBot);

// Seats, turn and status of a Connect 4 state for the user `me`.
// accountName(id) answers a known account's name or ''.
export function connect4View(game, me, accountName = () => '') {
  const g = isRec(game) ? game : {};
  const players = g.players;
  const p1 = seatId(g.player1, players, 'p1');
  const p2 = seatId(g.player2, players, 'p2');
  const redName = seatName(g.player1, players, 'p1Name', 'p1', accountName, 'Player 1');
  const yellowName = g.botMode ? BOT_NAME : seatName(g.player2, players, 'p2Name', 'p2', accountName, 'Open Seat');
  const redTurn = g.turn === 1 || g.turn === 'R';
  const meId = str(me);
  const isP1 = !!meId && meId === p1;
  const isP2 = !!meId && meId === p2;
  const myTurn = redTurn ? isP1 : isP2;
  const hasWinner = g.winner !== undefined && g.winner !== null && g.winner !== '' && g.winner !== 0;
  let status;
  if (hasWinner && (g.winner === 'draw' || g.winner === 'DRAW')) status = '🤝 Draw Game!';
  else if (hasWinner) {
    const w = g.winner === 1 || g.winner === 'R' ? '🔴 Red' : g.winner === 2 || g.winner === 'Y' ? '🟡 Yellow' : str(g.winner);
    status = `🏆 ${w} Wins!`;
  } else status = `Turn: ${redTurn ? '🔴 Red' : '🟡 Yellow'}${myTurn ? ' (Your Turn!)' : ''}`;
  const yellowEmpty = !p2 && !(isRec(g.player2) && g.player2.username) && !(isRec(players) && players.p2Name);
  return {
    redName: redName + (isP1 ? ' (You)' : ''),
    yellowName: yellowName + (isP2 && !g.botMode ? ' (You)' : ''),
    myTurn: myTurn && !hasWinner,
    status,
    statusColor: myTurn && !hasWinner ? '#23a55a' : '#fee75c',
    botLabel: botOn(g) ? '👥 2-Player Mode' : '🤖 Play vs Bot',
    canSit: !botOn(g) && !!meId && !isP1 && yellowEmpty,
  };
}

// Seats, turn and status of a chess state for the user `me`.
export function chessView(game, me, accountName = () => '') {
  const g = isRec(game) ? game : {};
  const players = g.players;
  const w = seatId(g.whitePlayer, players, 'w');
  const b = seatId(g.blackPlayer, players, 'b');
  const whiteName = seatName(g.whitePlayer, players, 'wName', 'w', accountName, 'Player 1');
  const blackName = g.botMode ? BOT_NAME : seatName(g.blackPlayer, players, 'bName', 'b', accountName, 'Open Seat');
  const meId = str(me);
  const isW = !!meId && meId === w;
  const isB = !!meId && meId === b;
  const whiteTurn = g.turn === 'w';
  const myTurn = whiteTurn ? isW : isB;
  const hasWinner = g.winner !== undefined && g.winner !== null && g.winner !== '';
  let status;
  if (hasWinner) {
    const who = g.winner === 'w' ? '♔ White' : g.winner === 'b' ? '♚ Black' : str(g.winner);
    status = `🏆 ${who} Wins!`;
  } else status = `Turn: ${whiteTurn ? '♔ White' : '♚ Black'}${myTurn ? ' (Your Turn!)' : ''}`;
  const blackEmpty = !b && !(isRec(g.blackPlayer) && g.blackPlayer.username) && !(isRec(players) && players.bName);
  return {
    whiteName: whiteName + (isW ? ' (You)' : ''),
    blackName: blackName + (isB && !g.botMode ? ' (You)' : ''),
    myTurn: myTurn && !hasWinner,
    status,
    botLabel: botOn(g) ? '👥 2-Player Mode' : '🤖 Play vs Bot',
    canJoin: !botOn(g) && !!meId && !isW && blackEmpty,
  };
}

// Scoreboard rows, highest first: { id, name, pts, medal }.
export function scoreboardRows(scores, accountName = () => '') {
  if (!isRec(scores)) return [];
  const rows = Object.entries(scores).map(([id, v]) => {
    let name = isRec(v) && v.username ? str(v.username) : '';
    if (!name) name = accountName(id) || id;
    let pts = 0;
    if (typeof v === 'number' && Number.isFinite(v)) pts = v;
    else if (isRec(v) && Number.isFinite(Number(v.score)) && v.score !== null && v.score !== '') pts = Number(v.score);
    else if (isRec(v) && Number.isFinite(Number(v.pts)) && v.pts !== null && v.pts !== '') pts = Number(v.pts);
    return { id, name, pts };
  });
  rows.sort((a, b) => b.pts - a.pts);
  const medals = ['🥇', '🥈', '🥉'];
  return rows.map((r, i) => ({ ...r, medal: medals[i] || '•' }));
}

// A drawing stroke made safe to draw: finite coordinates inside the canvas,
// a size of 1 to 40, a #rgb or #rrggbb colour (else the default); null when
// the record is not a stroke at all.
export const CANVAS_W = 460;
export const CANVAS_H = 260;
export const DEFAULT_STROKE_COLOR = '#111827';
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function sanitizeStroke(s) {
  if (!isRec(s)) return null;
  const nums = ['x0', 'y0', 'x1', 'y1'].map((k) => Number(s[k]));
  if (!nums.every((n) => typeof n === 'number' && Number.isFinite(n))) return null;
  if (!['x0', 'y0', 'x1', 'y1'].every((k) => typeof s[k] === 'number')) return null;
  const [x0, y0, x1, y1] = nums;
  const size = typeof s.size === 'number' && Number.isFinite(s.size) ? clamp(s.size, 1, 40) : 4;
  const color = typeof s.color === 'string' && /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(s.color) ? s.color : DEFAULT_STROKE_COLOR;
  return {
    x0: clamp(x0, 0, CANVAS_W), y0: clamp(y0, 0, CANVAS_H), x1: clamp(x1, 0, CANVAS_W), y1: clamp(y1, 0, CANVAS_H), color, size,
  };
}

// The most strokes one drawing holds.
export const MAX_STROKES = 4000;
