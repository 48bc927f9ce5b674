// The composer's pickers: the GIF picker (searching the built-in table and
// sending a GIF as its own message, confirmed once the server echoes it) and
// the emoji picker that types into the field.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { showToast } from '../core/ui.js';
import { provideFeature } from '../core/hooks.js';
import { addCoreListeners } from '../core/events.js';
import { safeMediaUrl } from './links.js';
import { gifFileName, searchGifs, channelKey, EchoWaiter, ownGifAddress } from './composer-logic.js';
import { GIF_TABLE, GIF_CATEGORIES } from './gifs.js';
import { captureDestination, refuseIfReadOnly, emitTo, takeReplyTarget, refuseIfLocked } from './composer-target.js';
import { NOT_SENT_GIF_LOCKED } from './e2ee-logic.js';
import { str } from '../core/escape.js';

export const EMOJIS = [
  '😀', '😃', '😄', '😁', '😆', '😅', '😂', '🤣', '😊', '😇', '😍', '🥰', '😘', '😋', '😛', '😜', '🤪', '🤫', '🤔', '🤨',
  '😐', '😑', '😶', '🙄', '😬', '🥱', '😴', '🤮', '🥵', '🥶', '🤯', '🥳', '😎', '🤓', '🧐', '🤖', '👾', '👻', '💀', '👽',
  '💩', '🤡', '👏', '👍', '👎', '👊', '✊', '🤛', '🤜', '🤞', '✌️', '🤟', '🤘', '👌', '🤏', '👈', '👉', '👆', '👇', '☝️',
  '✋', '🤚', '🖐️', '🖖', '👋', '🤙', '🤝', '🦾', '🦿', '🖕', '✍️', '🙏', '🔥', '✨', '⭐', '💯', '❤️', '🧡', '💛', '💚',
  '💙', '💜', '🖤', '🤍', '🤎', '💔', '🎉', '🚀', '💎', '👑', '🎯', '🍿', '🍕', '🍔', '☕', '🍻',
];

// ---------------------------------------------------------------- GIF picker

let gifSearchTimer = null;

function gifPopover() {
  return $id('gif-picker-popover');
}

// GIFs sent and not yet echoed: "GIF sent!" waits for the server's echo, so
// a refused GIF never claims success.
const gifEchoes = new EchoWaiter();

function echoKey(dest) {
  return dest.view === 'server' ? channelKey(dest.serverId, dest.channelId) : 'dm';
}

// A GIF is an address on an outside service and cannot be sealed: a
// conversation locked with a passphrase refuses it.
export async function sendGifMessage(url, title) {
  const dest = captureDestination();
  if (!dest || refuseIfReadOnly(dest) || !state.socket) return;
  if (await refuseIfLocked(dest, NOT_SENT_GIF_LOCKED)) return;
  const replyTo = takeReplyTarget();
  emitTo(dest, { text: '', attachment: { name: gifFileName(title), type: 'image/gif', dataUrl: url }, replyTo });
  gifEchoes.expect(echoKey(dest), str(url));
}

function confirmGifEcho(key, msg) {
  const url = ownGifAddress(msg, state.currentUser && state.currentUser.id);
  if (url && gifEchoes.confirm(key, url)) showToast('GIF sent! 🎬', 'success');
}

function renderGifGrid(entries) {
  const grid = $id('gif-grid-list');
  if (!grid) return;
  grid.replaceChildren();
  for (const e of entries) {
    const src = safeMediaUrl(e.url, 'image');
    if (!src) continue;
    const item = document.createElement('button');
    item.type = 'button';
    item.className = 'gif-grid-item';
    item.title = e.title || '';
    const img = document.createElement('img');
    img.loading = 'lazy';
    img.alt = e.title || '';
    img.addEventListener('error', () => item.remove());
    img.src = src;
    const label = document.createElement('span');
    label.className = 'gif-item-title';
    label.textContent = e.title || '';
    item.append(img, label);
    item.addEventListener('click', () => {
      closeGifPicker();
      sendGifMessage(e.url, e.title);
    });
    grid.appendChild(item);
  }
}

export function searchAndRenderGifs(query) {
  const grid = $id('gif-grid-list');
  if (grid) {
    grid.replaceChildren();
    const wait = document.createElement('div');
    wait.className = 'gif-grid-status';
    wait.textContent = 'Finding GIFs...';
    grid.appendChild(wait);
  }
  renderGifGrid(searchGifs(GIF_TABLE, query));
}

function setActivePill(key) {
  for (const pill of document.querySelectorAll('.gif-category-pill')) {
    pill.classList.toggle('active', pill.getAttribute('data-gif-category') === key);
  }
}

function buildGifPicker() {
  const pop = gifPopover();
  if (!pop || pop.dataset.built) return;
  pop.dataset.built = '1';
  const header = document.createElement('div');
  header.className = 'popover-header';
  header.textContent = 'GIFs';
  const search = document.createElement('input');
  search.type = 'text';
  search.id = 'gif-search-input';
  search.className = 'gif-search-input';
  search.placeholder = 'Search GIFs';
  search.maxLength = 60;
  const pills = document.createElement('div');
  pills.id = 'gif-category-pills';
  pills.className = 'gif-category-pills';
  for (const [key, label] of GIF_CATEGORIES) {
    const pill = document.createElement('button');
    pill.type = 'button';
    pill.className = 'gif-category-pill';
    pill.setAttribute('data-gif-category', key);
    pill.textContent = label;
    pill.addEventListener('click', () => {
      setActivePill(key);
      search.value = '';
      renderGifGrid(searchGifs(GIF_TABLE, key));
    });
    pills.appendChild(pill);
  }
  const grid = document.createElement('div');
  grid.id = 'gif-grid-list';
  grid.className = 'gif-grid-list custom-scroll';
  search.addEventListener('input', () => {
    clearTimeout(gifSearchTimer);
    gifSearchTimer = setTimeout(() => {
      const q = search.value.trim();
      setActivePill(q ? '' : 'trending');
      searchAndRenderGifs(q);
    }, 300);
  });
  pop.append(header, search, pills, grid);
}

export function closeGifPicker() {
  setShown(gifPopover(), false);
  const btn = $id('toggle-gif-btn');
  if (btn) btn.classList.remove('active');
}

function toggleGifPicker() {
  const pop = gifPopover();
  if (!pop) return;
  if (pop.style.display !== 'none' && pop.style.display !== '') {
    closeGifPicker();
    return;
  }
  setShown($id('emoji-picker-popover'), false);
  buildGifPicker();
  setShown(pop, true, 'flex');
  const btn = $id('toggle-gif-btn');
  if (btn) btn.classList.add('active');
  setActivePill('trending');
  renderGifGrid(searchGifs(GIF_TABLE, 'trending'));
  setTimeout(() => {
    const s = $id('gif-search-input');
    if (s) s.focus();
  }, 60);
}

// -------------------------------------------------------------- emoji picker

export function setupEmojiPicker() {
  const grid = $id('emoji-grid-list');
  if (!grid || grid.dataset.filled) return;
  grid.dataset.filled = '1';
  for (const emoji of EMOJIS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'emoji-grid-item';
    b.textContent = emoji;
    b.addEventListener('click', () => {
      const input = $id('chat-input');
      if (!input) return;
      input.value += emoji;
      input.focus();
    });
    grid.appendChild(b);
  }
}

function toggleEmojiPicker() {
  closeGifPicker();
  setupEmojiPicker();
  const pop = $id('emoji-picker-popover');
  if (!pop) return;
  setShown(pop, pop.style.display === 'none' || pop.style.display === '', 'flex');
}

function on(id, event, fn) {
  const el = $id(id);
  if (el) el.addEventListener(event, fn);
}

export function wirePickers() {
  on('toggle-gif-btn', 'click', (e) => {
    e.stopPropagation();
    toggleGifPicker();
  });
  on('toggle-emoji-btn', 'click', (e) => {
    e.stopPropagation();
    toggleEmojiPicker();
  });
  on('close-emoji-picker', 'click', () => setShown($id('emoji-picker-popover'), false));
  document.addEventListener('click', (e) => {
    const pop = gifPopover();
    if (!pop || pop.style.display === 'none') return;
    const btn = $id('toggle-gif-btn');
    if (pop.contains(e.target) || (btn && btn.contains(e.target))) return;
    closeGifPicker();
  });
  setupEmojiPicker();
}

provideFeature('bindEmojiPicker', () => setupEmojiPicker());
provideFeature('sendGifMessage', sendGifMessage);

addCoreListeners((socket) => {
  socket.on('new-message', (msg) => {
    if (msg && typeof msg === 'object') confirmGifEcho(channelKey(str(msg.serverId), str(msg.channelId)), msg);
  });
  socket.on('new-dm', (payload) => {
    if (payload && typeof payload === 'object') confirmGifEcho('dm', payload.message);
  });
});
