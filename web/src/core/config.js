// Build settings of the web client: the origins it knows by name. Every other
// module reads them from here. A build may override them through esbuild
// defines (see web/build.mjs); the defaults are the service's own.

/* global __CHORVIA_PUBLIC_ORIGIN__, __CHORVIA_RETIRED_DDNS_HOST__, __CHORVIA_LAN_PRESET__, __CHORVIA_LOCAL_DEV_ORIGIN__ */

const pick = (value, fallback) => (typeof value === 'string' && value ? value : fallback);

// The service's public HTTPS origin.
export const PUBLIC_ORIGIN = pick(
  typeof __CHORVIA_PUBLIC_ORIGIN__ !== 'undefined' ? __CHORVIA_PUBLIC_ORIGIN__ : '',
  'https://chorvia.app',
);

// Host name of the public origin, and the service's own domain (the public
// host and its subdomains).
export const PUBLIC_HOST = new URL(PUBLIC_ORIGIN).hostname;
export const SERVICE_DOMAIN = PUBLIC_HOST.replace(/^www\./, '');

// The dynamic-DNS host the service used before its public domain; stored
// origins that still name it are moved to the public origin.
export const RETIRED_DDNS_HOST = pick(
  typeof __CHORVIA_RETIRED_DDNS_HOST__ !== 'undefined' ? __CHORVIA_RETIRED_DDNS_HOST__ : '',
  'chorvia.ddns.net',
);

// The LAN address the server switcher offers as a preset.
export const LAN_PRESET_ORIGIN = pick(
  typeof __CHORVIA_LAN_PRESET__ !== 'undefined' ? __CHORVIA_LAN_PRESET__ : '',
  'http://192.168.1.100:3000',
);

// A chat server run on this machine for development.
export const LOCAL_DEV_ORIGIN = pick(
  typeof __CHORVIA_LOCAL_DEV_ORIGIN__ !== 'undefined' ? __CHORVIA_LOCAL_DEV_ORIGIN__ : '',
  'http://localhost:3000',
);

// The desktop shell serves the page from its own secure scheme (host "app").
export const SHELL_SCHEME = 'chorvia:';

// The mobile shell's page scheme (its web-view framework serves the page from it).
export const MOBILE_SCHEME = 'capacitor:';

// Version tag of the compiled-in scripts and build time of the compiled-in
// client (kept beside the boot loader's bundle rules).
export { BUNDLE_VERSION_TAG, BAKED_BUILD_TIME } from './ota-bundle.js';

/* global __CHORVIA_INSTALLER_PATH__ */
// Path of the desktop installer on the chat server.
export const INSTALLER_PATH = pick(
  typeof __CHORVIA_INSTALLER_PATH__ !== 'undefined' ? __CHORVIA_INSTALLER_PATH__ : '',
  '/downloads/Chorvia_Setup.exe',
);

// Connection options of every socket the client creates.
export const SOCKET_OPTIONS = Object.freeze({
  reconnection: true,
  reconnectionAttempts: Infinity,
  reconnectionDelay: 500,
  reconnectionDelayMax: 3000,
  timeout: 12000,
  transports: ['websocket', 'polling'],
});

// Timers of the boot.
export const SIGN_IN_FALLBACK_MS = 4000;
export const LOCAL_PROBE_DELAY_MS = 1600;

/* global __CHORVIA_GOOGLE_CLIENT_ID__ */
// Client id of the outside identity service; empty turns that sign-in off.
export const GOOGLE_CLIENT_ID = pick(
  typeof __CHORVIA_GOOGLE_CLIENT_ID__ !== 'undefined' ? __CHORVIA_GOOGLE_CLIENT_ID__ : '',
  '',
);
export const GOOGLE_IDENTITY_SCRIPT = 'https://accounts.google.com/gsi/client';
export const YOUTUBE_IFRAME_API_SCRIPT = 'https://www.youtube.com/iframe_api';

/* global __CHORVIA_SPOTIFY_LOGIN_URL__ */
// The music service's sign-in page that a plain browser opens (the shells
// open their own sign-in windows); it continues to the service's web player.
export const SPOTIFY_LOGIN_URL = pick(
  typeof __CHORVIA_SPOTIFY_LOGIN_URL__ !== 'undefined' ? __CHORVIA_SPOTIFY_LOGIN_URL__ : '',
  'https://accounts.spotify.com/login?continue=https%3A%2F%2Fopen.spotify.com%2F',
);
// The origin of the music service's embed player.
export const SPOTIFY_EMBED_ORIGIN = 'https://open.spotify.com';

/* global __CHORVIA_STUN_SERVERS__ */
// STUN servers of call connections: a comma-separated list of stun: URLs set
// at build time ("none" for none, as the tests build); by default four public
// servers, three of one provider on port 19302 and one of another on 3478.
const DEFAULT_STUN_SERVERS = [
  'stun:stun.l.google.com:19302',
  'stun:stun1.l.google.com:19302',
  'stun:stun2.l.google.com:19302',
  'stun:stun.cloudflare.com:3478',
];

export function parseStunServers(value) {
  if (typeof value !== 'string' || !value.trim()) return DEFAULT_STUN_SERVERS;
  if (value.trim() === 'none') return [];
  return value.split(',').map((s) => s.trim()).filter((s) => /^stuns?:/.test(s));
}

export const STUN_SERVERS = Object.freeze(
  parseStunServers(typeof __CHORVIA_STUN_SERVERS__ !== 'undefined' ? __CHORVIA_STUN_SERVERS__ : ''),
);

/* global __CHORVIA_E2EE_AUTO_PREFIX__, __CHORVIA_E2EE_SALT_PREFIX__ */
// The automatic conversation-encryption mode derives its keys from these two
// texts and the conversation. Every client of one service must use the values
// its stored messages were written with; they ship in every client, so that
// mode is not confidential against anyone who has the client.
export const E2EE_AUTO_PASSPHRASE_PREFIX = pick(
  typeof __CHORVIA_E2EE_AUTO_PREFIX__ !== 'undefined' ? __CHORVIA_E2EE_AUTO_PREFIX__ : '',
  'quarzel-h7kq-fomp-x9::',
);
export const E2EE_SALT_PREFIX = pick(
  typeof __CHORVIA_E2EE_SALT_PREFIX__ !== 'undefined' ? __CHORVIA_E2EE_SALT_PREFIX__ : '',
  'qubnerf-dowk::',
);
