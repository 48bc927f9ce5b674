// Local chat server for tests and for trying the client: socket.io 4.8 in
// memory, serving the built web client.
//   node tests/server/index.mjs --port 3000 [--host 127.0.0.1] [--web build/web]
// (the web folder defaults to CHORVIA_WEB_DIR, else build/web)
// As a module: start({ port, host, webDir, recordEvents }) -> { url, port, close, controls, io, store, ctx }
// (ctx: the features' shared hooks, for tests that look inside).
// recordEvents (true or a number of events) keeps what clients emit for
// controls.emitted(); without it nothing is kept.
import { createServer } from 'node:http';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Server } from 'socket.io';
import { createStore, resetStore, defaultAppVersion } from './store.mjs';
import { createRequestHandler, isAllowedOrigin } from './http.mjs';
import { createControls } from './controls.mjs';
import { createRecorder, DEFAULT_RECORD_LIMIT } from './recorder.mjs';
import * as auth from './features/auth.mjs';
import * as servers from './features/servers.mjs';
import * as messages from './features/messages.mjs';
import * as actions from './features/actions.mjs';
import * as threads from './features/threads.mjs';
import * as admin from './features/admin.mjs';
import * as voice from './features/voice.mjs';
import * as sfu from './features/sfu.mjs';
import * as stage from './features/stage.mjs';
import * as activities from './features/activities.mjs';
import * as games from './features/games.mjs';
import * as dms from './features/dms.mjs';
import * as groups from './features/groups.mjs';
import * as friends from './features/friends.mjs';
import * as dmcalls from './features/dmcalls.mjs';
import * as profiles from './features/profiles.mjs';
import * as p2p from './features/p2p.mjs';
import { installHolds } from './holds.mjs';
import * as cobrowse from './features/cobrowse.mjs';
import * as discovery from './features/discovery.mjs';
import * as levels from './features/levels.mjs';
import * as webhooks from './features/webhooks.mjs';
import * as ingest from './features/ingest.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..');

// Composer attachments travel inline as data URLs in one event.
export const MAX_EVENT_BYTES = 64 * 1024 * 1024;

// The answer to an event no feature of this server handles.
export const NOT_SUPPORTED = 'Not supported by this server';

// Page origins kept of refused connections (the newest).
const MAX_REFUSED_ORIGINS = 100;

// Feature modules, in the order their socket handlers are bound.
const FEATURES = [servers, messages, actions, threads, admin, voice, sfu, stage, cobrowse, activities, games, dms, groups, friends, dmcalls, profiles, discovery, levels, webhooks, p2p, auth, ingest];

function defaultWebDir() {
  if (process.env.CHORVIA_WEB_DIR) return resolve(process.env.CHORVIA_WEB_DIR);
  return join(root, 'build', 'web');
}

export async function start({
  port = 0, host = '127.0.0.1', webDir = defaultWebDir(), quiet = true, recordEvents = false,
} = {}) {
  const store = createStore();
  const recorder = createRecorder();
  if (recordEvents) recorder.setLimit(recordEvents === true ? DEFAULT_RECORD_LIMIT : recordEvents);
  const ctx = {
    store,
    webDir: webDir && existsSync(webDir) ? webDir : null,
    settings: { silentAuth: false, appVersion: defaultAppVersion(), otaBundle: null },
    socketHandlers: [],
    onSignedIn: [],
    httpRoutes: [],
    recorder,
    refusedOrigins: [],
    resetHooks: [],
    // Events held back from one user until a test releases them (controls.holdNextEvent).
    eventHolds: [],
    onClose: [],
    // request name -> continuations of held client requests (controls.holdClientEvent)
    heldEvents: new Map(),
    // WebSocket upgrades of paths other than socket.io's: each answers whether it took the request.
    onHttpUpgrade: [],
  };
  const http = createServer(createRequestHandler(ctx));
  http.on('upgrade', (req, socket, head) => {
    if (req.url.startsWith('/socket.io/')) return;
    for (const take of ctx.onHttpUpgrade) if (take(req, socket, head)) return;
  });
  const io = new Server(http, {
    maxHttpBufferSize: MAX_EVENT_BYTES,
    cors: { origin: (origin, cb) => cb(null, isAllowedOrigin(origin)), credentials: false },
    allowRequest: (req, cb) => {
      const ok = isAllowedOrigin(req.headers.origin);
      if (!ok) {
        ctx.refusedOrigins.push(String(req.headers.origin));
        if (ctx.refusedOrigins.length > MAX_REFUSED_ORIGINS) ctx.refusedOrigins.shift();
      }
      cb(null, ok);
    },
  });
  ctx.io = io;
  installHolds(ctx);
  for (const f of FEATURES) f.install(ctx);

  io.on('connection', (socket) => {
    holdable(ctx, socket);
    socket.onAny((event, ...args) => recorder.add(socket, event, args));
    socket.use(([event], next) => {
      const held = ctx.heldEvents.get(event);
      if (held) held.push(next);
      else next();
    });
    for (const bind of ctx.socketHandlers) bind(socket);
    // Runs after every feature's checks: an event that no listener handles is
    // refused at once (an acknowledgement is answered too), so a client
    // waiting on it fails fast instead of waiting on silence.
    socket.use(([event, ...args], next) => {
      if (socket.listenerCount(event) > 0) return next();
      socket.emit('error-msg', NOT_SUPPORTED);
      const ack = args[args.length - 1];
      if (typeof ack === 'function') ack({ success: false, error: NOT_SUPPORTED });
    });
  });

  await new Promise((res, rej) => {
    http.once('error', rej);
    http.listen(port, host, () => res());
  });
  const actual = http.address().port;
  const url = `http://${host.includes(':') ? `[${host}]` : host}:${actual}`;
  if (!quiet) console.log(`Chorvia test server on ${url}${ctx.webDir ? ` serving ${ctx.webDir}` : ' (no web client found)'}`);

  const controls = createControls(ctx, () => {
    resetStore(store);
    for (const hook of ctx.resetHooks) hook();
  });

  async function close() {
    for (const hook of ctx.onClose) await hook();
    io.disconnectSockets(true);
    await new Promise((res) => io.close(() => res()));
    await new Promise((res) => http.close(() => res()));
  }

  return { url, port: actual, close, controls, io, store, ctx };
}

// Every event sent to this socket through socket.emit passes the holds first:
// the first hold of the signed-in user for that event keeps it until released.
function holdable(ctx, socket) {
  const emit = socket.emit.bind(socket);
  socket.emit = (event, ...args) => {
    const uid = socket.data.userId;
    const hold = uid ? ctx.eventHolds.find((h) => !h.caught && h.userId === uid && h.event === event) : undefined;
    if (!hold) return emit(event, ...args);
    hold.catch(() => emit(event, ...args));
    return true;
  };
}

function argValue(args, name) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const port = Number(argValue(args, '--port') || 3000);
  const web = argValue(args, '--web');
  const webDir = web ? resolve(web) : defaultWebDir();
  // Without --host: every address, both families, so that "localhost" reaches it either way.
  let server;
  const host = argValue(args, '--host');
  try {
    server = await start({ port, host: host || '::', webDir, quiet: false });
  } catch (err) {
    if (host || !['EAFNOSUPPORT', 'EADDRNOTAVAIL'].includes(err && err.code)) throw err;
    server = await start({ port, host: '0.0.0.0', webDir, quiet: false });
  }
  const stop = async () => {
    await server.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
