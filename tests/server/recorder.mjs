// Recording of what clients emit, for tests that ask for it. Off unless
// turned on; keeps the newest `limit` events; passwords never enter it, and
// long texts (data URLs) are kept as their head and their length.

export const DEFAULT_RECORD_LIMIT = 2000;
export const MAX_RECORDED_TEXT = 4096;
const MAX_DEPTH = 8;
const SECRET_KEY = /password/i;

// A copy of an event argument that is safe and small to keep.
export function recordable(value, depth = 0) {
  if (typeof value === 'string') {
    return value.length > MAX_RECORDED_TEXT ? `${value.slice(0, 256)}… [${value.length} chars]` : value;
  }
  if (typeof value === 'function') return undefined;
  if (!value || typeof value !== 'object') return value;
  if (depth >= MAX_DEPTH) return '[nested too deep]';
  if (Array.isArray(value)) return value.map((v) => recordable(v, depth + 1));
  if (Buffer.isBuffer(value) || ArrayBuffer.isView(value)) return `[${value.byteLength} bytes]`;
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    out[k] = SECRET_KEY.test(k) ? '[redacted]' : recordable(v, depth + 1);
  }
  return out;
}

export function createRecorder() {
  let limit = 0;
  let entries = [];
  return {
    get on() {
      return limit > 0;
    },
    // Starts (or restarts with a new bound) recording; 0 stops it.
    setLimit(n) {
      limit = Math.max(0, Math.floor(Number(n) || 0));
      if (entries.length > limit) entries = entries.slice(entries.length - limit);
    },
    add(socket, event, args) {
      if (limit === 0) return;
      entries.push({
        at: Date.now(),
        socketId: socket.id,
        userId: socket.data.userId || null,
        event,
        args: args.filter((a) => typeof a !== 'function').map((a) => recordable(a)),
      });
      if (entries.length > limit) entries.splice(0, entries.length - limit);
    },
    list(event) {
      return event ? entries.filter((e) => e.event === event) : [...entries];
    },
    clear() {
      entries = [];
    },
  };
}
