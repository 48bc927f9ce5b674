// The connection to the chat server and the session on it: socket creation,
// the host switch, the connection handlers, sign-in, the first and later
// auth-success, and the presence of other users.
import { state } from './state.js';
import {
  PUBLIC_ORIGIN, LOCAL_DEV_ORIGIN, SOCKET_OPTIONS, SIGN_IN_FALLBACK_MS,
} from './config.js';
import { getItem, setItem, removeItem, KEYS } from './storage.js';
import { cleanOrigin, originOf, isPublicDomainOrigin } from './env.js';
import { $id, setShown, endBootSplash } from './dom.js';
import { showToast, showDesktopNotification } from './ui.js';
import { updateSelfProfileUI } from './profile.js';
import { callFeature } from './hooks.js';
import { canViewChannel } from './permissions.js';
import {
  bindCoreListeners, bindPhase3And4SocketListeners, bindCoBrowseSocketListeners,
  bindSpotifyPartySocketListeners, FEATURE_BINDER_MARKS, markSignedIn, markSignedOut, isSignedIn,
} from './events.js';

// Boot-local state of the session.
export const session = {
  flags: { isStandaloneApp: false, isShellApp: false, isNativeAndroid: false },
  serverHost: '',
  fallbackAttempted: false,
  hasCompletedInitialAuth: false,
  // Set by the first successful connection of this page: from then on the
  // page stays on its origin and only reconnects.
  everConnected: false,
  // Reconnects after the server itself ended the connection (backoff state).
  serverDisconnects: 0,
  lastServerDisconnectAt: 0,
  reconnectTimer: null,
  // Whether the connection up now has been signed in (an auth-success since it came up).
  signedOutTimer: null,
};

// A server-side disconnect this long after the previous one starts the backoff afresh.
const SERVER_DISCONNECT_BURST_MS = 30000;
// How long a sign-out waits for the server to revoke the token before the reload.
const LOGOUT_WAIT_MS = 2000;

const pageOrigin = () => (typeof location !== 'undefined' ? cleanOrigin(location.origin) : '');

// The origin the current socket talks to.
export function socketOrigin() {
  return originOf(session.serverHost || pageOrigin());
}

export function setServerHost(origin) {
  session.serverHost = origin;
  if (typeof window !== 'undefined') window.serverHost = origin;
}

// ------------------------------------------------------------------ the token

// The session token for an origin: only a token that origin issued.
export function tokenForOrigin(origin) {
  const o = originOf(origin);
  if (!o) return null;
  if (state.sessionToken && state.sessionTokenOrigin === o) return state.sessionToken;
  const stored = getItem(KEYS.token);
  if (stored && getItem(KEYS.tokenOrigin) === o) return stored;
  return null;
}

function storeToken(token, origin) {
  state.sessionToken = token;
  state.sessionTokenOrigin = origin;
  setItem(KEYS.token, token);
  setItem(KEYS.tokenOrigin, origin);
}

export function forgetToken() {
  removeItem(KEYS.token);
  removeItem(KEYS.tokenOrigin);
}

function sendStoredToken(socket) {
  const token = tokenForOrigin(socketOrigin());
  if (token) socket.emit('auth-token', { token });
  return !!token;
}

// -------------------------------------------------------------- server labels

function writeHostLabel(origin) {
  const el = $id('auth-server-host-val');
  if (el) el.textContent = origin || pageOrigin();
}

// The origin named in the status texts: the one the socket talks to.
const shownOrigin = () => session.serverHost || pageOrigin();

// While a signed-in page has lost its connection, a banner says it is reconnecting.
function showReconnectingBanner(shown) {
  const banner = $id('connection-banner');
  if (!banner) return;
  if (shown) banner.textContent = '⚠️ Connection lost — Reconnecting…';
  setShown(banner, shown, 'block');
}

function writeStatusLabel(ok, origin) {
  const label = $id('auth-server-status-label');
  if (!label) return;
  label.replaceChildren();
  const head = document.createElement('span');
  head.style.color = ok ? '#3ba55d' : '#ED4245';
  head.textContent = ok ? '✓ Online: ' : '⚠️ Offline: ';
  const strong = document.createElement('b');
  strong.textContent = origin;
  label.append(head, strong);
}

// -------------------------------------------------------------- the socket

function createSocket(origin) {
  const io = typeof window !== 'undefined' ? window.io : undefined;
  if (typeof io !== 'function') {
    writeStatusLabel(false, origin || 'localhost:3000');
    throw new Error('The socket.io client is not loaded.');
  }
  return origin ? io(origin, { ...SOCKET_OPTIONS }) : io({ ...SOCKET_OPTIONS });
}

function inAnyShell() {
  const f = session.flags;
  return f.isStandaloneApp || f.isNativeAndroid || f.isShellApp;
}

// After the server itself ended the connection socket.io does not reconnect;
// the page does, with the same growing delay as socket.io's own retries.
function reconnectAfterServerDisconnect(socket) {
  const now = Date.now();
  if (now - session.lastServerDisconnectAt > SERVER_DISCONNECT_BURST_MS) session.serverDisconnects = 0;
  session.lastServerDisconnectAt = now;
  const delay = Math.min(SOCKET_OPTIONS.reconnectionDelayMax, SOCKET_OPTIONS.reconnectionDelay * 2 ** session.serverDisconnects);
  session.serverDisconnects += 1;
  clearTimeout(session.reconnectTimer);
  session.reconnectTimer = setTimeout(() => {
    session.reconnectTimer = null;
    if (socket === state.socket && !socket.connected) socket.connect();
  }, delay);
}

// Handlers every socket gets: the online and offline label, the token after
// a reconnect, and the one automatic fallback to another origin, which is
// tried only before this page's first successful connection.
export function bindConnectionHandlers(socket) {
  socket.on('connect', () => {
    if (socket !== state.socket) return;
    session.everConnected = true;
    writeStatusLabel(true, shownOrigin());
    showReconnectingBanner(false);
    if (session.hasCompletedInitialAuth) sendStoredToken(socket);
  });
  socket.on('connect_error', () => {
    if (socket !== state.socket) return;
    const host = session.serverHost;
    if (!session.everConnected && !session.fallbackAttempted && inAnyShell() && host) {
      if (host.includes('192.168.') || host.includes('localhost') || host.includes('127.0.0.1')) {
        switchSocketHost(cleanOrigin(PUBLIC_ORIGIN));
        return;
      }
      if (isPublicDomainOrigin(host)) {
        switchSocketHost(cleanOrigin(LOCAL_DEV_ORIGIN));
        return;
      }
    }
    writeStatusLabel(false, shownOrigin());
    if (session.hasCompletedInitialAuth) showReconnectingBanner(true);
  });
  socket.on('disconnect', (reason) => {
    markSignedOut(socket);
    if (socket !== state.socket) return;
    writeStatusLabel(false, shownOrigin());
    if (session.hasCompletedInitialAuth) showReconnectingBanner(true);
    if (reason === 'io server disconnect') reconnectAfterServerDisconnect(socket);
  });
}

// Binds every listener the core owns on a socket, then the feature sets.
export function setupSocketListeners(socket = state.socket) {
  if (!socket) return;
  socket.on('auth-success', (payload) => onAuthSuccess(payload, socket));
  socket.on('auth-error', (message) => onAuthError(message));
  socket.on('auth-required', () => onAuthRequired(socket));
  socket.on('user-connected', (payload) => onUserConnected(payload));
  socket.on('user-disconnected', (userId) => onUserDisconnected(userId));
  socket.on('user-state-changed', (account) => onUserStateChanged(account));
  socket.on('global-badge-updated', (payload) => onGlobalBadgeUpdated(payload));
  socket.on('error-msg', (message) => showToast(message, 'warning'));
  socket.on('app-update-available', (info) => callFeature('onAppUpdateAvailable', info));
  bindCoreListeners(socket);
}

export function openSocket(origin) {
  const socket = createSocket(origin);
  state.socket = socket;
  setupSocketListeners(socket);
  callFeature('bindEmojiPicker', socket);
  bindConnectionHandlers(socket);
  return socket;
}

// Replaces the connection with one to another origin.
export function switchSocketHost(origin) {
  session.fallbackAttempted = true;
  setServerHost(origin);
  setItem(KEYS.serverUrl, origin);
  writeHostLabel(origin);
  const old = state.socket;
  state.socket = null;
  try {
    if (old) old.disconnect();
  } catch {
    /* ignore */
  }
  const socket = createSocket(origin);
  for (const mark of FEATURE_BINDER_MARKS) delete socket[mark];
  state.socket = socket;
  setupSocketListeners(socket);
  bindConnectionHandlers(socket);
  bindPhase3And4SocketListeners(socket);
  bindCoBrowseSocketListeners(socket);
  bindSpotifyPartySocketListeners(socket);
  // A token issued by another origin is never replayed here: that server signs the user in afresh.
  sendStoredToken(socket);
  return socket;
}

// --------------------------------------------------------------- sign-in dialog

const AUTH_TEXT = {
  login: ['Welcome Back!', "We're so excited to see you again!"],
  register: ['Create an Account', 'Join and connect with friends anywhere.'],
};

export function showAuthModal(tab = 'login') {
  const t = tab === 'register' ? 'register' : 'login';
  endBootSplash();
  setShown($id('auth-modal'), true, 'flex');
  setShown($id('auth-error-banner'), false);
  const loginBtn = $id('tab-login-btn');
  const regBtn = $id('tab-register-btn');
  if (loginBtn) loginBtn.classList.toggle('active', t === 'login');
  if (regBtn) regBtn.classList.toggle('active', t === 'register');
  setShown($id('login-form'), t === 'login', 'block');
  setShown($id('register-form'), t === 'register', 'block');
  const [title, subtitle] = AUTH_TEXT[t];
  const titleEl = $id('auth-title');
  if (titleEl) titleEl.textContent = title;
  const subEl = $id('auth-subtitle');
  if (subEl) subEl.textContent = subtitle;
}

function showAuthError(message) {
  const banner = $id('auth-error-banner');
  if (!banner) return;
  banner.textContent = message === undefined || message === null ? '' : String(message);
  banner.style.display = 'block';
}

// The server asks for a sign-in: this page is signed out, and a call it is
// in ends here too (the server holds no seat of a signed-out page). On a
// connection not yet signed in again the request may answer something the
// page sent before its token went through: the call ends only when no
// sign-in follows in time.
function onAuthRequired(socket) {
  const wasSignedIn = isSignedIn(socket);
  markSignedOut(socket);
  showAuthModal('login');
  if (!state.currentVoiceChannel) return;
  const endCall = () => callFeature('endCallSeat', 'signed-out');
  clearTimeout(session.signedOutTimer);
  if (wasSignedIn) {
    endCall();
    return;
  }
  session.signedOutTimer = setTimeout(() => {
    session.signedOutTimer = null;
    if (state.socket && state.socket.connected && !isSignedIn()) endCall();
  }, SIGN_IN_FALLBACK_MS);
}

function onAuthError(message) {
  showAuthError(typeof message === 'string' ? message : 'Sign-in failed.');
}

const fieldValue = (id) => {
  const el = $id(id);
  return el ? String(el.value ?? '') : '';
};

export function wireAuthForms() {
  const loginBtn = $id('tab-login-btn');
  const regBtn = $id('tab-register-btn');
  if (loginBtn) loginBtn.addEventListener('click', () => showAuthModal('login'));
  if (regBtn) regBtn.addEventListener('click', () => showAuthModal('register'));
  const login = $id('login-form');
  if (login) {
    login.addEventListener('submit', (e) => {
      e.preventDefault();
      setShown($id('auth-error-banner'), false);
      if (!state.socket) return;
      state.socket.emit('auth-login', {
        username: fieldValue('login-username').trim().slice(0, 24),
        password: fieldValue('login-password'),
      });
    });
  }
  const register = $id('register-form');
  if (register) {
    register.addEventListener('submit', (e) => {
      e.preventDefault();
      setShown($id('auth-error-banner'), false);
      if (!state.socket) return;
      state.socket.emit('auth-register', {
        username: fieldValue('reg-username').trim().slice(0, 24),
        password: fieldValue('reg-password'),
        customStatus: fieldValue('reg-status').trim().slice(0, 35),
      });
    });
  }
  const logout = $id('logout-btn');
  if (logout) {
    logout.addEventListener('click', () => signOut());
  }
}

// Sign-out: the server revokes the token (waited for a short time while
// connected), the page forgets it and reloads.
export function signOut() {
  const token = tokenForOrigin(socketOrigin());
  forgetToken();
  let done = false;
  const reload = () => {
    if (done) return;
    done = true;
    location.reload();
  };
  const socket = state.socket;
  if (token && socket && socket.connected) {
    setTimeout(reload, LOGOUT_WAIT_MS);
    socket.emit('auth-logout', { token }, reload);
  } else {
    reload();
  }
}

// After the boot sent a stored token: the dialog opens when no sign-in came back in time.
export function startSignIn(socket) {
  if (sendStoredToken(socket)) {
    setShown($id('auth-modal'), false);
    setTimeout(() => {
      // A dialog already up (the server asked) keeps the tab the user is on.
      const modal = $id('auth-modal');
      if (!state.currentUser && !(modal && modal.style.display !== 'none')) showAuthModal('login');
    }, SIGN_IN_FALLBACK_MS);
  } else {
    showAuthModal('login');
  }
}

// --------------------------------------------------------------- auth-success

function isAccount(a) {
  return a && typeof a === 'object' && (typeof a.id === 'string' || typeof a.id === 'number');
}

function storeAccounts(list) {
  if (!Array.isArray(list)) return;
  for (const a of list) if (isAccount(a)) state.accountsMap.set(String(a.id), a);
}

function rebuildLive(users) {
  state.liveUserIds = new Set();
  if (!Array.isArray(users)) return;
  for (const u of users) {
    const id = isAccount(u) ? u.id : u;
    if (id !== undefined && id !== null) state.liveUserIds.add(String(id));
  }
}

function rebuildServers(servers) {
  state.serversMap = new Map();
  if (!Array.isArray(servers)) return;
  for (const srv of servers) if (srv && srv.id !== undefined) state.serversMap.set(String(srv.id), srv);
}

export function onAuthSuccess(payload, socket = state.socket) {
  if (!payload || typeof payload.token !== 'string' || !isAccount(payload.self)) {
    showAuthError('The server sent an incomplete sign-in answer. Try again.');
    return;
  }
  if (socket === state.socket) markSignedIn(socket);
  clearTimeout(session.signedOutTimer);
  session.signedOutTimer = null;
  if (!session.hasCompletedInitialAuth || !state.currentUser) {
    firstAuthSuccess(payload);
  } else if (String(payload.self.id) !== String(state.currentUser.id)) {
    // Another account (signed in through the dialog, e.g. after the server
    // lost its accounts): nothing of the previous account may stay on the
    // page, so it starts afresh on the new session.
    storeToken(payload.token, socketOrigin());
    location.reload();
  } else {
    laterAuthSuccess(payload);
  }
}

// The signed-in view in place of the sign-in dialog and the start-up splash.
function showAppScreen() {
  endBootSplash();
  setShown($id('auth-modal'), false);
  setShown($id('app-container'), true, 'flex');
}

function firstAuthSuccess(payload) {
  storeToken(payload.token, socketOrigin());
  session.hasCompletedInitialAuth = true;
  state.currentUser = payload.self;
  state.permissionsList = Array.isArray(payload.permissionsList) ? payload.permissionsList : [];
  storeAccounts(payload.allUsers);
  state.accountsMap.set(String(payload.self.id), payload.self);
  rebuildLive(payload.users);
  rebuildServers(payload.servers);
  callFeature('renderServerRail');

  showAppScreen();
  updateSelfProfileUI();
  if (window.innerWidth > 850) callFeature('openMembersSidebar');

  restoreLastView(payload);
}

function restoreLastView(payload) {
  const savedView = getItem(KEYS.activeView) || state.currentView;
  const savedPeer = getItem(KEYS.activeDmPeer) || state.activeDmPeerId;
  const groupMark = getItem(KEYS.activeDmIsGroup);
  const savedIsGroup = groupMark !== null ? groupMark === '1' : !!state.activeDmIsGroup;

  if (savedView === 'dms') {
    callFeature('enterDmHomeForRestore');
    if (state.socket) {
      state.socket.emit('get-dm-threads');
      state.socket.emit('get-friends');
    }
    if (savedPeer) {
      const peer = String(savedPeer);
      const record =
        (savedIsGroup && state.groupMetadataCache.get(peer)) ||
        state.cachedDmThreads.find((t) => t && (String(t.id) === peer || String(t.peerId) === peer)) ||
        { id: peer, peerId: peer, isGroup: savedIsGroup };
      callFeature('restoreDmConversation', record);
    } else {
      callFeature('renderFriendsMainStage');
    }
    return;
  }

  const servers = Array.isArray(payload.servers) ? payload.servers : [];
  if (servers.length > 0) {
    // Read both before switching: opening the server's first channel rewrites them.
    const lastServer = getItem(KEYS.lastServerId);
    const lastChannel = getItem(KEYS.lastChannelId);
    let target;
    if (lastServer && state.serversMap.has(lastServer)) target = lastServer;
    else if (state.currentServerId && state.serversMap.has(String(state.currentServerId))) target = String(state.currentServerId);
    else target = String(servers[0].id);
    callFeature('switchServer', target);
    const srv = state.serversMap.get(target);
    if (lastChannel && srv && Array.isArray(srv.categories)) {
      for (const cat of srv.categories) {
        // Only a text channel the user may still see; else the first one stays open.
        const ch = (cat && Array.isArray(cat.channels) ? cat.channels : []).find(
          (c) => c && String(c.id) === lastChannel && c.type === 'text' && canViewChannel(c, srv),
        );
        if (ch) {
          callFeature('selectTextChannel', ch);
          break;
        }
      }
    }
    return;
  }

  state.currentServerId = null;
  callFeature('openDmHome');
}

function laterAuthSuccess(payload) {
  storeToken(payload.token, socketOrigin());
  const local = state.currentUser || {};
  state.currentUser = {
    ...payload.self,
    currentVoice: state.currentVoiceChannel || payload.self.currentVoice,
    isMuted: local.isMuted,
    isDeafened: local.isDeafened,
    isVideoOn: local.isVideoOn,
    isScreenSharing: local.isScreenSharing,
  };
  state.accountsMap.set(String(state.currentUser.id), state.currentUser);
  if (Array.isArray(payload.permissionsList)) state.permissionsList = payload.permissionsList;
  storeAccounts(payload.allUsers);
  rebuildLive(payload.users);
  if (Array.isArray(payload.servers)) rebuildServers(payload.servers);
  // A sign-in through the dialog (the same account) ends it here too.
  showAppScreen();
  updateSelfProfileUI();
  // The view stays, drawn from the new records: what arrived while the
  // connection was down shows without switching channels.
  callFeature('renderServerRail');
  callFeature('refreshServerView');
  callFeature('renderMembers');

  // A join still waiting for its answer is sent on this session instead;
  // a call already entered is taken up again.
  if (state.currentVoiceChannel && state.socket && !callFeature('resumePendingJoin')) {
    const channelId = state.currentVoiceChannel;
    state.socket.emit(
      'rejoin-voice',
      {
        serverId: state.currentServerId,
        channelId: state.currentVoiceChannel,
        isMuted: state.isMuted,
        isDeafened: state.isDeafened,
        isVideoOn: state.isVideoOn,
        isScreenSharing: state.isScreenSharing,
      },
      (answer) => callFeature('onVoiceRejoined', answer, channelId),
    );
  }
}

// ------------------------------------------------------------------- presence

function onUserConnected(payload) {
  if (!payload || typeof payload !== 'object') return;
  const user = isAccount(payload.user) ? payload.user : payload;
  storeAccounts(payload.allUsers);
  if (!isAccount(user)) return;
  const id = String(user.id);
  state.accountsMap.set(id, user);
  state.liveUserIds.add(id);
  callFeature('renderMembers');
  const self = state.currentUser && String(state.currentUser.id);
  if (id !== self && state.cachedFriends.some((f) => f && String(f.id) === id)) {
    const name = user.username || '';
    showToast(`@${name} is now online! 🟢`, 'info');
    showDesktopNotification('Friend Online 🟢', `@${name} is now active on Chorvia.`);
  }
}

function onUserDisconnected(userId) {
  if (userId === undefined || userId === null) return;
  const id = String(userId);
  state.liveUserIds.delete(id);
  callFeature('renderMembers');
  // The peer of a one-to-one call keeps its seat through a short drop, and
  // the call waits for it; the server ends the call when the wait runs out.
  if (callFeature('onCallPeerDisconnected', id)) return;
  callFeature('closePeerConnection', id);
}

function onUserStateChanged(account) {
  if (!isAccount(account)) return;
  const id = String(account.id);
  const prev = state.accountsMap.get(id);
  const mediaChanged =
    !prev ||
    prev.currentVoice !== account.currentVoice ||
    prev.isVideoOn !== account.isVideoOn ||
    prev.isScreenSharing !== account.isScreenSharing;
  state.accountsMap.set(id, account);
  if (state.currentUser && String(state.currentUser.id) === id) {
    state.currentUser = account;
    updateSelfProfileUI();
  }
  callFeature('renderMembers');
  callFeature('renderCategoriesAndChannels');
  if (mediaChanged) {
    callFeature('updateCallGridScaling');
    callFeature('checkActiveCallForCurrentChat');
  }
}

function onGlobalBadgeUpdated(payload) {
  if (!payload || payload.userId === undefined) return;
  const id = String(payload.userId);
  const badges = Array.isArray(payload.globalBadges) ? payload.globalBadges : [];
  if (state.currentUser && String(state.currentUser.id) === id) {
    state.currentUser.globalBadges = badges;
    updateSelfProfileUI();
  }
  const acc = state.accountsMap.get(id);
  if (acc) acc.globalBadges = badges;
  callFeature('renderMembers');
}
