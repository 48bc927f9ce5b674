// The composer's attachment: a file chosen or dropped on the chat becomes the
// pending attachment (read whole, with its preview) or, for archives and
// large files, the pending peer-to-peer file this tab will offer.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { showToast } from '../core/ui.js';
import { isCodeFile, extractBase64Text } from '../core/files.js';
import { callFeature, hasFeature } from '../core/hooks.js';
import { safeMediaUrl } from './links.js';
import { routeAttachment, newP2PTransferId, formatBytes } from './composer-logic.js';
import { captureDestination, canWriteTo } from './composer-target.js';
import { str } from '../core/escape.js';

// ------------------------------------------------------------ attachments

let readSeq = 0;

export function resetPendingAttachment() {
  readSeq++;
  state.pendingAttachment = null;
  state.pendingP2PFile = null;
  const input = $id('file-input');
  if (input) input.value = '';
  const bar = $id('attachment-preview-bar');
  if (bar) bar.classList.remove('is-p2p-file');
  setShown(bar, false);
  setShown($id('preview-p2p-pill'), false);
  const img = $id('attachment-preview-img');
  if (img) img.removeAttribute('src');
  setShown(img, false);
  setShown($id('attachment-preview-code-box'), false);
  setShown($id('attachment-preview-file-icon'), false);
}

// The pending attachment and peer-to-peer file, handed over and cleared.
export function takePendingFiles() {
  const attachment = state.pendingAttachment;
  const p2p = state.pendingP2PFile;
  resetPendingAttachment();
  return { attachment: attachment || null, p2p: p2p || null };
}

// The reference a message carries; this tab offers the file only to those
// who can see where it was posted. `name`: the name as it goes out (sealed
// in a conversation locked with a passphrase).
export function p2pReference(p2p, dest, name = p2p ? p2p.name : '') {
  if (!p2p) return null;
  state.activeP2PFiles.set(p2p.transferId, { file: p2p.file, dest });
  return {
    transferId: p2p.transferId,
    name,
    size: p2p.size,
    type: p2p.type,
    senderId: state.currentUser ? str(state.currentUser.id) : '',
    senderSocketId: state.socket && state.socket.id ? state.socket.id : null,
    senderName: state.currentUser ? str(state.currentUser.username) : '',
  };
}

function showPreviewBase(name, size) {
  const fn = $id('preview-filename');
  if (fn) fn.textContent = str(name);
  const fs = $id('preview-filesize');
  if (fs) fs.textContent = formatBytes(size);
  setShown($id('attachment-preview-bar'), true, 'flex');
}

function genericIconFor(name, type) {
  const n = str(name).toLowerCase();
  const t = str(type).toLowerCase();
  if (t.startsWith('video/') || /\.(mp4|webm|mov|mkv)$/.test(n)) return '🎬';
  if (t.startsWith('audio/') || /\.(mp3|wav|ogg|m4a|aac|flac)$/.test(n)) return '🎵';
  return '📄';
}

function showInlinePreview(att) {
  showPreviewBase(att.name, att.size);
  const img = $id('attachment-preview-img');
  const icon = $id('attachment-preview-file-icon');
  const box = $id('attachment-preview-code-box');
  if (str(att.type).startsWith('image/') && safeMediaUrl(att.dataUrl, 'image')) {
    if (img) img.src = att.dataUrl;
    setShown(img, true, 'block');
    return;
  }
  if (isCodeFile(att.name, att.type)) {
    const text = extractBase64Text(att.dataUrl);
    const peek = typeof text === 'string' && text.trim() ? text.split(/\r?\n/).slice(0, 6).join('\n') : '// (Empty code/text file)';
    const code = $id('attachment-preview-code-text');
    if (code) code.textContent = peek;
    const badge = $id('attachment-preview-code-badge');
    const dot = str(att.name).lastIndexOf('.');
    if (badge) badge.textContent = dot >= 0 ? str(att.name).slice(dot + 1).toUpperCase() : 'TXT';
    setShown(box, true, 'block');
    return;
  }
  if (icon) icon.textContent = genericIconFor(att.name, att.type);
  setShown(icon, true, 'inline');
}

// A chosen or dropped file into the pending state: peer to peer for archives
// and files above 25 MiB, and for every file of a conversation locked with a
// passphrase (an upload could not be sealed); else read whole as a data URL.
export function handleAttachmentFile(file) {
  if (!file) return;
  resetPendingAttachment();
  const seq = readSeq;
  const name = str(file.name);
  const size = Number(file.size) || 0;
  const type = str(file.type);
  const dest = captureDestination();
  const locked = !!dest && hasFeature('isConversationLockedNow') && callFeature('isConversationLockedNow', dest) === true;
  if (locked || routeAttachment(name, size) === 'p2p') {
    state.pendingP2PFile = { transferId: newP2PTransferId(), file, name, size, type };
    showPreviewBase(name, size);
    const bar = $id('attachment-preview-bar');
    if (bar) bar.classList.add('is-p2p-file');
    const pill = $id('preview-p2p-pill');
    if (pill) pill.textContent = '⚡ P2P Direct Link';
    setShown(pill, true, 'inline-block');
    const icon = $id('attachment-preview-file-icon');
    if (icon) icon.textContent = hasFeature('getP2PFileEmoji') ? str(callFeature('getP2PFileEmoji', name, type)) || '📦' : '📦';
    setShown(icon, true, 'inline');
    showToast(routeAttachment(name, size) === 'p2p'
      ? `⚡ Large file (${formatBytes(size)}) queued for P2P direct chat transfer!`
      : `🔐 This conversation is locked with a passphrase: the file (${formatBytes(size)}) is queued for P2P direct chat transfer instead of an upload.`, 'info');
    return;
  }
  const reader = new FileReader();
  reader.onload = () => {
    if (seq !== readSeq || typeof reader.result !== 'string') return;
    state.pendingAttachment = { name, type, size, dataUrl: reader.result };
    showInlinePreview(state.pendingAttachment);
  };
  reader.onerror = () => {
    if (seq === readSeq) showToast('That file could not be read.', 'error');
  };
  reader.readAsDataURL(file);
}

export function wireDropZone() {
  const area = $id('chat-area');
  const overlay = $id('chat-dropzone-overlay');
  if (!area) return;
  let depth = 0;
  // Files are taken only where the user may write.
  const hasFiles = (e) =>
    !!e.dataTransfer && [...(e.dataTransfer.types || [])].includes('Files') && canWriteTo(captureDestination());
  area.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth += 1;
    setShown(overlay, true, 'flex');
  });
  area.addEventListener('dragover', (e) => {
    if (hasFiles(e)) e.preventDefault();
  });
  area.addEventListener('dragleave', (e) => {
    if (!hasFiles(e)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) setShown(overlay, false);
  });
  area.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    setShown(overlay, false);
    const file = e.dataTransfer.files && e.dataTransfer.files[0];
    if (file) handleAttachmentFile(file);
  });
}
