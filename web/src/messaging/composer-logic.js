// The composer's decisions that need no page: slash-command parsing, where an
// attachment goes, byte counts, GIF search, and user look-up for /kick and /ban.

// Inline attachments travel inside one event; anything larger goes peer to peer.
export const INLINE_ATTACHMENT_LIMIT = 25 * 1024 * 1024; // 26,214,400 bytes

const P2P_SUFFIXES = ['.tar.gz', '.tgz', '.tar', '.gz', '.zip', '.rar', '.7z', '.iso', '.bz2', '.exe', '.msi'];

// "p2p" for archives and installers of any size and for files above 25 MiB, else "inline".
export function routeAttachment(name, size) {
  const lower = String(name || '').toLowerCase();
  if (P2P_SUFFIXES.some((s) => lower.endsWith(s))) return 'p2p';
  return Number(size) > INLINE_ATTACHMENT_LIMIT ? 'p2p' : 'inline';
}

// Uniform in [0, 1), from the engine's cryptographic source.
const secureRandom = () => globalThis.crypto.getRandomValues(new Uint32Array(1))[0] / 2 ** 32;

// "p2p_", the time in milliseconds, "_" and seven base-36 characters.
export function newP2PTransferId(now = Date.now(), random = secureRandom) {
  let tail = '';
  while (tail.length < 7) tail += Math.floor(random() * 36).toString(36);
  return `p2p_${now}_${tail}`;
}

const BYTE_UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB'];

// "0 Bytes", "512 Bytes", "1.5 KB", "25 MB"; sizes past the last unit stay in TB.
export function formatBytes(bytes) {
  const n = Number(bytes);
  if (!n || !Number.isFinite(n) || n < 0) return '0 Bytes';
  const i = Math.max(0, Math.min(BYTE_UNITS.length - 1, Math.floor(Math.log(n) / Math.log(1024))));
  return `${parseFloat((n / 1024 ** i).toFixed(1))} ${BYTE_UNITS[i]}`;
}

// A text that begins "/" split at single blanks: the command lower-cased and the
// rest joined again and trimmed. Null for any other text.
export function parseSlashCommand(text) {
  const t = String(text || '');
  if (!t.startsWith('/')) return null;
  const parts = t.split(' ');
  return { command: parts[0].toLowerCase(), args: parts.slice(1).join(' ').trim() };
}

export const SLASH_COMMANDS = ['/code', '/thread', '/clear', '/kick', '/ban', '/poll', '/leaderboard', '/levels'];

export const CODE_LANGUAGES = [
  'js', 'javascript', 'ts', 'typescript', 'py', 'python', 'html', 'css', 'json', 'sql', 'cpp', 'c', 'cs',
  'java', 'rs', 'rust', 'go', 'php', 'sh', 'bash', 'yaml', 'yml',
];

// /code [lang] <code>: the fenced block to send.
export function buildCodeMessage(args) {
  const a = String(args || '');
  const parts = a.split(' ');
  let lang = 'txt';
  let code = a;
  if (parts.length > 1 && CODE_LANGUAGES.includes(parts[0].toLowerCase())) {
    lang = parts[0].toLowerCase();
    code = parts.slice(1).join(' ');
  }
  return { lang, code, text: `\`\`\`${lang}\n${code}\n\`\`\`` };
}

// /thread [Title] <Message> or /thread <Message>.
export function parseThreadArgs(args) {
  const a = String(args || '');
  const m = /^\[([^\]]*)\]([\s\S]*)$/.exec(a);
  if (m && m[1].trim() && m[2].trim()) return { title: m[1].trim(), message: m[2].trim() };
  return { title: a.length > 30 ? `${a.slice(0, 30)}...` : a, message: a };
}

// /poll Question | Option 1 | Option 2 [...]: null when fewer than three pieces.
export function parsePollArgs(args) {
  const pieces = String(args || '').split('|').map((p) => p.trim()).filter(Boolean);
  if (pieces.length < 3) return null;
  return { question: pieces[0], options: pieces.slice(1, 7) };
}

export const POLL_USAGE = 'Usage: /poll Question | Option 1 | Option 2 [| Option 3]';

export const FUN_FACES = {
  '/shrug': '¯\\_(ツ)_/¯',
  '/tableflip': '(╯°□°）╯︵ ┻━┻',
  '/unflip': '┬─┬ ノ( ゜-゜ノ)',
  '/lenny': '( ͡° ͜ʖ ͡°)',
};

// The account a /kick or /ban names: one leading "@" dropped, compared without
// case, first among the server's members in member order, else the last match
// among every known account.
export function findUserByName(name, server, accounts) {
  const wanted = String(name || '').replace(/^@/, '').toLowerCase();
  if (!wanted) return null;
  const byId = (id) => (typeof accounts.get === 'function' ? accounts.get(String(id)) : undefined);
  const members = server && server.memberRoles && typeof server.memberRoles === 'object' ? Object.keys(server.memberRoles) : [];
  for (const id of members) {
    const acc = byId(id);
    if (acc && String(acc.username || '').toLowerCase() === wanted) return acc;
  }
  let found = null;
  for (const acc of accounts.values()) {
    if (acc && String(acc.username || '').toLowerCase() === wanted) found = acc;
  }
  return found;
}

// A GIF's file name: its title with every character other than letters,
// digits, "_" and "-" replaced by "_", then ".gif".
export function gifFileName(title) {
  return `${String(title || 'reaction').replace(/[^A-Za-z0-9_-]/g, '_')}.gif`;
}

// Entries of the curated GIF table for a query: a category by name, else per
// category in table order all entries when its name contains the query, else
// those whose title does; de-duplicated by address; the trending set when
// nothing is found or the query is empty.
export function searchGifs(table, query) {
  const q = String(query || '').trim().toLowerCase();
  if (!q) return table.trending || [];
  if (Object.prototype.hasOwnProperty.call(table, q)) return table[q];
  const out = [];
  const seen = new Set();
  for (const [name, entries] of Object.entries(table)) {
    const hits = name.includes(q) ? entries : entries.filter((e) => String(e.title || '').toLowerCase().includes(q));
    for (const e of hits) {
      if (seen.has(e.url)) continue;
      seen.add(e.url);
      out.push(e);
    }
  }
  return out.length ? out : table.trending || [];
}

// Minutes and seconds of two digits each.
export function formatClock(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

// The key of one server channel, for per-channel composer state.
export const channelKey = (serverId, channelId) => `${serverId}\u0000${channelId}`;

// Slowmode waits, one per channel: the time each channel's wait ends. A send
// under slowmode holds back only further sends to the same channel, as the
// server counts it.
export class SlowmodeCooldowns {
  constructor() {
    this.until = new Map();
  }

  // Starts (or restarts) a channel's wait; 0 seconds ends it.
  start(key, seconds, now = Date.now()) {
    const n = Math.max(0, Math.floor(Number(seconds) || 0));
    if (n > 0) this.until.set(key, now + n * 1000);
    else this.until.delete(key);
  }

  // Whole seconds left in a channel's wait, rounded up; 0 when it has none.
  left(key, now = Date.now()) {
    const end = this.until.get(key);
    if (end === undefined) return 0;
    const s = Math.ceil((end - now) / 1000);
    if (s > 0) return s;
    this.until.delete(key);
    return 0;
  }

  // Forgets every finished wait; answers whether any wait still runs.
  prune(now = Date.now()) {
    for (const key of [...this.until.keys()]) this.left(key, now);
    return this.until.size > 0;
  }
}

// Sends the user is told about only once the server has echoed them back.
// Each expected echo is a destination key and an address; an echo confirms
// the oldest matching one. Refused sends are never echoed, so the list is
// bounded rather than timed.
export class EchoWaiter {
  constructor(limit = 16) {
    this.limit = limit;
    this.pending = [];
  }

  expect(key, url) {
    this.pending.push({ key, url });
    if (this.pending.length > this.limit) this.pending.shift();
  }

  // True when the echo matches a send still waiting (which it then consumes).
  confirm(key, url) {
    const i = this.pending.findIndex((p) => p.key === key && p.url === url);
    if (i < 0) return false;
    this.pending.splice(i, 1);
    return true;
  }
}

// The GIF address of the signed-in user's own message, or '' for any other message.
export function ownGifAddress(msg, selfId) {
  if (!msg || typeof msg !== 'object' || !selfId || String(msg.senderId) !== String(selfId)) return '';
  const a = msg.attachment;
  return a && typeof a === 'object' && a.type === 'image/gif' && typeof a.dataUrl === 'string' ? a.dataUrl : '';
}
