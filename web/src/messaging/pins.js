// Pins: pinning and unpinning, the count badge of the header's pin button,
// and the pinned list of the open channel or conversation. The server decides
// who may pin and answers everybody with message-pin-updated.
import { state } from '../core/state.js';
import { $id, setShown, isShownInline, setPopoverOpen } from '../core/dom.js';
import { showToast } from '../core/ui.js';
import { addCoreListeners } from '../core/events.js';
import { callFeature, provideFeature } from '../core/hooks.js';
import { getCurrentServer } from '../core/permissions.js';
import { getAppServerBaseUrl } from '../core/env.js';
import { escapeHTML, escapeAttr, str } from '../core/escape.js';
import { safeCssColor } from '../core/sanitize.js';
import { formatChatMarkdown } from './markdown.js';
import { safeMediaUrl } from './links.js';
import { cachePinUpdate, isChannelOpen } from './cache.js';
import { ensureMessageRowDrawn, messageRecordOf, messageRowOf } from './render.js';
import { refreshActionBarFor } from './row-actions.js';
import { pinPayload, isEncryptedText, ENCRYPTED_TEXT } from './actions-logic.js';

const DEFAULT_COLOR = '#5865F2';

export function togglePinMessage(msgId) {
  const payload = pinPayload(state, msgId);
  if (payload && state.socket) state.socket.emit('toggle-pin-message', payload);
}

// The messages of what is open: the conversation's list, else the active channel's.
function openMessages() {
  if (state.currentView === 'dms') return Array.isArray(state.currentDmHistoryList) ? state.currentDmHistoryList : [];
  const srv = getCurrentServer();
  const ch = state.activeTextChannel ? str(state.activeTextChannel) : '';
  if (!srv || !ch || !srv.messages || !Object.prototype.hasOwnProperty.call(srv.messages, ch)) return [];
  return Array.isArray(srv.messages[ch]) ? srv.messages[ch] : [];
}

const pinnedOf = () => openMessages().filter((m) => m && m.isPinned);

export function updatePinsCountBadge() {
  const badge = $id('pins-count-badge');
  if (!badge) return;
  const n = pinnedOf().length;
  badge.textContent = String(n);
  setShown(badge, n > 0, 'inline-block');
}

export const isPinnedListOpen = () => isShownInline($id('pinned-messages-popover'));

export function openPinnedMessagesPopover() {
  callFeature('closeThreadsListPopover');
  renderPinnedMessagesPopover();
  setPopoverOpen('pinned-messages-popover', 'toggle-pins-btn', true);
}

export function closePinnedMessagesPopover() {
  setPopoverOpen('pinned-messages-popover', 'toggle-pins-btn', false);
}

let timeFormat = null;
function pinnedTime(ts) {
  const d = new Date(Number(ts));
  if (ts === undefined || ts === null || ts === '' || Number.isNaN(d.getTime())) return '';
  if (!timeFormat) timeFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  return timeFormat.format(d);
}

function pinnedCardHTML(msg, base) {
  const avatar = safeMediaUrl(str(msg.avatarUrl), 'image', base);
  const name = str(msg.username);
  const text = isEncryptedText(msg.text) ? escapeHTML(ENCRYPTED_TEXT) : formatChatMarkdown(str(msg.text));
  return `<div class="pinned-message-card" data-msg-id="${escapeAttr(str(msg.id))}"><div class="pinned-card-head">` +
    (avatar
      ? `<img class="pinned-card-avatar" src="${escapeAttr(avatar)}" alt="">`
      : `<div class="pinned-card-avatar no-image">${escapeHTML((name[0] || 'U').toUpperCase())}</div>`) +
    `<span class="pinned-card-author">${escapeHTML(name)}</span><span class="pinned-card-time">${escapeHTML(pinnedTime(msg.timestamp))}</span></div>` +
    `<div class="pinned-card-text">${text}</div><div class="pinned-card-actions">` +
    '<button type="button" class="btn-secondary" data-pin-action="jump">Jump to Message</button>' +
    '<button type="button" class="btn-secondary" data-pin-action="unpin">Unpin</button></div></div>';
}

export function renderPinnedMessagesPopover() {
  const list = $id('pinned-messages-list');
  if (!list) return;
  const pinned = pinnedOf();
  if (!pinned.length) {
    const none = document.createElement('div');
    none.className = 'popover-empty';
    none.textContent = 'No pinned messages in this conversation yet.';
    list.replaceChildren(none);
    return;
  }
  const base = getAppServerBaseUrl();
  const tpl = document.createElement('template');
  tpl.innerHTML = pinned.map((m) => pinnedCardHTML(m, base)).join('');
  // The author's colour, checked, as the card's own property (name and letter avatar).
  [...tpl.content.children].forEach((card, i) => {
    const color = safeCssColor(pinned[i].color, DEFAULT_COLOR);
    if (color !== DEFAULT_COLOR) card.style.setProperty('--pin-color', color);
  });
  list.replaceChildren(tpl.content);
}

// Closes the list and goes to the message: a row not drawn yet is drawn first.
export function jumpToPinnedMessage(msgId) {
  closePinnedMessagesPopover();
  const row = ensureMessageRowDrawn(str(msgId));
  if (!row) {
    showToast('Message is further up in history.', 'info');
    return;
  }
  row.scrollIntoView({ behavior: 'smooth', block: 'center' });
  row.classList.add('flash-highlight');
  setTimeout(() => row.classList.remove('flash-highlight'), 2200);
}

// Whether a pin or poll update is for the conversation or channel on screen.
export function isUpdateOnScreen(p) {
  if (p.isDm) {
    if (state.currentView !== 'dms' || !state.activeDmPeerId) return false;
    return (!!p.dmKey && !!state.activeDmKey && str(p.dmKey) === str(state.activeDmKey)) || str(p.targetId) === str(state.activeDmPeerId);
  }
  return isChannelOpen(state, p.serverId, p.channelId);
}

function showPinOnRow(msgId, pinned) {
  // A row not drawn yet shows its record's pin when it is drawn.
  const row = messageRowOf(msgId);
  if (!row) return;
  const header = row.querySelector('.message-header');
  const tag = header && header.querySelector('.message-pinned-tag');
  if (pinned && header && !tag) {
    const t = document.createElement('span');
    t.className = 'message-pinned-tag';
    t.title = 'Pinned Message';
    t.textContent = '📌 Pinned';
    header.appendChild(t);
  } else if (!pinned && tag) {
    tag.remove();
  }
  refreshActionBarFor(msgId);
}

export function onMessagePinUpdated(payload) {
  if (!payload || typeof payload !== 'object') return;
  const pinned = !!payload.isPinned;
  cachePinUpdate(state, payload);
  if (isUpdateOnScreen(payload)) {
    const id = str(payload.messageId);
    const rec = messageRecordOf(id);
    if (rec) {
      rec.isPinned = pinned;
      rec.pinnedAt = pinned && payload.pinnedAt !== undefined ? payload.pinnedAt : null;
    }
    showPinOnRow(id, pinned);
    updatePinsCountBadge();
    if (isPinnedListOpen()) renderPinnedMessagesPopover();
  }
  showToast(pinned ? 'Message pinned! 📌' : 'Message unpinned.', 'info');
}

let wired = false;

export function wirePins() {
  if (wired) return;
  wired = true;
  const btn = $id('toggle-pins-btn');
  if (btn) {
    btn.addEventListener('click', () => {
      if (isPinnedListOpen()) closePinnedMessagesPopover();
      else openPinnedMessagesPopover();
    });
  }
  const close = $id('close-pins-btn');
  if (close) close.addEventListener('click', () => closePinnedMessagesPopover());
  const list = $id('pinned-messages-list');
  if (list) {
    list.addEventListener('click', (e) => {
      const el = e.target instanceof Element ? e.target.closest('[data-pin-action]') : null;
      const card = el && el.closest('.pinned-message-card');
      if (!card) return;
      const id = card.getAttribute('data-msg-id') || '';
      if (el.getAttribute('data-pin-action') === 'jump') jumpToPinnedMessage(id);
      else togglePinMessage(id);
    });
  }
}

addCoreListeners((socket) => {
  socket.on('message-pin-updated', onMessagePinUpdated);
});

provideFeature('togglePinMessage', togglePinMessage);
provideFeature('updatePinsCountBadge', updatePinsCountBadge);
provideFeature('openPinnedMessagesPopover', openPinnedMessagesPopover);
provideFeature('closePinnedMessagesPopover', closePinnedMessagesPopover);
provideFeature('renderPinnedMessagesPopover', renderPinnedMessagesPopover);
provideFeature('jumpToPinnedMessage', jumpToPinnedMessage);
