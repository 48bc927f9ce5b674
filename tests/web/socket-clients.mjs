// socket.io clients of the test chat server for server-side rule tests:
// sign-up, the next of some events, silence, acknowledged requests, and servers to act on.
import assert from 'node:assert/strict';
import { io as connect } from 'socket.io-client';

export function clientPool(getServer) {
  const clients = [];

  function client() {
    const c = connect(getServer().url, { transports: ['websocket'], reconnection: false });
    clients.push(c);
    return c;
  }

  async function user(name) {
    const socket = client();
    const ok = next(socket, 'auth-success');
    socket.emit('auth-register', { username: name, password: 'secret12' });
    const { payload } = await ok;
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

// The next of the given events (first wins), or { event: 'timeout' }.
export function next(socket, events, timeout = 2000, accept = () => true) {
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

// Nothing of the given events within a short time.
export async function silent(socket, events, ms = 250) {
  const got = await next(socket, events, ms);
  assert.equal(got.event, 'timeout', `unexpected ${got.event}: ${JSON.stringify(got.payload)}`);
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
