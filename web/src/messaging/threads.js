// Threads: side conversations under one message of a text channel. The panel
// beside the chat (docked or full screen) with the starter card and replies,
// the channel's thread list, thread mode in the composer, and the thread
// events. The server holds threads and tells the channel of every change.
import { state } from '../core/state.js';
import { $id, setShown, isShownInline, setPopoverOpen, onNextFrame } from '../core/dom.js';
import { showToast, showConfirmDialog } from '../core/ui.js';
import { addCoreListeners } from '../core/events.js';
import { callFeature, hasFeature, provideFeature } from '../core/hooks.js';
import { getCurrentServer } from '../core/permissions.js';
import { getAppServerBaseUrl } from '../core/env.js';
import { getItem, setItem, KEYS } from '../core/storage.js';
import { escapeHTML, escapeAttr, str } from '../core/escape.js';
import { safeCssColor } from '../core/sanitize.js';
import { formatChatMarkdown } from './markdown.js';
import { safeMediaUrl } from './links.js';
import {
  isChannelOpen, cachedThread, cacheThreadCreated, cacheThreadMessage, cacheThreadDeleted, cacheChannelThreadsCleared,
} from './cache.js';
import { messageRecordOf, messageRowOf, threadCardHTML, formatTime, authorName, classedRowsNearView, EAGER_ROWS } from './render.js';
import { isEncryptedText, ENCRYPTED_TEXT, shownStoredText } from './actions-logic.js';
import { NOT_SENT_LOCKED } from './e2ee-logic.js';
import {
  threadNameFromText, replyCountText, threadRepliesOf, canDeleteThread, parseThreadViewMode, threadHeading,
} from './threads-logic.js';

const DEFAULT_COLOR = '#5865F2';
const isObj = (v) => !!v && typeof v === 'object';

// The server of the thread the panel shows: its replies and deletion go
// there, and the panel closes once that server is no longer open.
let threadServerId = null;

function emit(event, payload) {
  if (state.socket) state.socket.emit(event, payload);
}

// The active channel's cached messages on the current server.
function channelMessages() {
  const srv = getCurrentServer();
  const ch = state.activeTextChannel ? str(state.activeTextChannel) : '';
  if (state.currentView !== 'server' || !srv || !ch || !isObj(srv.messages)) return [];
  if (!Object.prototype.hasOwnProperty.call(srv.messages, ch)) return [];
  return Array.isArray(srv.messages[ch]) ? srv.messages[ch] : [];
}

const findMessage = (id) => channelMessages().find((m) => m && str(m.id) === id);

function creatorOf(threadId) {
  const t = cachedThread(state, state.currentServerId, threadId);
  return t && isObj(t.threadMeta) ? t.threadMeta.creatorId : undefined;
}

// ------------------------------------------------------------------- markup

// A message's text as the panel shows it: a stored encrypted text is never shown as such.
function textHTML(text) {
  return isEncryptedText(text) ? escapeHTML(ENCRYPTED_TEXT) : formatChatMarkdown(str(text));
}

function avatarHTML(msg, base, cls) {
  const src = safeMediaUrl(str(msg.avatarUrl), 'image', base);
  if (src) return `<img class="${cls}" src="${escapeAttr(src)}" alt="" loading="lazy">`;
  return `<div class="${cls} no-image">${escapeHTML((authorName(msg)[0] || 'U').toUpperCase())}</div>`;
}

// An image attachment and the peer-to-peer card; other attachments are not
// shown here. The root's card also stands in the channel's row, which keeps
// the card's element ids: the starter card draws a mirror of it.
function extrasHTML(msg, base, { mirror = false } = {}) {
  let html = '';
  const att = msg.attachment;
  if (isObj(att) && str(att.type).toLowerCase().startsWith('image/')) {
    const src = safeMediaUrl(str(att.dataUrl), 'image', base);
    if (src) html += `<img class="thread-attachment-img" src="${escapeAttr(src)}" alt="${escapeAttr(str(att.name) || 'image.png')}" loading="lazy">`;
  }
  if (isObj(msg.p2pFile)) html += str(callFeature('renderP2PFileCardHTML', msg.p2pFile, { mirror }));
  return html;
}

// A reply row. An encrypted reply (a channel locked with a passphrase) is
// opened like a channel row: its content carries the id and raw text the
// decryption looks for, its row the channel it was written in.
function replyRowHTML(msg, base) {
  const id = escapeAttr(str(msg.id));
  const sealed = isEncryptedText(msg.text);
  const where = sealed ? ` data-server-id="${escapeAttr(threadServerId || '')}" data-channel-id="${escapeAttr(str(state.currentThreadChannelId))}"` : '';
  const content = sealed ? ` id="msg-content-${id}" data-raw-e2ee="${escapeAttr(msg.text)}"` : '';
  return `<div class="message-row thread-reply-row" data-msg-id="${id}"${where}>${avatarHTML(msg, base, 'thread-reply-avatar')}` +
    `<div class="message-body"><div class="message-header"><span class="message-author">${escapeHTML(authorName(msg))}</span>` +
    `<span class="message-time">${escapeHTML(formatTime(msg.timestamp))}</span></div>` +
    `<div class="message-content"${content}>${textHTML(msg.text)}</div>${extrasHTML(msg, base)}</div></div>`;
}

// Encrypted replies among drawn ones are opened once they are in the page.
function openSealedReplies(messages) {
  for (const msg of messages) {
    if (isEncryptedText(msg.text)) callFeature('decryptMessageDOMAsync', str(msg.id), msg.text, false);
  }
}

// The author's colour, checked, as the element's own property.
function paintColor(el, msg) {
  const color = safeCssColor(msg.color, DEFAULT_COLOR);
  if (color !== DEFAULT_COLOR) el.style.setProperty('--msg-color', color);
}

// --------------------------------------------------------------------- panel

function panel() {
  return $id('thread-sidebar-panel');
}

export function applyThreadViewMode() {
  const full = state.threadViewMode === 'fullscreen';
  const p = panel();
  if (p) p.classList.toggle('fullscreen-mode', full);
  const btn = $id('toggle-thread-view-mode-btn');
  if (btn) {
    btn.textContent = full ? '⧉' : '⛶';
    btn.title = full ? 'Dock Thread (Side-by-side View)' : 'Expand Thread (Fullscreen View)';
  }
}

function toggleThreadViewMode() {
  state.threadViewMode = state.threadViewMode === 'fullscreen' ? 'docked' : 'fullscreen';
  setItem(KEYS.threadMode, state.threadViewMode);
  applyThreadViewMode();
}

// The messages the open panel draws, by id, for the actions of their cards.
let starterMessage = null;
const panelReplies = new Map();

export function renderThreadStarterCard(rootMsg) {
  const body = $id('thread-starter-body');
  if (!body) return;
  starterMessage = isObj(rootMsg) ? rootMsg : null;
  if (!isObj(rootMsg)) {
    body.replaceChildren();
    return;
  }
  const base = getAppServerBaseUrl();
  body.innerHTML = `<div class="thread-starter-head">${avatarHTML(rootMsg, base, 'thread-starter-avatar')}` +
    `<span class="message-author">${escapeHTML(authorName(rootMsg))}</span><span class="message-time">${escapeHTML(formatTime(rootMsg.timestamp))}</span></div>` +
    `<div class="message-content">${textHTML(rootMsg.text)}</div>${extrasHTML(rootMsg, base, { mirror: true })}`;
  body.style.removeProperty('--msg-color');
  paintColor(body, rootMsg);
}

// Ids of the replies the panel shows, so that a reply that comes twice is drawn once.
let panelReplyIds = new Set();
// The reply each row not drawn yet stands for.
const shellReplies = new WeakMap();
const SHELL = 'reply-shell';

function scrollPanelToBottom() {
  const area = $id('thread-messages-scroll-area');
  if (area) area.scrollTop = area.scrollHeight;
}

// Rows built as one markup string and parsed once; a shell is an empty row
// of the reply's id, drawn when it comes near the view.
function parseReplyRows(items, base) {
  let html = '';
  for (const [msg, shell] of items) {
    html += shell ? `<div class="message-row thread-reply-row ${SHELL}" data-msg-id="${escapeAttr(str(msg.id))}"></div>` : replyRowHTML(msg, base);
  }
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  [...tpl.content.children].forEach((row, i) => {
    const [msg, shell] = items[i];
    if (shell) shellReplies.set(row, msg);
    else paintColor(row, msg);
  });
  return tpl.content;
}

// Replies at the end of the panel's list. In a long batch only the newest
// are drawn at once, as in the channel; the older ones as they come near.
function appendReplies(messages) {
  const list = $id('thread-messages-list');
  if (!list) return 0;
  const todo = [];
  for (const msg of messages) {
    if (!isObj(msg)) continue;
    const id = str(msg.id);
    if (panelReplyIds.has(id)) continue;
    panelReplyIds.add(id);
    panelReplies.set(id, msg);
    todo.push(msg);
  }
  if (!todo.length) return 0;
  const shells = Math.max(0, todo.length - EAGER_ROWS);
  list.appendChild(parseReplyRows(todo.map((m, i) => [m, i < shells]), getAppServerBaseUrl()));
  openSealedReplies(todo.slice(shells));
  if (shells) scheduleReplyCheck();
  return todo.length;
}

function drawVisibleReplies() {
  const shells = classedRowsNearView($id('thread-messages-list'), $id('thread-messages-scroll-area'), SHELL);
  const items = shells.filter((r) => shellReplies.has(r)).map((r) => [shellReplies.get(r), false]);
  if (!items.length) return;
  const rows = [...parseReplyRows(items, getAppServerBaseUrl()).children];
  shells.filter((r) => shellReplies.has(r)).forEach((shell, i) => shell.replaceWith(rows[i]));
  openSealedReplies(items.map(([msg]) => msg));
}

const scheduleReplyCheck = onNextFrame(drawVisibleReplies);

// One reply at the end of the open panel, then the panel goes to its bottom.
export function appendThreadMessageToPanel(msg) {
  if (appendReplies([msg])) scrollPanelToBottom();
}

// A whole batch of replies in place of the panel's list, scrolled once.
export function renderThreadReplies(replies) {
  const list = $id('thread-messages-list');
  if (list) list.replaceChildren();
  panelReplyIds = new Set();
  panelReplies.clear();
  appendReplies(Array.isArray(replies) ? replies : []);
  scrollPanelToBottom();
}

function showHeading(threadMeta, root, threadId) {
  const creator = isObj(threadMeta) ? threadMeta.creatorId : creatorOf(threadId);
  // The creator under their current name, as rows show authors.
  const meta = isObj(threadMeta) && creator
    ? { ...threadMeta, creatorUsername: authorName({ senderId: creator, username: threadMeta.creatorUsername }) }
    : threadMeta;
  const h = threadHeading(meta, isObj(root) ? { ...root, username: authorName(root) } : root);
  const name = $id('thread-panel-name');
  if (name) name.textContent = h.name;
  const sub = $id('thread-panel-sub');
  if (sub) sub.textContent = h.startedBy;
  setShown($id('delete-thread-btn'), canDeleteThread(state, getCurrentServer(), root, creator), 'inline-flex');
}

// Opens the panel on a thread of the active channel and asks for its data;
// until the data comes the panel shows what the cache knows. Threads live
// only in server channels: elsewhere nothing opens.
export function openThreadPanel(threadId) {
  const id = str(threadId);
  if (!id || state.currentView !== 'server' || !state.currentServerId || !state.activeTextChannel) return;
  threadServerId = str(state.currentServerId);
  state.currentThreadId = id;
  state.currentThreadChannelId = state.activeTextChannel ? str(state.activeTextChannel) : null;
  applyThreadViewMode();
  const root = findMessage(id);
  showHeading(null, root, id);
  renderThreadStarterCard(root);
  const cached = cachedThread(state, state.currentServerId, id);
  renderThreadReplies(cached && Array.isArray(cached.replies) ? cached.replies : []);
  setShown(panel(), true, 'flex');
  emit('get-thread-data', { serverId: threadServerId, channelId: state.currentThreadChannelId, threadId: id });
}

export function closeThreadPanel() {
  state.currentThreadId = null;
  state.currentThreadChannelId = null;
  threadServerId = null;
  setShown(panel(), false);
}

// Runs whenever the view changes: a panel whose server is no longer the one
// on screen closes, and thread mode is left outside server channels.
export function syncThreadsWithView() {
  const inServer = state.currentView === 'server' && !!state.currentServerId;
  if (state.currentThreadId && (!inServer || str(state.currentServerId) !== threadServerId)) closeThreadPanel();
  if (!inServer && state.isThreadDraftMode) {
    state.isThreadDraftMode = false;
    updateThreadDraftUI();
  }
}

// Opening another channel closes a panel that shows a thread of a different one.
export function closeThreadPanelIfOtherChannel(channelId) {
  if (state.currentThreadId && state.currentThreadChannelId !== str(channelId)) closeThreadPanel();
}

// The row's thread action: opens the message's thread, or starts one named by its text.
export function openOrCreateThreadForMessage(msgId) {
  const id = str(msgId);
  const msg = findMessage(id);
  if (!msg) return;
  if (!msg.hasThread) {
    emit('create-thread', {
      serverId: str(state.currentServerId),
      channelId: str(state.activeTextChannel),
      parentMessageId: id,
      threadName: threadNameFromText(msg.text),
    });
  }
  openThreadPanel(id);
}

export async function deleteThreadById(threadId) {
  const id = str(threadId);
  const srv = getCurrentServer();
  const channelId = id && id === state.currentThreadId ? state.currentThreadChannelId : state.activeTextChannel;
  if (!srv || !channelId || !id) return;
  const payload = { serverId: str(srv.id), channelId: str(channelId), threadId: id };
  const ok = await showConfirmDialog({
    title: 'Delete Thread',
    description: 'Are you sure you want to delete this thread? All messages and replies in this thread will be permanently deleted.',
    confirmText: 'Delete Thread',
    isDanger: true,
    icon: '🗑️',
  });
  if (ok) emit('delete-thread', payload);
}

// ----------------------------------------------------------------- thread list

export const isThreadsListOpen = () => isShownInline($id('threads-list-popover'));

export function openThreadsListPopover() {
  callFeature('closePinnedMessagesPopover');
  renderThreadsListPopover();
  setPopoverOpen('threads-list-popover', 'toggle-threads-btn', true);
}

export function closeThreadsListPopover() {
  setPopoverOpen('threads-list-popover', 'toggle-threads-btn', false);
}

export function renderThreadsListPopover() {
  const list = $id('channel-threads-list');
  if (!list) return;
  const roots = channelMessages().filter((m) => m && m.hasThread);
  if (!roots.length) {
    const none = document.createElement('div');
    none.className = 'popover-empty';
    none.textContent = 'No active threads in this channel.';
    list.replaceChildren(none);
    return;
  }
  const srv = getCurrentServer();
  list.innerHTML = roots.map((m) => {
    const id = str(m.id);
    const canDelete = canDeleteThread(state, srv, m, creatorOf(id));
    return `<div class="thread-list-card" data-thread-id="${escapeAttr(id)}">` +
      `<div class="thread-list-name">🧵 ${escapeHTML(str(m.threadName) || 'Thread')}</div>` +
      `<div class="thread-list-count">${replyCountText(threadRepliesOf(m))}</div>` +
      `<div class="thread-list-root">${escapeHTML(shownStoredText(m.text).replace(/\s+/g, ' '))}</div>` +
      `<div class="thread-list-by">Started by @${escapeHTML(authorName(m))}</div><div class="thread-list-actions">` +
      '<button type="button" class="btn-secondary" data-thread-action="open">Open Thread</button>' +
      (canDelete ? '<button type="button" class="btn-danger" data-thread-action="delete" title="Delete Thread">Delete</button>' : '') +
      '</div></div>';
  }).join('');
}

// ----------------------------------------------------------------- thread mode

export function updateThreadDraftUI() {
  const on = !!state.isThreadDraftMode;
  const btn = $id('toggle-thread-draft-btn');
  if (btn) btn.classList.toggle('thread-active', on);
  setShown($id('thread-draft-banner'), on, 'flex');
  const title = $id('thread-draft-name-input');
  if (on) {
    if (title) title.focus();
  } else if (title) {
    title.value = '';
  }
}

// ---------------------------------------------------------------------- events

// The record a row shows, patched when it is not the cached object itself.
function patchRecord(id, fields) {
  const rec = messageRecordOf(id);
  if (rec) Object.assign(rec, fields);
  return rec;
}

function threadCardOf(row) {
  return row ? row.querySelector('.message-thread-card') : null;
}

export function onThreadCreated(p) {
  if (!isObj(p)) return;
  const id = str(p.parentMessageId);
  cacheThreadCreated(state, p);
  if (!isChannelOpen(state, p.serverId, p.channelId)) return;
  const rec = patchRecord(id, { hasThread: true, threadName: typeof p.threadName === 'string' && p.threadName ? p.threadName : null, threadRepliesCount: 0, threadReplyCount: 0 });
  const row = messageRowOf(id);
  if (rec && row && !row.classList.contains('message-shell') && !threadCardOf(row)) {
    const content = row.querySelector('.message-content');
    const html = threadCardHTML(rec);
    if (content) content.insertAdjacentHTML('afterend', html);
    else {
      const body = row.querySelector('.message-body');
      if (body) body.insertAdjacentHTML('beforeend', html);
    }
  }
  if (isThreadsListOpen()) renderThreadsListPopover();
}

export function onThreadData(p) {
  if (!isObj(p) || !state.currentThreadId || str(p.threadId) !== state.currentThreadId) return;
  const root = isObj(p.rootMessage) ? p.rootMessage : findMessage(state.currentThreadId);
  showHeading(p.threadMeta, root, state.currentThreadId);
  renderThreadStarterCard(root);
  renderThreadReplies(p.replies);
}

const isOpenThread = (p) => !!state.currentThreadId && str(p.threadId) === state.currentThreadId &&
  str(p.channelId) === str(state.currentThreadChannelId) && str(p.serverId) === threadServerId;

export function onNewThreadMessage(p) {
  if (!isObj(p)) return;
  const id = str(p.threadId);
  const root = cacheThreadMessage(state, p);
  if (isChannelOpen(state, p.serverId, p.channelId)) {
    const rec = messageRecordOf(id);
    if (rec && rec !== root) {
      const n = root ? threadRepliesOf(root) : threadRepliesOf({ threadRepliesCount: p.repliesCount });
      rec.threadRepliesCount = n;
      rec.threadReplyCount = n;
    }
    const card = threadCardOf(messageRowOf(id));
    const count = card && card.querySelector('.thread-card-count');
    const shown = rec || root;
    if (count && shown) count.textContent = `• ${replyCountText(threadRepliesOf(shown))}`;
    if (isThreadsListOpen()) renderThreadsListPopover();
  }
  if (isOpenThread(p) && isObj(p.message)) appendThreadMessageToPanel(p.message);
}

export function onThreadDeleted(p) {
  if (!isObj(p)) return;
  const id = str(p.threadId);
  cacheThreadDeleted(state, p);
  if (isOpenThread(p)) closeThreadPanel();
  if (isChannelOpen(state, p.serverId, p.channelId)) {
    patchRecord(id, { hasThread: false, threadName: null, threadRepliesCount: 0, threadReplyCount: 0 });
    const card = threadCardOf(messageRowOf(id));
    if (card) card.remove();
    if (isThreadsListOpen()) renderThreadsListPopover();
  }
  showToast('Thread was deleted. 🗑️', 'info');
}

// A cleared channel takes its threads: a panel on one of them closes.
export function onChannelThreadsCleared(p) {
  if (!isObj(p)) return;
  cacheChannelThreadsCleared(state, p);
  if (state.currentThreadId && str(p.channelId) === str(state.currentThreadChannelId) && str(p.serverId) === threadServerId) {
    closeThreadPanel();
  }
  if (isThreadsListOpen() && isChannelOpen(state, p.serverId, p.channelId)) renderThreadsListPopover();
}

// ------------------------------------------------------------------- replies

let replySealing = false;

// The reply in the panel's field, to the open thread. In a channel locked
// with a passphrase it goes out encrypted, or not at all.
export async function sendThreadReply() {
  const input = $id('thread-chat-input');
  const text = input ? input.value.trim() : '';
  if (!state.currentThreadId || !threadServerId || !text || replySealing) return;
  const target = { serverId: threadServerId, channelId: str(state.currentThreadChannelId), threadId: state.currentThreadId };
  let out = text;
  if (hasFeature('sealIfLocked')) {
    replySealing = true;
    try {
      out = (await callFeature('sealIfLocked', text, { view: 'server', serverId: target.serverId, channelId: target.channelId })) || text;
    } catch {
      showToast(NOT_SENT_LOCKED, 'error');
      return;
    } finally {
      replySealing = false;
    }
  }
  emit('send-thread-message', { ...target, text: out });
  if (input.value.trim() === text) input.value = '';
}

// --------------------------------------------------------------------- wiring

function on(id, event, fn) {
  const el = $id(id);
  if (el) el.addEventListener(event, fn);
}

let wired = false;

export function wireThreads() {
  if (wired) return;
  wired = true;
  state.threadViewMode = parseThreadViewMode(getItem(KEYS.threadMode));
  applyThreadViewMode();
  on('close-thread-panel-btn', 'click', () => closeThreadPanel());
  const area = $id('thread-messages-scroll-area');
  if (area) area.addEventListener('scroll', scheduleReplyCheck, { passive: true });
  on('toggle-thread-view-mode-btn', 'click', () => toggleThreadViewMode());
  // A file card in the panel downloads from the message the panel drew.
  on('thread-sidebar-panel', 'click', (e) => {
    const btn = e.target instanceof Element ? e.target.closest('[data-action="p2p-download"]') : null;
    if (!btn) return;
    e.stopPropagation();
    e.preventDefault();
    const row = btn.closest('.thread-reply-row');
    const msg = row ? panelReplies.get(row.getAttribute('data-msg-id') || '') : starterMessage;
    if (msg && isObj(msg.p2pFile)) callFeature('requestP2PDownload', msg.p2pFile);
  });
  on('delete-thread-btn', 'click', () => {
    if (state.currentThreadId) deleteThreadById(state.currentThreadId);
  });
  on('thread-chat-form', 'submit', (e) => {
    e.preventDefault();
    sendThreadReply();
  });
  on('toggle-threads-btn', 'click', () => {
    if (isThreadsListOpen()) closeThreadsListPopover();
    else openThreadsListPopover();
  });
  on('close-threads-list-btn', 'click', () => closeThreadsListPopover());
  on('channel-threads-list', 'click', (e) => {
    const el = e.target instanceof Element ? e.target.closest('[data-thread-action]') : null;
    const card = el && el.closest('.thread-list-card');
    if (!card) return;
    const id = card.getAttribute('data-thread-id') || '';
    if (el.getAttribute('data-thread-action') === 'open') {
      closeThreadsListPopover();
      openThreadPanel(id);
    } else {
      deleteThreadById(id);
    }
  });
  on('toggle-thread-draft-btn', 'click', () => {
    if (state.currentView !== 'server') return;
    state.isThreadDraftMode = !state.isThreadDraftMode;
    updateThreadDraftUI();
  });
  on('cancel-thread-draft-btn', 'click', () => {
    state.isThreadDraftMode = false;
    updateThreadDraftUI();
  });
}

addCoreListeners((socket) => {
  socket.on('thread-created', onThreadCreated);
  socket.on('thread-data', onThreadData);
  socket.on('new-thread-message', onNewThreadMessage);
  socket.on('thread-deleted', onThreadDeleted);
});

provideFeature('openOrCreateThreadForMessage', openOrCreateThreadForMessage);
provideFeature('openThreadPanel', openThreadPanel);
provideFeature('closeThreadPanel', closeThreadPanel);
provideFeature('closeThreadPanelIfOtherChannel', closeThreadPanelIfOtherChannel);
provideFeature('syncThreadsWithView', syncThreadsWithView);
provideFeature('deleteThreadById', deleteThreadById);
provideFeature('openThreadsListPopover', openThreadsListPopover);
provideFeature('closeThreadsListPopover', closeThreadsListPopover);
provideFeature('renderThreadsListPopover', renderThreadsListPopover);
provideFeature('updateThreadDraftUI', updateThreadDraftUI);
provideFeature('onChannelThreadsCleared', onChannelThreadsCleared);
