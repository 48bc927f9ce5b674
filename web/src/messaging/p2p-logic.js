// Peer-to-peer file transfer without the page: the file-kind emoji, transfer
// ids, chunk offsets, progress texts and the receiver as a state machine.
import { formatBytes, newP2PTransferId } from './composer-logic.js';

export { newP2PTransferId };

export const CHUNK_BYTES = 32768;
export const HIGH_WATER = 524288;
export const LOW_WATER = 262144;
export const MEMORY_BLOB_BYTES = 4194304;
export const NEGOTIATION_TIMEOUT_MS = 30000;
// A receiving transfer with nothing from the sender for this long is given up.
export const STALL_TIMEOUT_MS = 30000;
export const TRANSFER_ID_PATTERN = /^p2p_\d{1,16}_[0-9a-z]{7}$/;

const EMOJI_GROUPS = [
  ['🎬', ['mp4', 'mkv', 'avi', 'mov', 'webm', 'wmv']],
  ['🎵', ['mp3', 'wav', 'flac', 'ogg', 'm4a', 'aac']],
  ['📦', ['zip', 'rar', '7z', 'tar', 'gz', 'iso', 'bz2', '7zip']],
  ['💻', ['exe', 'msi', 'dmg', 'appimage', 'deb', 'rpm']],
  ['🖼️', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp']],
  ['📄', ['pdf', 'doc', 'docx', 'txt', 'rtf', 'odt', 'csv', 'xlsx']],
  ['💻', ['js', 'ts', 'py', 'rs', 'c', 'cpp', 'java', 'html', 'css', 'json']],
];

export function getP2PFileEmoji(fileName) {
  if (typeof fileName !== 'string' || !fileName) return '📦';
  const dot = fileName.lastIndexOf('.');
  const ext = fileName.slice(dot + 1).toLowerCase();
  for (const [emoji, exts] of EMOJI_GROUPS) if (exts.includes(ext)) return emoji;
  return '📁';
}

export const isTransferId = (id) => typeof id === 'string' && TRANSFER_ID_PATTERN.test(id);

// Start offsets of the slices a file of `size` bytes is sent in.
export function chunkOffsets(size) {
  const out = [];
  for (let at = 0; at < size; at += CHUNK_BYTES) out.push([at, Math.min(size, at + CHUNK_BYTES)]);
  return out;
}

// Percent (whole, at most 100; 100 for an empty file) and the tray texts.
export function progressOf(received, size, seconds) {
  const percent = size > 0 ? Math.min(100, Math.round((received / size) * 100)) : 100;
  const speed = seconds > 0.1 ? received / seconds : 0;
  return {
    percent,
    text: `${percent}% • ${formatBytes(received)} / ${formatBytes(size)}`,
    speed: `${formatBytes(speed)}/s`,
  };
}

export const ABORT_TEXTS = Object.freeze({
  interrupted: 'P2P transfer interrupted.',
  'size-mismatch': 'P2P transfer refused: the sender announced a different file size.',
  'data-before-header': 'P2P transfer refused: the sender sent data before describing the file.',
  'past-size': 'P2P transfer refused: the sender sent more bytes than the file holds.',
  short: 'P2P transfer failed: the file arrived incomplete.',
  'bad-message': 'P2P transfer refused: the sender sent something unexpected.',
  'write-failed': 'P2P transfer failed: the file could not be written.',
});

/**
 * The receiving side of one transfer. Each step answers what to do:
 *   { do: 'start' }                the header was accepted
 *   { do: 'write', bytes }         hand the chunk to the sink
 *   { do: 'finish' }               every byte arrived: save
 *   { do: 'abort', reason }        stop, discard what was written
 *   { do: 'ignore' }               after the end, nothing more counts
 * The size and name come from the card; the header must agree on the size.
 */
export function createReceiver(expectedSize) {
  const r = { state: 'waiting', received: 0, size: Number(expectedSize) || 0, mime: '', reason: null };
  const abort = (reason) => {
    r.state = 'aborted';
    r.reason = reason;
    return { do: 'abort', reason };
  };
  const done = () => r.state === 'saved' || r.state === 'aborted';
  r.onText = (msg) => {
    if (done()) return { do: 'ignore' };
    if (!msg || typeof msg !== 'object') return abort('bad-message');
    if (msg.type === 'header') {
      if (r.state !== 'waiting') return abort('bad-message');
      if (Number(msg.size) !== r.size || !Number.isSafeInteger(Number(msg.size))) return abort('size-mismatch');
      r.state = 'receiving';
      r.mime = typeof msg.mime === 'string' ? msg.mime.slice(0, 128) : '';
      return { do: 'start' };
    }
    if (msg.type === 'complete') {
      if (r.state !== 'receiving') return abort('data-before-header');
      if (r.received !== r.size) return abort('short');
      r.state = 'saved';
      return { do: 'finish' };
    }
    return abort('bad-message');
  };
  r.onChunk = (bytes) => {
    if (done()) return { do: 'ignore' };
    if (r.state !== 'receiving') return abort('data-before-header');
    if (r.received + bytes > r.size) return abort('past-size');
    r.received += bytes;
    return { do: 'write', bytes };
  };
  r.onWriteFailed = () => (done() ? { do: 'ignore' } : abort('write-failed'));
  r.onClose = () => (done() ? { do: 'ignore' } : abort('interrupted'));
  return r;
}
