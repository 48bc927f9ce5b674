// The level leaderboard of a server and the level-up notices.
import { state } from '../core/state.js';
import { $id } from '../core/dom.js';
import { getCurrentServer } from '../core/permissions.js';
import { safeCssColor } from '../core/sanitize.js';
import { safeMediaUrl } from '../core/env.js';
import { showToast, openModal } from '../core/ui.js';
import { queryState } from '../core/events.js';
import { provideFeature } from '../core/hooks.js';

const MEDALS = ['🥇', '🥈', '🥉'];

// The place mark of the row at `index`: medals for the first three whatever
// their rank, then "#" and the entry's rank (or the row number).
export function leaderboardMark(index, entry) {
  if (index < 3) return MEDALS[index];
  const rank = entry && entry.rank !== undefined && entry.rank !== null && entry.rank !== '' ? entry.rank : index + 1;
  return `#${rank}`;
}

// The entries of an answer: its `leaderboard`, or the answer itself when it is a list.
export function leaderboardEntries(answer) {
  const list = answer && Array.isArray(answer.leaderboard) ? answer.leaderboard : Array.isArray(answer) ? answer : [];
  return list.filter((e) => e && typeof e === 'object');
}

const text = (v, fallback = '') => (v === undefined || v === null ? fallback : String(v));

function row(entry, index) {
  const el = document.createElement('div');
  el.className = 'leaderboard-row';
  const mark = document.createElement('span');
  mark.className = 'leaderboard-mark';
  mark.textContent = leaderboardMark(index, entry);
  const avatar = document.createElement('div');
  avatar.className = 'leaderboard-avatar';
  avatar.style.backgroundColor = safeCssColor(entry.color, '#5865F2');
  const name = text(entry.username);
  const src = entry.avatarUrl ? safeMediaUrl(String(entry.avatarUrl)) : '';
  if (src) {
    const img = document.createElement('img');
    img.alt = '';
    img.src = src;
    avatar.appendChild(img);
  } else {
    avatar.textContent = name ? name.charAt(0).toUpperCase() : 'U';
  }
  const info = document.createElement('div');
  info.className = 'leaderboard-info';
  const nameEl = document.createElement('div');
  nameEl.className = 'leaderboard-name';
  nameEl.textContent = name;
  const sent = document.createElement('div');
  sent.className = 'form-hint';
  sent.textContent = `${Number(entry.messages) || 0} messages sent`;
  info.append(nameEl, sent);
  const level = document.createElement('span');
  level.className = 'leaderboard-level';
  level.textContent = `Level ${text(entry.level)}`;
  const xp = document.createElement('span');
  xp.className = 'leaderboard-xp';
  xp.textContent = `${Number(entry.xp) || 0} XP`;
  el.append(mark, avatar, info, level, xp);
  return el;
}

function message(list, value) {
  const p = document.createElement('p');
  p.className = 'form-hint';
  p.textContent = value;
  list.replaceChildren(p);
}

// Answers of an earlier opening are dropped.
let opening = 0;

export async function openServerLeaderboardModal() {
  const srv = getCurrentServer();
  if (!srv) {
    showToast('Open a server to view its XP Leaderboard!', 'info');
    return;
  }
  const seq = ++opening;
  $id('leaderboard-modal-title').textContent = `🏆 ${text(srv.name)} — XP Leaderboard`;
  const list = $id('server-leaderboard-list');
  message(list, 'Loading leaderboard...');
  openModal('server-leaderboard-modal');
  const answer = await queryState('get-server-leaderboard', { serverId: String(srv.id) });
  if (seq !== opening) return;
  const entries = leaderboardEntries(answer);
  if (entries.length === 0) {
    message(list, 'No XP earned yet. Start chatting to climb the ranks!');
    return;
  }
  list.replaceChildren(...entries.map(row));
}

export function onMemberLevelUp(payload) {
  if (!payload || typeof payload !== 'object') return;
  if (state.currentServerId === null || String(payload.serverId) !== String(state.currentServerId)) return;
  showToast(`🎉 @${text(payload.username)} leveled up to Level ${text(payload.level)}! 🏆`, 'success');
}

provideFeature('openServerLeaderboardModal', openServerLeaderboardModal);
provideFeature('onMemberLevelUp', onMemberLevelUp);
