// Test controls: reset, seed accounts, servers, conversations and friendships,
// hold answers back, reach a user's sockets, and read what clients emitted.
import { ownAccount, defaultAppVersion } from './store.mjs';
import { createAccount } from './features/auth.mjs';
import { createServerRecord } from './features/servers.mjs';
import { messageControls } from './features/messages.mjs';
import { actionControls } from './features/actions.mjs';
import { threadControls } from './features/threads.mjs';
import { DEFAULT_RECORD_LIMIT } from './recorder.mjs';
import { voiceControls } from './features/voice.mjs';
import { sfuControls } from './features/sfu.mjs';
import { activityControls } from './features/activities.mjs';
import { gameControls } from './features/games.mjs';
import { dmControls } from './features/dms.mjs';
import { groupControls } from './features/groups.mjs';
import { friendControls } from './features/friends.mjs';
import { dmCallControls } from './features/dmcalls.mjs';
import { holdControls } from './holds.mjs';
import { otaControls } from './features/ota.mjs';
import { cobrowseControls } from './features/cobrowse.mjs';
import { levelControls } from './features/levels.mjs';
import { webhookControls } from './features/webhooks.mjs';
import { ingestControls } from './features/ingest.mjs';

export function createControls(ctx, resetStore) {
  const socketsOf = (userId) => {
    const ids = ctx.store.userSockets.get(userId) || new Set();
    return [...ids].map((id) => ctx.io.sockets.sockets.get(id)).filter(Boolean);
  };

  return {
    ...messageControls(ctx),
    ...actionControls(ctx),
    ...threadControls(ctx),
    ...voiceControls(ctx),
    ...sfuControls(ctx),
    ...activityControls(ctx),
    ...gameControls(ctx),
    ...dmControls(ctx),
    ...groupControls(ctx),
    ...otaControls(ctx),
    ...friendControls(ctx),
    ...dmCallControls(ctx),
    ...holdControls(ctx),
    ...cobrowseControls(ctx),
    ...levelControls(ctx),
    ...webhookControls(ctx),
    ...ingestControls(ctx),

    // Holds every request of that name from any client (before any feature
    // sees it) until releaseClientEvent: the server acts on it late, as a
    // slow server would. (hold and holdNextEvent hold the server's answers.)
    holdClientEvent(event) {
      if (!ctx.heldEvents.has(event)) ctx.heldEvents.set(event, []);
    },
    releaseClientEvent(event) {
      const held = ctx.heldEvents.get(event) || [];
      ctx.heldEvents.delete(event);
      for (const next of held) next();
    },
    heldClientEvents(event) {
      return (ctx.heldEvents.get(event) || []).length;
    },

    // Everything back to empty; every client is disconnected.
    reset() {
      ctx.io.disconnectSockets(true);
      ctx.heldEvents.clear();
      resetStore();
      ctx.recorder.clear();
      ctx.eventHolds.length = 0;
      ctx.settings.silentAuth = false;
      ctx.settings.appVersion = defaultAppVersion();
      ctx.settings.otaBundle = null;
    },

    async createUser({ username, password = 'password1', ...extra }) {
      return ownAccount(await createAccount(ctx.store, { username, password, ...extra }));
    },

    createServer(ownerId, options = {}) {
      return createServerRecord(ctx.store, ownerId, options);
    },

    // Adds a member (with role ids) to a server.
    addMember(serverId, userId, roleIds = [`role-member-${serverId}`]) {
      const srv = ctx.store.servers.get(serverId);
      if (!srv) throw new Error(`no server ${serverId}`);
      srv.memberRoles[userId] = roleIds;
      for (const s of socketsOf(userId)) s.join(`server:${serverId}`);
      return srv;
    },

    account(userId) {
      return ownAccount(ctx.store.accounts.get(userId));
    },

    accountByName(name) {
      const id = ctx.store.byName.get(String(name).toLowerCase());
      return id ? ownAccount(ctx.store.accounts.get(id)) : null;
    },

    server(serverId) {
      return ctx.store.servers.get(serverId);
    },

    online() {
      return [...ctx.store.userSockets.keys()];
    },

    // Ids of the user's signed-in sockets.
    socketIdsOf(userId) {
      return socketsOf(userId).map((s) => s.id);
    },

    // Sends an event to every socket of a user.
    emitToUser(userId, event, ...args) {
      ctx.io.to(`user:${userId}`).emit(event, ...args);
    },

    // Sends an event to every connected socket, signed in or not.
    emitToAll(event, ...args) {
      ctx.io.emit(event, ...args);
    },

    // Cuts the connection under the user's sockets, as a network drop would;
    // the clients reconnect by themselves.
    dropUser(userId) {
      for (const s of socketsOf(userId)) s.conn.close();
    },

    // Ends the user's sockets from the server side ("io server disconnect":
    // socket.io itself does not reconnect; the web client does).
    disconnectUser(userId) {
      for (const s of socketsOf(userId)) s.disconnect(true);
    },

    // Token sign-ins go unanswered while set; clearing it answers the ones held.
    setSilentAuth(value) {
      ctx.settings.silentAuth = !!value;
      if (!value) ctx.releaseHeldSignIns();
    },

    setAppVersion(info) {
      ctx.settings.appVersion = { ...defaultAppVersion(), ...info };
    },

    // What clients emitted, oldest first, optionally of one event name; only
    // while recording (start with recordEvents, or recordEvents() here).
    emitted(event) {
      return ctx.recorder.list(event);
    },

    // Starts recording the newest `limit` events (0 stops).
    recordEvents(limit = DEFAULT_RECORD_LIMIT) {
      ctx.recorder.setLimit(limit);
    },

    // Page origins whose connections were refused.
    refusedOrigins() {
      return [...ctx.refusedOrigins];
    },

    // Holds back the next `event` the server sends to the user. Answers
    // { held, release }: `held` settles once the event has been caught;
    // release() delivers it (at once if it comes later).
    holdNextEvent(userId, event) {
      let caught;
      const held = new Promise((resolve) => {
        caught = resolve;
      });
      let deliver = null;
      let released = false;
      const hold = {
        userId,
        event,
        caught: false,
        catch(fn) {
          hold.caught = true;
          const i = ctx.eventHolds.indexOf(hold);
          if (i >= 0) ctx.eventHolds.splice(i, 1);
          if (released) fn();
          else deliver = fn;
          caught();
        },
      };
      ctx.eventHolds.push(hold);
      return {
        held,
        release() {
          released = true;
          if (deliver) {
            const fn = deliver;
            deliver = null;
            fn();
          } else if (!hold.caught) {
            const i = ctx.eventHolds.indexOf(hold);
            if (i >= 0) ctx.eventHolds.splice(i, 1);
          }
        },
      };
    },

    clearEmitted() {
      ctx.recorder.clear();
    },
  };
}
