// Browse Together: the addresses. Typed text to a URL, search-engine
// redirects to their target, the canonical form that tells whether two URLs
// show the same page, and the checks every received address passes.
import { safeHttpUrl } from '../messaging/links.js';
import { isPublicWebUrl } from './cobrowse-address.js';

export { safeHttpUrl };

const YT_WWW = 'www.youtube.com';
const YT_ALIASES = new Set(['m.youtube.com', 'music.youtube.com', 'youtube.com']);
const YT_SHORT = 'youtu.be';
const REDDIT_WWW = 'www.reddit.com';
const REDDIT_ALIASES = new Set(['m.reddit.com', 'old.reddit.com', 'reddit.com', 'np.reddit.com']);
const WIKI_MOBILE = /^([a-z0-9-]+)\.m\.wikipedia\.org$/;
const BING_HOSTS = new Set(['bing.com', 'www.bing.com']);
const GOOGLE_HOSTS = new Set(['google.com', 'www.google.com']);
const DDG_DOMAIN = 'duckduckgo.com';
export const WEB_SEARCH_URL = 'https://www.google.com/search';

const DROPPED_PARAMS = new Set([
  'si', 'pp', 'feature', 'utm_source', 'utm_medium', 'utm_campaign', 'utm_content', 'utm_term', 'rdt', 'share_id', 'context',
]);

const HOST_LIKE = /^[a-z0-9-]+(\.[a-z0-9-]+)+(\/.*)?$/i;
const isHttpText = (t) => /^https?:\/\//i.test(t);

function base64UrlToUtf8(text) {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
  const bin = atob(padded);
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

// The target of a search engine's tracking link; the text itself otherwise.
export function unwrapClientRedirectUrl(text) {
  if (typeof text !== 'string' || !text) return typeof text === 'string' ? text : '';
  let u;
  try {
    u = new URL(text);
  } catch {
    return text;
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
    return text;
  }
  return target && isHttpText(target) ? target : text;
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

// Query and fragment keys that carry a sign-in result: tokens, OAuth 1
// verifiers and authorization codes (with or without their state).
const SIGN_IN_KEYS = new Set(['token', 'access_token', 'id_token', 'oauth_verifier', 'code']);

// A URL that carries a sign-in result in its query or fragment.
export function carriesSignInSecret(url) {
  try {
    const u = new URL(url);
    for (const part of [u.search.replace(/^\?/, ''), u.hash.replace(/^#/, '')]) {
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

// An address a peer sent: shown only when it is shareable and public (see
// isPublicWebUrl: names are judged by their form, as the page cannot resolve
// them); '' otherwise.
export function peerCoBrowseUrl(value) {
  const url = shareableCoBrowseUrl(value);
  return url && isPublicWebUrl(url) ? url : '';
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
