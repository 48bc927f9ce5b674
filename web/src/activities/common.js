// What every shared activity of a call shares: the call it belongs to, the
// filter of socket events by their call channel, sending with the current
// channel, and the call grid shown again once no activity stage covers it.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { emitWithTimeout } from '../core/events.js';
import { getAppServerBaseUrl } from '../core/env.js';

const str = (v) => (v === undefined || v === null ? '' : String(v));

export const selfId = () => (state.currentUser ? str(state.currentUser.id) : '');
export const inCall = () => !!state.currentVoiceChannel;
export const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
export const socketReady = () => !!state.socket && state.socket.connected !== false;

// An activity event from the server counts only inside a call, and only when
// it names no channel or the current one.
export function isForCurrentCall(payload) {
  if (!inCall()) return false;
  if (!isObj(payload)) return true;
  if (payload.channelId === undefined || payload.channelId === null || payload.channelId === '') return true;
  return str(payload.channelId) === str(state.currentVoiceChannel);
}

// Sends an activity event of the current call; false when there is none or no socket.
export function emitActivity(event, payload = {}) {
  if (!state.socket || !inCall()) return false;
  state.socket.emit(event, { channelId: state.currentVoiceChannel, ...payload });
  return true;
}

export const isDisplayed = (id) => {
  const el = $id(id);
  return !!el && el.style.display !== 'none' && el.style.display !== '';
};

// The call grid comes back unless a watch party, listen-together or co-browse stage covers it.
export function restoreCallGrid() {
  const covered = ['watch-party-stage', 'spotify-party-stage', 'cobrowse-stage'].some(isDisplayed);
  setShown($id('call-video-grid-wrapper'), !covered);
}

export function hideCallGrid() {
  setShown($id('call-video-grid-wrapper'), false);
}

// An element with a class and text (never markup).
export function el(tag, cls = '', text = '') {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== '') e.textContent = text;
  return e;
}

export const SEARCH_TIMEOUT_MS = 8000;

// A search over the socket, answered within 8 s with success; else (a time-out,
// a failed answer, no connection) the server's HTTP search. Answers the
// results; throws when the HTTP search fails too.
export async function searchWithFallback(event, httpPath, query) {
  if (socketReady()) {
    try {
      const answer = await emitWithTimeout(event, { query }, SEARCH_TIMEOUT_MS);
      if (isObj(answer) && answer.success) return Array.isArray(answer.results) ? answer.results : [];
    } catch {
      /* "Search timeout" or no connection: the HTTP search follows */
    }
  }
  const res = await fetch(`${getAppServerBaseUrl()}${httpPath}?q=${encodeURIComponent(query)}`);
  const body = await res.json();
  return isObj(body) && Array.isArray(body.results) ? body.results : [];
}
