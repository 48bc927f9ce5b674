// What the user does on message rows: one delegated listener for every row,
// present and future, and the action bar moved into the row under the
// pointer or focus. Actions read the message from the row's record.
import { state } from '../core/state.js';
import { str } from '../core/escape.js';
import { getAppServerBaseUrl } from '../core/env.js';
import { getCurrentServer } from '../core/permissions.js';
import { openImageLightbox, toggleCodeFilePreview, showToast } from '../core/ui.js';
import { callFeature, hasFeature, provideFeature } from '../core/hooks.js';
import { safeMediaUrl, downloadSource } from './links.js';
import { actionBarHTML } from './row-markup.js';
import { recordOfRow, messageRowOf, watchMessageList } from './render.js';

// -------------------------------------------------------------- action bar

// One action bar, moved into the row under the pointer or focus and filled
// for that row's message.
let actionBar = null;

function isStaffNow(selfId) {
  const srv = getCurrentServer();
  const badges = (state.currentUser && Array.isArray(state.currentUser.globalBadges) && state.currentUser.globalBadges) || [];
  return (!!srv && !!selfId && str(srv.ownerId) === selfId) || badges.includes('PROJECT_OWNER') || badges.includes('CREATOR');
}

// The bar shows a record's pin state: filled again when it stands in that row.
export function refreshActionBarFor(msgId) {
  const row = messageRowOf(msgId);
  if (!row || !actionBar || actionBar.parentNode !== row) return;
  const msg = recordOfRow(row);
  const selfId = state.currentUser ? str(state.currentUser.id) : '';
  if (msg) actionBar.innerHTML = actionBarHTML(msg, selfId, isStaffNow(selfId));
}

export function placeActionBar(row) {
  if (!row || (actionBar && actionBar.parentNode === row)) return;
  const msg = recordOfRow(row);
  if (!msg) return;
  if (!actionBar) {
    actionBar = document.createElement('div');
    actionBar.className = 'message-action-bar';
  }
  const selfId = state.currentUser ? str(state.currentUser.id) : '';
  actionBar.innerHTML = actionBarHTML(msg, selfId, isStaffNow(selfId));
  row.insertBefore(actionBar, row.firstChild);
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
  const msg = row && recordOfRow(row);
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
  const rec = recordOfRow(row);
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
  watchMessageList();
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

provideFeature('copyCode', copyCode);
provideFeature('playVoiceNoteAudio', playVoiceNoteAudio);
