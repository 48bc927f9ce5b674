// Where the page runs (desktop shell, mobile shell, plain browser) and which
// chat-server origin it talks to.
import {
  PUBLIC_ORIGIN, SERVICE_DOMAIN, RETIRED_DDNS_HOST, MOBILE_SCHEME,
} from './config.js';
import { injectedBridge, internalBridge, isShellPageLocation } from './shell.js';
import { getItem, KEYS } from './storage.js';
import { safeImageUrl } from './sanitize.js';

const g = () => (typeof window !== 'undefined' ? window : globalThis);

// Trimmed, without trailing slashes.
export function cleanOrigin(value) {
  if (typeof value !== 'string') return '';
  return value.trim().replace(/\/+$/, '');
}

function isWebProtocol(protocol) {
  return protocol === 'http:' || protocol === 'https:';
}

// The environment flags, computed from a window-like object.
export function computeEnvironmentFlags(win = g()) {
  const loc = (win && win.location) || {};
  const desktopIpc = !!(injectedBridge(win) || internalBridge(win));
  const android = !!(win && win.AndroidNative);
  const mobileFramework = !!(win && win.Capacitor);
  const localhostOtherPort = loc.hostname === 'localhost' && String(loc.port || '') !== '3000';
  const isShellApp = desktopIpc || isShellPageLocation(loc);
  const isStandaloneApp =
    isShellApp || android || mobileFramework || loc.protocol === MOBILE_SCHEME || localhostOtherPort;
  const isNativeAndroid = android || loc.protocol === MOBILE_SCHEME || (localhostOtherPort && !desktopIpc);
  return { isStandaloneApp, isShellApp, isNativeAndroid };
}

// Whether the page itself is served by a chat server (plain HTTP or HTTPS, not the shell's host).
function pageOrigin(loc) {
  if (!loc || !isWebProtocol(loc.protocol) || isShellPageLocation(loc)) return '';
  return cleanOrigin(loc.origin || `${loc.protocol}//${loc.host}`);
}

/**
 * The server origin for every HTTP or WebSocket URL the client builds.
 *   ctx.location   the page's location
 *   ctx.flags      the environment flags
 *   ctx.serverHost the chosen origin ('' for the page's own)
 *   ctx.stored     the stored chorvia_server_url
 */
export function serverBaseUrlFor({ location, flags, serverHost, stored }) {
  const plainBrowser = !flags.isShellApp && !flags.isStandaloneApp;
  const own = pageOrigin(location);
  if (plainBrowser && own) return own;
  const host = cleanOrigin(serverHost || '');
  if (host) return host;
  const kept = cleanOrigin(stored || '');
  if (kept) return kept;
  if (own) return own;
  return cleanOrigin(PUBLIC_ORIGIN);
}

function readStored(win, key) {
  try {
    if (win && win.localStorage) return win.localStorage.getItem(key);
  } catch {
    return null;
  }
  return getItem(key);
}

export function getAppServerBaseUrl(win = g()) {
  const flags = win && typeof win.isShellApp === 'boolean' ? win : computeEnvironmentFlags(win);
  return serverBaseUrlFor({
    location: win && win.location,
    flags: { isShellApp: !!flags.isShellApp, isStandaloneApp: !!flags.isStandaloneApp },
    serverHost: win && typeof win.serverHost === 'string' ? win.serverHost : '',
    stored: readStored(win, KEYS.serverUrl),
  });
}

// A media URL made absolute against the server origin.
export function resolveMediaUrlAgainst(url, base) {
  if (typeof url !== 'string' || url === '') return url;
  if (/^(data:|blob:|https?:\/\/)/.test(url)) return url;
  if (url.startsWith('/')) return base + url;
  return `${base}/${url}`;
}

export function resolveMediaUrl(url, win = g()) {
  if (typeof url !== 'string' || url === '') return url;
  return resolveMediaUrlAgainst(url, getAppServerBaseUrl(win));
}

// A media URL from the server as an image source: made absolute against the
// server origin, and '' unless it is then a loadable image address. A value
// with a scheme of its own (javascript:, data:text/html...) is never taken
// for a relative path.
export function safeMediaUrl(url, win = g()) {
  if (typeof url !== 'string' || !url.trim()) return '';
  const v = url.trim();
  if (/^[a-z][a-z0-9+.-]*:/i.test(v) && !/^(https?|data|blob):/i.test(v)) return '';
  return safeImageUrl(resolveMediaUrl(v, win));
}

function hostOf(origin) {
  try {
    return new URL(origin).hostname.toLowerCase();
  } catch {
    return '';
  }
}

export function isServiceHost(host) {
  const h = String(host || '').toLowerCase();
  return h === SERVICE_DOMAIN || h.endsWith(`.${SERVICE_DOMAIN}`);
}

// Whether an origin is the service's public domain (or one of its subdomains).
export function isPublicDomainOrigin(origin) {
  return isServiceHost(hostOf(origin));
}

/**
 * Clean-up of a stored origin: the retired dynamic-DNS host becomes the public
 * origin; plain HTTP on the service's own domain becomes HTTPS.
 * Returns { origin, changed }.
 */
export function cleanStoredOrigin(stored) {
  const value = cleanOrigin(stored || '');
  if (!value) return { origin: '', changed: false };
  let url;
  try {
    url = new URL(value);
  } catch {
    return { origin: value, changed: false };
  }
  const host = url.hostname.toLowerCase();
  if (host === RETIRED_DDNS_HOST || host.endsWith(`.${RETIRED_DDNS_HOST}`)) {
    return { origin: cleanOrigin(PUBLIC_ORIGIN), changed: true };
  }
  if (url.protocol === 'http:' && isServiceHost(host)) {
    return { origin: cleanOrigin(value.replace(/^http:\/\//i, 'https://')), changed: true };
  }
  return { origin: value, changed: false };
}

/**
 * Normalises an address typed into the server switcher: trimmed, without
 * trailing slashes, with "http://" in front when it names no scheme.
 * Returns { origin } or { error } when it is not an http(s) address.
 */
export function normaliseServerAddress(input) {
  let value = cleanOrigin(String(input ?? ''));
  if (!value || /^https?:\/*$/i.test(value)) return { error: 'Enter a server address.' };
  if (!/^https?:\/\//i.test(value)) value = `http://${value}`;
  let url;
  try {
    url = new URL(value);
  } catch {
    return { error: 'That is not a valid server address.' };
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname) {
    return { error: 'That is not a valid server address.' };
  }
  return { origin: value };
}

// The origin of an address for comparisons ("https://a.b/x/" → "https://a.b"); '' when none.
export function originOf(value) {
  const v = cleanOrigin(String(value ?? ''));
  if (!v) return '';
  try {
    const u = new URL(v);
    return u.origin === 'null' ? v.toLowerCase() : u.origin;
  } catch {
    return v.toLowerCase();
  }
}
