// Browse Together: the addresses. Typed text to a URL, search-engine
// redirects to their target, the canonical form that tells whether two URLs
// show the same page, and the checks every received address passes.
import { safeHttpUrl } from '../messaging/links.js';
import { COBROWSE_TABLES, unwrapSearchRedirects, peerLoadableUrl } from './cobrowse-address.js';

export { safeHttpUrl };

const YT_WWW = 'www.youtube.com';
const YT_ALIASES = new Set(['m.youtube.com', 'music.youtube.com', 'youtube.com']);
const YT_SHORT = 'youtu.be';
const REDDIT_WWW = 'www.reddit.com';
const REDDIT_ALIASES = new Set(['m.reddit.com', 'old.reddit.com', 'reddit.com', 'np.reddit.com']);
const WIKI_MOBILE = /^([a-z0-9-]+)\.m\.wikipedia\.org$/;
export const WEB_SEARCH_URL = 'https://www.google.com/search';

const DROPPED_PARAMS = new Set([
  'si', 'pp', 'feature', 'utm_source', 'utm_medium', 'utm_campaign', 'utm_content', 'utm_term', 'rdt', 'share_id', 'context',
]);

const HOST_LIKE = /^[a-z0-9-]+(\.[a-z0-9-]+)+(\/.*)?$/i;
const isHttpText = (t) => /^https?:\/\//i.test(t);

// The target of a search engine's tracking link, nested ones unwrapped to the
// end; the text itself otherwise ('' when nested too deep to be honest).
export function unwrapClientRedirectUrl(text) {
  if (typeof text !== 'string') return '';
  return text ? unwrapSearchRedirects(text) : text;
}

// Typed text to a URL: an http(s) address as it is, a host name with an
// optional path with https in front, anything else a web search.
export function normalizeCoBrowseInputToUrl(raw) {
  const t = typeof raw === 'string' ? raw.trim() : '';
  if (!t) return '';
  if (isHttpText(t)) return unwrapClientRedirectUrl(t);
  if (!/\s/.test(t) && HOST_LIKE.test(t)) return `https://${t}`;
  const u = new URL(WEB_SEARCH_URL);
  u.searchParams.set('q', t);
  return u.href;
}

// The form two URLs share when they show the same page.
export function canonicalizeCoBrowseUrl(url) {
  const t = typeof url === 'string' ? url.trim() : '';
  if (!t) return '';
  let u;
  try {
    u = new URL(t);
  } catch {
    return t;
  }
  let host = u.hostname.toLowerCase();
  if (YT_ALIASES.has(host)) host = YT_WWW;
  if (host === YT_SHORT) {
    const seg = u.pathname.split('/')[1] || '';
    if (seg) return `https://${YT_WWW}/watch?v=${seg}`;
  }
  if (REDDIT_ALIASES.has(host)) host = REDDIT_WWW;
  const wiki = WIKI_MOBILE.exec(host);
  if (wiki) host = `${wiki[1]}.wikipedia.org`;
  const params = [...u.searchParams.entries()].filter(([k]) => !DROPPED_PARAMS.has(k));
  params.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  let path = u.pathname || '/';
  if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
  const query = new URLSearchParams(params).toString();
  return `${u.protocol}//${host}${path}${query ? `?${query}` : ''}`;
}

export const sameCoBrowsePage = (a, b) => canonicalizeCoBrowseUrl(a) === canonicalizeCoBrowseUrl(b);

// Query and fragment keys that carry a sign-in result: tokens, OAuth
// verifiers and tickets, authorization codes (with or without their state).
// The bridge script in the shell's view reads the same list.
const SIGN_IN_KEYS = new Set(COBROWSE_TABLES.signInKeys);

// The parameter lists of an address: its query, its fragment, and the query
// of a fragment that is itself an address (a hash route: "#/callback?code=…").
function parameterLists(u) {
  const lists = [u.search.slice(1)];
  const hash = u.hash.slice(1);
  if (hash) {
    lists.push(hash);
    const q = hash.indexOf('?');
    if (q >= 0) lists.push(hash.slice(q + 1));
  }
  return lists;
}

// A URL that carries a sign-in result in its query or fragment.
export function carriesSignInSecret(url) {
  try {
    const u = new URL(url);
    for (const part of parameterLists(u)) {
      for (const k of new URLSearchParams(part).keys()) if (SIGN_IN_KEYS.has(k.toLowerCase())) return true;
    }
    return false;
  } catch {
    return false;
  }
}

// An address that may be shown or shared: http(s) (after unwrapping a
// search engine's redirect) and without sign-in secrets; '' otherwise.
export function shareableCoBrowseUrl(value) {
  const url = safeHttpUrl(typeof value === 'string' ? unwrapClientRedirectUrl(value.trim()) : '');
  if (!url || carriesSignInSecret(url)) return '';
  return url;
}

// An address a peer sent (or a proxied page posted): shown only when it is
// shareable and, after every redirect it wraps, public (see peerLoadableUrl:
// names are judged by their form, as the page cannot resolve them); ''
// otherwise.
export function peerCoBrowseUrl(value) {
  const url = shareableCoBrowseUrl(value);
  return url ? peerLoadableUrl(url) : '';
}

// Whether a URL's origin is one of the given origins.
export function isOriginOf(url, origins) {
  try {
    const o = new URL(url).origin;
    return origins.some((x) => x && x === o);
  } catch {
    return false;
  }
}
