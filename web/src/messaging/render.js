// Message rows of the chat view: one renderer for server channels, direct and
// group conversations. Rows are built as markup from escaped values; actions on
// a row are found by delegation through data-action attributes and read the
// message from the row, never from text spliced into script; colours are set
// through element.style after validation.
import { state } from '../core/state.js';
import { $id, onNextFrame } from '../core/dom.js';
import { escapeHTML, escapeAttr, str } from '../core/escape.js';
import { safeCssColor } from '../core/sanitize.js';
import { getAppServerBaseUrl } from '../core/env.js';
import { doesMessageMatchActiveContext, getCurrentConversationContextKey } from '../core/keys.js';
import { getCurrentServer } from '../core/permissions.js';
import { isCodeFile, extractBase64Text } from '../core/files.js';
import { renderGlobalBadgesHTML, AVATAR_DECORATIONS } from '../core/profile.js';
import { openImageLightbox, toggleCodeFilePreview, showToast } from '../core/ui.js';
import { callFeature, hasFeature, provideFeature } from '../core/hooks.js';
import { formatChatMarkdown, cleanChorbotDisplay, escapeText } from './markdown.js';
import {
  buildRichMediaEmbedsHTML, safeMediaUrl, downloadSource, mediaPlayerHTML, youTubePlayerHTML, spotifyPlayerHTML,
  youTubeEmbedUrl, spotifyEmbedUrl,
} from './links.js';
import { formatBytes, formatClock } from './composer-logic.js';
import { E2EE_PREFIX, replyQuoteSnippet } from './actions-logic.js';
import { replyCountText, threadRepliesOf } from './threads-logic.js';
import { badgeFor } from './e2ee-logic.js';

export { E2EE_PREFIX };
const DEFAULT_COLOR = '#5865F2';

// The message each drawn row shows (rows are found again by delegation).
const rowRecords = new WeakMap();
// The plain text of an encrypted row, once the encryption feature has decrypted it.
const plainTexts = new WeakMap();

let timeFormat = null;
const minuteTexts = new Map();
// Hour and minute of a time in the user's locale; messages of one minute share the text.
export function formatTime(ts) {
  if (ts === undefined || ts === null || ts === '') return '';
  const d = new Date(ts);
  const ms = d.getTime();
  if (Number.isNaN(ms)) return '';
  const minute = Math.floor(ms / 60000);
  let t = minuteTexts.get(minute);
  if (t === undefined) {
    if (!timeFormat) timeFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
    t = timeFormat.format(d);
    if (minuteTexts.size > 50000) minuteTexts.clear();
    minuteTexts.set(minute, t);
  }
  return t;
}

export function isBotMessage(msg) {
  return !!msg && (msg.senderId === 'chorbot' || !!msg.isBot);
}

// What one render pass needs from the page, read once per task.
let taskEnv = null;
function renderEnv() {
  if (taskEnv) return taskEnv;
  const self = state.currentUser;
  taskEnv = {
    selfId: self ? str(self.id) : '',
    self,
    base: getAppServerBaseUrl(),
    ctx: getCurrentConversationContextKey(),
  };
  queueMicrotask(() => {
    taskEnv = null;
  });
  return taskEnv;
}

// A media address of a message: an absolute URL must be http(s), blob: or a
// data: URL of the kind; anything without a scheme is a path on the server.
function mediaUrl(url, kind, env) {
  if (typeof url !== 'string' || !url) return '';
  return safeMediaUrl(url, kind, env.base);
}

function downloadHTML(src, name, label, title, cls) {
  const t = title ? ` title="${escapeAttr(title)}"` : '';
  if (src.kind === 'link') {
    return `<a class="${cls}" href="${escapeAttr(src.url)}" download="${escapeAttr(name)}" target="_blank" rel="noopener noreferrer"${t}>${label}</a>`;
  }
  if (src.kind === 'data') {
    return `<a class="${cls}" role="button" tabindex="0" data-action="download"${t}>${label}</a>`;
  }
  return `<span class="${cls} disabled"${t}>${label}</span>`;
}

const VIDEO_NAME = /\.(mp4|webm|mov|mkv|m4v|avi|ogv)$/i;
const AUDIO_NAME = /\.(mp3|wav|ogg|m4a|aac|flac|wma)$/i;

function fileChipHTML(att, src) {
  const name = str(att.name) || 'file';
  const inner = `<span class="file-chip-icon">📁</span><span class="file-chip-name">${escapeHTML(name)}</span>` +
    (att.size ? `<span class="file-chip-size">${escapeHTML(formatBytes(att.size))}</span>` : '');
  if (src.kind === 'link') {
    return `<a class="message-file-chip" href="${escapeAttr(src.url)}" download="${escapeAttr(name)}" target="_blank" rel="noopener noreferrer">${inner}</a>`;
  }
  if (src.kind === 'data') return `<a class="message-file-chip" role="button" tabindex="0" data-action="download">${inner}</a>`;
  return `<span class="message-file-chip disabled">${inner}</span>`;
}

function attachmentHTML(msg, env) {
  const att = msg.attachment;
  if (!att || typeof att !== 'object') return '';
  const type = str(att.type).toLowerCase();
  const name = str(att.name);
  const url = typeof att.dataUrl === 'string' ? att.dataUrl : '';
  const id = str(msg.id);
  if (type.startsWith('image/')) {
    const src = mediaUrl(url, 'image', env);
    if (src) {
      return `<img class="message-image-attachment chat-attachment-img" src="${escapeAttr(src)}" alt="${escapeAttr(name || 'image.png')}" loading="lazy" data-action="lightbox">`;
    }
    return fileChipHTML(att, { kind: 'none' });
  }
  if (type.startsWith('video/') || VIDEO_NAME.test(name)) {
    const src = mediaUrl(url, 'video', env);
    const dl = downloadSource(src ? url : '', env.base);
    return `<div class="message-video-embed">${mediaPlayerHTML('video', src, true)}` +
      `<div class="media-embed-footer"><span>🎬 ${escapeHTML(name || 'video.mp4')}</span>${downloadHTML(dl, name || 'video.mp4', '⬇️', 'Download Video', 'media-download-link')}</div></div>`;
  }
  if (type.startsWith('audio/') || AUDIO_NAME.test(name)) {
    const src = mediaUrl(url, 'audio', env);
    const dl = downloadSource(src ? url : '', env.base);
    const shown = name || 'audio.mp3';
    const dot = shown.lastIndexOf('.');
    const ext = dot >= 0 ? shown.slice(dot + 1).toUpperCase() : '';
    return '<div class="message-audio-card"><div class="audio-card-head"><span class="audio-card-icon">🎵</span>' +
      `<div class="audio-card-meta"><div class="audio-card-name">${escapeHTML(shown)}</div>` +
      `<div class="audio-card-sub">${escapeHTML(ext)} Audio Track</div></div>` +
      `${downloadHTML(dl, shown, '⬇️', 'Download Audio', 'media-download-link')}</div>` +
      `${mediaPlayerHTML('audio', src, true)}</div>`;
  }
  const dl = downloadSource(url, env.base);
  if (isCodeFile(name, type)) {
    const code = /^data:/i.test(url) ? extractBase64Text(url) : undefined;
    if (typeof code === 'string') {
      return `<div class="code-file-card" id="code-card-${escapeAttr(id)}"><div class="code-file-head">` +
        `<span class="code-file-name">📄 ${escapeHTML(name)}</span>` +
        '<button type="button" class="code-file-toggle" data-action="toggle-code-preview">Preview Code ▾</button>' +
        `${downloadHTML(dl, name, 'Download', '', 'code-file-download')}</div>` +
        `<pre class="code-file-preview" id="code-preview-${escapeAttr(id)}" style="display:none">${escapeText(code)}</pre></div>`;
    }
  }
  return fileChipHTML(att, dl);
}

// A plain card for a file offered peer to peer, used until the transfer
// feature draws its own.
function p2pFallbackHTML(ref) {
  const name = str(ref.name) || 'file';
  const emoji = hasFeature('getP2PFileEmoji') ? str(callFeature('getP2PFileEmoji', name, ref.type)) || '📦' : '📦';
  return `<div class="p2p-file-card"><span class="p2p-file-emoji">${escapeHTML(emoji)}</span>` +
    `<div class="p2p-file-meta"><div class="p2p-file-name">${escapeHTML(name)}</div>` +
    `<div class="p2p-file-sub">${escapeHTML(formatBytes(ref.size))} · ⚡ P2P Direct Link · from ${escapeHTML(str(ref.senderName))}</div></div>` +
    '<button type="button" class="btn-secondary p2p-download-btn" data-action="p2p-download">Download</button></div>';
}

function inviteCardHTML(inv, env) {
  const name = str(inv.serverName);
  const img = mediaUrl(inv.iconUrl, 'image', env);
  const icon = img
    ? `<img class="invite-card-icon-img" src="${escapeAttr(img)}" alt="">`
    : escapeHTML(inv.icon ? str(inv.icon) : name.slice(0, 2).toUpperCase());
  const count = Number(inv.memberCount) > 0 ? Math.floor(Number(inv.memberCount)) : 1;
  return '<div class="server-invite-card"><div class="invite-card-label">YOU\'VE BEEN INVITED TO JOIN A SERVER</div>' +
    `<div class="invite-card-body"><div class="invite-card-icon">${icon}</div><div class="invite-card-info">` +
    `<div class="invite-card-name">${escapeHTML(name)}${inv.isOfficial ? ' <span class="invite-official-badge" title="Verified Official Server">✓ Official</span>' : ''}</div>` +
    `<div class="invite-card-members">${count} Member${count > 1 ? 's' : ''}</div></div>` +
    `<button type="button" class="btn-primary invite-join-btn" data-action="join-invite" data-invite-code="${escapeAttr(inv.inviteCode)}">Join Server</button></div></div>`;
}

function extrasHTML(msg, env) {
  let html = attachmentHTML(msg, env);
  const text = typeof msg.text === 'string' ? msg.text : '';
  if (text && !text.startsWith(E2EE_PREFIX)) html += buildRichMediaEmbedsHTML(text, !!msg.attachment, { lazy: true });
  if (msg.p2pFile && typeof msg.p2pFile === 'object') {
    html += hasFeature('renderP2PFileCardHTML') ? str(callFeature('renderP2PFileCardHTML', msg.p2pFile)) : p2pFallbackHTML(msg.p2pFile);
  }
  if (msg.voiceNote && typeof msg.voiceNote === 'object') {
    // The audio element (audio-<id>) is made on the first play.
    html += '<div class="voice-note-card"><button type="button" class="voice-note-play" data-action="voice-play">▶</button>' +
      `<span class="voice-note-duration">${formatClock(msg.voiceNote.duration)}</span></div>`;
  }
  if (msg.serverInvite && typeof msg.serverInvite === 'object') html += inviteCardHTML(msg.serverInvite, env);
  if (msg.poll && typeof msg.poll === 'object') html += str(callFeature('renderPollCardHTML', msg));
  return html;
}

// The chips of one message's reactions (emoji to user ids, in order).
export function renderReactionsHTML(msgId, reactions, selfId = state.currentUser ? str(state.currentUser.id) : '') {
  if (!reactions || typeof reactions !== 'object') return '';
  let html = '';
  for (const [emoji, users] of Object.entries(reactions)) {
    if (!Array.isArray(users) || users.length === 0) continue;
    const n = users.length;
    const mine = users.some((u) => str(u) === selfId);
    html += `<button type="button" class="reaction-chip${mine ? ' active' : ''}" data-action="toggle-reaction" ` +
      `data-emoji="${escapeAttr(emoji)}" title="${n} reaction${n > 1 ? 's' : ''}">${escapeHTML(emoji)} <span class="chip-count">${n}</span></button>`;
  }
  return html;
}

// The badge of an encrypted text; plain texts carry none. Only the custom
// mode is end to end: the automatic mode's key ships in every client.
function encryptionBadgeHTML(text) {
  const badge = badgeFor(text);
  if (!badge) return '';
  return `<span class="message-e2ee-badge${badge.custom ? ' custom' : ''}" data-action="e2ee" title="${escapeAttr(badge.title)}">${escapeHTML(badge.text)}</span>`;
}

// The content element's markup: formatted text and the edited tag, or the
// placeholder of an encrypted text.
function contentHTML(text, isEdited) {
  if (typeof text === 'string' && text.startsWith(E2EE_PREFIX)) return '🔒 Decrypting AES-256-GCM...';
  return formatChatMarkdown(text) + (isEdited ? ' <span class="message-edited-tag">(edited)</span>' : '');
}

export function threadCardHTML(msg) {
  if (!msg.hasThread) return '';
  return `<div class="message-thread-card" data-action="open-thread">🧵 <span class="thread-card-name">${escapeHTML(msg.threadName || 'Thread')}</span>` +
    ` <span class="thread-card-count">• ${replyCountText(threadRepliesOf(msg))}</span> <span class="thread-card-view">View Thread ›</span></div>`;
}

// The opening tag of a row: its id and the attributes later updates look for.
function rowOpenTag(msg, env, shell) {
  const idA = escapeAttr(str(msg.id));
  return `<div class="message-row${shell ? ' message-shell' : ''}" id="msg-${idA}" data-msg-id="${idA}" data-sender-id="${escapeAttr(str(msg.senderId))}" data-conv-context="${escapeAttr(env.ctx)}"` +
    (msg.channelId !== undefined && msg.channelId !== null ? ` data-channel-id="${escapeAttr(msg.channelId)}"` : '') +
    (msg.serverId !== undefined && msg.serverId !== null ? ` data-server-id="${escapeAttr(msg.serverId)}"` : '') + '>';
}

// The markup of one row, and what the row needs painted afterwards.
export function messageRowHTML(msg, env) {
  const inner = rowInnerHTML(msg, env);
  return { ...inner, html: `${rowOpenTag(msg, env, false)}${inner.html}</div>` };
}

// What a row holds: reply quote, avatar, header, content, cards, reactions.
function rowInnerHTML(msg, env) {
  const id = str(msg.id);
  const idA = escapeAttr(id);
  const senderId = str(msg.senderId);
  const account = senderId && senderId === env.selfId ? env.self : state.accountsMap.get(senderId);
  const username = str(msg.username) || (account ? str(account.username) : '');
  const color = safeCssColor(msg.color, DEFAULT_COLOR);
  const text = typeof msg.text === 'string' ? msg.text : '';
  const encrypted = text.startsWith(E2EE_PREFIX);

  const avatarSrc = mediaUrl((account && account.avatarUrl) || msg.avatarUrl, 'image', env);
  const decoration = msg.avatarDecoration || (account && account.avatarDecoration) || 'none';
  const frame = decoration !== 'none' && AVATAR_DECORATIONS.includes(decoration) ? ` avatar-frame-${decoration}` : '';
  const avatar = avatarSrc
    ? `<div class="message-avatar${frame}" data-action="profile"><img class="avatar-img" src="${escapeAttr(avatarSrc)}" alt="" loading="lazy"></div>`
    : `<div class="message-avatar no-image${frame}" data-action="profile">${escapeHTML((username[0] || 'U').toUpperCase())}</div>`;

  let html = '';

  if (msg.replyTo && typeof msg.replyTo === 'object') {
    const snippet = replyQuoteSnippet(msg.replyTo.text);
    html += `<div class="message-reply-preview" data-action="jump-reply" title="Jump to message" data-reply-sender-id="${escapeAttr(str(msg.replyTo.senderId))}">` +
      `<span class="reply-author message-reply-author">@${escapeHTML(msg.replyTo.username)}</span> <span class="reply-snippet">${escapeHTML(snippet)}</span></div>`;
  }

  html += `${avatar}<div class="message-body"><div class="message-header">` +
    `<span class="message-author" data-action="profile" title="View Profile">${escapeHTML(username)}</span>`;
  if (msg.roleBadge) {
    html += `<span class="message-role-tag">${escapeHTML(msg.roleBadge)} ${escapeHTML(msg.roleName)}</span>`;
  }
  if (msg.senderLevel !== undefined && msg.senderLevel !== null && msg.senderLevel !== '') {
    html += `<span class="message-level-badge" title="${escapeAttr(Number(msg.senderXp) || 0)} Server XP">Lvl ${escapeHTML(msg.senderLevel)}</span>`;
  }
  html += renderGlobalBadgesHTML(msg.globalBadges);
  html += `<span class="message-time">${formatTime(msg.timestamp)}</span>`;
  html += encryptionBadgeHTML(text);
  if (msg.isPinned) html += '<span class="message-pinned-tag" title="Pinned Message">📌 Pinned</span>';
  html += '</div>';
  html += `<div class="message-content" id="msg-content-${idA}" data-raw-e2ee="${encrypted ? escapeAttr(text) : ''}">${contentHTML(text, msg.isEdited)}</div>`;
  html += threadCardHTML(msg);
  html += extrasHTML(msg, env);
  html += `<div class="message-reactions" id="reactions-${idA}">${renderReactionsHTML(id, msg.reactions, env.selfId)}</div>`;
  html += '</div>';
  return { html, color, encrypted, lazy: html.includes('lazy-media') };
}

// Rows of another conversation left in the list are removed the first time
// a row of the open conversation is drawn.
let listContext = null;

function dropForeignRows(list, ctx) {
  if (listContext === ctx) return;
  for (const row of [...list.children]) {
    if (row.classList && row.classList.contains('message-row') && row.getAttribute('data-conv-context') !== ctx) row.remove();
  }
  listContext = ctx;
}

function existingRow(list, id) {
  const el = document.getElementById(`msg-${id}`);
  if (el && el.parentNode === list) return el;
  if (!el) return null;
  return list.querySelector(`#${CSS.escape(`msg-${id}`)}`);
}

// Encrypted rows drawn in one task are handed to the decryption together,
// after the drawing task, in one timer rather than one per row.
let rowDecrypts = [];
function queueRowDecrypt(id, text, isEdited) {
  if (!rowDecrypts.length) {
    setTimeout(() => {
      const batch = rowDecrypts;
      rowDecrypts = [];
      for (const [i, t, e] of batch) callFeature('decryptMessageDOMAsync', i, t, e);
    }, 0);
  }
  rowDecrypts.push([id, text, isEdited]);
}

// The author's colour, validated, as the row's own custom property (the
// name, role tag and letter avatar take it from there).
function finishRow(row, msg, info) {
  rowRecords.set(row, msg);
  if (info.color !== DEFAULT_COLOR) row.style.setProperty('--msg-color', info.color);
  if (info.lazy) observeLazyMedia(row);
  if (info.encrypted) {
    const { id, text, isEdited } = msg;
    queueRowDecrypt(id, text, isEdited);
  }
}

// ------------------------------------------------------------- lazy players

// Players stand in rows as placeholders until they come near the viewport;
// then the placeholder is replaced by the player, built again from values
// checked once more here.
function hydrateLazyMedia(el) {
  const kind = el.getAttribute('data-lazy-kind');
  let html = '';
  if (kind === 'youtube') {
    const id = el.getAttribute('data-lazy-id') || '';
    if (youTubeEmbedUrl(id)) html = youTubePlayerHTML(id);
  } else if (kind === 'spotify') {
    const type = el.getAttribute('data-lazy-type') || '';
    const id = el.getAttribute('data-lazy-id') || '';
    if (spotifyEmbedUrl(type, id)) html = spotifyPlayerHTML(type, id);
  } else if (kind === 'video' || kind === 'audio') {
    html = mediaPlayerHTML(kind, safeMediaUrl(el.getAttribute('data-lazy-src') || '', kind, getAppServerBaseUrl()));
  }
  if (html) el.insertAdjacentHTML('afterend', html);
  el.remove();
}

// An intersection observer turns placeholders near the viewport into players.
let lazyObserver = null;

function observeLazyMedia(row) {
  const items = [...row.getElementsByClassName('lazy-media')];
  if (typeof IntersectionObserver !== 'function') {
    items.forEach(hydrateLazyMedia);
    return;
  }
  if (!lazyObserver) {
    lazyObserver = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        lazyObserver.unobserve(e.target);
        if (e.target.isConnected) hydrateLazyMedia(e.target);
      }
    }, { rootMargin: '600px 0px' });
  }
  for (const el of items) lazyObserver.observe(el);
}

// -------------------------------------------------------------- action bar

// One action bar, moved into the row under the pointer or focus and filled
// for that row's message.
let actionBar = null;

function isStaffNow(selfId) {
  const srv = getCurrentServer();
  const badges = (state.currentUser && Array.isArray(state.currentUser.globalBadges) && state.currentUser.globalBadges) || [];
  return (!!srv && !!selfId && str(srv.ownerId) === selfId) || badges.includes('PROJECT_OWNER') || badges.includes('CREATOR');
}

export function actionBarHTML(msg, selfId, isStaff) {
  const isAuthor = !!selfId && str(msg.senderId) === selfId;
  return '<button type="button" data-action="react" title="Add Reaction">😀</button>' +
    '<button type="button" data-action="reply" title="Reply">↩️</button>' +
    (msg.isPinned
      ? '<button type="button" class="active" data-action="pin" title="Unpin Message">📌</button>'
      : '<button type="button" data-action="pin" title="Pin Message">📌</button>') +
    '<button type="button" data-action="thread" title="Create / Open Thread">🧵</button>' +
    (isAuthor ? '<button type="button" data-action="edit" title="Edit Message">✏️</button>' : '') +
    (isAuthor || isStaff ? '<button type="button" data-action="delete" title="Delete Message">🗑️</button>' : '');
}

// The bar shows a record's pin state: filled again when it stands in that row.
export function refreshActionBarFor(msgId) {
  const row = rowById(msgId);
  if (!row || !actionBar || actionBar.parentNode !== row) return;
  const msg = rowRecords.get(row);
  const selfId = state.currentUser ? str(state.currentUser.id) : '';
  if (msg) actionBar.innerHTML = actionBarHTML(msg, selfId, isStaffNow(selfId));
}

export function placeActionBar(row) {
  if (!row || (actionBar && actionBar.parentNode === row) || row.classList.contains('message-shell')) return;
  const msg = rowRecords.get(row);
  if (!msg) return;
  if (!actionBar) {
    actionBar = document.createElement('div');
    actionBar.className = 'message-action-bar';
  }
  const selfId = state.currentUser ? str(state.currentUser.id) : '';
  actionBar.innerHTML = actionBarHTML(msg, selfId, isStaffNow(selfId));
  row.insertBefore(actionBar, row.firstChild);
}

// Draws messages at the end of the list, each only when it belongs to the open
// conversation; a message drawn again replaces its earlier row.
// In a long batch only the newest rows are drawn at once; the older ones
// stand as empty rows of the same id and attributes (shells) and are drawn
// when they come near the viewport.
export const EAGER_ROWS = 60;
const SHELL_MARGIN_PX = 800;

export function renderMessages(messages) {
  const list = $id('messages-list');
  if (!list || !Array.isArray(messages) || messages.length === 0) return;
  const env = renderEnv();
  const batch = [];
  const ids = new Map();
  for (const msg of messages) {
    if (!msg || !doesMessageMatchActiveContext(msg)) continue;
    if (isBotMessage(msg)) msg.text = cleanChorbotDisplay(msg.text);
    const id = str(msg.id);
    if (ids.has(id)) batch[ids.get(id)] = null;
    ids.set(id, batch.length);
    batch.push(msg);
  }
  if (ids.size === 0) return;
  dropForeignRows(list, env.ctx);
  for (const id of ids.keys()) {
    const old = existingRow(list, id);
    if (old) old.remove();
  }
  const shells = Math.max(0, ids.size - EAGER_ROWS);
  const infos = [];
  let html = '';
  let n = 0;
  for (const msg of batch) {
    if (!msg) continue;
    if (n++ < shells) {
      html += `${rowOpenTag(msg, env, true)}</div>`;
      infos.push([msg, null]);
    } else {
      const info = messageRowHTML(msg, env);
      html += info.html;
      infos.push([msg, info]);
    }
  }
  // Parsed in an inert template, finished there, then put in the list at once.
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  let row = tpl.content.firstElementChild;
  for (const [msg, info] of infos) {
    if (!row) break;
    if (info) finishRow(row, msg, info);
    else rowRecords.set(row, msg);
    row = row.nextElementSibling;
  }
  list.appendChild(tpl.content);
  if (shells > 0) scheduleShellCheck();
}

// Draws shells: their rows built in one markup string, parsed once, and each
// shell replaced by its row.
function hydrateShells(shells, env = renderEnv()) {
  const todo = [];
  let html = '';
  for (const shell of shells) {
    const msg = rowRecords.get(shell);
    if (!msg || !shell.isConnected) continue;
    const info = messageRowHTML(msg, env);
    html += info.html;
    todo.push([shell, msg, info]);
  }
  if (!todo.length) return;
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  const rows = [...tpl.content.children];
  todo.forEach(([shell, msg, info], i) => {
    const row = rows[i];
    // The row keeps the context the shell was drawn for.
    row.setAttribute('data-conv-context', shell.getAttribute('data-conv-context') || '');
    finishRow(row, msg, info);
    shell.replaceWith(row);
  });
}

function hydrateShell(row, env) {
  hydrateShells([row], env);
}

// Draws every row not drawn yet.
export function drawAllRows() {
  const list = $id('messages-list');
  if (list) hydrateShells([...list.getElementsByClassName('message-shell')]);
}

// Draws a shell row now (for features that go to one message).
export function ensureMessageRowDrawn(msgId) {
  const row = rowById(msgId);
  if (row && row.classList.contains('message-shell')) {
    hydrateShell(row, renderEnv());
    return rowById(msgId);
  }
  return row;
}

// The rows of a list with the given class that stand within `margin` pixels
// of the visible part of its scroll box, found by a binary search over the
// rows (they stand in order).
export function classedRowsNearView(list, box, className, margin = SHELL_MARGIN_PX) {
  if (!list || !box || !list.getElementsByClassName(className).length) return [];
  const view = box.getBoundingClientRect();
  const top = view.top - margin;
  const bottom = view.bottom + margin;
  const rows = list.children;
  let lo = 0;
  let hi = rows.length - 1;
  let first = rows.length;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid].getBoundingClientRect().bottom >= top) {
      first = mid;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  const found = [];
  for (let i = first; i < rows.length; i++) {
    const row = rows[i];
    if (row.getBoundingClientRect().top > bottom) break;
    if (row.classList.contains(className)) found.push(row);
  }
  return found;
}

// Draws the shells near the visible part of the list.
export function hydrateVisibleShells() {
  hydrateShells(classedRowsNearView($id('messages-list'), $id('messages-container'), 'message-shell'));
}

const scheduleShellCheck = onNextFrame(hydrateVisibleShells);

export function renderMessage(msg) {
  renderMessages([msg]);
}

export function scrollToBottom() {
  const box = $id('messages-container');
  if (box) box.scrollTop = box.scrollHeight;
}

// The cached messages of a conversation that just opened.
export function renderChannelMessages(messages) {
  renderMessages(Array.isArray(messages) ? messages : []);
  scrollToBottom();
}

// ---------------------------------------------------------- in-place updates

function rowById(id) {
  const list = $id('messages-list');
  return list ? existingRow(list, str(id)) : null;
}

// The row of a message in the open list (drawn or not yet drawn), or null.
export function messageRowOf(msgId) {
  return rowById(msgId);
}

// The record a row of the open list shows (drawn or not yet drawn), or null.
export function messageRecordOf(msgId) {
  const row = rowById(msgId);
  return (row && rowRecords.get(row)) || null;
}

// The encryption feature hands over the plain text of a row it decrypted;
// editing starts from it. Answers whether the row was there.
export function setDecryptedRowText(msgId, text) {
  const row = rowById(msgId);
  if (!row || typeof text !== 'string') return false;
  plainTexts.set(row, text);
  return true;
}

export function clearDecryptedRowText(msgId) {
  const row = rowById(msgId);
  if (row) plainTexts.delete(row);
}

export function decryptedRowText(msgId) {
  const row = rowById(msgId);
  const text = row ? plainTexts.get(row) : undefined;
  return typeof text === 'string' ? text : null;
}

export function applyMessageEditInDOM(msgId, newText) {
  const row = rowById(msgId);
  if (!row) return;
  const text = typeof newText === 'string' ? newText : '';
  if (row.classList.contains('message-shell')) {
    const rec = rowRecords.get(row);
    if (rec) {
      rec.text = text;
      rec.isEdited = true;
    }
    return;
  }
  const content = document.getElementById(`msg-content-${msgId}`);
  if (!content || !row.contains(content)) return;
  plainTexts.delete(row);
  content.innerHTML = contentHTML(text, true);
  content.setAttribute('data-raw-e2ee', text.startsWith(E2EE_PREFIX) ? text : '');
  // An edit may turn a plain text into an encrypted one or back.
  const header = row.querySelector('.message-header');
  if (header) {
    const old = header.querySelector('.message-e2ee-badge');
    if (old) old.remove();
    const badge = encryptionBadgeHTML(text);
    const time = header.querySelector('.message-time');
    if (badge && time) time.insertAdjacentHTML('afterend', badge);
  }
  const rec = rowRecords.get(row);
  if (rec) {
    rec.text = text;
    rec.isEdited = true;
  }
  if (text.startsWith(E2EE_PREFIX)) queueRowDecrypt(msgId, text, true);
}

export function applyMessageDeleteInDOM(msgId) {
  const row = rowById(msgId);
  if (!row) return;
  row.style.transition = 'opacity 0.2s, transform 0.2s';
  row.style.opacity = '0';
  row.style.transform = 'scale(0.95)';
  row.removeAttribute('id');
  setTimeout(() => row.remove(), 200);
}

export function applyMessageReactionsInDOM(msgId, reactions) {
  const row = rowById(msgId);
  if (!row) return;
  if (row.classList.contains('message-shell')) {
    const rec = rowRecords.get(row);
    if (rec) rec.reactions = reactions;
    return;
  }
  const box = row.getElementsByClassName('message-reactions')[0];
  if (box) box.innerHTML = renderReactionsHTML(str(msgId), reactions);
  const rec = rowRecords.get(row);
  if (rec) rec.reactions = reactions;
}

// ------------------------------------------------------------------ actions

export function copyCode(button) {
  const block = button && button.closest('.chat-code-block');
  const code = block && block.querySelector('code');
  if (!code) return;
  const source = code.hasAttribute('data-code-source') ? code.getAttribute('data-code-source') : code.textContent;
  if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') return;
  navigator.clipboard.writeText(source).then(
    () => {
      button.textContent = 'Copied!';
      setTimeout(() => {
        button.textContent = 'Copy';
      }, 2000);
    },
    () => {},
  );
}

export function resetVoiceNotePlayBtn(audio) {
  const card = audio && audio.closest('.voice-note-card');
  const btn = card && card.querySelector('.voice-note-play');
  if (btn) btn.textContent = '▶';
}

function voiceNoteAudio(id, button) {
  const existing = document.getElementById(`audio-${id}`);
  if (existing) return existing;
  const row = (button && button.closest('.message-row')) || document.getElementById(`msg-${id}`);
  const msg = row && rowRecords.get(row);
  const card = button && button.closest('.voice-note-card');
  if (!msg || !msg.voiceNote || !card) return null;
  const src = safeMediaUrl(str(msg.voiceNote.dataUrl), 'audio', getAppServerBaseUrl());
  if (!src) return null;
  const audio = document.createElement('audio');
  audio.id = `audio-${id}`;
  audio.className = 'voice-note-audio';
  audio.preload = 'auto';
  audio.src = src;
  card.appendChild(audio);
  return audio;
}

export function playVoiceNoteAudio(id, button) {
  const audio = voiceNoteAudio(str(id), button);
  if (!audio) return;
  if (audio.paused) {
    const p = audio.play();
    if (p && typeof p.catch === 'function') p.catch(() => resetVoiceNotePlayBtn(audio));
    if (button) button.textContent = '⏸';
  } else {
    audio.pause();
    if (button) button.textContent = '▶';
  }
}

// A data: or blob: attachment saved as a file of the given name.
export function downloadDataUrl(url, name) {
  let blobUrl = '';
  let revoke = false;
  if (/^blob:/i.test(url)) {
    blobUrl = url;
  } else {
    const comma = url.indexOf(',');
    if (comma < 0) return;
    const head = url.slice(0, comma);
    const body = url.slice(comma + 1);
    let bytes;
    try {
      if (/;base64$/i.test(head)) {
        const bin = atob(body);
        bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      } else {
        bytes = new TextEncoder().encode(decodeURIComponent(body));
      }
    } catch {
      showToast('This file could not be read.', 'error');
      return;
    }
    // Saved as opaque bytes whatever type the sender claimed.
    blobUrl = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
    revoke = true;
  }
  const a = document.createElement('a');
  a.href = blobUrl;
  a.download = name || 'download';
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
  if (revoke) setTimeout(() => URL.revokeObjectURL(blobUrl), 60000);
}

function messageOfRow(row) {
  const rec = rowRecords.get(row);
  if (rec) return rec;
  const id = row.getAttribute('data-msg-id');
  const srv = getCurrentServer();
  const lists = [];
  if (srv && srv.messages) lists.push(...Object.values(srv.messages));
  lists.push(...state.conversationMessagesMap.values());
  for (const l of lists) {
    if (!Array.isArray(l)) continue;
    const m = l.find((x) => x && str(x.id) === id);
    if (m) return m;
  }
  return null;
}

function senderName(msg) {
  const acc = state.accountsMap.get(str(msg.senderId));
  return str(msg.username) || (acc ? str(acc.username) : '');
}

function onAction(el, action, event) {
  if (action === 'copy-code') {
    copyCode(el);
    return;
  }
  const row = el.closest('.message-row');
  if (!row) return;
  const id = row.getAttribute('data-msg-id');
  const msg = messageOfRow(row) || { id };
  switch (action) {
    case 'react':
      callFeature('openReactionPicker', id, el);
      break;
    case 'reply':
      callFeature('startReplyToMessage', id, senderName(msg), str(msg.text).replace(/\r?\n/g, ' '));
      break;
    case 'pin':
      callFeature('togglePinMessage', id);
      break;
    case 'thread':
      callFeature('openOrCreateThreadForMessage', id);
      break;
    case 'edit':
      callFeature('startEditMessage', id);
      break;
    case 'delete':
      callFeature('confirmDeleteMessage', id);
      break;
    case 'jump-reply':
      if (msg.replyTo) callFeature('scrollToMessage', str(msg.replyTo.id));
      break;
    case 'profile':
      callFeature('openUserProfileCard', { id: str(msg.senderId), username: senderName(msg) });
      break;
    case 'e2ee':
      callFeature('openE2eeSecurityModal');
      break;
    case 'toggle-reaction':
      callFeature('toggleReaction', id, el.getAttribute('data-emoji'));
      break;
    case 'vote-poll':
      callFeature('voteOnPoll', id, el.getAttribute('data-option-id'));
      break;
    case 'open-thread':
      callFeature('openThreadPanel', id);
      break;
    case 'lightbox':
      openImageLightbox(el.getAttribute('src'), msg.attachment ? str(msg.attachment.name) : '');
      break;
    case 'toggle-code-preview':
      toggleCodeFilePreview(id);
      break;
    case 'download':
      if (msg.attachment && typeof msg.attachment.dataUrl === 'string') {
        const src = downloadSource(msg.attachment.dataUrl);
        if (src.kind === 'data') downloadDataUrl(src.url, str(msg.attachment.name));
      }
      break;
    case 'voice-play':
      playVoiceNoteAudio(id, el);
      break;
    case 'join-invite': {
      const code = el.getAttribute('data-invite-code') || '';
      if (hasFeature('joinServerFromInviteCard')) callFeature('joinServerFromInviteCard', code);
      else if (code && state.socket) state.socket.emit('join-server-code', { code: code.trim() });
      break;
    }
    case 'p2p-download':
      if (hasFeature('requestP2PDownload')) callFeature('requestP2PDownload', msg.p2pFile, id);
      else showToast('Peer-to-peer downloads are not available in this version.', 'warning');
      break;
    case 'spotify-connect':
      callFeature('connectSpotifyInApp');
      break;
    case 'spotify-listen':
      callFeature('startSpotifyListenTogether', el.getAttribute('data-spotify-type'), el.getAttribute('data-spotify-id'));
      break;
    case 'spotify-cookie':
      callFeature('pasteSpotifyCookiePrompt');
      break;
    default:
      return;
  }
  if (event) event.preventDefault();
}

let wired = false;

// One listener for every row, present and future, anywhere in the page.
export function wireMessageActions(root = document) {
  if (wired) return;
  wired = true;
  const box = $id('messages-container');
  if (box) box.addEventListener('scroll', scheduleShellCheck, { passive: true });
  window.addEventListener('resize', scheduleShellCheck);
  root.addEventListener('click', (e) => {
    const el = e.target instanceof Element ? e.target.closest('[data-action]') : null;
    if (!el) return;
    const action = el.getAttribute('data-action');
    if (action === 'copy-code' || el.closest('.message-row')) onAction(el, action, e);
  });
  root.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    const el = e.target instanceof Element ? e.target.closest('a[data-action="download"]') : null;
    if (el) onAction(el, 'download', e);
  });
  const barTo = (e) => {
    const row = e.target instanceof Element ? e.target.closest('.message-row') : null;
    if (row) placeActionBar(row);
  };
  root.addEventListener('mouseover', barTo);
  root.addEventListener('focusin', barTo);
  // Media events do not bubble: caught on the way down.
  root.addEventListener('ended', (e) => {
    if (e.target instanceof HTMLAudioElement && e.target.classList.contains('voice-note-audio')) resetVoiceNotePlayBtn(e.target);
  }, true);
}

provideFeature('renderMessage', renderMessage);
provideFeature('renderMessages', renderMessages);
provideFeature('renderChannelMessages', renderChannelMessages);
provideFeature('scrollToBottom', scrollToBottom);
provideFeature('formatChatMarkdown', formatChatMarkdown);
provideFeature('buildRichMediaEmbedsHTML', buildRichMediaEmbedsHTML);
provideFeature('renderReactionsHTML', renderReactionsHTML);
provideFeature('applyMessageEditInDOM', applyMessageEditInDOM);
provideFeature('applyMessageDeleteInDOM', applyMessageDeleteInDOM);
provideFeature('applyMessageReactionsInDOM', applyMessageReactionsInDOM);
provideFeature('copyCode', copyCode);
provideFeature('playVoiceNoteAudio', playVoiceNoteAudio);
provideFeature('ensureMessageRowDrawn', ensureMessageRowDrawn);
provideFeature('setDecryptedRowText', setDecryptedRowText);
