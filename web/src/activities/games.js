// The stage arcade: five server-run games per call channel (word scramble,
// word bomb, draw and guess, Connect 4, chess). The page draws the state the
// server sends, offers the moves, and relays the drawer's strokes.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { callFeature } from '../core/hooks.js';
import { queryState } from '../core/events.js';
import {
  chessTargets, connect4View, chessView, scoreboardRows, stageGameKey, sanitizeStroke, CANVAS_W, CANVAS_H, MAX_STROKES,
  DEFAULT_STROKE_COLOR,
} from './games-logic.js';
import { selfId, inCall, isObj, isForCurrentCall, el, isDisplayed, emitActivity } from './common.js';

const str = (v) => (v === undefined || v === null ? '' : String(v));

export const GAME_TABS = Object.freeze([
  ['scramble', '🔤 Word Scramble'],
  ['bomb', '💣 Word Bomb'],
  ['skribbl', '🎨 Draw & Guess'],
  ['connect4', '🔴 Connect 4'],
  ['chess', '♟️ Chess'],
]);
const COLORS = ['#111827', '#ffffff', '#ed4245', '#5865f2', '#57f287', '#fee75c', '#e67e22', '#9b59b6'];
const SIZES = [['S', 3], ['M', 6], ['L', 12]];
const PIECES = { K: ['♔', '♚'], Q: ['♕', '♛'], R: ['♖', '♜'], B: ['♗', '♝'], N: ['♘', '♞'], P: ['♙', '♟'] };

export const games = {
  currentStageGame: null,
  stageGameDismissedKey: null,
  selectedChessSquare: null,
  drawing: false,
  lastPoint: null,
  color: DEFAULT_STROKE_COLOR,
  size: 4,
  focusKey: '',
};

const accountName = (id) => {
  if (id && id === selfId() && state.currentUser) return str(state.currentUser.username);
  const a = state.accountsMap && state.accountsMap.get ? state.accountsMap.get(id) : null;
  return a && a.username ? str(a.username) : '';
};

const STAGE_HTML = `
<div class="games-header">
  <div id="games-tabs" class="games-tabs"></div>
  <div class="games-header-actions">
    <button type="button" id="game-restart-btn" class="activity-btn">🔄 New Round</button>
    <button type="button" id="game-close-btn" class="activity-btn danger">✕ Exit</button>
  </div>
</div>
<div class="games-body">
  <div id="games-main-board" class="games-main-board"></div>
  <div class="games-scoreboard"><div class="games-scoreboard-title">🏆 SCOREBOARD</div><div id="games-scoreboard-list"></div></div>
</div>`;

function ensureStageMarkup() {
  const stage = $id('games-activity-stage');
  if (!stage || $id('games-main-board')) return;
  stage.innerHTML = STAGE_HTML;
  const tabs = $id('games-tabs');
  for (const [type, label] of GAME_TABS) {
    const b = el('button', 'game-tab-btn', label);
    b.type = 'button';
    b.dataset.game = type;
    tabs.appendChild(b);
  }
}

const arcadeShown = () => isDisplayed('games-activity-stage');

// ----------------------------------------------------------------- open, close

export function openStageGamesArcade(game) {
  const stage = $id('games-activity-stage');
  if (!stage) return;
  ensureStageMarkup();
  games.stageGameDismissedKey = null;
  callFeature('closeCoBrowseLocalUI');
  setShown($id('watch-party-stage'), false);
  setShown($id('spotify-party-stage'), false);
  const screen = $id('call-stage-screen');
  if (screen) screen.classList.add('arcade-stage-active');
  const wasShown = arcadeShown();
  setShown(stage, true, 'flex');
  const card = $id('stage-games-btn');
  if (card) card.classList.add('active');
  callFeature('updateActivitiesButtonState');
  if (!wasShown) games.focusKey = '';
  if (isObj(game)) {
    games.currentStageGame = game;
    renderStageGameUI();
    return;
  }
  if (games.currentStageGame && !isForCurrentCall(games.currentStageGame)) games.currentStageGame = null;
  renderStageGameUI();
  if (!inCall()) return;
  const channelId = state.currentVoiceChannel;
  queryState('stage-game-get', { channelId }).then((answer) => {
    if (state.currentVoiceChannel !== channelId || !arcadeShown()) return;
    const g = isObj(answer) ? (isObj(answer.game) ? answer.game : answer.gameType ? answer : null) : null;
    if (g && isForCurrentCall(g)) {
      games.currentStageGame = g;
      renderStageGameUI();
    } else emitActivity('stage-game-start', { gameType: 'scramble' });
  });
}

export function closeStageGamesArcade(notifyServer = false) {
  const stage = $id('games-activity-stage');
  const wasShown = arcadeShown();
  setShown(stage, false);
  const screen = $id('call-stage-screen');
  if (screen) screen.classList.remove('arcade-stage-active');
  const card = $id('stage-games-btn');
  if (card) card.classList.remove('active');
  games.drawing = false;
  if (notifyServer && inCall()) {
    games.stageGameDismissedKey = null;
    emitActivity('stage-game-stop');
  } else if (games.currentStageGame) games.stageGameDismissedKey = stageGameKey(games.currentStageGame);
  if (!inCall()) {
    games.currentStageGame = null;
    games.stageGameDismissedKey = null;
  }
  // A party that the arcade only hid comes back.
  if (wasShown && inCall()) callFeature('reshowActivityStages');
  callFeature('updateActivitiesButtonState');
}

// ----------------------------------------------------------------- drawing

export function drawStrokeOnSkribblCanvas(stroke) {
  const canvas = $id('skribbl-canvas');
  const s = sanitizeStroke(stroke);
  if (!canvas || !s) return;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  ctx.strokeStyle = s.color;
  ctx.lineWidth = s.size;
  ctx.beginPath();
  ctx.moveTo(s.x0, s.y0);
  ctx.lineTo(s.x1, s.y1);
  ctx.stroke();
}

function clearCanvas() {
  const canvas = $id('skribbl-canvas');
  if (!canvas) return;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
}

function canvasPoint(canvas, clientX, clientY) {
  const r = canvas.getBoundingClientRect();
  const sx = r.width ? canvas.width / r.width : 1;
  const sy = r.height ? canvas.height / r.height : 1;
  return { x: Math.round((clientX - r.left) * sx), y: Math.round((clientY - r.top) * sy) };
}

function wireCanvas(canvas) {
  const begin = (x, y) => {
    games.drawing = true;
    games.lastPoint = canvasPoint(canvas, x, y);
  };
  const move = (x, y) => {
    if (!games.drawing || !games.lastPoint) return;
    const p = canvasPoint(canvas, x, y);
    const stroke = { x0: games.lastPoint.x, y0: games.lastPoint.y, x1: p.x, y1: p.y, color: games.color, size: games.size };
    drawStrokeOnSkribblCanvas(stroke);
    const g = games.currentStageGame;
    if (g && Array.isArray(g.strokes) && g.strokes.length < MAX_STROKES) g.strokes.push(stroke);
    emitActivity('stage-game-draw', { stroke });
    games.lastPoint = p;
  };
  const end = () => {
    games.drawing = false;
    games.lastPoint = null;
  };
  canvas.addEventListener('mousedown', (e) => begin(e.clientX, e.clientY));
  canvas.addEventListener('mousemove', (e) => move(e.clientX, e.clientY));
  canvas.addEventListener('touchstart', (e) => {
    e.preventDefault();
    const t = e.touches[0];
    if (t) begin(t.clientX, t.clientY);
  }, { passive: false });
  canvas.addEventListener('touchmove', (e) => {
    e.preventDefault();
    const t = e.touches[0];
    if (t) move(t.clientX, t.clientY);
  }, { passive: false });
  canvas.addEventListener('touchend', end);
}

// ----------------------------------------------------------------- rendering

function sendAction(action, payload = {}) {
  emitActivity('stage-game-action', { action, payload });
}

// A text form: input and button; submitting sends the trimmed text.
function textForm(placeholder, buttonText, send, upper = false) {
  const form = el('form', 'game-input-form');
  form.id = 'game-input-form';
  const input = el('input', 'game-input');
  input.type = 'text';
  input.id = 'game-guess-input';
  input.placeholder = placeholder;
  input.autocomplete = 'off';
  if (upper) input.style.textTransform = 'uppercase';
  const btn = el('button', 'activity-btn', buttonText);
  btn.type = 'submit';
  form.append(input, btn);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const v = input.value.trim();
    if (!v) return;
    send(v);
    input.value = '';
  });
  return form;
}

// The guess input takes the focus when the arcade opens or the round changes,
// and never away from another text field.
function focusGuess(board, key) {
  if (window.innerWidth <= 768 || games.focusKey === key) return;
  const input = board.querySelector('#game-guess-input');
  if (!input) return;
  const active = document.activeElement;
  const typing = active && active !== document.body && active !== input && (active.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(active.tagName));
  games.focusKey = key;
  if (!typing) input.focus();
}

function renderScramble(board, g) {
  board.append(
    el('div', 'game-round', `ROUND #${Number(g.round) || 1}`),
    el('div', 'game-prompt', 'UNSCRAMBLE THE WORD'),
    el('div', 'game-big-word', str(g.scrambled) || '???'),
    el('div', 'game-hint', `💡 Hint: ${str(g.hint)}`),
  );
  if (g.lastWinner) board.appendChild(el('div', 'game-last', `🎉 @${str(g.lastWinner)} solved "${str(g.lastAnswer)}"!`));
  board.appendChild(textForm('Type unscrambled word...', 'Guess', (v) => sendAction('guess', { guess: v }), true));
}

function renderBomb(board, g) {
  const syllable = str(g.syllable) || 'ING';
  const used = Array.isArray(g.usedWords) ? g.usedWords.map(str) : [];
  board.append(
    el('div', 'game-round', `ROUND #${Number(g.round) || 1}`),
    el('div', 'game-prompt', 'TYPE A WORD CONTAINING:'),
    el('div', 'game-big-word', syllable),
    el('div', 'game-hint', `Used words (${used.length}): ${used.length ? used.slice(-5).join(', ') : 'None yet'}`),
  );
  if (isObj(g.lastHit)) board.appendChild(el('div', 'game-last', `💥 @${str(g.lastHit.username)} defused with "${str(g.lastHit.word)}"!`));
  board.appendChild(textForm(`Type any word with ${syllable}...`, 'Defuse 💥', (v) => sendAction('word', { word: v })));
}

function seatHeader(left, right, botLabel, joinLabel) {
  const head = el('div', 'game-seats');
  head.append(el('span', 'game-seat', left), el('span', 'game-vs', 'vs'), el('span', 'game-seat', right));
  const bot = el('button', 'activity-btn game-bot-btn', botLabel);
  bot.type = 'button';
  bot.addEventListener('click', () => sendAction('toggle-bot', {}));
  head.appendChild(bot);
  if (joinLabel) {
    const join = el('button', 'activity-btn game-join-btn', joinLabel);
    join.type = 'button';
    join.addEventListener('click', () => sendAction('join', {}));
    head.appendChild(join);
  }
  return head;
}

function renderConnect4(board, g) {
  const v = connect4View(g, selfId(), accountName);
  board.appendChild(seatHeader(`🔴 Red: ${v.redName}`, `🟡 Yellow: ${v.yellowName}`, v.botLabel, v.canSit && state.currentUser ? 'Sit as Yellow' : ''));
  const status = el('div', 'game-status', v.status);
  status.style.color = v.statusColor;
  board.appendChild(status);
  const grid = el('div', 'connect4-board');
  const rows = Array.isArray(g.board) ? g.board : [];
  for (let r = 0; r < 6; r++) {
    for (let c = 0; c < 7; c++) {
      const value = Array.isArray(rows[r]) ? rows[r][c] : 0;
      const cls = value === 1 || value === 'R' ? ' p1' : value === 2 || value === 'Y' ? ' p2' : '';
      const cell = el('div', `connect4-cell${cls}`);
      cell.title = `Drop in Column ${c + 1}`;
      cell.dataset.col = String(c);
      cell.addEventListener('click', () => sendAction('drop', { col: c }));
      grid.appendChild(cell);
    }
  }
  board.appendChild(grid);
}

function renderChess(board, g) {
  const v = chessView(g, selfId(), accountName);
  board.appendChild(seatHeader(`♔ White: ${v.whiteName}`, `♚ Black: ${v.blackName}`, v.botLabel, v.canJoin && state.currentUser ? 'Join as Black' : ''));
  board.appendChild(el('div', 'game-status', v.status));
  const rows = Array.isArray(g.board) ? g.board : [];
  const at = (r, c) => (Array.isArray(rows[r]) && typeof rows[r][c] === 'string' && /^[wb][KQRBNP]$/.test(rows[r][c]) ? rows[r][c] : '');
  const sel = games.selectedChessSquare;
  const targets = sel ? chessTargets(rows, sel.r, sel.c, g.turn) : [];
  const lm = isObj(g.lastMove) ? g.lastMove : null;
  const grid = el('div', 'chess-board');
  for (let r = 0; r < 8; r++) {
    for (let c = 0; c < 8; c++) {
      const sq = el('div', `chess-square ${(r + c) % 2 === 0 ? 'light' : 'dark'}`);
      sq.dataset.r = String(r);
      sq.dataset.c = String(c);
      if (sel && sel.r === r && sel.c === c) sq.classList.add('selected');
      if (lm && ((lm.fromR === r && lm.fromC === c) || (lm.toR === r && lm.toC === c))) sq.classList.add('last-move');
      if (targets.some(([tr, tc]) => tr === r && tc === c)) {
        sq.classList.add('legal-target');
        sq.appendChild(el('span', 'chess-dot'));
      }
      const p = at(r, c);
      if (p) sq.appendChild(el('span', `chess-piece chess-piece-${p[0]}`, PIECES[p[1]][p[0] === 'w' ? 0 : 1]));
      sq.addEventListener('click', () => onChessClick(r, c, at, g));
      grid.appendChild(sq);
    }
  }
  board.appendChild(grid);
}

function onChessClick(r, c, at, g) {
  const sel = games.selectedChessSquare;
  const piece = at(r, c);
  const own = piece && piece[0] === g.turn;
  if (!sel) {
    if (own) games.selectedChessSquare = { r, c };
  } else if (sel.r === r && sel.c === c) games.selectedChessSquare = null;
  else if (own) games.selectedChessSquare = { r, c };
  else {
    sendAction('move', { fromR: sel.r, fromC: sel.c, toR: r, toC: c });
    games.selectedChessSquare = null;
  }
  renderStageGameUI();
}

function renderSkribbl(board, g) {
  const drawerId = str(g.drawerId || (isObj(g.drawer) ? g.drawer.id : ''));
  const isDrawer = !!drawerId && drawerId === selfId();
  const drawerName = (isObj(g.drawer) && g.drawer.username ? str(g.drawer.username) : '') || str(g.drawerName) || 'Drawer';
  const pills = el('div', 'game-pills');
  pills.append(el('span', 'game-pill', isDrawer ? '✏️ Your Turn to Draw' : '👀 Guess the Word'), el('span', 'game-pill', `🎨 Drawer: @${drawerName}`));
  board.appendChild(pills);
  board.appendChild(el('div', 'game-big-word', isDrawer ? `SECRET WORD: ${str(g.secretWord || g.word)}` : `WORD: ${str(g.maskedWord || g.wordHint) || '???'}`));
  if (isDrawer) {
    const tools = el('div', 'skribbl-tools');
    const clear = el('button', 'activity-btn', '🧹 Clear');
    clear.type = 'button';
    clear.addEventListener('click', () => emitActivity('stage-game-draw', { clear: true }));
    tools.append(clear, el('span', 'skribbl-label', 'Color:'));
    for (const color of COLORS) {
      const dot = el('button', `skribbl-color${color === games.color ? ' chosen' : ''}`);
      dot.type = 'button';
      dot.dataset.color = color;
      dot.style.background = color;
      dot.addEventListener('click', () => {
        games.color = color;
        renderStageGameUI();
      });
      tools.appendChild(dot);
    }
    tools.appendChild(el('span', 'skribbl-label', 'Size:'));
    for (const [label, size] of SIZES) {
      const b = el('button', `skribbl-size${size === games.size ? ' active' : ''}`, label);
      b.type = 'button';
      b.addEventListener('click', () => {
        games.size = size;
        renderStageGameUI();
      });
      tools.appendChild(b);
    }
    board.appendChild(tools);
  }
  const canvas = el('canvas', 'skribbl-canvas');
  canvas.id = 'skribbl-canvas';
  canvas.width = CANVAS_W;
  canvas.height = CANVAS_H;
  canvas.style.touchAction = 'none';
  if (isDrawer) {
    canvas.style.cursor = 'crosshair';
    wireCanvas(canvas);
  }
  board.appendChild(canvas);
  clearCanvas();
  const strokes = Array.isArray(g.strokes) ? g.strokes.slice(0, MAX_STROKES) : [];
  for (const s of strokes) drawStrokeOnSkribblCanvas(s);
  if (!isDrawer) board.appendChild(textForm('Guess the drawing...', 'Guess', (v) => sendAction('guess', { guess: v })));
}

export function renderStageGameUI() {
  const board = $id('games-main-board');
  const g = games.currentStageGame;
  if (!board) return;
  for (const tab of document.querySelectorAll('#games-activity-stage .game-tab-btn')) tab.classList.toggle('active', !!g && tab.dataset.game === g.gameType);
  const list = $id('games-scoreboard-list');
  if (list) {
    list.replaceChildren();
    const rows = g ? scoreboardRows(g.scores, accountName) : [];
    if (rows.length === 0) list.appendChild(el('div', 'games-score-empty', 'Play to earn points!'));
    for (const r of rows) {
      const row = el('div', 'games-score-row');
      row.append(el('span', 'games-score-medal', r.medal), el('span', 'games-score-name', r.name), el('span', 'games-score-pts', `${r.pts} pts`));
      list.appendChild(row);
    }
  }
  board.replaceChildren();
  if (!g) return;
  if (g.lastEvent) board.appendChild(el('div', 'game-banner', `⚡ ${str(g.lastEvent)}`));
  const type = g.gameType;
  if (type === 'scramble') renderScramble(board, g);
  else if (type === 'bomb') renderBomb(board, g);
  else if (type === 'connect4') renderConnect4(board, g);
  else if (type === 'chess') renderChess(board, g);
  else if (type === 'skribbl') renderSkribbl(board, g);
  focusGuess(board, `${stageGameKey(g)}#${str(g.round)}`);
}

// ----------------------------------------------------------------- from the room

const isSkribblShown = () => arcadeShown() && games.currentStageGame && games.currentStageGame.gameType === 'skribbl' && $id('skribbl-canvas');

export const socketHandlers = {
  onStageGameStarted: (g) => {
    if (!isObj(g) || !isForCurrentCall(g)) return;
    games.stageGameDismissedKey = null;
    games.selectedChessSquare = null;
    games.currentStageGame = g;
    openStageGamesArcade(g);
  },
  onStageGameState: (g) => {
    if (!isObj(g) || !isForCurrentCall(g)) return;
    games.currentStageGame = g;
    if (arcadeShown()) renderStageGameUI();
    else if (stageGameKey(g) !== games.stageGameDismissedKey) openStageGamesArcade(g);
  },
  onStageGameEnded: (p) => onGameOver(p),
  onStageGameStopped: (p) => onGameOver(p),
  onStageGameDraw: (p) => {
    if (!isObj(p) || !isForCurrentCall(p)) return;
    if (p.clear === true) onClear();
    else onStroke(p.stroke);
  },
  onStageGameDrawStroke: (p) => {
    if (isObj(p) && isForCurrentCall(p)) onStroke(p.stroke);
  },
  onStageGameDrawClear: (p) => {
    if (isForCurrentCall(p)) onClear();
  },
};

function onGameOver(p) {
  if (!isForCurrentCall(p)) return;
  games.stageGameDismissedKey = null;
  games.currentStageGame = null;
  games.selectedChessSquare = null;
  if (arcadeShown()) closeStageGamesArcade(false);
  games.stageGameDismissedKey = null;
}

function onStroke(stroke) {
  if (!isSkribblShown()) return;
  const s = sanitizeStroke(stroke);
  if (!s) return;
  const g = games.currentStageGame;
  if (!Array.isArray(g.strokes)) g.strokes = [];
  if (g.strokes.length >= MAX_STROKES) return;
  g.strokes.push(s);
  drawStrokeOnSkribblCanvas(s);
}

function onClear() {
  if (!isSkribblShown()) return;
  games.currentStageGame.strokes = [];
  clearCanvas();
}

// ----------------------------------------------------------------- controls

export function onGamesCardClick() {
  if (arcadeShown()) closeStageGamesArcade(false);
  else openStageGamesArcade();
}

let wired = false;
export function initStageGamesUI() {
  if (wired) return;
  ensureStageMarkup();
  if (!$id('games-activity-stage')) return;
  wired = true;
  const tabs = $id('games-tabs');
  if (tabs) {
    tabs.addEventListener('click', (e) => {
      const tab = e.target instanceof Element ? e.target.closest('.game-tab-btn') : null;
      if (!tab || !inCall()) return;
      games.selectedChessSquare = null;
      emitActivity('stage-game-start', { gameType: tab.dataset.game });
    });
  }
  const restart = $id('game-restart-btn');
  if (restart) {
    restart.addEventListener('click', () => {
      if (inCall() && games.currentStageGame) emitActivity('stage-game-start', { gameType: games.currentStageGame.gameType });
    });
  }
  const exit = $id('game-close-btn');
  if (exit) exit.addEventListener('click', () => closeStageGamesArcade(true));
  document.addEventListener('mouseup', () => {
    games.drawing = false;
    games.lastPoint = null;
  });
}
