// Event conventions on the one socket: acknowledgement helpers and the
// listener binders that bind a feature's listeners once per socket.
import { state } from './state.js';
import { callFeature } from './hooks.js';

// ------------------------------------------------------------ the sign-in

// The socket whose connection is signed in right now (set on auth-success,
// cleared when that connection drops or the server asks for a sign-in).
// Requests that need a session wait for it: socket.io's own buffer would
// send them ahead of the token after a reconnect, where the server turns
// them away and asks for a sign-in.
const signIn = { socket: null, waiters: new Set(), watchers: new Set() };

// `fn(signedIn)` runs whenever the page gains or loses its sign-in.
export function watchSignIn(fn) {
  signIn.watchers.add(fn);
}

function tellWatchers(signedIn) {
  for (const fn of signIn.watchers) {
    try {
      fn(signedIn);
    } catch (err) {
      console.warn('[events] sign-in watcher failed', err);
    }
  }
}

export function markSignedIn(socket = state.socket) {
  signIn.socket = socket;
  for (const wake of [...signIn.waiters]) wake();
  tellWatchers(true);
}

export function markSignedOut(socket = state.socket) {
  if (signIn.socket !== socket || !socket) return;
  signIn.socket = null;
  tellWatchers(false);
}

export function isSignedIn(socket = state.socket) {
  return !!socket && signIn.socket === socket && !!socket.connected;
}

// Resolves true once this page is signed in on a live connection (at once
// when it is now), or false when that takes longer than `timeoutMs`.
export function whenSignedIn(timeoutMs) {
  if (isSignedIn()) return Promise.resolve(true);
  return new Promise((resolve) => {
    let timer = null;
    const finish = (value) => {
      clearTimeout(timer);
      signIn.waiters.delete(wake);
      resolve(value);
    };
    const wake = () => {
      if (isSignedIn()) finish(true);
    };
    signIn.waiters.add(wake);
    timer = setTimeout(() => finish(false), timeoutMs);
  });
}

// The answer of a command that did not come within its bound.
export const NO_ANSWER = Object.freeze({ success: false, error: 'The server did not answer. Check your connection and try again.', noAnswer: true });

// Command result: resolves the answer record (never rejects). A failed answer
// has success false and error holding the server's text, or none. With
// `timeoutMs` the wait is bounded: NO_ANSWER then, and an answer that comes
// later goes to `onLate` instead.
export function emitCommand(event, payload, socket = state.socket, { timeoutMs = 0, onLate = null } = {}) {
  return new Promise((resolve) => {
    if (!socket) {
      resolve({ success: false, error: 'Not connected to the server.' });
      return;
    }
    let done = false;
    const timer = timeoutMs > 0 ? setTimeout(() => {
      done = true;
      resolve(NO_ANSWER);
    }, timeoutMs) : null;
    socket.emit(event, payload, (answer) => {
      const record = answer && typeof answer === 'object' ? answer : { success: false };
      if (done) {
        if (onLate) onLate(record);
        return;
      }
      done = true;
      clearTimeout(timer);
      resolve(record);
    });
  });
}

// The text a failed command answer shows: its own error, else the caller's fallback.
export function ackErrorText(answer, fallback) {
  if (answer && typeof answer.error === 'string' && answer.error) return answer.error;
  return fallback;
}

// State query: resolves the record, or null when the server has none.
export function queryState(event, payload, socket = state.socket) {
  return new Promise((resolve) => {
    if (!socket) {
      resolve(null);
      return;
    }
    socket.emit(event, payload, (answer) => resolve(answer === undefined ? null : answer));
  });
}

// Relay request: rejects at once when the socket is not connected, rejects with
// the answer's error text when it holds one, otherwise resolves the answer.
export function relayRequest(event, payload, socket = state.socket) {
  return new Promise((resolve, reject) => {
    if (!socket || !socket.connected) {
      reject(new Error('Socket disconnected'));
      return;
    }
    socket.emit(event, payload, (answer) => {
      if (answer && answer.error) reject(new Error(String(answer.error)));
      else resolve(answer);
    });
  });
}

// A request sent only while connected, giving up after a time limit (the searches).
export function emitWithTimeout(event, payload, timeoutMs = 8000, socket = state.socket) {
  return new Promise((resolve, reject) => {
    if (!socket || !socket.connected) {
      reject(new Error('Socket disconnected'));
      return;
    }
    let done = false;
    const timer = setTimeout(() => {
      if (done) return;
      done = true;
      reject(new Error('timeout'));
    }, timeoutMs);
    socket.emit(event, payload, (answer) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve(answer);
    });
  });
}

// Binds each event to the feature function of the same table entry; the call
// is made only when the feature exists when the event arrives.
function bindFeatureEvents(socket, table) {
  for (const [event, feature] of Object.entries(table)) {
    socket.on(event, (...args) => callFeature(feature, ...args));
  }
}

// A binder that binds its listeners at most once per socket, marked on the socket.
export function makeFeatureBinder(mark, table) {
  return function bind(socket = state.socket) {
    if (!socket || socket[mark]) return false;
    socket[mark] = true;
    bindFeatureEvents(socket, table);
    return true;
  };
}

// Soundboard and stage games, with the poll and level-up notifications.
export const bindPhase3And4SocketListeners = makeFeatureBinder('_phase34Bound', {
  'poll-updated': 'onPollUpdated',
  'member-level-up': 'onMemberLevelUp',
  'soundboard-played': 'onSoundboardPlayed',
  'stage-game-started': 'onStageGameStarted',
  'stage-game-state': 'onStageGameState',
  'stage-game-stopped': 'onStageGameStopped',
  'stage-game-ended': 'onStageGameEnded',
  'stage-game-draw': 'onStageGameDraw',
  'stage-game-draw-stroke': 'onStageGameDrawStroke',
  'stage-game-draw-clear': 'onStageGameDrawClear',
});

export const bindCoBrowseSocketListeners = makeFeatureBinder('_coBrowseBound', {
  'cobrowse-started': 'onCoBrowseStarted',
  'cobrowse-stopped': 'onCoBrowseStopped',
  'cobrowse-navigated': 'onCoBrowseNavigated',
  'cobrowse-scrolled': 'onCoBrowseScrolled',
  'cobrowse-cursor-moved': 'onCoBrowseCursorMoved',
  'cobrowse-input': 'onCoBrowseInput',
  'cobrowse-media': 'onCoBrowseMedia',
});

export const bindSpotifyPartySocketListeners = makeFeatureBinder('_spotifyPartyBound', {
  'spotify-party-started': 'onSpotifyPartyStarted',
  'spotify-party-stopped': 'onSpotifyPartyStopped',
  'spotify-party-synced': 'onSpotifyPartySynced',
  'spotify-party-heartbeat': 'onSpotifyPartyHeartbeat',
  'spotify-party-host-changed': 'onSpotifyPartyHostChanged',
});

export const FEATURE_BINDER_MARKS = Object.freeze(['_phase34Bound', '_coBrowseBound', '_spotifyPartyBound']);

// Listener sets that the core binder (setupSocketListeners) binds on every new
// socket; each feature module adds its own with addCoreListeners.
const coreListenerSets = [];

export function addCoreListeners(bindFn) {
  coreListenerSets.push(bindFn);
}

export function bindCoreListeners(socket) {
  for (const bindFn of coreListenerSets) bindFn(socket);
}
