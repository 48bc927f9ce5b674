// The local test chat server: accounts, sign-in, presence and its HTTP side,
// driven by real socket.io clients on loopback.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { io as connect } from 'socket.io-client';
import { start, MAX_EVENT_BYTES, NOT_SUPPORTED } from '../server/index.mjs';
import { recordable, MAX_RECORDED_TEXT } from '../server/recorder.mjs';

let server;
const clients = [];

before(async () => {
  server = await start({ port: 0, recordEvents: true });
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

// Polls a condition of the server's own state until it holds.
async function waitFor(cond, timeout = 10000) {
  const end = Date.now() + timeout;
  while (!cond()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 20));
  }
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

test('events before sign-in get auth-required; a silent server holds token sign-ins until it answers again', async () => {
  const c = client();
  const answer = next(c, 'auth-required');
  c.emit('create-server', { name: 'x' });
  assert.equal((await answer).event, 'auth-required');

  const reg = await register('carol');
  server.controls.setSilentAuth(true);
  const c2 = client();
  const events = [];
  c2.on('auth-success', () => events.push('auth-success'));
  c2.on('auth-required', () => events.push('auth-required'));
  c2.emit('auth-token', { token: reg.payload.token });
  const gone = client();
  gone.emit('auth-token', { token: reg.payload.token });
  await waitFor(() => server.controls.emitted('auth-token').length === 2);
  gone.close();
  await waitFor(() => server.controls.online().length === 1);
  assert.deepEqual(events, [], 'held');
  const released = next(c2, 'auth-success');
  server.controls.setSilentAuth(false);
  await released;
  assert.deepEqual(events, ['auth-success'], 'answered once released');
});

test('an event no feature handles is refused at once; handled ones are not', async () => {
  const a = await register('ivy');
  // A feature bound after the built-in ones (as later features are) is reached.
  server.io.on('connection', (sock) => sock.on('late-feature', (p, ack) => ack({ success: true, echo: p })));
  const late = client();
  const ok = next(late, 'auth-success');
  late.emit('auth-token', { token: a.payload.token });
  await ok;
  assert.deepEqual(await new Promise((r) => late.emit('late-feature', 1, r)), { success: true, echo: 1 });

  // Requests of the client that no feature of this server handles (yet): the
  // ones its own socket has no listener for, and a name no feature will ever have.
  const own = server.io.sockets.sockets.get(server.controls.socketIdsOf(a.payload.self.id)[0]);
  const CLIENT_REQUESTS = ['kick-user', 'ban-user', 'send-dm', 'get-dm-threads', 'get-friends', 'toggle-reaction', 'watch-party-start'];
  const unhandled = [...CLIENT_REQUESTS.filter((e) => own.listenerCount(e) === 0), 'no-such-request'];
  for (const event of unhandled) {
    const refused = next(a.socket, 'error-msg');
    a.socket.emit(event, { serverId: 'x' });
    assert.equal((await refused).payload, NOT_SUPPORTED, event);
  }
  const ack = await new Promise((r) => a.socket.emit('no-such-request', {}, r));
  assert.deepEqual(ack, { success: false, error: NOT_SUPPORTED });
  // A handled event is answered by its feature, not by the fallback.
  const answered = next(a.socket, 'error-msg');
  a.socket.emit('create-server', { name: '' });
  assert.match((await answered).payload, /server name/);
  // Before sign-in the sign-in rule answers first.
  const anon = client();
  const first = next(anon, 'auth-required', 'error-msg');
  anon.emit('kick-user', {});
  assert.equal((await first).event, 'auth-required');
});

test('sign-out revokes the token: it signs in nowhere again', async () => {
  const reg = await register('jay');
  const token = reg.payload.token;
  // A second tab on the same session is signed out with it.
  const tab = client();
  const tabOk = next(tab, 'auth-success');
  tab.emit('auth-token', { token });
  await tabOk;
  const other = await register('kim');
  const offline = next(other.socket, 'user-disconnected');
  const told = next(tab, 'auth-required');
  const answer = await new Promise((r) => reg.socket.emit('auth-logout', { token }, r));
  assert.deepEqual(answer, { success: true });
  await told;
  assert.equal((await offline).payload, reg.payload.self.id, 'no socket of the user is left signed in');
  assert.deepEqual(server.controls.online(), [other.payload.self.id]);
  const again = client();
  const refused = next(again, 'auth-success', 'auth-required');
  again.emit('auth-token', { token });
  assert.equal((await refused).event, 'auth-required');
  assert.deepEqual(await new Promise((r) => again.emit('auth-logout', { token }, r)), { success: false, error: 'That session has already ended.' });
  // The password still signs in, with a new token.
  const login = client();
  const fresh = next(login, 'auth-success');
  login.emit('auth-login', { username: 'jay', password: 'secret1' });
  assert.notEqual((await fresh).payload.token, token);
});

test('recording: off unless asked, bounded, passwords never kept', async () => {
  const quiet = await start({ port: 0 });
  try {
    const c = connect(quiet.url, { transports: ['websocket'], reconnection: false });
    clients.push(c);
    const ok = next(c, 'auth-success');
    c.emit('auth-register', { username: 'quiet', password: 'secret1' });
    await ok;
    assert.deepEqual(quiet.controls.emitted(), [], 'a server started without recording keeps nothing');
    quiet.controls.recordEvents(3);
    for (let i = 0; i < 5; i++) c.emit('create-server', { name: `s${i}` });
    c.emit('auth-login', { username: 'quiet', password: 'hunter22' });
    await waitFor(() => quiet.controls.emitted('auth-login').length === 1);
    const kept = quiet.controls.emitted();
    assert.deepEqual(kept.map((e) => e.event), ['create-server', 'create-server', 'auth-login'], 'the newest 3');
    assert.deepEqual(kept[2].args, [{ username: 'quiet', password: '[redacted]' }]);
    assert.ok(!JSON.stringify(kept).includes('hunter22'));
  } finally {
    await quiet.close();
  }
  const long = 'y'.repeat(MAX_RECORDED_TEXT + 1);
  const cases = [
    ['short', 'short'],
    [long, `${long.slice(0, 256)}… [${long.length} chars]`],
    [{ newPassword: 'x', nested: { password: 'y', keep: 1 } }, { newPassword: '[redacted]', nested: { password: '[redacted]', keep: 1 } }],
    [[1, () => {}, null], [1, undefined, null]],
    [Buffer.alloc(5), '[5 bytes]'],
  ];
  for (const [input, want] of cases) assert.deepEqual(recordable(input), want);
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

  // The server ending the socket itself is a different disconnect for the client.
  const again = next(c, 'auth-success');
  c.emit('auth-token', { token: a.payload.token });
  await again;
  const ended = next(c, 'disconnect');
  server.controls.disconnectUser(uid);
  assert.equal((await ended).payload, 'io server disconnect');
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

  // An event of 40 MB arrives whole; one above the limit ends only its own connection.
  const a = await register('gina');
  const bystander = await register('hal');
  server.controls.clearEmitted();
  const answer = await new Promise((resolve) => a.socket.emit('big-test', { data: 'x'.repeat(40 * 1024 * 1024) }, resolve));
  assert.deepEqual(answer, { success: false, error: NOT_SUPPORTED });
  const rec = server.controls.emitted('big-test');
  assert.equal(rec.length, 1);
  assert.match(rec[0].args[0].data, /… \[41943040 chars\]$/, 'kept as its head and length');
  const closed = next(a.socket, 'disconnect');
  a.socket.emit('big-test', { data: 'x'.repeat(MAX_EVENT_BYTES) });
  assert.equal((await closed).payload, 'transport close');
  const still = next(bystander.socket, 'error-msg');
  server.controls.emitToUser(bystander.payload.self.id, 'error-msg', 'still here');
  assert.equal((await still).payload, 'still here');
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
