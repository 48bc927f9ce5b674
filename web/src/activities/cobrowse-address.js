// Browse Together: which addresses lie on someone's own machine or network.
// One classifier for IP addresses in every written form (dotted, decimal,
// octal and hexadecimal IPv4 and its short forms; IPv6 with IPv4 inside:
// mapped, compatible, translated, NAT64, 6to4) and a name rule for the
// addresses a page cannot resolve itself. Pure; used by the page and by the
// chat server's proxy.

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

// Each range: [first address as 32-bit number, prefix length].
const V4_INTERNAL = [
  ['0.0.0.0', 8], // "this network", the unspecified address
  ['10.0.0.0', 8], // private
  ['100.64.0.0', 10], // carrier-grade NAT
  ['127.0.0.0', 8], // loopback
  ['169.254.0.0', 16], // link-local, cloud metadata (169.254.169.254)
  ['172.16.0.0', 12], // private
  ['192.0.0.0', 24], // protocol assignments (some clouds' metadata)
  ['192.168.0.0', 16], // private
  ['224.0.0.0', 4], // multicast
  ['240.0.0.0', 4], // reserved, broadcast
].map(([a, len]) => [parseIPv4(a), len]);

function isInternalV4(n) {
  return V4_INTERNAL.some(([base, len]) => Math.floor(n / 2 ** (32 - len)) === Math.floor(base / 2 ** (32 - len)));
}

const v4Of = (b, at) => ((b[at] * 256 + b[at + 1]) * 256 + b[at + 2]) * 256 + b[at + 3];
const zeros = (b, from, to) => b.slice(from, to).every((x) => x === 0);

function isInternalV6(b) {
  // IPv4 inside IPv6: judged by the IPv4 address.
  if (zeros(b, 0, 10) && b[10] === 255 && b[11] === 255) return isInternalV4(v4Of(b, 12)); // ::ffff:a.b.c.d (mapped)
  if (zeros(b, 0, 8) && b[8] === 255 && b[9] === 255 && zeros(b, 10, 12)) return isInternalV4(v4Of(b, 12)); // ::ffff:0:a.b.c.d
  if (b[0] === 0 && b[1] === 0x64 && b[2] === 0xff && b[3] === 0x9b && zeros(b, 4, 12)) return isInternalV4(v4Of(b, 12)); // NAT64
  if (b[0] === 0x20 && b[1] === 0x02) return isInternalV4(v4Of(b, 2)); // 6to4
  // Everything else outside global unicast (2000::/3) is internal: the
  // unspecified address, loopback, the IPv4-compatible ::a.b.c.d, unique
  // local fc00::/7, link-local fe80::/10, multicast ff00::/8.
  if ((b[0] & 0xe0) !== 0x20) return true;
  return b[0] === 0x20 && b[1] === 0x01 && b[2] === 0x0d && b[3] === 0xb8; // documentation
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
const INTERNAL_NAME = /(^|\.)(localhost|local|internal|home\.arpa)$/;

// Whether a host (a name or an IP address, as in a URL) is internal. Names
// are judged by their form only (nobody here resolves them): well-known local
// names and single labels, which only a local search domain can resolve.
export function isInternalHost(host) {
  if (typeof host !== 'string' || !host) return true;
  const h = host.toLowerCase().replace(/\.+$/, '');
  const ip = isInternalIp(h);
  if (ip !== null) return ip;
  if (!h || !h.includes('.')) return true;
  return INTERNAL_NAME.test(h);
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
