// The markup of message rows: one row builder for server channels, direct
// and group conversations. Rows are built as markup from escaped values;
// actions on a row are named by data-action attributes and read the message
// from the row, never from text spliced into script; colours are set through
// element.style after validation.
import { state } from '../core/state.js';
import { escapeHTML, escapeAttr, str } from '../core/escape.js';
import { safeCssColor } from '../core/sanitize.js';
import { getAppServerBaseUrl } from '../core/env.js';
import { getCurrentConversationContextKey } from '../core/keys.js';
import { isCodeFile, extractBase64Text } from '../core/files.js';
import { renderGlobalBadgesHTML, AVATAR_DECORATIONS } from '../core/profile.js';
import { callFeature, hasFeature } from '../core/hooks.js';
import { formatChatMarkdown, escapeText } from './markdown.js';
import { buildRichMediaEmbedsHTML, safeMediaUrl, downloadSource, mediaPlayerHTML } from './links.js';
import { formatBytes, formatClock } from './composer-logic.js';
import { E2EE_PREFIX, replyQuoteSnippet } from './actions-logic.js';
import { replyCountText, threadRepliesOf } from './threads-logic.js';
import { badgeFor } from './e2ee-logic.js';

export const DEFAULT_COLOR = '#5865F2';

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
export function renderEnv() {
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
export function encryptionBadgeHTML(text) {
  const badge = badgeFor(text);
  if (!badge) return '';
  return `<span class="message-e2ee-badge${badge.custom ? ' custom' : ''}" data-action="e2ee" title="${escapeAttr(badge.title)}">${escapeHTML(badge.text)}</span>`;
}

// The content element's markup: formatted text and the edited tag, or the
// placeholder of an encrypted text.
export function contentHTML(text, isEdited) {
  if (typeof text === 'string' && text.startsWith(E2EE_PREFIX)) return '🔒 Decrypting AES-256-GCM...';
  return formatChatMarkdown(text) + (isEdited ? ' <span class="message-edited-tag">(edited)</span>' : '');
}

export function threadCardHTML(msg) {
  if (!msg.hasThread) return '';
  return `<div class="message-thread-card" data-action="open-thread">🧵 <span class="thread-card-name">${escapeHTML(msg.threadName || 'Thread')}</span>` +
    ` <span class="thread-card-count">• ${replyCountText(threadRepliesOf(msg))}</span> <span class="thread-card-view">View Thread ›</span></div>`;
}

// The opening tag of a row: its id and the attributes later updates look for.
export function rowOpenTag(msg, env) {
  const idA = escapeAttr(str(msg.id));
  return `<div class="message-row" id="msg-${idA}" data-msg-id="${idA}" data-sender-id="${escapeAttr(str(msg.senderId))}" data-conv-context="${escapeAttr(env.ctx)}"` +
    (msg.channelId !== undefined && msg.channelId !== null ? ` data-channel-id="${escapeAttr(msg.channelId)}"` : '') +
    (msg.serverId !== undefined && msg.serverId !== null ? ` data-server-id="${escapeAttr(msg.serverId)}"` : '') + '>';
}

// The markup of one row, and what the row needs painted afterwards.
export function messageRowHTML(msg, env) {
  const inner = rowInnerHTML(msg, env);
  return { ...inner, html: `${rowOpenTag(msg, env)}${inner.html}</div>` };
}

// The account of a user id: the own one, else the known account, else none.
function accountOf(userId, env) {
  if (!userId) return null;
  return (userId === env.selfId ? env.self : state.accountsMap.get(userId)) || null;
}

// The name a message is shown under: its author's current name (a rename
// reaches rows drawn later too); a bot posts under the name each message gives.
export function authorName(msg, env = renderEnv()) {
  const account = accountOf(str(msg.senderId), env);
  return (!isBotMessage(msg) && account && str(account.username)) || str(msg.username) || (account ? str(account.username) : '');
}

// What a row holds: reply quote, avatar, header, content, cards, reactions.
function rowInnerHTML(msg, env) {
  const id = str(msg.id);
  const idA = escapeAttr(id);
  const senderId = str(msg.senderId);
  const account = accountOf(senderId, env);
  const username = authorName(msg, env);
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
    const quoted = accountOf(str(msg.replyTo.senderId), env);
    const quotedName = (quoted && str(quoted.username)) || str(msg.replyTo.username);
    html += `<div class="message-reply-preview" data-action="jump-reply" title="Jump to message" data-reply-sender-id="${escapeAttr(str(msg.replyTo.senderId))}">` +
      `<span class="reply-author message-reply-author">@${escapeHTML(quotedName)}</span> <span class="reply-snippet">${escapeHTML(snippet)}</span></div>`;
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

// The buttons of the action bar of a row, for its message.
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

