// Actions on message rows: quick reactions, going to a message, inline edit
// and delete with confirmation. Each action is one socket event; rows change
// when the server's broadcast comes back (messages.js), never before. Where a
// request goes is read when the user starts it, before any awaited step.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { showToast, showConfirmDialog } from '../core/ui.js';
import { callFeature, hasFeature, provideFeature } from '../core/hooks.js';
import { str } from '../core/escape.js';
import { ensureMessageRowDrawn, messageRecordOf, decryptedRowText } from './render.js';
import {
  reactionPayload, editPayload, deletePayload, deletePreview, reactionPopoverPosition, isEncryptedText, shownStoredText,
} from './actions-logic.js';

function emit(event, payload) {
  if (state.socket && payload) state.socket.emit(event, payload);
}

// ---------------------------------------------------------- quick reactions

function reactionPopover() {
  return $id('msg-reaction-popover');
}

// Opens the quick reactions for a message above the pressed button (or the
// target of the event that pressed it).
export function openReactionPicker(msgId, buttonOrEvent) {
  const pop = reactionPopover();
  if (!pop) return;
  const el = buttonOrEvent instanceof Element ? buttonOrEvent : buttonOrEvent && buttonOrEvent.currentTarget;
  const rect = el && typeof el.getBoundingClientRect === 'function' ? el.getBoundingClientRect() : { top: 0, left: 0 };
  const pos = reactionPopoverPosition(rect, window.innerWidth);
  state.activeReactionMessageId = str(msgId);
  pop.style.top = `${pos.top}px`;
  pop.style.left = `${pos.left}px`;
  setShown(pop, true, 'flex');
}

export function closeReactionPicker() {
  setShown(reactionPopover(), false);
  state.activeReactionMessageId = null;
}

// Adds or removes the user's reaction; which of the two is the server's decision.
export function toggleReaction(msgId, emoji) {
  closeReactionPicker();
  if (!emoji) return;
  emit('toggle-reaction', reactionPayload(state, msgId, emoji));
}

// --------------------------------------------------------- going to a message

const tints = new WeakMap();

// Scrolls a message of the open list into the middle of the view and tints
// it for a moment; a row not drawn yet is drawn first.
export function scrollToMessage(msgId) {
  const row = ensureMessageRowDrawn(str(msgId));
  if (!row) return;
  row.scrollIntoView({ behavior: 'smooth', block: 'center' });
  row.style.backgroundColor = 'rgba(88, 101, 242, 0.25)';
  clearTimeout(tints.get(row));
  tints.set(row, setTimeout(() => {
    row.style.backgroundColor = '';
  }, 1600));
}

// ------------------------------------------------------------- inline edit

// An edit in progress, by its content element: the nodes it replaced, and
// the stored text when the message is encrypted.
const edits = new WeakMap();

function contentOf(msgId) {
  const row = ensureMessageRowDrawn(msgId);
  const content = document.getElementById(`msg-content-${msgId}`);
  return row && content && row.contains(content) ? content : null;
}

function editBox(content) {
  return content.querySelector(':scope > .message-edit-box');
}

function buildEditBox(msgId, text) {
  const box = document.createElement('div');
  box.className = 'message-edit-box';
  const input = document.createElement('textarea');
  input.className = 'message-edit-input';
  input.rows = Math.min(8, Math.max(1, text.split('\n').length));
  input.value = text;
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      saveEditMessage(msgId);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      cancelEditMessage(msgId);
    }
  });
  const actions = document.createElement('div');
  actions.className = 'message-edit-actions';
  const save = document.createElement('button');
  save.type = 'button';
  save.className = 'btn-primary message-edit-save';
  save.textContent = 'Save';
  save.addEventListener('click', () => saveEditMessage(msgId));
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.className = 'btn-cancel message-edit-cancel';
  cancel.textContent = 'Cancel';
  cancel.addEventListener('click', () => cancelEditMessage(msgId));
  const hint = document.createElement('span');
  hint.className = 'message-edit-hint';
  hint.textContent = 'escape to cancel • enter to save';
  actions.append(save, cancel, hint);
  box.append(input, actions);
  return box;
}

// Replaces a message's content by an edit box holding the text as written
// (the stored text, or for an encrypted message the plain text its row was
// decrypted to). Only the author edits.
export function startEditMessage(msgId) {
  const id = str(msgId);
  const content = contentOf(id);
  const msg = messageRecordOf(id);
  if (!content || !msg) return;
  const self = state.currentUser ? str(state.currentUser.id) : '';
  if (!self || str(msg.senderId) !== self) return;
  const open = editBox(content);
  if (open && edits.has(content)) {
    open.querySelector('textarea').focus();
    return;
  }
  let text = str(msg.text);
  const stored = isEncryptedText(text) ? text : null;
  if (stored) {
    text = decryptedRowText(id);
    if (text === null) {
      showToast('This message cannot be edited until it has been decrypted.', 'info');
      return;
    }
  }
  edits.set(content, { nodes: [...content.childNodes], stored });
  const box = buildEditBox(id, text);
  content.replaceChildren(box);
  const input = box.querySelector('textarea');
  input.focus();
  input.setSelectionRange(input.value.length, input.value.length);
}

// Sends the new text. The box stays until the server's edit comes back. The
// new text of an encrypted message is encrypted again in its mode and
// context first; when that is not possible nothing is sent.
export async function saveEditMessage(msgId) {
  const id = str(msgId);
  const content = document.getElementById(`msg-content-${id}`);
  const edit = content && edits.get(content);
  const box = content && editBox(content);
  if (!edit || !box || edit.sealing) return;
  const text = box.querySelector('textarea').value.trim();
  if (!text) return;
  const payload = editPayload(state, id, text);
  if (edit.stored) {
    edit.sealing = true;
    let sealed = null;
    if (hasFeature('encryptEditForMessage')) {
      try {
        sealed = await callFeature('encryptEditForMessage', text, {
          messageId: id,
          storedText: edit.stored,
          mode: edit.stored.split(':')[1] || '',
          serverId: payload.serverId,
          channelId: payload.channelId,
          isDm: payload.isDm,
          targetId: payload.targetId,
        });
      } catch {
        sealed = null;
      }
    }
    edit.sealing = false;
    if (!isEncryptedText(sealed)) {
      showToast('This edit could not be encrypted, so it was not sent.', 'error');
      return;
    }
    payload.newText = sealed;
  } else if (hasFeature('sealIfLocked')) {
    // A plain message of a conversation since locked with a passphrase: its
    // new text leaves encrypted, or not at all.
    const dest = payload.isDm
      ? { view: 'dms', targetId: str(payload.targetId), isGroup: str(payload.targetId).startsWith('grp_') || state.groupMetadataCache.has(str(payload.targetId)) }
      : { view: 'server', serverId: str(payload.serverId), channelId: str(payload.channelId) };
    edit.sealing = true;
    let sealed = null;
    try {
      sealed = await callFeature('sealIfLocked', text, dest);
    } catch {
      edit.sealing = false;
      showToast('This edit could not be encrypted, so it was not sent.', 'error');
      return;
    }
    edit.sealing = false;
    if (isEncryptedText(sealed)) payload.newText = sealed;
  }
  emit('edit-message', payload);
}

// Puts the content back as it was before editing (with its edited tag).
export function cancelEditMessage(msgId) {
  const content = document.getElementById(`msg-content-${str(msgId)}`);
  const edit = content && edits.get(content);
  if (!edit) return;
  edits.delete(content);
  if (editBox(content)) content.replaceChildren(...edit.nodes);
}

// ------------------------------------------------------------------- delete

// The row's visible content as the dialog's preview (the content it had
// before an edit box replaced it).
function visibleText(msgId) {
  const content = contentOf(msgId);
  if (!content) {
    const rec = messageRecordOf(msgId);
    return rec ? shownStoredText(rec.text) : '';
  }
  const edit = edits.get(content);
  if (edit && editBox(content)) return edit.nodes.map((n) => n.textContent).join('');
  return content.textContent;
}

export async function confirmDeleteMessage(msgId) {
  const id = str(msgId);
  const row = ensureMessageRowDrawn(id);
  const target = row ? { serverId: row.getAttribute('data-server-id'), channelId: row.getAttribute('data-channel-id') } : {};
  const payload = deletePayload(state, id, target);
  const preview = deletePreview(visibleText(id));
  const ok = await showConfirmDialog({
    title: 'Delete Message',
    description: 'Are you sure you want to delete this message? This cannot be undone.',
    previewText: preview || undefined,
    confirmText: 'Delete',
    isDanger: true,
    icon: '🗑️',
  });
  if (ok) emit('delete-message', payload);
}

// ------------------------------------------------------------------- wiring

let wired = false;

export function wireMessageActionsMenu() {
  if (wired) return;
  wired = true;
  const pop = reactionPopover();
  if (pop) {
    pop.addEventListener('click', (e) => {
      const btn = e.target instanceof Element ? e.target.closest('[data-emoji]') : null;
      if (btn) toggleReaction(state.activeReactionMessageId, btn.getAttribute('data-emoji'));
    });
  }
  // Any other click hides the popover (the click that opened it excepted).
  document.addEventListener('click', (e) => {
    const p = reactionPopover();
    if (!p || p.style.display === 'none') return;
    const t = e.target instanceof Element ? e.target : null;
    if (t && (p.contains(t) || t.closest('[data-action="react"]'))) return;
    closeReactionPicker();
  });
}

provideFeature('openReactionPicker', openReactionPicker);
provideFeature('toggleReaction', toggleReaction);
provideFeature('scrollToMessage', scrollToMessage);
provideFeature('startEditMessage', startEditMessage);
provideFeature('saveEditMessage', saveEditMessage);
provideFeature('cancelEditMessage', cancelEditMessage);
provideFeature('confirmDeleteMessage', confirmDeleteMessage);
