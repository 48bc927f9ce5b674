// In-memory state of the test chat server: accounts, sessions, servers,
// direct and group conversations and friendships.
import { randomBytes, createHash } from 'node:crypto';

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

function randomBase36(n) {
  const bytes = randomBytes(n);
  let s = '';
  for (const b of bytes) s += BASE36[b % 36];
  return s;
}

// "usr_" + creation time in milliseconds + "_" + five base-36 characters.
export function newId(prefix) {
  return `${prefix}_${Date.now()}_${randomBase36(5)}`;
}

// Session tokens are opaque random texts; only their hash is kept.
export function newToken() {
  return randomBytes(32).toString('base64url');
}

export function hashToken(token) {
  return createHash('sha256').update(String(token)).digest('hex');
}

export function createStore() {
  return {
    accounts: new Map(), // id -> account (with passwordHash)
    byName: new Map(), // lower-case username -> id
    sessions: new Map(), // token hash -> user id
    servers: new Map(), // id -> ServerRecord
    userSockets: new Map(), // user id -> Set of socket ids
    dms: new Map(), // direct key "a::b" -> { key, userIds, messages, updatedAt }
    groups: new Map(), // group id -> group record with memberIds and messages
    friends: new Map(), // user id -> Set of friend ids
    friendRequests: new Map(), // requester id -> Set of addressee ids
  };
}

export function resetStore(store) {
  const fresh = createStore();
  for (const key of Object.keys(fresh)) store[key] = fresh[key];
}

// Fields of an account that never leave the server, and those only their owner receives.
const SECRET_FIELDS = Object.freeze(['passwordHash']);
const OWNER_ONLY_FIELDS = Object.freeze(['googleEmail']);

// What a user in a call shows that only those who may see the call learn.
export const OUT_OF_CALL = Object.freeze({ currentVoice: null, isVideoOn: false, isScreenSharing: false, isSpeaking: false });

const without = (account, fields) => {
  const out = { ...account };
  for (const f of fields) delete out[f];
  return out;
};

// The account as its owner receives it: everything but secrets.
export function ownAccount(account) {
  return account ? without(account, SECRET_FIELDS) : null;
}

/**
 * The account as other users receive it, the one person view for every record
 * that goes to someone else: no secrets, no linked outside address, and, with
 * `hideCall`, no sign of the call the user is in.
 */
export function publicAccount(account, { hideCall = false } = {}) {
  if (!account) return null;
  const out = without(account, [...SECRET_FIELDS, ...OWNER_ONLY_FIELDS]);
  return hideCall ? { ...out, ...OUT_OF_CALL } : out;
}

export function isOnline(store, userId) {
  const set = store.userSockets.get(userId);
  return !!set && set.size > 0;
}

// Servers the user belongs to: an entry in memberRoles, or the owner.
export function serversOf(store, userId) {
  const out = [];
  for (const srv of store.servers.values()) {
    if (srv.ownerId === userId || Object.prototype.hasOwnProperty.call(srv.memberRoles, userId)) out.push(srv);
  }
  return out;
}

// What /api/app-version answers until a test sets another build.
export function defaultAppVersion() {
  return {
    version: '1.2.11',
    buildHash: 'local-test-build',
    buildTime: 1797189091505,
    changelog: '',
    nativeVersion: 1,
    desktopNativeVersion: 1,
  };
}
