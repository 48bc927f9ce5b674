// socket.io clients of the test chat server for server-side rule tests:
// sign-up, the next of some events, silence, proof that nothing came,
// acknowledged requests, servers to act on, and one test server per suite.
import { before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { io as connect } from 'socket.io-client';
import { start } from '../server/index.mjs';

export function clientPool(getServer) {
  const clients = [];

  function client() {
    // A loaded machine may take a while to accept the connection.
    const c = connect(getServer().url, { transports: ['websocket'], reconnection: false, timeout: 60000 });
    clients.push(c);
    return c;
  }

  async function user(name) {
    const socket = client();
    // Generous: a loaded machine hashes passwords slowly.
    const ok = next(socket, 'auth-success', 30000);
    socket.emit('auth-register', { username: name, password: 'secret12' });
    const { event, payload } = await ok;
    assert.equal(event, 'auth-success', `${name} could not register`);
    return { socket, id: payload.self.id, name };
  }

  // A second socket of an existing user (signed in with the same password).
  async function secondSocket(u) {
    const socket = client();
    const ok = next(socket, 'auth-success');
    socket.emit('auth-login', { username: u.name, password: 'secret12' });
    await ok;
    return socket;
  }

  const closeAll = () => {
    for (const c of clients.splice(0)) c.close();
  };

  return { client, user, secondSocket, closeAll };
}

/**
 * One test server for a suite: started before its tests, reset with every
 * client closed before each test, stopped after them. `onStart` receives it.
 */
export function serverSuite(onStart) {
  let server;
  const pool = clientPool(() => server);
  before(async () => {
    server = await start({ port: 0 });
    onStart(server);
  });
  after(async () => {
    pool.closeAll();
    await server.close();
  });
  beforeEach(() => {
    pool.closeAll();
    server.controls.reset();
  });
  return pool;
}

// The next of the given events (first wins), or { event: 'timeout' } when
// none came in time (generous: it bounds only a failing wait).
export function next(socket, events, timeout = 60000, accept = () => true) {
  const list = Array.isArray(events) ? events : [events];
  return new Promise((resolve) => {
    const handlers = [];
    const done = (result) => {
      list.forEach((e, i) => socket.off(e, handlers[i]));
      clearTimeout(timer);
      resolve(result);
    };
    const timer = setTimeout(() => done({ event: 'timeout' }), timeout);
    list.forEach((ev) => {
      const h = (payload) => {
        if (accept(ev, payload)) done({ event: ev, payload });
      };
      handlers.push(h);
      socket.on(ev, h);
    });
  });
}

// Takes in every event already on its way to the socket: the server answers
// in order, so earlier broadcasts arrive before this acknowledgement.
export const settle = (u) => new Promise((resolve) => u.socket.emit('leave-server', { serverId: '' }, resolve));

// Nothing of the given events within a short time.
export async function silent(socket, events, ms = 250) {
  const got = await next(socket, events, ms);
  assert.equal(got.event, 'timeout', `unexpected ${got.event}: ${JSON.stringify(got.payload)}`);
}

/**
 * Proof that none of `events` reached `socket` from anything the server did
 * before this call: a round trip on the same connection (the server answers
 * in order) must come back with none of them seen first.
 */
export async function noneBefore(socket, events) {
  const seen = [];
  const handlers = events.map((e) => {
    const h = (payload) => seen.push([e, payload]);
    socket.on(e, h);
    return h;
  });
  const back = next(socket, 'dm-threads', 60000);
  socket.emit('get-dm-threads');
  assert.equal((await back).event, 'dm-threads');
  events.forEach((e, i) => socket.off(e, handlers[i]));
  assert.deepEqual(seen, []);
}

export async function createServer(owner, name = 'Guild') {
  const got = next(owner.socket, ['server-created', 'error-msg']);
  owner.socket.emit('create-server', { name, icon: '' });
  const r = await got;
  assert.equal(r.event, 'server-created', JSON.stringify(r.payload));
  return r.payload;
}

export async function join(u, code) {
  const got = next(u.socket, ['server-joined', 'error-msg']);
  u.socket.emit('join-server-code', { code });
  return got;
}

// An acknowledged request; answers the acknowledgement, or 'no answer' after the time limit.
export function ask(socket, event, payload, timeout = 5000) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve('no answer'), timeout);
    socket.emit(event, payload, (answer) => {
      clearTimeout(timer);
      resolve(answer);
    });
  });
}
