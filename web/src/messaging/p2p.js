// Peer-to-peer file transfer: the card of a message that offers a file kept
// in the sender's tab, the download over a WebRTC data channel (signalled
// through the chat server), the sender's side, and the sinks the received
// bytes go to. A transfer that breaks is reported and leaves nothing that
// looks like a complete file.
import { state } from '../core/state.js';
import { escapeHTML, escapeAttr, str } from '../core/escape.js';
import { showToast } from '../core/ui.js';
import { addCoreListeners } from '../core/events.js';
import { callFeature, provideFeature } from '../core/hooks.js';
import { canViewChannel } from '../core/permissions.js';
import { formatBytes } from './composer-logic.js';
import {
  getP2PFileEmoji, isTransferId, chunkOffsets, progressOf, createReceiver, ABORT_TEXTS,
  HIGH_WATER, LOW_WATER, MEMORY_BLOB_BYTES, NEGOTIATION_TIMEOUT_MS, STALL_TIMEOUT_MS,
} from './p2p-logic.js';

export { getP2PFileEmoji };

// Transfer id → receiving state; session key → sending state.
export const activeDownloaderTransfers = new Map();
export const activeSenderTransfers = new Map();
// Finished in-memory downloads: transfer id → { url, name } for "Save Again".
const savedDownloads = new Map();
const settings = { negotiationTimeoutMs: NEGOTIATION_TIMEOUT_MS, stallTimeoutMs: STALL_TIMEOUT_MS };

const NO_LONGER_AVAILABLE = 'This file is no longer available in the sender session.';
const selfId = () => (state.currentUser ? str(state.currentUser.id) : '');
const rtcConfig = () => state.rtcConfig || { iceServers: [] };
const heldFile = (id) => {
  const entry = state.activeP2PFiles.get(id);
  return entry && entry.file ? entry : null;
};

function signal(targetId, targetSocketId, transferId, type, data) {
  if (!state.socket) return;
  state.socket.emit('p2p-file-signal', { targetId, targetSocketId: targetSocketId || null, transferId, type, data });
}

// ------------------------------------------------------------------- card

function hostBadge(ref) {
  if (heldFile(ref.transferId)) return ['🟢 Hosting in this window', 'online'];
  return state.liveUserIds.has(str(ref.senderId)) ? ['🟢 Host Online', 'online'] : ['⚪ Host Offline', 'offline'];
}

// Names sealed with a conversation's passphrase (offered from a locked
// conversation): transfer id → the opened name. Until a name opens, its
// cards show a stand-in and a download is saved under "file".
const openedNames = new Map();
const openingNames = new Set();
const SEALED_NAME = '🔐 Encrypted file name';
const isSealedName = (name) => str(name).startsWith('E2EEv1:');

function shownName(ref) {
  if (!isSealedName(ref.name)) return str(ref.name) || 'file';
  return openedNames.get(str(ref.transferId)) || SEALED_NAME;
}

function showOpenedName(transferId, name) {
  for (const card of document.querySelectorAll('.p2p-file-card[data-p2p-id]')) {
    if (card.getAttribute('data-p2p-id') !== transferId) continue;
    card.removeAttribute('data-sealed-name');
    const label = card.querySelector('.p2p-file-name');
    if (label) {
      label.textContent = name;
      label.title = name;
    }
    const emoji = card.querySelector('.p2p-file-emoji');
    if (emoji) emoji.textContent = getP2PFileEmoji(name);
  }
}

// Opens the sealed names of drawn cards, each once at a time.
function openSealedNames() {
  for (const card of document.querySelectorAll('.p2p-file-card[data-sealed-name][data-p2p-id]')) {
    const id = card.getAttribute('data-p2p-id');
    if (openedNames.has(id)) {
      showOpenedName(id, openedNames.get(id));
      continue;
    }
    if (openingNames.has(id)) continue;
    openingNames.add(id);
    const row = card.closest('.message-row');
    Promise.resolve(callFeature('openSealedText', card.getAttribute('data-sealed-name'),
      row ? row.getAttribute('data-server-id') : '', row ? row.getAttribute('data-channel-id') : ''))
      .then((name) => {
        if (typeof name === 'string' && name) {
          openedNames.set(id, name);
          showOpenedName(id, name);
        }
      }, () => {})
      .finally(() => openingNames.delete(id));
  }
}

// Cards are drawn from markup that lands in the page later in this task or
// in the next frame; their names are opened after both (the timer also
// serves a hidden page, which gets no frames).
let frameAsked = false;
let timerAsked = false;
function scheduleOpenSealedNames() {
  if (!frameAsked && typeof requestAnimationFrame === 'function') {
    frameAsked = true;
    requestAnimationFrame(() => {
      frameAsked = false;
      openSealedNames();
    });
  }
  if (!timerAsked) {
    timerAsked = true;
    setTimeout(() => {
      timerAsked = false;
      openSealedNames();
    }, 50);
  }
}

// A passphrase applied or removed: every sealed name is tried again.
export function reopenSealedFileNames() {
  openedNames.clear();
  for (const card of document.querySelectorAll('.p2p-file-card[data-p2p-id][data-sealed-raw]')) {
    card.setAttribute('data-sealed-name', card.getAttribute('data-sealed-raw'));
    const label = card.querySelector('.p2p-file-name');
    if (label) {
      label.textContent = SEALED_NAME;
      label.title = SEALED_NAME;
    }
  }
  scheduleOpenSealedNames();
}

// A file's card. The card in the message's own row carries the element ids;
// another drawing of the same message (a thread's starter card) is a
// `mirror` without them. Every drawing is kept up to date through its
// data-p2p-id.
export function renderP2PFileCardHTML(ref, { mirror = false } = {}) {
  if (!ref || typeof ref !== 'object') return '';
  const name = shownName(ref);
  const id = isTransferId(ref.transferId) ? ref.transferId : null;
  const idAttr = (prefix) => (id && !mirror ? ` id="${prefix}${id}"` : '');
  const [badgeText, badgeClass] = id ? hostBadge(ref) : ['⚪ Unavailable', 'offline'];
  const sealed = id && isSealedName(ref.name)
    ? ` data-sealed-raw="${escapeAttr(str(ref.name))}"${openedNames.has(id) ? '' : ` data-sealed-name="${escapeAttr(str(ref.name))}"`}` : '';
  if (sealed && !openedNames.has(id)) scheduleOpenSealedNames();
  const cardData = id ? ` data-p2p-id="${id}" data-sender-id="${escapeAttr(str(ref.senderId))}"${sealed}` : '';
  let html = `<div class="p2p-file-card"${idAttr('p2p-card-')}${cardData}><span class="p2p-file-emoji">${escapeHTML(getP2PFileEmoji(name))}</span>` +
    `<div class="p2p-file-meta"><div class="p2p-file-name" title="${escapeAttr(name)}">${escapeHTML(name)}</div>` +
    `<div class="p2p-file-sub"><span class="p2p-file-size">${escapeHTML(formatBytes(ref.size))}</span> · <span class="p2p-pill">⚡ Direct P2P Download</span> ` +
    `<span class="p2p-host-badge ${badgeClass}"${idAttr('p2p-badge-')}>${escapeHTML(badgeText)}</span></div>`;
  if (id) {
    html += `<div class="p2p-progress-tray"${idAttr('p2p-tray-')} style="display:none"><div class="p2p-progress-track"><div class="p2p-progress-bar"${idAttr('p2p-bar-')}></div></div>` +
      `<span class="p2p-prog-text"${idAttr('p2p-prog-text-')}>Connecting P2P...</span> <span class="p2p-prog-speed"${idAttr('p2p-prog-speed-')}>0 KB/s</span></div>`;
  }
  html += '</div>';
  if (id) {
    if (heldFile(id)) {
      html += `<button type="button" class="btn-secondary p2p-download-btn"${idAttr('p2p-btn-')} disabled title="You are hosting and seeding this file from this browser window">📡 Seeding</button>`;
    } else {
      const online = badgeClass === 'online';
      html += `<button type="button" class="btn-secondary p2p-download-btn"${idAttr('p2p-btn-')} data-action="p2p-download"${online ? '' : ' disabled title="Host is currently offline"'}>` +
        '<span class="p2p-btn-icon">⬇️</span> <span class="p2p-btn-label">Download</span></button>';
    }
  }
  return `${html}</div>`;
}

// The parts of every drawn card of a transfer, by class.
function cardParts(transferId, cls) {
  const out = [];
  for (const card of document.querySelectorAll('.p2p-file-card[data-p2p-id]')) {
    if (card.getAttribute('data-p2p-id') !== transferId) continue;
    const el = card.querySelector(`.${cls}`);
    if (el) out.push(el);
  }
  return out;
}

function setButton(id, icon, label, { disabled, downloading } = {}) {
  for (const btn of cardParts(id, 'p2p-download-btn')) {
    btn.replaceChildren();
    const i = document.createElement('span');
    i.className = 'p2p-btn-icon';
    i.textContent = icon;
    const l = document.createElement('span');
    l.className = 'p2p-btn-label';
    l.textContent = label;
    btn.append(i, ' ', l);
    btn.disabled = !!disabled;
    btn.classList.toggle('downloading', !!downloading);
  }
}

export function updateP2PCardsSenderPresence() {
  const self = selfId();
  for (const card of document.querySelectorAll('.p2p-file-card[data-p2p-id]')) {
    const id = card.getAttribute('data-p2p-id');
    if (!isTransferId(id)) continue;
    const row = card.closest('.message-row');
    const sender = (row && row.getAttribute('data-sender-id')) || card.getAttribute('data-sender-id') || '';
    const badge = card.querySelector('.p2p-host-badge');
    const btn = card.querySelector('.p2p-download-btn');
    const live = state.liveUserIds.has(sender);
    if (sender && sender === self) {
      if (badge) badge.textContent = heldFile(id) ? '🟢 Seeding File' : '🟡 Offline';
      continue;
    }
    if (badge) {
      badge.textContent = live ? '🟢 Sender Online' : '⚪ Sender Offline';
      badge.classList.toggle('online', live);
      badge.classList.toggle('offline', !live);
    }
    if (btn && !btn.classList.contains('downloading') && !savedDownloads.has(id)) {
      btn.disabled = !live;
      btn.title = live ? 'Download via P2P' : 'Sender is offline';
    }
  }
}

export function updateP2PProgress(transferId, text, percent, speedText) {
  for (const tray of cardParts(transferId, 'p2p-progress-tray')) tray.style.display = 'block';
  for (const bar of cardParts(transferId, 'p2p-progress-bar')) bar.style.width = `${Math.max(0, Math.min(100, Number(percent) || 0))}%`;
  for (const t of cardParts(transferId, 'p2p-prog-text')) t.textContent = text;
  for (const s of cardParts(transferId, 'p2p-prog-speed')) s.textContent = speedText;
}

export function resetP2PCard(transferId) {
  setButton(transferId, '⬇️', 'Download');
  for (const tray of cardParts(transferId, 'p2p-progress-tray')) tray.style.display = 'none';
}

// ------------------------------------------------------------ downloading

function offerDownload(url, name) {
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  document.body.append(a);
  a.click();
  a.remove();
}

// A download writing to the origin-private file system holds a lock named
// by its transfer for as long as its temporary file exists, so that a tab
// starting later can tell the files of live transfers (in any tab) from
// those a closed tab left behind.
const TEMP_LOCK_PREFIX = 'chorvia-p2p-tmp-';
const TEMP_FILE = /^p2p_(p2p_\d{1,16}_[0-9a-z]{7})\.tmp$/;

function holdTempLock(t, transferId) {
  if (!navigator.locks || typeof navigator.locks.request !== 'function') return;
  const held = new Promise((resolve) => { t.releaseTempLock = resolve; });
  navigator.locks.request(`${TEMP_LOCK_PREFIX}${transferId}`, () => held).catch(() => {});
}

async function removeTempFile(t) {
  if (!t.opfsName) return;
  try {
    const root = await navigator.storage.getDirectory();
    await root.removeEntry(t.opfsName);
  } catch {
    // already gone; the sweep at the next start takes any left behind
  }
  if (t.releaseTempLock) t.releaseTempLock();
}

// At start: temporary files whose transfer no tab holds are removed.
export async function sweepStaleTempFiles() {
  if (!navigator.locks || typeof navigator.locks.query !== 'function') return;
  if (!navigator.storage || typeof navigator.storage.getDirectory !== 'function') return;
  try {
    const root = await navigator.storage.getDirectory();
    const names = [];
    for await (const [name] of root.entries()) if (TEMP_FILE.test(name)) names.push(name);
    if (!names.length) return;
    const { held = [] } = await navigator.locks.query();
    const live = new Set(held.map((l) => l.name));
    for (const name of names) {
      const transferId = TEMP_FILE.exec(name)[1];
      if (live.has(`${TEMP_LOCK_PREFIX}${transferId}`) || activeDownloaderTransfers.has(transferId)) continue;
      await root.removeEntry(name).catch(() => {});
    }
  } catch {
    // nothing to sweep here
  }
}

function closeConnection(t) {
  clearTimeout(t.timer);
  clearTimeout(t.stallTimer);
  try {
    if (t.dc) t.dc.close();
  } catch {
    // closed
  }
  try {
    if (t.pc) t.pc.close();
  } catch {
    // closed
  }
  t.pc = null;
  t.dc = null;
}

// Ends a receiving transfer that did not complete: the stream is aborted,
// the temporary file deleted, the card reset; `message` is shown unless null.
async function abortDownload(transferId, t, message, kind = 'error') {
  if (t.ended) return;
  t.ended = true;
  if (activeDownloaderTransfers.get(transferId) === t) activeDownloaderTransfers.delete(transferId);
  closeConnection(t);
  if (t.writableStream) {
    try {
      await t.writableStream.abort();
    } catch {
      // already failed
    }
  }
  t.chunks = [];
  t.currentBatch = [];
  if (t.useNativeAndroid && window.AndroidNative && typeof window.AndroidNative.saveFileChunkAbort === 'function') {
    try {
      window.AndroidNative.saveFileChunkAbort(transferId);
    } catch {
      // the bridge cleans up itself
    }
  }
  await removeTempFile(t);
  resetP2PCard(transferId);
  if (message) showToast(message, kind);
}

function chunkToBase64(buf) {
  const bytes = new Uint8Array(buf);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

function writeChunk(transferId, t, buf) {
  if (t.useNativeAndroid) {
    window.AndroidNative.saveFileChunkWrite(transferId, chunkToBase64(buf));
    return;
  }
  if (t.writableStream) {
    const stream = t.writableStream;
    t.writes = t.writes.then(() => (t.ended ? undefined : stream.write(buf)));
    t.writes.catch(() => {
      const step = t.receiver.onWriteFailed();
      if (step.do === 'abort') abortDownload(transferId, t, ABORT_TEXTS['write-failed']);
    });
    return;
  }
  t.currentBatch.push(buf);
  t.currentBatchBytes += buf.byteLength;
  if (t.currentBatchBytes >= MEMORY_BLOB_BYTES) {
    t.chunks.push(new Blob(t.currentBatch));
    t.currentBatch = [];
    t.currentBatchBytes = 0;
  }
}

async function finishDownload(transferId, t) {
  const name = t.fileName;
  try {
    if (t.useNativeAndroid) {
      window.AndroidNative.saveFileChunkComplete(transferId);
      t.ended = true;
      updateP2PProgress(transferId, '100% • Saved to phone Downloads! 🎉', 100, '');
      setButton(transferId, '✅', 'Saved', { disabled: true });
      showToast(`File "${name}" saved directly to your phone Downloads! 🚀`, 'success');
    } else if (t.writableStream) {
      await t.writes;
      if (t.ended) return;
      await t.writableStream.close();
      t.ended = true;
      if (t.opfsFileHandle) {
        const file = await t.opfsFileHandle.getFile();
        const url = URL.createObjectURL(file);
        offerDownload(url, name);
        setTimeout(() => {
          URL.revokeObjectURL(url);
          removeTempFile(t);
        }, 60000);
      }
      updateP2PProgress(transferId, '100% • Saved directly to disk! 🎉', 100, '');
      setButton(transferId, '✅', 'Saved', { disabled: true });
      showToast(`File "${name}" saved successfully to disk! 🚀`, 'success');
    } else {
      if (t.currentBatch.length) t.chunks.push(new Blob(t.currentBatch));
      const blob = new Blob(t.chunks, { type: t.mime || 'application/octet-stream' });
      t.chunks = [];
      t.currentBatch = [];
      t.ended = true;
      const url = URL.createObjectURL(blob);
      savedDownloads.set(transferId, { url, name });
      offerDownload(url, name);
      updateP2PProgress(transferId, 'Transfer 100% complete! File saved. 🎉', 100, '');
      setButton(transferId, '💾', 'Save Again');
      showToast(`P2P file transfer completed: ${name}! 🚀`, 'success');
    }
  } catch {
    if (!t.ended) await abortDownload(transferId, t, ABORT_TEXTS['write-failed']);
    return;
  }
  activeDownloaderTransfers.delete(transferId);
  setTimeout(() => closeConnection(t), 1500);
}

// While receiving, a sender that goes quiet for the stall bound is given up on.
function armStallTimer(transferId, t) {
  clearTimeout(t.stallTimer);
  t.stallTimer = setTimeout(() => {
    if (t.ended || t.receiver.state !== 'receiving') return;
    t.receiver.onClose();
    abortDownload(transferId, t, ABORT_TEXTS.interrupted);
  }, settings.stallTimeoutMs);
}

export function handleDownloaderMessage(transferId, event) {
  const t = activeDownloaderTransfers.get(transferId);
  if (!t || t.ended) return;
  armStallTimer(transferId, t);
  const data = event && event.data;
  if (typeof data === 'string') {
    let msg = null;
    try {
      msg = JSON.parse(data);
    } catch {
      msg = null;
    }
    const step = t.receiver.onText(msg);
    if (step.do === 'abort') {
      abortDownload(transferId, t, ABORT_TEXTS[step.reason]);
    } else if (step.do === 'start') {
      clearTimeout(t.timer);
      t.mime = t.receiver.mime || t.mimeType;
      t.startTime = Date.now();
      updateP2PProgress(transferId, 'Receiving data stream...', 0, '0 KB/s');
    } else if (step.do === 'finish') {
      finishDownload(transferId, t);
    }
    return;
  }
  if (!(data instanceof ArrayBuffer)) return;
  const step = t.receiver.onChunk(data.byteLength);
  if (step.do === 'abort') {
    abortDownload(transferId, t, ABORT_TEXTS[step.reason]);
    return;
  }
  if (step.do !== 'write') return;
  try {
    writeChunk(transferId, t, data);
  } catch {
    t.receiver.onWriteFailed();
    abortDownload(transferId, t, ABORT_TEXTS['write-failed']);
    return;
  }
  t.receivedBytes = t.receiver.received;
  const now = Date.now();
  if (now - (t.lastPaint || 0) > 100 || t.receivedBytes === t.fileSize) {
    t.lastPaint = now;
    const p = progressOf(t.receivedBytes, t.fileSize, (now - t.startTime) / 1000);
    updateP2PProgress(transferId, p.text, p.percent, p.speed);
  }
}

// The sink chosen before anything is awaited: the save dialog needs the click.
function pickSink(ref) {
  const bridge = window.AndroidNative;
  if (bridge && typeof bridge.saveFileChunkStart === 'function' && typeof bridge.saveFileChunkWrite === 'function'
    && typeof bridge.saveFileChunkComplete === 'function') {
    try {
      if (bridge.saveFileChunkStart(ref.transferId, ref.name, ref.type || 'application/octet-stream') === true) return { kind: 'bridge' };
    } catch {
      // fall through
    }
  }
  if (typeof window.showSaveFilePicker === 'function') {
    try {
      return { kind: 'picker', pending: window.showSaveFilePicker({ suggestedName: ref.name }) };
    } catch {
      // fall through
    }
  }
  return { kind: 'later' };
}

async function openSink(t, sink, transferId) {
  if (sink.kind === 'bridge') {
    t.useNativeAndroid = true;
    return true;
  }
  if (sink.kind === 'picker') {
    try {
      const handle = await sink.pending;
      t.writableStream = await handle.createWritable();
      return true;
    } catch (err) {
      if (err && err.name === 'AbortError') return false;
    }
  }
  try {
    if (navigator.storage && typeof navigator.storage.getDirectory === 'function') {
      const root = await navigator.storage.getDirectory();
      t.opfsName = `p2p_${transferId}.tmp`;
      holdTempLock(t, transferId);
      t.opfsFileHandle = await root.getFileHandle(t.opfsName, { create: true });
      t.writableStream = await t.opfsFileHandle.createWritable();
      return true;
    }
  } catch {
    await removeTempFile(t);
    t.opfsName = null;
    t.opfsFileHandle = null;
  }
  return true;
}

// The row's download action: a finished in-memory download is offered
// again, anything else starts the download.
export function requestP2PDownload(ref) {
  if (!ref || typeof ref !== 'object' || !isTransferId(ref.transferId)) return;
  const saved = savedDownloads.get(ref.transferId);
  if (saved) {
    offerDownload(saved.url, saved.name);
    return;
  }
  const name = isSealedName(ref.name) ? openedNames.get(ref.transferId) || 'file' : str(ref.name) || 'file';
  startP2PDownload(ref.transferId, str(ref.senderId), ref.senderSocketId ? str(ref.senderSocketId) : null,
    name, Number(ref.size) || 0, str(ref.type));
}

// Everything before the first await runs inside the click that started the
// download: the save dialog needs that gesture.
export async function startP2PDownload(transferId, senderId, senderSocketId, fileName, fileSize, mimeType) {
  if (!isTransferId(transferId) || activeDownloaderTransfers.has(transferId)) return;
  if (heldFile(transferId)) {
    showToast('This browser window is actively hosting this file.', 'info');
    return;
  }
  if (!state.liveUserIds.has(str(senderId)) && !senderSocketId) {
    showToast('The host is currently offline. P2P transfers require the sender to be online.', 'warning');
    return;
  }
  const sink = pickSink({ transferId, name: fileName, type: mimeType });
  const t = {
    pc: null, dc: null, senderId, senderSocketId, fileName, fileSize, mimeType, mime: mimeType,
    writableStream: null, opfsFileHandle: null, opfsName: null, useNativeAndroid: false,
    chunks: [], currentBatch: [], currentBatchBytes: 0, pendingIceCandidates: [], receivedBytes: 0, startTime: 0,
    receiver: createReceiver(fileSize), writes: Promise.resolve(), ended: false, timer: null, stallTimer: null, lastPaint: 0, answeredBy: null,
  };
  activeDownloaderTransfers.set(transferId, t);
  if (!(await openSink(t, sink, transferId))) {
    activeDownloaderTransfers.delete(transferId);
    return;
  }
  setButton(transferId, '⚡', 'Connecting...', { disabled: true, downloading: true });
  updateP2PProgress(transferId, 'Initiating WebRTC direct link...', 2, 'Negotiating');
  try {
    const pc = new RTCPeerConnection(rtcConfig());
    t.pc = pc;
    const dc = pc.createDataChannel(`p2p_${transferId}`, { ordered: true });
    dc.binaryType = 'arraybuffer';
    t.dc = dc;
    pc.onicecandidate = (e) => {
      if (e.candidate) signal(senderId, senderSocketId, transferId, 'ice', e.candidate.toJSON());
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState !== 'failed' || t.ended || t.receiver.state === 'saved') return;
      const midway = t.receiver.state === 'receiving';
      t.receiver.onClose();
      abortDownload(transferId, t, midway ? ABORT_TEXTS.interrupted : 'P2P connection error during file transfer.');
    };
    dc.onopen = () => {
      updateP2PProgress(transferId, 'Connected! Requesting data stream...', 5, 'Negotiating');
      dc.send(JSON.stringify({ action: 'request-file', transferId }));
    };
    dc.onmessage = (e) => handleDownloaderMessage(transferId, e);
    dc.onclose = () => {
      const step = t.receiver.onClose();
      if (step.do === 'abort') abortDownload(transferId, t, ABORT_TEXTS.interrupted);
    };
    dc.onerror = () => {
      if (t.ended || t.receiver.state === 'saved') return;
      const midway = t.receiver.state === 'receiving';
      t.receiver.onClose();
      abortDownload(transferId, t, midway ? ABORT_TEXTS.interrupted : 'P2P connection error during file transfer.');
    };
    t.timer = setTimeout(() => {
      if (t.receiver.state === 'waiting') abortDownload(transferId, t, 'The sender did not answer; the P2P transfer was stopped.', 'warning');
    }, settings.negotiationTimeoutMs);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    signal(senderId, senderSocketId, transferId, 'offer', { type: offer.type, sdp: offer.sdp });
  } catch (err) {
    await abortDownload(transferId, t, `Failed to start P2P transfer: ${err && err.message ? err.message : 'unknown error'}`);
  }
}

// --------------------------------------------------------------- sending

// Resolves once the channel's queue is at or below its low-water mark, or
// the channel is no longer open. The low-buffer event says when; a re-check
// now and then covers an event that came between the check and the wait.
const drained = (channel) => channel.readyState !== 'open' || channel.bufferedAmount <= LOW_WATER;
const waitLow = (channel) => new Promise((resolve) => {
  const check = () => {
    if (!drained(channel)) return;
    clearInterval(timer);
    channel.removeEventListener('bufferedamountlow', check);
    channel.removeEventListener('close', check);
    resolve();
  };
  const timer = setInterval(check, 250);
  channel.addEventListener('bufferedamountlow', check);
  channel.addEventListener('close', check);
  check();
});

const SEND_FAILED = 'P2P transfer stopped: the file could not be sent to the peer.';

export function setupSenderDataChannel(channel, file, receiverSocketId, transferId) {
  channel.binaryType = 'arraybuffer';
  let started = false;
  // A send that throws (the channel's queue is full, or it broke) ends the
  // transfer: the channel closes, so the receiver stops too.
  const sendOrEnd = (data) => {
    try {
      channel.send(data);
      return true;
    } catch {
      channel.close();
      showToast(SEND_FAILED, 'warning');
      return false;
    }
  };
  channel.onmessage = async (e) => {
    if (started || typeof e.data !== 'string') return;
    let msg = null;
    try {
      msg = JSON.parse(e.data);
    } catch {
      return;
    }
    if (!msg || msg.action !== 'request-file' || msg.transferId !== transferId) return;
    started = true;
    if (!sendOrEnd(JSON.stringify({ type: 'header', name: file.name, size: file.size, mime: file.type || '' }))) return;
    channel.bufferedAmountLowThreshold = LOW_WATER;
    showToast(`⚡ Direct P2P streaming "${file.name}" to peer!`, 'info');
    for (const [from, to] of chunkOffsets(file.size)) {
      if (channel.readyState !== 'open') return;
      // Above the high-water mark the loop waits until the queue has
      // drained to the low-water mark: at most about 512 KiB ever wait.
      if (channel.bufferedAmount > HIGH_WATER) {
        await waitLow(channel);
        if (channel.readyState !== 'open') return;
      }
      let buf;
      try {
        buf = await file.slice(from, to).arrayBuffer();
      } catch {
        // A file that cannot be read is never reported complete.
        channel.close();
        return;
      }
      if (channel.readyState !== 'open' || !sendOrEnd(buf)) return;
    }
    if (channel.readyState === 'open') sendOrEnd(JSON.stringify({ type: 'complete' }));
  };
}

function channelOf(srv, channelId) {
  for (const cat of Array.isArray(srv.categories) ? srv.categories : []) {
    const ch = cat && Array.isArray(cat.channels) ? cat.channels.find((c) => c && str(c.id) === channelId) : null;
    if (ch) return ch;
  }
  return null;
}

// Whether `userId` can see where this tab posted the file: a member of the
// server who may view the channel, a member of the group, or the peer of a
// direct conversation.
function mayReceive(dest, userId) {
  if (!dest || !userId) return false;
  if (dest.view === 'server') {
    const srv = state.serversMap.get(dest.serverId);
    if (!srv) return false;
    const roles = srv.memberRoles && typeof srv.memberRoles === 'object' ? srv.memberRoles : {};
    const member = str(srv.ownerId) === userId || Object.prototype.hasOwnProperty.call(roles, userId);
    const channel = channelOf(srv, dest.channelId);
    return member && !!channel && canViewChannel(channel, srv, { ...state, currentUser: { id: userId } });
  }
  if (dest.isGroup) {
    const meta = state.groupMetadataCache.get(dest.targetId);
    const ids = meta && Array.isArray(meta.memberIds) ? meta.memberIds.map(str) : null;
    return ids ? ids.includes(userId) : false;
  }
  return dest.targetId === userId;
}

function senderKey(transferId, socketId, userId) {
  return `${transferId}_${socketId || userId}`;
}

function dropSender(key, s) {
  clearTimeout(s.timer);
  try {
    s.pc.close();
  } catch {
    // closed
  }
  if (activeSenderTransfers.get(key) === s) activeSenderTransfers.delete(key);
}

async function serveOffer(fromId, fromSocketId, transferId, offer) {
  const entry = heldFile(transferId);
  if (!entry) {
    signal(fromId, fromSocketId, transferId, 'error', NO_LONGER_AVAILABLE);
    return;
  }
  if (!mayReceive(entry.dest, fromId)) return;
  const key = senderKey(transferId, fromSocketId, fromId);
  const old = activeSenderTransfers.get(key);
  if (old) dropSender(key, old);
  const pc = new RTCPeerConnection(rtcConfig());
  const s = { pc, file: entry.file, receiverSocketId: fromSocketId, pendingIceCandidates: [], timer: null };
  activeSenderTransfers.set(key, s);
  s.timer = setTimeout(() => {
    if (pc.connectionState !== 'connected') dropSender(key, s);
  }, settings.negotiationTimeoutMs);
  pc.onicecandidate = (e) => {
    if (e.candidate) signal(fromId, fromSocketId, transferId, 'ice', e.candidate.toJSON());
  };
  pc.onconnectionstatechange = () => {
    if (['failed', 'closed'].includes(pc.connectionState)) dropSender(key, s);
    else if (pc.connectionState === 'connected') clearTimeout(s.timer);
  };
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    if (ch.label !== `p2p_${transferId}`) {
      ch.close();
      return;
    }
    ch.addEventListener('close', () => dropSender(key, s));
    setupSenderDataChannel(ch, entry.file, fromSocketId, transferId);
  };
  try {
    await pc.setRemoteDescription(offer);
    for (const c of s.pendingIceCandidates.splice(0)) pc.addIceCandidate(c).catch(() => {});
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    signal(fromId, fromSocketId, transferId, 'answer', { type: answer.type, sdp: answer.sdp });
  } catch {
    dropSender(key, s);
  }
}

function addCandidate(pc, queue, candidate) {
  if (!pc) return;
  if (!pc.remoteDescription) queue.push(candidate);
  else pc.addIceCandidate(candidate).catch(() => {});
}

const isDescription = (d, type) => !!d && typeof d === 'object' && d.type === type && typeof d.sdp === 'string';

export function handleP2PFileSignal(senderId, senderSocketId, transferId, type, data) {
  if (!isTransferId(transferId)) return;
  const from = str(senderId);
  const fromSocket = senderSocketId ? str(senderSocketId) : null;
  const t = activeDownloaderTransfers.get(transferId);
  // Answers, candidates and errors of a download count only from its sender
  // (the server vouches for the user id); once the sender has answered, only
  // from the window that answered. The card's socket id is only where the
  // offer went first: a sender that reloaded answers from another one.
  const fromOurSender = !!t && t.senderId === from && (!t.answeredBy || t.answeredBy === (fromSocket || from));
  if (type === 'offer') {
    if (isDescription(data, 'offer')) serveOffer(from, fromSocket, transferId, data);
    return;
  }
  if (type === 'error') {
    if (fromOurSender) abortDownload(transferId, t, str(data).slice(0, 200) || 'The P2P transfer failed.', 'warning');
    return;
  }
  if (type === 'answer') {
    if (!fromOurSender || !t.pc || t.answeredBy || !isDescription(data, 'answer')) return;
    t.answeredBy = fromSocket || from;
    t.pc.setRemoteDescription(data).then(() => {
      for (const c of t.pendingIceCandidates.splice(0)) t.pc && t.pc.addIceCandidate(c).catch(() => {});
    }).catch(() => abortDownload(transferId, t, 'P2P connection error during file transfer.'));
    return;
  }
  if (type === 'ice') {
    if (!data || typeof data !== 'object') return;
    if (fromOurSender) {
      addCandidate(t.pc, t.pendingIceCandidates, data);
      return;
    }
    const s = activeSenderTransfers.get(senderKey(transferId, fromSocket, from));
    if (s) addCandidate(s.pc, s.pendingIceCandidates, data);
  }
}

addCoreListeners((socket) => {
  socket.on('p2p-file-signal', (p) => {
    if (!p || typeof p !== 'object') return;
    handleP2PFileSignal(p.senderId, p.senderSocketId, p.transferId, p.type, p.data);
  });
});

// Test seams: a shorter negotiation limit, a shorter stall bound.
export function setP2PNegotiationTimeout(ms) {
  if (Number.isFinite(ms) && ms > 0) settings.negotiationTimeoutMs = ms;
}

export function setP2PStallTimeout(ms) {
  if (Number.isFinite(ms) && ms > 0) settings.stallTimeoutMs = ms;
}

if (typeof window !== 'undefined' && typeof navigator !== 'undefined') setTimeout(sweepStaleTempFiles, 0);

provideFeature('renderP2PFileCardHTML', renderP2PFileCardHTML);
provideFeature('reopenSealedFileNames', reopenSealedFileNames);
provideFeature('getP2PFileEmoji', getP2PFileEmoji);
provideFeature('updateP2PCardsSenderPresence', updateP2PCardsSenderPresence);
provideFeature('requestP2PDownload', requestP2PDownload);
provideFeature('startP2PDownload', startP2PDownload);
provideFeature('setP2PNegotiationTimeout', setP2PNegotiationTimeout);
provideFeature('setP2PStallTimeout', setP2PStallTimeout);
