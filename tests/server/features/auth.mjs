// Accounts, sign-in (password, token, registration) and presence.
import { newId, newToken, hashToken, isOnline, serversOf } from '../store.mjs';
import { hashPassword, verifyPassword } from './passwords.mjs';

export const PERMISSIONS = [
  { id: 'MANAGE_SERVER', label: 'Manage Server' },
  { id: 'MANAGE_CHANNELS', label: 'Manage Channels' },
  { id: 'MANAGE_ROLES', label: 'Manage Roles' },
  { id: 'MANAGE_MESSAGES', label: 'Manage Messages' },
  { id: 'KICK_MEMBERS', label: 'Kick Members' },
  { id: 'BAN_MEMBERS', label: 'Ban Members' },
  { id: 'SEND_MESSAGES', label: 'Send Messages' },
  { id: 'CONNECT_VOICE', label: 'Connect to Voice' },
];

const AUTH_EVENTS = new Set(['auth-register', 'auth-login', 'auth-token', 'auth-google', 'auth-logout']);
const CONTROL_CHARS = /[\u0000-\u001f\u007f]/;

export function checkUsername(value) {
  if (typeof value !== 'string') return 'Enter a username.';
  const name = value.trim();
  if (name.length < 2 || name.length > 24) return 'Usernames must be 2 to 24 characters long.';
  if (CONTROL_CHARS.test(name)) return 'Usernames cannot contain control characters.';
  return null;
}

function checkPassword(value) {
  if (typeof value !== 'string' || value.length < 6) return 'Passwords must be at least 6 characters long.';
  if (value.length > 200) return 'Passwords can be at most 200 characters long.';
  return null;
}

// Creates an account without the checks of registration (used by test controls too).
export async function createAccount(store, { username, password, ...extra }) {
  const id = newId('usr');
  const account = {
    id,
    username,
    avatarUrl: '',
    avatarDecoration: 'none',
    bannerUrl: '',
    bannerColor: '#5865F2',
    bio: '',
    customStatus: '',
    color: '#5865F2',
    globalBadges: [],
    currentVoice: null,
    isMuted: false,
    isDeafened: false,
    isVideoOn: false,
    isScreenSharing: false,
    isSpeaking: false,
    ...extra,
    passwordHash: await hashPassword(password),
  };
  store.accounts.set(id, account);
  store.byName.set(String(username).trim().toLowerCase(), id);
  return account;
}

export function install(ctx) {
  const { io, store } = ctx;

  // An account as `viewerId` receives it (calls the viewer may not see are left out).
  const accountFor = (userId, viewerId) => ctx.calls.accountFor(userId, viewerId);

  function authSuccessPayload(userId, token) {
    const allUsers = [...store.accounts.keys()].map((id) => accountFor(id, userId));
    const users = allUsers.filter((a) => isOnline(store, a.id));
    return {
      token,
      self: accountFor(userId, userId),
      permissionsList: PERMISSIONS,
      allUsers,
      users,
      servers: serversOf(store, userId).map((s) => ctx.serverView(s, userId)),
    };
  }

  function signIn(socket, userId, token) {
    const first = !isOnline(store, userId);
    if (socket.data.userId && socket.data.userId !== userId) signOutSocket(socket);
    socket.data.userId = userId;
    socket.data.tokenHash = hashToken(token);
    socket.join(`user:${userId}`);
    socket.join('signed-in');
    let set = store.userSockets.get(userId);
    if (!set) store.userSockets.set(userId, (set = new Set()));
    set.add(socket.id);
    for (const hook of ctx.onSignedIn) hook(socket, userId);
    socket.emit('auth-success', authSuccessPayload(userId, token));
    if (first) {
      for (const id of io.sockets.adapter.rooms.get('signed-in') || []) {
        const other = io.sockets.sockets.get(id);
        const viewer = other && other.data.userId;
        if (viewer && viewer !== userId) other.emit('user-connected', { user: accountFor(userId, viewer) });
      }
    }
  }

  // A socket signed out holds no seat in a call; a dropped one keeps it for
  // the grace period (`keepSeat`).
  function signOutSocket(socket, { keepSeat = false } = {}) {
    const userId = socket.data.userId;
    if (!userId) return;
    if (!keepSeat) ctx.calls.releaseSocket(socket, 'signed-out');
    socket.data.userId = null;
    socket.data.tokenHash = null;
    // Out of every room of the user and their servers.
    for (const room of [...socket.rooms]) if (room !== socket.id) socket.leave(room);
    const set = store.userSockets.get(userId);
    if (set) {
      set.delete(socket.id);
      if (set.size === 0) {
        store.userSockets.delete(userId);
        io.to('signed-in').emit('user-disconnected', userId);
      }
    }
  }

  function issueToken(userId) {
    const token = newToken();
    store.sessions.set(hashToken(token), userId);
    return token;
  }

  function tokenSignIn(socket, payload) {
    const token = payload && typeof payload.token === 'string' ? payload.token : '';
    const userId = token ? store.sessions.get(hashToken(token)) : undefined;
    if (!userId || !store.accounts.has(userId)) return socket.emit('auth-required');
    signIn(socket, userId, token);
  }

  ctx.signIn = signIn;
  ctx.heldTokenSignIns = [];
  // Answers the token sign-ins held while the server was silent (of sockets still connected).
  ctx.releaseHeldSignIns = () => {
    for (const [socket, payload] of ctx.heldTokenSignIns.splice(0)) if (socket.connected) tokenSignIn(socket, payload);
  };
  ctx.resetHooks.push(() => {
    ctx.heldTokenSignIns.length = 0;
  });

  ctx.socketHandlers.push((socket) => {
    // Only the sign-in events are accepted before a sign-in.
    socket.use(([event], next) => {
      if (AUTH_EVENTS.has(event) || socket.data.userId) next();
      else socket.emit('auth-required');
    });

    socket.on('auth-register', async (payload) => {
      const p = payload && typeof payload === 'object' ? payload : {};
      const error = checkUsername(p.username) || checkPassword(p.password);
      if (error) return socket.emit('auth-error', error);
      const status = typeof p.customStatus === 'string' ? p.customStatus.trim() : '';
      if (status.length > 35) return socket.emit('auth-error', 'Custom status can be at most 35 characters long.');
      const username = p.username.trim();
      if (store.byName.has(username.toLowerCase())) return socket.emit('auth-error', 'That username is already taken.');
      const account = await createAccount(store, { username, password: p.password, customStatus: status });
      signIn(socket, account.id, issueToken(account.id));
    });

    socket.on('auth-login', async (payload) => {
      const p = payload && typeof payload === 'object' ? payload : {};
      const id = typeof p.username === 'string' ? store.byName.get(p.username.trim().toLowerCase()) : undefined;
      const account = id && store.accounts.get(id);
      const ok = !!account && typeof p.password === 'string' && (await verifyPassword(p.password, account.passwordHash));
      if (!ok) return socket.emit('auth-error', 'Invalid username or password.');
      signIn(socket, account.id, issueToken(account.id));
    });

    socket.on('auth-token', (payload) => {
      // A silent server holds token sign-ins until it answers again.
      if (ctx.settings.silentAuth) ctx.heldTokenSignIns.push([socket, payload]);
      else tokenSignIn(socket, payload);
    });

    socket.on('auth-google', () => {
      socket.emit('auth-error', 'Google sign-in is not available on this server.');
    });

    // Sign-out: the token is revoked, and every socket signed in with it is
    // signed out (the others are told to sign in again).
    socket.on('auth-logout', (payload, ack) => {
      const answer = typeof ack === 'function' ? ack : () => {};
      const token = payload && typeof payload.token === 'string' ? payload.token : '';
      const hash = token ? hashToken(token) : '';
      const revoked = !!hash && store.sessions.delete(hash);
      if (revoked) {
        for (const other of io.sockets.sockets.values()) {
          if (other === socket || other.data.tokenHash !== hash) continue;
          signOutSocket(other);
          other.emit('auth-required');
        }
      }
      signOutSocket(socket);
      answer(revoked ? { success: true } : { success: false, error: 'That session has already ended.' });
    });

    socket.on('disconnect', () => signOutSocket(socket, { keepSeat: true }));
  });
}
