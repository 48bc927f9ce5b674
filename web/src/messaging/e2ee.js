// Conversation encryption in the page: sealing outgoing texts, opening drawn
// rows, the custom passphrases (kept only as non-extractable keys in an
// IndexedDB database of their own), the header indicator and the security
// dialog. Passphrases and keys are never logged and never written anywhere
// in clear.
import { state } from '../core/state.js';
import { $id } from '../core/dom.js';
import { str } from '../core/escape.js';
import { openModal, closeModal, showToast } from '../core/ui.js';
import { getAppServerBaseUrl } from '../core/env.js';
import { callFeature, provideFeature } from '../core/hooks.js';
import { formatChatMarkdown } from './markdown.js';
import { buildRichMediaEmbedsHTML } from './links.js';
import { setDecryptedRowText, clearDecryptedRowText, messageRecordOf } from './render.js';
import {
  E2EE_PREFIX, E2eeRefusal, createE2eeCore, parseE2eePayload, contextIdForDestination, activeContextId,
  candidateContexts, indicatorFor, lockedNoticeFor, decryptedFace, sealedPollParts, openedPollOf, sealableName,
} from './e2ee-logic.js';

export const LEGACY_KEY_PREFIX = 'chorvia_e2ee_key_';
const KEY_DB = 'chorvia-e2ee';
const KEY_STORE = 'custom-keys';
const AUTO_STATUS = '🟢 Automatic encryption active (service-wide key, not end-to-end)';
const CUSTOM_STATUS = '🔐 Custom passphrase active (AES-256-GCM, end-to-end)';
const RESET_TOAST = '🔒 Reset to automatic encryption (service-wide key, not end-to-end).';
const PAGE_ONLY_NOTE = 'This browser cannot store keys: a passphrase applied here is kept for this page only.';

// ------------------------------------------------------------------ crypto

const hasWebCrypto = () => !!(globalThis.crypto && globalThis.crypto.subtle && globalThis.crypto.getRandomValues);

let core = null;
function cryptoCore() {
  if (!hasWebCrypto()) return null;
  if (!core) {
    core = createE2eeCore({
      subtle: globalThis.crypto.subtle,
      randomBytes: (n) => globalThis.crypto.getRandomValues(new Uint8Array(n)),
    });
  }
  return core;
}

export const deriveAesGcmKey = (password, salt) => {
  const c = cryptoCore();
  return c ? c.deriveAesGcmKey(password, salt) : Promise.reject(new Error('Web Crypto is not available'));
};

// The derived-key cache of this page (for tests and the benchmark).
export const e2eeDerivedKeyCache = () => (cryptoCore() ? cryptoCore().e2eeDerivedKeyCache : new Map());

// -------------------------------------------------------------- key store

// Context id → the custom key of that context.
const customKeys = new Map();
// Contexts locked with a passphrase, also those whose key cannot be used
// here (no Web Crypto): their sends are refused, never downgraded.
const lockedContexts = new Set();
let keyDb = null;
let keysDurable = true;
let keysReady = null;

function idbRequest(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error || new Error('IndexedDB request failed'));
  });
}

function openKeyDb() {
  return new Promise((resolve, reject) => {
    if (!globalThis.indexedDB) {
      reject(new Error('no IndexedDB'));
      return;
    }
    const req = globalThis.indexedDB.open(KEY_DB, 1);
    req.onupgradeneeded = () => {
      if (!req.result.objectStoreNames.contains(KEY_STORE)) req.result.createObjectStore(KEY_STORE);
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error || new Error('IndexedDB open failed'));
    req.onblocked = () => reject(new Error('IndexedDB blocked'));
  });
}

function storeOp(mode, fn) {
  if (!keyDb) return Promise.reject(new Error('no key store'));
  return new Promise((resolve, reject) => {
    let result;
    const tx = keyDb.transaction(KEY_STORE, mode);
    idbRequest(fn(tx.objectStore(KEY_STORE))).then((r) => {
      result = r;
    }, reject);
    tx.oncomplete = () => resolve(result);
    tx.onerror = () => reject(tx.error || new Error('IndexedDB transaction failed'));
    tx.onabort = () => reject(tx.error || new Error('IndexedDB transaction aborted'));
  });
}

// Every [context id, key] record of the store, from one cursor.
function readAllPairs() {
  if (!keyDb) return Promise.reject(new Error('no key store'));
  return new Promise((resolve, reject) => {
    const pairs = [];
    const tx = keyDb.transaction(KEY_STORE, 'readonly');
    const req = tx.objectStore(KEY_STORE).openCursor();
    req.onsuccess = () => {
      const cursor = req.result;
      if (!cursor) return;
      pairs.push([cursor.key, cursor.value]);
      cursor.continue();
    };
    tx.oncomplete = () => resolve(pairs);
    tx.onerror = () => reject(tx.error || new Error('IndexedDB transaction failed'));
    tx.onabort = () => reject(tx.error || new Error('IndexedDB transaction aborted'));
  });
}

function legacyEntries() {
  const out = [];
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k && k.startsWith(LEGACY_KEY_PREFIX)) out.push(k);
    }
  } catch {
    // Storage that cannot be read holds nothing to move.
  }
  return out;
}

async function loadStoredKeys() {
  try {
    keyDb = await openKeyDb();
  } catch {
    keyDb = null;
    keysDurable = false;
  }
  if (keyDb) {
    try {
      // Each context with its own key, read as pairs in one transaction.
      for (const [id, key] of await readAllPairs()) {
        if (typeof id !== 'string') continue;
        lockedContexts.add(id);
        if (hasWebCrypto() && key instanceof CryptoKey) customKeys.set(id, key);
      }
    } catch {
      console.warn('The stored conversation keys could not be read.');
    }
  }
  // Passphrases an older client left in local storage become stored keys;
  // an entry is removed only once its key is safely stored.
  const c = cryptoCore();
  for (const entry of legacyEntries()) {
    const ctx = entry.slice(LEGACY_KEY_PREFIX.length);
    let passphrase = null;
    try {
      passphrase = localStorage.getItem(entry);
    } catch {
      passphrase = null;
    }
    if (!ctx || !passphrase) continue;
    lockedContexts.add(ctx);
    if (!c) continue;
    try {
      const key = await c.customKey(passphrase, ctx);
      customKeys.set(ctx, key);
      if (keyDb) {
        await storeOp('readwrite', (s) => s.put(key, ctx));
        localStorage.removeItem(entry);
      }
    } catch {
      console.warn('A conversation passphrase could not be moved to the key store; it stays where it was.');
    }
  }
}

// One load for the page; every use of the keys waits for it.
export function e2eeKeysReady() {
  if (!keysReady) keysReady = loadStoredKeys().catch(() => {});
  return keysReady;
}

async function setCustomKey(ctx, key) {
  customKeys.set(ctx, key);
  lockedContexts.add(ctx);
  if (!keyDb) return false;
  try {
    await storeOp('readwrite', (s) => s.put(key, ctx));
    return true;
  } catch {
    console.warn('The conversation key could not be stored; it is kept for this page only.');
    return false;
  }
}

async function removeCustomKey(ctx) {
  customKeys.delete(ctx);
  lockedContexts.delete(ctx);
  try {
    localStorage.removeItem(LEGACY_KEY_PREFIX + ctx);
  } catch {
    // nothing stored there
  }
  if (keyDb) {
    try {
      await storeOp('readwrite', (s) => s.delete(ctx));
    } catch {
      console.warn('The stored conversation key could not be removed.');
    }
  }
}

export const hasCustomPassphrase = (ctx) => lockedContexts.has(ctx);

// ------------------------------------------------------------- contexts

export function getActiveE2eeContextId() {
  return activeContextId(state);
}

const selfId = () => (state.currentUser ? str(state.currentUser.id) : '');

// ---------------------------------------------------------------- sealing

/**
 * The text as it goes out: its encrypted form, or (automatic mode only) the
 * plain text when Web Crypto is missing or sealing fails. A conversation
 * locked with a passphrase never sends plain text: the call rejects with
 * an E2eeRefusal. The context comes from the composer's captured destination.
 */
export async function encryptOutgoingMessageIfEnabled(plainText, dest) {
  if (typeof plainText !== 'string' || !plainText) return plainText;
  await e2eeKeysReady();
  const ctx = dest ? contextIdForDestination(dest, selfId()) : getActiveE2eeContextId();
  if (lockedContexts.has(ctx)) return sealLocked(plainText, ctx);
  const c = cryptoCore();
  if (!c) return plainText;
  try {
    return await c.seal(plainText, await c.autoKey(ctx), 'auto');
  } catch {
    console.warn('Automatic encryption failed; the message goes out unencrypted.');
    return plainText;
  }
}

// A text of a context locked with a passphrase, sealed in the custom mode;
// rejects with an E2eeRefusal when that cannot be done.
async function sealLocked(text, ctx) {
  const c = cryptoCore();
  const key = customKeys.get(ctx);
  if (!c || !key) throw new E2eeRefusal();
  try {
    return await c.seal(text, key, 'custom');
  } catch {
    console.warn('Encryption with the conversation passphrase failed; nothing was sent.');
    throw new E2eeRefusal();
  }
}

// Whether the destination's conversation is locked with a passphrase.
export async function isConversationLocked(dest) {
  await e2eeKeysReady();
  return lockedContexts.has(contextIdForDestination(dest, selfId()));
}

/**
 * Texts the automatic mode lets travel as they are (slash texts, /code,
 * thread replies, edits of plain messages) are sealed all the same in a
 * conversation locked with a passphrase: answers the custom-mode text form
 * there (rejecting with an E2eeRefusal when it cannot be made), and null
 * elsewhere.
 */
export async function sealIfLocked(text, dest) {
  if (typeof text !== 'string' || !text) return null;
  await e2eeKeysReady();
  const ctx = contextIdForDestination(dest, selfId());
  return lockedContexts.has(ctx) ? sealLocked(text, ctx) : null;
}

// The same answer without waiting, once the stored keys are read (false
// before): for choices the composer makes at once, such as where a file goes.
export function isConversationLockedNow(dest) {
  return lockedContexts.has(contextIdForDestination(dest, selfId()));
}

/**
 * A poll for a conversation locked with a passphrase: { text, poll } with
 * the question and options sealed in the text and placeholders in the poll
 * (rejecting with an E2eeRefusal when it cannot be sealed); null elsewhere,
 * where the poll travels as it is.
 */
export async function sealPollIfLocked(poll, dest) {
  await e2eeKeysReady();
  const ctx = contextIdForDestination(dest, selfId());
  if (!lockedContexts.has(ctx)) return null;
  const parts = sealedPollParts(poll);
  return { text: await sealLocked(parts.plain, ctx), poll: parts.poll };
}

/**
 * A file name offered peer to peer from a conversation locked with a
 * passphrase: its sealed form there (shortened to fit, rejecting with an
 * E2eeRefusal when it cannot be sealed), the name itself elsewhere.
 */
export async function sealFileNameIfLocked(name, dest) {
  if (typeof name !== 'string' || !name) return name;
  await e2eeKeysReady();
  const ctx = contextIdForDestination(dest, selfId());
  return lockedContexts.has(ctx) ? sealLocked(sealableName(name), ctx) : name;
}

/**
 * The plain text of a sealed text that is not a row's own (a file name of a
 * row), tried in the row's channel and the open view's context; null when
 * it does not open here.
 */
export async function openSealedText(text, rowServerId, rowChannelId) {
  const payload = parseE2eePayload(text);
  if (!payload) return null;
  await e2eeKeysReady();
  const opened = await openPayload(payload, candidateContexts(str(rowServerId), str(rowChannelId), getActiveE2eeContextId()));
  return opened ? opened.text : null;
}

// Context and mode each drawn row was opened with (edits seal in the same).
const openedWith = new Map();

/**
 * The new text of an encrypted message, sealed in that message's mode and
 * context; rejects when that cannot be done (the edit is then not sent).
 */
export async function encryptEditForMessage(text, info = {}) {
  if (typeof text !== 'string' || !text) throw new TypeError('empty edit');
  await e2eeKeysReady();
  const c = cryptoCore();
  if (!c) throw new E2eeRefusal('Encryption is not available here.');
  const id = str(info.messageId);
  const mode = info.mode === 'custom' ? 'custom' : 'auto';
  const known = openedWith.get(id);
  const ctx = known ? known.ctx : contextIdForDestination(
    info.isDm ? { view: 'dms', targetId: str(info.targetId), isGroup: str(info.targetId).startsWith('grp_') }
      : { view: 'server', serverId: str(info.serverId), channelId: str(info.channelId) },
    selfId(),
  );
  // A conversation since locked with a passphrase takes no text in the automatic mode.
  if (lockedContexts.has(ctx)) return sealLocked(text, ctx);
  if (mode === 'custom') {
    const key = customKeys.get(ctx);
    if (!key) throw new E2eeRefusal();
    return c.seal(text, key, 'custom');
  }
  return c.seal(text, await c.autoKey(ctx), 'auto');
}

// --------------------------------------------------------------- opening

// Newest decryption per row: an older one that finishes later writes nothing.
const rowRuns = new Map();

function contentEl(msgId) {
  return document.getElementById(`msg-content-${msgId}`);
}

function placeEmbeds(content, text) {
  const body = content.closest('.message-body') || content.parentElement;
  if (!body) return;
  let wrap = body.querySelector(':scope > .decrypted-media-embeds-wrapper');
  const html = text ? buildRichMediaEmbedsHTML(text, false) : '';
  if (!html) {
    if (wrap) wrap.remove();
    return;
  }
  if (!wrap) {
    wrap = document.createElement('div');
    wrap.className = 'decrypted-media-embeds-wrapper';
    body.append(wrap);
  }
  wrap.innerHTML = html;
}

function lockedNotice(mode) {
  const card = document.createElement('div');
  card.className = 'e2ee-locked-card';
  card.setAttribute('role', 'button');
  card.textContent = lockedNoticeFor(mode);
  card.addEventListener('click', (e) => {
    e.stopPropagation();
    openE2eeSecurityModal();
  });
  return card;
}

async function openPayload(payload, candidates) {
  const c = cryptoCore();
  if (!c) return null;
  for (const ctx of candidates) {
    let key;
    if (payload.mode === 'custom') {
      key = customKeys.get(ctx);
      if (!key) continue;
    } else {
      try {
        key = await c.autoKey(ctx);
      } catch {
        continue;
      }
    }
    try {
      return { text: await c.open(payload, key), ctx };
    } catch {
      // wrong key or damaged text: try the next context
    }
  }
  return null;
}

// Decrypted rows are written together once per frame, so a channel full of
// encrypted messages costs one style pass rather than one per row. A hidden
// page gets no frames; the timer writes there.
let rowWriteBatch = null;
function nextRowWrite() {
  if (!rowWriteBatch) {
    let release;
    const batch = new Promise((resolve) => { release = resolve; });
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      if (rowWriteBatch === batch) rowWriteBatch = null;
      release();
    };
    rowWriteBatch = batch;
    requestAnimationFrame(go);
    setTimeout(go, 100);
  }
  return rowWriteBatch;
}

/**
 * Opens a drawn row's encrypted text and writes its content, unless the row
 * has moved on meanwhile (an edit changed its text, or a newer decryption
 * for it started).
 */
export async function decryptMessageDOMAsync(msgId, rawText, isEdited) {
  const id = str(msgId);
  const run = (rowRuns.get(id) || 0) + 1;
  rowRuns.set(id, run);
  const content = contentEl(id);
  if (!content || typeof rawText !== 'string' || !rawText.startsWith(E2EE_PREFIX)) return;
  const payload = parseE2eePayload(rawText);
  if (!payload) return;
  await e2eeKeysReady();
  const row = content.closest('.message-row');
  const candidates = candidateContexts(
    row ? row.getAttribute('data-server-id') : '', row ? row.getAttribute('data-channel-id') : '', getActiveE2eeContextId(),
  );
  const opened = await openPayload(payload, candidates);
  await nextRowWrite();

  const now = contentEl(id);
  if (!now || rowRuns.get(id) !== run || now.getAttribute('data-raw-e2ee') !== rawText) return;
  const editing = !!now.querySelector(':scope > .message-edit-box');
  // A sealed poll's text holds its question and options: they go to its card.
  const card = document.getElementById(`poll-card-${id}`);
  const pollCard = card && card.hasAttribute('data-sealed') ? card : null;
  if (!opened) {
    openedWith.delete(id);
    clearDecryptedRowText(id);
    if (pollCard) callFeature('showOpenedPoll', id, null);
    if (editing) return;
    now.replaceChildren(lockedNotice(payload.mode));
    placeEmbeds(now, '');
    return;
  }
  const poll = pollCard ? openedPollOf(opened.text, pollCard.querySelectorAll('.poll-option-btn').length) : null;
  if (poll) {
    openedWith.set(id, { ctx: opened.ctx, mode: payload.mode });
    clearDecryptedRowText(id);
    callFeature('showOpenedPoll', id, poll);
    if (editing) return;
    now.replaceChildren();
    placeEmbeds(now, '');
    return;
  }
  openedWith.set(id, { ctx: opened.ctx, mode: payload.mode });
  setDecryptedRowText(id, opened.text);
  if (editing) return;
  const shown = decryptedFace(opened.text);
  now.innerHTML = formatChatMarkdown(shown) + (isEdited ? ' <span class="message-edited-tag">(edited)</span>' : '');
  placeEmbeds(now, shown);
}

export function redecryptAllVisibleMessages() {
  callFeature('reopenSealedFileNames');
  for (const el of document.querySelectorAll('[data-raw-e2ee]')) {
    const raw = el.getAttribute('data-raw-e2ee') || '';
    if (!raw.startsWith(E2EE_PREFIX) || !el.id.startsWith('msg-content-')) continue;
    const id = el.id.slice('msg-content-'.length);
    const rec = messageRecordOf(id);
    const edited = rec ? !!rec.isEdited : !!el.querySelector('.message-edited-tag');
    decryptMessageDOMAsync(id, raw, edited);
  }
}

// -------------------------------------------------------------- indicator

export async function updateE2eeHeaderIndicator() {
  await e2eeKeysReady();
  const btn = $id('toggle-e2ee-btn');
  if (!btn) return;
  const look = indicatorFor(hasCustomPassphrase(getActiveE2eeContextId()));
  btn.classList.toggle('custom-locked', look.custom);
  btn.title = look.title;
  const icon = $id('e2ee-header-icon');
  if (icon) icon.textContent = look.icon;
}

// ----------------------------------------------------------------- dialog

function transportText() {
  let proto = '';
  try {
    proto = new URL(getAppServerBaseUrl()).protocol;
  } catch {
    proto = globalThis.location ? globalThis.location.protocol : '';
  }
  return proto === 'https:' ? 'HTTPS / WSS' : 'HTTP / WS (not encrypted)';
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

let dialogContext = null;

function buildDialog(card) {
  card.replaceChildren();
  card.append(el('h2', 'e2ee-modal-title', '🛡️ Chorvia Security & E2EE Center'));
  const lines = el('div', 'e2ee-security-lines');
  for (const [label, value] of [
    ['🔐 Message Texts', 'AES-256-GCM + PBKDF2'],
    ['🎙️ Voice, Video & Screen Streams', 'WebRTC DTLS-SRTP'],
    ['🌐 Network Transport', transportText()],
  ]) {
    const line = el('div', 'e2ee-security-line');
    line.append(el('span', 'e2ee-line-label', label), el('span', 'e2ee-line-value', value));
    lines.append(line);
  }
  const box = el('div', 'e2ee-passphrase-box');
  box.append(
    el('h3', '', '🔑 Zero-Knowledge Room Passphrase (Optional)'),
    el('p', 'e2ee-explanation',
      'By default, message texts are encrypted with a service-wide key that every Chorvia client holds: this keeps them '
      + 'from casual view but is not end-to-end encryption. A custom secret passphrase locks this conversation end to end: '
      + 'only members who enter the same passphrase can decrypt its messages. The passphrase never leaves your device.'),
  );
  const note = el('p', 'e2ee-page-only-note', PAGE_ONLY_NOTE);
  note.id = 'e2ee-page-only-note';
  note.style.display = 'none';
  const input = el('input');
  input.type = 'password';
  input.id = 'e2ee-passphrase-input';
  input.autocomplete = 'off';
  input.placeholder = 'Enter custom secret passphrase (or leave empty for automatic encryption)...';
  const apply = el('button', 'btn-primary', 'Apply Key');
  apply.type = 'button';
  apply.id = 'e2ee-apply-key-btn';
  const status = el('div', 'e2ee-key-status-badge');
  status.id = 'e2ee-key-status-badge';
  const reset = el('button', 'btn-secondary', 'Reset to Automatic Encryption');
  reset.type = 'button';
  reset.id = 'e2ee-clear-key-btn';
  const actions = el('div', 'modal-actions');
  const close = el('button', 'btn-cancel', 'Close');
  close.type = 'button';
  close.addEventListener('click', () => closeModal('e2ee-security-modal'));
  actions.append(reset, close, apply);
  box.append(note, input, status, actions);
  card.append(lines, box);
  apply.addEventListener('click', () => applyFromDialog(input.value.trim(), 'apply'));
  reset.addEventListener('click', () => {
    input.value = '';
    applyFromDialog('', 'reset');
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') applyFromDialog(input.value.trim(), 'apply');
  });
}

let applying = false;

async function applyFromDialog(passphrase, how) {
  if (applying) return;
  const ctx = dialogContext || getActiveE2eeContextId();
  applying = true;
  try {
    await e2eeKeysReady();
    if (passphrase) {
      const c = cryptoCore();
      if (!c) {
        showToast('Encryption is not available on this connection, so no passphrase can be set.', 'error');
        return;
      }
      let key;
      try {
        key = await c.customKey(passphrase, ctx);
      } catch {
        showToast('The passphrase could not be applied.', 'error');
        return;
      }
      await setCustomKey(ctx, key);
    } else {
      await removeCustomKey(ctx);
    }
  } finally {
    applying = false;
  }
  const input = $id('e2ee-passphrase-input');
  if (input) input.value = '';
  updateE2eeHeaderIndicator();
  redecryptAllVisibleMessages();
  closeModal('e2ee-security-modal');
  if (passphrase) showToast('🔐 Custom E2EE Passphrase set for this conversation!', 'success');
  else showToast(RESET_TOAST, how === 'reset' ? 'info' : 'success');
}

export async function openE2eeSecurityModal() {
  const modal = $id('e2ee-security-modal');
  if (!modal) return;
  let card = modal.querySelector('.modal-card');
  if (!card) {
    card = el('div', 'modal-card');
    modal.append(card);
  }
  if (!card.querySelector('#e2ee-passphrase-input')) buildDialog(card);
  dialogContext = getActiveE2eeContextId();
  const input = $id('e2ee-passphrase-input');
  if (input) input.value = '';
  const status = $id('e2ee-key-status-badge');
  openModal('e2ee-security-modal');
  await e2eeKeysReady();
  const custom = hasCustomPassphrase(dialogContext);
  if (status) {
    status.textContent = custom ? CUSTOM_STATUS : AUTO_STATUS;
    status.style.color = custom ? '#fee75c' : '#57f287';
  }
  const note = $id('e2ee-page-only-note');
  if (note) note.style.display = keysDurable ? 'none' : 'block';
}

// ------------------------------------------------------------------- boot

let wired = false;

export function initE2eeUI() {
  e2eeKeysReady();
  if (wired) return;
  wired = true;
  const btn = $id('toggle-e2ee-btn');
  if (btn) btn.addEventListener('click', () => openE2eeSecurityModal());
  updateE2eeHeaderIndicator();
}

provideFeature('initE2eeUI', initE2eeUI);
provideFeature('encryptOutgoingMessageIfEnabled', encryptOutgoingMessageIfEnabled);
provideFeature('encryptEditForMessage', encryptEditForMessage);
provideFeature('sealIfLocked', sealIfLocked);
provideFeature('isConversationLocked', isConversationLocked);
provideFeature('isConversationLockedNow', isConversationLockedNow);
provideFeature('sealPollIfLocked', sealPollIfLocked);
provideFeature('sealFileNameIfLocked', sealFileNameIfLocked);
provideFeature('openSealedText', openSealedText);
provideFeature('decryptMessageDOMAsync', decryptMessageDOMAsync);
provideFeature('redecryptAllVisibleMessages', redecryptAllVisibleMessages);
provideFeature('updateE2eeHeaderIndicator', updateE2eeHeaderIndicator);
provideFeature('openE2eeSecurityModal', openE2eeSecurityModal);
provideFeature('getActiveE2eeContextId', getActiveE2eeContextId);
