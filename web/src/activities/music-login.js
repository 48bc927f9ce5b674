// The music-service sign-in, page side: opening the sign-in (the desktop
// shell's window, the mobile shell's, or a browser window), the mobile
// shell's cookie hand-over, the refresh of every embed after a sign-in, and
// the start-up check of the connection.
import { SPOTIFY_LOGIN_URL, SPOTIFY_EMBED_ORIGIN } from '../core/config.js';
import { isShellDesktop, shellInvoke } from '../core/shell.js';
import { hasMobileFunction, callMobile } from '../core/mobile.js';
import { setItem } from '../core/storage.js';
import { showToast } from '../core/ui.js';

export const CONNECTED_KEY = 'chorvia_spotify_connected';
export const STARTUP_CHECK_MS = 1200;
const CONNECTED_HINT = '🟢 Spotify Account Connected — Full-length tracks enabled';

// The text of a failure: the shell's bridge rejects with a plain string.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return err === undefined || err === null ? 'Unknown error' : String(err);
}

export async function connectSpotifyInApp() {
  try {
    if (isShellDesktop()) {
      showToast('Opening Spotify Login inside Chorvia WebView2...', 'info');
      await shellInvoke('open_spotify_login');
    } else if (hasMobileFunction('openSpotifyLogin')) {
      showToast('Opening Spotify Login...', 'info');
      const r = callMobile('openSpotifyLogin');
      if (r.error) throw r.error;
    } else {
      window.open(SPOTIFY_LOGIN_URL, 'chorvia_spotify_login', 'width=480,height=660,noopener');
    }
  } catch (err) {
    showToast(`Could not open Spotify login: ${errorText(err)}`, 'error');
  }
}

// Only the mobile shell can keep a pasted cookie; elsewhere no secret is asked
// for: the desktop shell opens its sign-in window, a browser signs in itself.
export function pasteSpotifyCookiePrompt() {
  if (!hasMobileFunction('saveSpotifyCookie')) {
    if (isShellDesktop()) connectSpotifyInApp();
    else showToast('Sign in to Spotify in this browser to unlock full songs in embeds.', 'info');
    return;
  }
  const answer = window.prompt('Paste your Spotify "sp_dc" cookie to unlock full songs on all embeds:');
  if (typeof answer !== 'string' || !answer.trim()) return;
  const value = answer.trim().replace(/^sp_dc=/, '');
  const r = callMobile('saveSpotifyCookie', [value]);
  if (!r.called || r.error) {
    showToast('Could not save the Spotify cookie.', 'error');
    return;
  }
  setItem(CONNECTED_KEY, '1');
  refreshAllSpotifyEmbeds();
}

// A frame address on the embed origin with a fresh `_t`, or '' for any other.
export function refreshedEmbedUrl(src, nowMs) {
  let u;
  try {
    u = new URL(src);
  } catch {
    return '';
  }
  if (u.origin !== SPOTIFY_EMBED_ORIGIN) return '';
  u.searchParams.set('_t', String(nowMs));
  return u.href;
}

export function refreshAllSpotifyEmbeds() {
  setItem(CONNECTED_KEY, '1');
  for (const bar of document.querySelectorAll('.spotify-login-hint-bar')) {
    const text = bar.querySelector('.spotify-hint-text');
    if (text) text.textContent = CONNECTED_HINT;
    const btn = bar.querySelector('[data-action="spotify-connect"]');
    if (btn) btn.textContent = '🔄 Reconnect / Refresh';
  }
  const now = Date.now();
  for (const frame of document.querySelectorAll('iframe.chorvia-spotify-iframe')) {
    const next = refreshedEmbedUrl(frame.getAttribute('src') || '', now);
    if (next) frame.src = next;
  }
  showToast('🟢 Spotify Account Connected! Full songs are now unlocked in Spotify embeds.', 'success');
}

// Whether the account is connected, as the shell knows it: true, false, or
// null when this page cannot tell.
async function askConnected() {
  if (isShellDesktop()) return (await shellInvoke('check_spotify_cookie')) === true;
  if (hasMobileFunction('hasSpotifyCookie')) {
    const r = callMobile('hasSpotifyCookie');
    if (r.error) throw r.error;
    return !!(await r.value);
  }
  return null;
}

export function scheduleSpotifyStartupCheck() {
  setTimeout(() => {
    askConnected()
      .then((connected) => {
        if (connected !== null) setItem(CONNECTED_KEY, connected ? '1' : '0');
      })
      .catch(() => {});
  }, STARTUP_CHECK_MS);
}
