// The local test chat server: accounts, sign-in, presence and its HTTP side,
// driven by real socket.io clients on loopback.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { io as connect } from 'socket.io-client';
import { start, MAX_EVENT_BYTES } from '../server/index.mjs';

let server;
const clients = [];

before(async () => {
  server = await start({ port: 0 });
});
after(async () => {
  for (const c of clients) c.close();
  await server.close();
});
beforeEach(() => {
  for (const c of clients.splice(0)) c.close();
  server.controls.reset();
});

function client(opts = {}) {
  const c = connect(server.url, { transports: ['websocket'], reconnection: false, ...opts });
  clients.push(c);
  return c;
}

function next(socket, ...events) {
  return new Promise((resolve) => {
    const handlers = events.map((ev) => {
      const h = (payload) => {
        events.forEach((e, i) => socket.off(e, handlers[i]));
        resolve({ event: ev, payload });
      };
      socket.on(ev, h);
      return h;
    });
  });
}

async function register(username, password = 'secret1', customStatus = '') {
  const c = client();
  const answer = next(c, 'auth-success', 'auth-error');
  c.emit('auth-register', { username, password, customStatus });
  return { socket: c, ...(await answer) };
}

test('registration checks its input and answers auth-success', async () => {
  const bad = [
    [{ username: 'a', password: 'secret1' }, /2 to 24/],
    [{ username: 'x'.repeat(25), password: 'secret1' }, /2 to 24/],
    [{ username: 'bad\u0007name', password: 'secret1' }, /control/],
    [{ username: 'alice', password: '12345' }, /at least 6/],
    [{ username: 'alice', password: 'secret1', customStatus: 's'.repeat(36) }, /35/],
    [{ username: 42, password: 'secret1' }, /username/i],
    [null, /username/i],
  ];
  for (const [payload, re] of bad) {
    const c = client();
    const answer = next(c, 'auth-success', 'auth-error');
    c.emit('auth-register', payload);
    const got = await answer;
    assert.equal(got.event, 'auth-error', JSON.stringify(payload));
    assert.match(got.payload, re);
  }
  const ok = await register('  Alice  ', 'secret1', ' busy ');
  assert.equal(ok.event, 'auth-success');
  const p = ok.payload;
  assert.match(p.self.id, /^usr_\d+_[0-9a-z]{5}$/);
  assert.equal(p.self.username, 'Alice');
  assert.equal(p.self.customStatus, 'busy');
  assert.equal(p.self.passwordHash, undefined, 'no secret in the account');
  assert.ok(p.token.length >= 40);
  assert.ok(p.permissionsList.some((x) => x.id === 'MANAGE_CHANNELS'));
  assert.deepEqual(p.users.map((u) => u.id), [p.self.id]);
  assert.ok(p.allUsers.every((u) => u.passwordHash === undefined));
  assert.deepEqual(p.servers, []);
  const dup = await register('ALICE');
  assert.equal(dup.event, 'auth-error');
  assert.match(dup.payload, /taken/);
});

test('login and token sign-in; bad credentials and tokens refused', async () => {
  const reg = await register('bob', 'hunter22');
  const account = server.store.accounts.get(reg.payload.self.id);
  assert.match(account.passwordHash, /^scrypt\$/);
  assert.ok(!account.passwordHash.includes('hunter22'));
  assert.ok(![...server.store.sessions.keys()].includes(reg.payload.token), 'tokens are kept hashed');

  const cases = [
    ['auth-login', { username: 'bob', password: 'wrong' }, 'auth-error'],
    ['auth-login', { username: 'nobody', password: 'hunter22' }, 'auth-error'],
    ['auth-login', { username: ' BOB ', password: 'hunter22' }, 'auth-success'],
    ['auth-token', { token: 'made-up' }, 'auth-required'],
    ['auth-token', {}, 'auth-required'],
    ['auth-token', { token: reg.payload.token }, 'auth-success'],
    ['auth-google', { idToken: 'x' }, 'auth-error'],
  ];
  for (const [event, payload, want] of cases) {
    const c = client();
    const answer = next(c, 'auth-success', 'auth-error', 'auth-required');
    c.emit(event, payload);
    assert.equal((await answer).event, want, `${event} ${JSON.stringify(payload)}`);
  }
});

test('events before sign-in get auth-required; silent mode leaves tokens unanswered', async () => {
  const c = client();
  const answer = next(c, 'auth-required');
  c.emit('create-server', { name: 'x' });
  assert.equal((await answer).event, 'auth-required');

  const reg = await register('carol');
  server.controls.setSilentAuth(true);
  const c2 = client();
  let answered = false;
  c2.on('auth-success', () => (answered = true));
  c2.on('auth-required', () => (answered = true));
  c2.emit('auth-token', { token: reg.payload.token });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(answered, false);
  assert.equal(server.controls.emitted('auth-token').length, 1, 'the emit was recorded');
});

test('presence: others see connects and the last disconnect', async () => {
  const a = await register('dave');
  const seen = next(a.socket, 'user-connected');
  const b = await register('erin');
  const connected = await seen;
  assert.equal(connected.payload.user.id, b.payload.self.id);
  assert.equal(connected.payload.user.passwordHash, undefined);
  assert.deepEqual(new Set(b.payload.users.map((u) => u.id)), new Set([a.payload.self.id, b.payload.self.id]));

  // A second socket of the same user neither announces nor ends the presence.
  const b2 = client();
  const b2ok = next(b2, 'auth-success');
  b2.emit('auth-token', { token: b.payload.token });
  await b2ok;
  let gone = null;
  a.socket.on('user-disconnected', (id) => (gone = id));
  b2.close();
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(gone, null);
  b.socket.close();
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(gone, b.payload.self.id);
});

test('controls reach a user: emit, drop with reconnect, seeded servers', async () => {
  const a = await register('frank');
  const uid = a.payload.self.id;
  const got = next(a.socket, 'error-msg');
  server.controls.emitToUser(uid, 'error-msg', 'nope');
  assert.equal((await got).payload, 'nope');

  const srv = server.controls.createServer(uid, { name: 'Home' });
  const c = client({ reconnection: true, reconnectionDelay: 50 });
  const first = next(c, 'auth-success');
  c.emit('auth-token', { token: a.payload.token });
  const payload = (await first).payload;
  assert.deepEqual(payload.servers.map((s) => s.id), [srv.id]);
  assert.ok(payload.servers[0].categories[0].channels.some((ch) => ch.type === 'text'));

  const reconnected = next(c, 'connect');
  server.controls.dropUser(uid);
  await reconnected;
  assert.equal(c.connected, true, 'the client reconnected by itself');
});

test('HTTP side: app version, CORS, origins and buffer size', async () => {
  const res = await fetch(`${server.url}/api/app-version`, { headers: { Origin: 'chorvia://app' } });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('access-control-allow-origin'), 'chorvia://app');
  assert.ok((await res.json()).buildHash);
  const foreign = await fetch(`${server.url}/api/app-version`, { headers: { Origin: 'https://evil.example' } });
  assert.equal(foreign.headers.get('access-control-allow-origin'), null);

  // A socket from a foreign page origin is refused; the shell's origin is accepted.
  const refused = client({ extraHeaders: { Origin: 'https://evil.example' } });
  const r1 = await next(refused, 'connect', 'connect_error');
  assert.equal(r1.event, 'connect_error');
  const accepted = client({ extraHeaders: { Origin: 'chorvia://app' } });
  assert.equal((await next(accepted, 'connect', 'connect_error')).event, 'connect');

  assert.ok(MAX_EVENT_BYTES >= 64 * 1024 * 1024);
  const a = await register('gina');
  const big = 'x'.repeat(40 * 1024 * 1024);
  server.controls.clearEmitted();
  const ack = new Promise((resolve) => a.socket.emit('big-test', { data: big }, resolve));
  await Promise.race([ack, new Promise((r) => setTimeout(r, 4000))]);
  const rec = server.controls.emitted('big-test');
  assert.equal(rec.length, 1, 'a 40 MB event arrives');
  assert.equal(rec[0].args[0].data.length, big.length);
});

test('static files never leave the web folder', async () => {
  const { fileFor } = await import('../server/http.mjs');
  const { mkdtempSync, writeFileSync, mkdirSync, rmSync } = await import('node:fs');
  const { join } = await import('node:path');
  const { tmpdir } = await import('node:os');
  const dir = mkdtempSync(join(tmpdir(), 'chorvia-static-'));
  try {
    mkdirSync(join(dir, 'web'));
    writeFileSync(join(dir, 'web', 'index.html'), 'x');
    writeFileSync(join(dir, 'secret.txt'), 'no');
    const web = join(dir, 'web');
    const cases = [
      ['/', join(web, 'index.html')],
      ['/index.html', join(web, 'index.html')],
      ['/../secret.txt', null],
      ['/%2e%2e/secret.txt', null],
      ['/..%2fsecret.txt', null],
      ['/%00', null],
      ['/%E0%A4%A', null],
      ['/missing.js', null],
    ];
    for (const [path, want] of cases) assert.equal(fileFor(web, path), want, path);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
