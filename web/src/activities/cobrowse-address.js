// Browse Together: which addresses lie on someone's own machine or network.
// One classifier for IP addresses in every written form (dotted, decimal,
// octal and hexadecimal IPv4 and its short forms; IPv6 with IPv4 inside:
// mapped, compatible, translated, NAT64, 6to4) and a name rule for the
// addresses a page cannot resolve itself, both from the table the shell's
// view compiles in (cobrowse-tables.json); and the search-engine redirects
// unwrapped to the address that will really load. Pure; used by the page and
// by the chat server.
import TABLES from './cobrowse-tables.json' with { type: 'json' };

export { TABLES as COBROWSE_TABLES };

// IPv4 text in any form inet_aton reads (1 to 4 parts, each decimal, octal
// with a leading 0 or hexadecimal with 0x; the last part fills the remaining
// bytes) to its 32-bit value; null when not one.
export function parseIPv4(text) {
  if (typeof text !== 'string' || !text || text.length > 64) return null;
  const parts = text.split('.');
  if (parts.length > 4) return null;
  const nums = [];
  for (const p of parts) {
    let n;
    if (/^0x[0-9a-f]*$/i.test(p)) n = p.length > 2 ? parseInt(p.slice(2), 16) : 0;
    else if (/^0[0-7]*$/.test(p)) n = parseInt(p, 8);
    else if (/^[1-9][0-9]*$/.test(p)) n = Number(p);
    else return null;
    if (!Number.isSafeInteger(n)) return null;
    nums.push(n);
  }
  const last = nums.pop();
  if (nums.some((n) => n > 255) || last >= 2 ** (8 * (4 - nums.length))) return null;
  return nums.reduce((acc, n, i) => acc + n * 2 ** (8 * (3 - i)), 0) + last;
}

// IPv6 text (optionally in brackets, without a zone) to its 16 bytes; null
// when not one.
export function parseIPv6(text) {
  if (typeof text !== 'string') return null;
  let t = text.startsWith('[') && text.endsWith(']') ? text.slice(1, -1) : text;
  if (!t.includes(':') || t.length > 64 || t.includes('%')) return null;
  const words = [];
  // A dotted IPv4 tail fills the last two words.
  const tail = /^(.*:)(\d+\.\d+\.\d+\.\d+)$/.exec(t);
  let tailWords = [];
  if (tail) {
    const v4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(tail[2]);
    if (!v4 || v4.slice(1).some((x) => Number(x) > 255)) return null;
    const [a, b, c, d] = v4.slice(1).map(Number);
    tailWords = [a * 256 + b, c * 256 + d];
    t = tail[1].endsWith('::') ? tail[1] : tail[1].slice(0, -1);
  }
  const halves = t.split('::');
  if (halves.length > 2) return null;
  const read = (s) => (s === '' ? [] : s.split(':'));
  const head = read(halves[0]);
  const rest = halves.length === 2 ? read(halves[1]) : [];
  for (const w of [...head, ...rest]) if (!/^[0-9a-f]{1,4}$/i.test(w)) return null;
  const given = head.length + rest.length + tailWords.length;
  if (halves.length === 2 ? given > 7 : given !== 8) return null;
  words.push(...head.map((w) => parseInt(w, 16)));
  if (halves.length === 2) for (let i = given; i < 8; i++) words.push(0);
  words.push(...rest.map((w) => parseInt(w, 16)), ...tailWords);
  const bytes = [];
  for (const w of words) bytes.push(w >> 8, w & 255);
  return bytes;
}

// The ranges of the shared table, each [first address, prefix length,
// verdict] with the address as bytes.
const v4Bytes = (n) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const compile = (rows, parse) => rows.map(([addr, len, verdict]) => [parse(addr), len, verdict]);
const V4_RANGES = compile(TABLES.ipv4, (a) => v4Bytes(parseIPv4(a)));
const V6_RANGES = compile(TABLES.ipv6, parseIPv6);

function inPrefix(bytes, base, len) {
  for (let i = 0; i < bytes.length && len > 0; i++, len -= 8) {
    const mask = len >= 8 ? 255 : (0xff << (8 - len)) & 255;
    if ((bytes[i] & mask) !== (base[i] & mask)) return false;
  }
  return true;
}

// The verdict of the longest prefix that holds the address; null when none.
function verdictOf(bytes, ranges) {
  let best = null;
  let bestLen = -1;
  for (const [base, len, verdict] of ranges) {
    if (len > bestLen && inPrefix(bytes, base, len)) {
      best = verdict;
      bestLen = len;
    }
  }
  return best;
}

const isInternalV4 = (n) => verdictOf(v4Bytes(n), V4_RANGES) === 'internal';
const v4Of = (b, at) => ((b[at] * 256 + b[at + 1]) * 256 + b[at + 2]) * 256 + b[at + 3];

function isInternalV6(b) {
  const verdict = verdictOf(b, V6_RANGES);
  // IPv4 inside IPv6 (mapped, translated, NAT64, 6to4): judged by the IPv4 address.
  const embedded = /^v4at(\d+)$/.exec(verdict || '');
  if (embedded) return isInternalV4(v4Of(b, Number(embedded[1])));
  return verdict === 'internal';
}

// Whether the text is an IP address (IPv4 in any form, IPv6 with or without
// brackets).
export function isIpLiteral(text) {
  return parseIPv4(text) !== null || parseIPv6(text) !== null;
}

// True when the IP address is not a public one; null when the text is no IP
// address at all.
export function isInternalIp(text) {
  const v4 = parseIPv4(text);
  if (v4 !== null) return isInternalV4(v4);
  const v6 = parseIPv6(text);
  return v6 ? isInternalV6(v6) : null;
}

// Names that stand for the own machine or the local network by convention.
const INTERNAL_NAMES = TABLES.internalNames;
const hasInternalSuffix = (h) => INTERNAL_NAMES.some((n) => h === n || h.endsWith(`.${n}`));

// Whether a host (a name or an IP address, as in a URL) is internal. Names
// are judged by their form only (nobody here resolves them): well-known local
// names and single labels, which only a local search domain can resolve.
export function isInternalHost(host) {
  if (typeof host !== 'string' || !host) return true;
  const h = host.toLowerCase().replace(/\.+$/, '');
  const ip = isInternalIp(h);
  if (ip !== null) return ip;
  if (!h || !h.includes('.')) return true;
  return hasInternalSuffix(h);
}

// An http(s) address whose host is public by its form; what a peer may make
// someone else's view show.
export function isPublicWebUrl(url) {
  let u;
  try {
    u = new URL(String(url).trim());
  } catch {
    return false;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
  return !isInternalHost(u.hostname);
}

// ------------------------------------------------------ search redirects

const BING_HOSTS = new Set(['bing.com', 'www.bing.com']);
const GOOGLE_HOSTS = new Set(['google.com', 'www.google.com']);
const DDG_DOMAIN = 'duckduckgo.com';
const isHttpText = (t) => /^https?:\/\//i.test(t);

function base64UrlToUtf8(text) {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
  const bin = atob(padded);
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

// The http(s) target of one search engine's tracking link (Bing, Google,
// DuckDuckGo); null when the text is none.
export function searchRedirectTarget(text) {
  let u;
  try {
    u = new URL(text);
  } catch {
    return null;
  }
  const host = u.hostname.toLowerCase();
  let target = null;
  try {
    if (BING_HOSTS.has(host) && u.pathname.startsWith('/ck/a')) {
      const p = u.searchParams.get('u');
      if (p && p.startsWith('a1')) target = base64UrlToUtf8(p.slice(2));
    } else if (GOOGLE_HOSTS.has(host) && u.pathname === '/url') {
      target = u.searchParams.get('q') || u.searchParams.get('url');
    } else if (host === DDG_DOMAIN || host.endsWith(`.${DDG_DOMAIN}`)) {
      target = u.searchParams.get('uddg');
    }
  } catch {
    return null;
  }
  return target && isHttpText(target) ? target : null;
}

export const MAX_REDIRECT_UNWRAP = TABLES.maxRedirectUnwrap;

// The address that really loads: search redirects unwrapped until none is
// left. The text itself when it is none; '' when redirects are nested deeper
// than MAX_REDIRECT_UNWRAP (nobody sends such a link but to get past a check).
export function unwrapSearchRedirects(text) {
  if (typeof text !== 'string') return '';
  let current = text;
  for (let depth = 0; depth <= MAX_REDIRECT_UNWRAP; depth++) {
    const target = searchRedirectTarget(current);
    if (target === null) return current;
    current = target;
  }
  return '';
}

// The address a peer's (or a proxied page's) text makes someone's view load:
// search redirects unwrapped, http(s), and public by isPublicWebUrl; '' when
// it may not be shown. The one check of the server, the page and the page's
// orders to the shell.
export function peerLoadableUrl(value) {
  if (typeof value !== 'string') return '';
  const target = unwrapSearchRedirects(value.trim());
  if (!target || !isPublicWebUrl(target)) return '';
  try {
    return new URL(target).href;
  } catch {
    return '';
  }
}
