// Conversation encryption without the page: the text form of encrypted
// messages, context ids, key derivation with its cache, and AES-GCM sealing
// and opening. Web Crypto and the source of initialisation vectors are handed
// in, so the same code runs under node and in the page.
import { E2EE_AUTO_PASSPHRASE_PREFIX, E2EE_SALT_PREFIX } from '../core/config.js';
import { FUN_FACES } from './composer-logic.js';

export const E2EE_PREFIX = 'E2EEv1:';
export const E2EE_MODES = Object.freeze(['auto', 'custom']);
export const PBKDF2_ITERATIONS = 50000;
const IV_BYTES = 12;

// The custom mode refuses to fall back to plain text; callers tell this
// refusal from other failures by its name.
export const NOT_SENT_LOCKED = 'Not sent: this conversation is locked with a passphrase and the message could not be encrypted.';

// What else a conversation locked with a passphrase refuses to send: only
// texts can be sealed, and files go peer to peer there.
export const NOT_SENT_FILE_LOCKED = 'Not sent: a file cannot be encrypted in a conversation locked with a passphrase. Remove it and choose it again to offer it peer to peer.';
export const NOT_SENT_VOICE_LOCKED = 'Not sent: a voice note cannot be encrypted in a conversation locked with a passphrase.';
export const NOT_SENT_GIF_LOCKED = 'Not sent: a GIF cannot be encrypted in a conversation locked with a passphrase.';

export class E2eeRefusal extends Error {
  constructor(message = NOT_SENT_LOCKED) {
    super(message);
    this.name = 'E2eeRefusal';
  }
}

const B64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

export function bytesToBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

// Standard base64 with its fill characters, or null.
export function base64ToBytes(text) {
  if (typeof text !== 'string' || !B64.test(text)) return null;
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// { mode, iv, data } of an encrypted text form, or null when the text is not
// one or is malformed (the row then keeps its placeholder).
export function parseE2eePayload(text) {
  if (typeof text !== 'string' || !text.startsWith(E2EE_PREFIX)) return null;
  const parts = text.split(':');
  if (parts.length < 4) return null;
  const mode = parts[1];
  const iv = base64ToBytes(parts[2]);
  const data = base64ToBytes(parts.slice(3).join(':'));
  if (!iv || !data) return null;
  return { mode, iv, data };
}

export const payloadMode = (text) => {
  const p = parseE2eePayload(text);
  return p ? p.mode : null;
};

// Context id of a conversation as the composer captured it: "ch:<server>:<channel>",
// "dm:group_<group id>", "dm:<both user ids sorted, joined by ::>", or
// "dm:<peer>" when the own id is unknown.
export function contextIdForDestination(dest, selfId) {
  if (!dest || typeof dest !== 'object') return 'global';
  if (dest.view === 'server') return dest.serverId && dest.channelId ? `ch:${dest.serverId}:${dest.channelId}` : 'global';
  const peer = typeof dest.targetId === 'string' ? dest.targetId : '';
  if (!peer) return 'global';
  if (dest.isGroup) return `dm:group_${peer}`;
  if (!selfId) return `dm:${peer}`;
  const a = String(selfId);
  return `dm:${a < peer ? `${a}::${peer}` : `${peer}::${a}`}`;
}

// Context id of the open view, from the page state's fields.
export function activeContextId({ currentView, activeDmKey, activeDmPeerId, currentServerId, activeTextChannel }) {
  if (currentView === 'dms' || currentView === 'friends') {
    if (activeDmKey) return `dm:${activeDmKey}`;
    if (activeDmPeerId) return `dm:${activeDmPeerId}`;
    return 'global';
  }
  if (currentView === 'server' && currentServerId && activeTextChannel) return `ch:${currentServerId}:${activeTextChannel}`;
  return 'global';
}

// The contexts a row's text is tried under: the row's own channel first, then the open view's.
export function candidateContexts(rowServerId, rowChannelId, currentId) {
  const out = [];
  if (rowServerId && rowChannelId) out.push(`ch:${rowServerId}:${rowChannelId}`);
  if (currentId && !out.includes(currentId)) out.push(currentId);
  return out;
}

// The row badge of a stored text: null for plain texts.
export function badgeFor(text) {
  const mode = typeof text === 'string' && text.startsWith(E2EE_PREFIX) ? text.split(':')[1] : null;
  if (mode === null) return null;
  if (mode === 'custom') return { text: '🔐 E2EE', title: 'End-to-end encrypted with a custom passphrase (AES-256-GCM)', custom: true };
  return { text: '🔒', title: 'Encrypted with the service-wide key (not end-to-end)', custom: false };
}

// The header indicator per mode.
export function indicatorFor(custom) {
  return custom
    ? { icon: '🔐', title: 'Custom passphrase active (AES-256-GCM, end-to-end)', custom: true }
    : { icon: '🔒', title: 'Automatic encryption (service-wide key, not end-to-end)', custom: false };
}

export const LOCKED_NOTICE = Object.freeze({
  custom: '🔐 Encrypted with Custom Passphrase (AES-256-GCM) — Click to Unlock',
  auto: '🔐 Encrypted Message (Passphrase Mismatch) — Click to Enter Key',
});

// A decrypted text that is exactly a face command shows the face.
export const decryptedFace = (text) => (Object.prototype.hasOwnProperty.call(FUN_FACES, text) ? FUN_FACES[text] : text);

export const lockedNoticeFor = (mode) => (mode === 'custom' ? LOCKED_NOTICE.custom : LOCKED_NOTICE.auto);

/**
 * The crypto half: { subtle, randomBytes(n) } in, then
 *   deriveAesGcmKey(password, salt)  cached by "password::salt"; the cache
 *                                    holds the derivation promise, a failed
 *                                    one leaves it
 *   autoKey(ctx), customKey(passphrase, ctx)
 *   seal(plain, key, mode)           the text form
 *   open(payload, key)               the plain text, or rejects
 */
export function createE2eeCore({
  subtle, randomBytes, autoPrefix = E2EE_AUTO_PASSPHRASE_PREFIX, saltPrefix = E2EE_SALT_PREFIX,
}) {
  const e2eeDerivedKeyCache = new Map();
  const enc = new TextEncoder();
  const dec = new TextDecoder('utf-8', { fatal: true });

  async function derive(password, salt) {
    const material = await subtle.importKey('raw', enc.encode(password), 'PBKDF2', false, ['deriveKey']);
    return subtle.deriveKey(
      { name: 'PBKDF2', hash: 'SHA-256', salt: enc.encode(salt), iterations: PBKDF2_ITERATIONS },
      material,
      { name: 'AES-GCM', length: 256 },
      false,
      ['encrypt', 'decrypt'],
    );
  }

  function deriveAesGcmKey(password, salt) {
    const cacheKey = `${password}::${salt}`;
    let pending = e2eeDerivedKeyCache.get(cacheKey);
    if (pending) return pending;
    pending = derive(password, salt);
    e2eeDerivedKeyCache.set(cacheKey, pending);
    pending.catch(() => {
      if (e2eeDerivedKeyCache.get(cacheKey) === pending) e2eeDerivedKeyCache.delete(cacheKey);
    });
    return pending;
  }

  const autoKey = (ctx) => deriveAesGcmKey(autoPrefix + ctx, saltPrefix + ctx);
  // Custom keys are kept by their context once derived, so the cache (keyed
  // by the password) never holds a passphrase.
  const customKey = (passphrase, ctx) => derive(passphrase, saltPrefix + ctx);

  async function seal(plain, key, mode) {
    if (typeof plain !== 'string') throw new TypeError('only texts are encrypted');
    if (!E2EE_MODES.includes(mode)) throw new TypeError('unknown mode');
    const iv = randomBytes(IV_BYTES);
    if (!(iv instanceof Uint8Array) || iv.length !== IV_BYTES) throw new TypeError('bad initialisation vector');
    const ct = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, enc.encode(plain)));
    return `${E2EE_PREFIX}${mode}:${bytesToBase64(iv)}:${bytesToBase64(ct)}`;
  }

  async function open(payload, key) {
    const pt = await subtle.decrypt({ name: 'AES-GCM', iv: payload.iv, tagLength: 128 }, key, payload.data);
    return dec.decode(pt);
  }

  return { e2eeDerivedKeyCache, deriveAesGcmKey, autoKey, customKey, seal, open };
}

// A poll of a conversation locked with a passphrase: its question and
// options travel sealed together as the message's text, and the poll the
// server counts votes on holds placeholders in their place, option by
// option in the same order.
export const SEALED_POLL_QUESTION = '🔐 Encrypted poll';
export const SEALED_POLL_OPTION = '🔐';

export function sealedPollParts(poll) {
  const question = typeof poll?.question === 'string' ? poll.question : '';
  const options = Array.isArray(poll?.options) ? poll.options.filter((o) => typeof o === 'string') : [];
  return {
    plain: JSON.stringify({ poll: { question, options } }),
    poll: { question: SEALED_POLL_QUESTION, options: options.map((_, i) => `${SEALED_POLL_OPTION} ${i + 1}`) },
  };
}

// The question and options of an opened sealed poll with `count` options,
// or null when the text is not one.
export function openedPollOf(text, count) {
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  const poll = parsed && typeof parsed === 'object' ? parsed.poll : null;
  if (!poll || typeof poll !== 'object' || typeof poll.question !== 'string' || !Array.isArray(poll.options)) return null;
  if (!poll.options.every((o) => typeof o === 'string') || poll.options.length !== count) return null;
  return { question: poll.question, options: [...poll.options] };
}

// A file name short enough that its sealed form fits where names are kept
// (255 characters): at most `maxBytes` UTF-8 bytes, the extension kept.
export function sealableName(name, maxBytes = 140) {
  const text = typeof name === 'string' ? name : '';
  const size = (t) => new TextEncoder().encode(t).length;
  if (size(text) <= maxBytes) return text;
  const dot = text.lastIndexOf('.');
  const ext = dot > 0 && text.length - dot <= 16 ? text.slice(dot) : '';
  const stem = [...text.slice(0, text.length - ext.length)];
  while (stem.length && size(stem.join('') + '…' + ext) > maxBytes) stem.pop();
  return `${stem.join('')}…${ext}`;
}
