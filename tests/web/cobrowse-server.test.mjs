// The test chat server's Browse Together rules with real socket.io clients:
// only members of the named call act and hear, the sender's identity comes
// from its socket, values are checked; and the page proxy stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer as createHttpServer } from 'node:http';
import { serverSuite, next, noneBefore, ask } from './socket-clients.mjs';
import { PROXY_CSP } from '../server/features/cobrowse.mjs';

let server;
const { user } = serverSuite((started) => {
  server = started;
});

// A site on loopback that records the headers it was sent.
let site;
const seenHeaders = [];
before(async () => {
  const http = createHttpServer((req, res) => {
    seenHeaders.push(req.headers);
    if (req.url === '/redirect-out') {
      res.writeHead(302, { Location: 'http://127.0.0.2:9/private' });
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html', 'Set-Cookie': 'sid=secret' });
    res.end('<html><head><title>Site</title></head><body><p>hello</p></body></html>');
  });
  await new Promise((r) => http.listen(0, '127.0.0.1', r));
  site = { url: `http://127.0.0.1:${http.address().port}`, close: () => new Promise((r) => http.close(r)) };
});
after(() => site.close());

async function inCall(names) {
  const users = [];
  for (const n of names) users.push(await user(n));
  const c = server.controls;
  const srv = c.createServer(users[0].id, { name: 'Guild' });
  for (const u of users.slice(1)) c.addMember(srv.id, u.id);
  const voice = srv.categories[1].channels[0];
  return { users, srv, voice };
}

async function join(u, serverId, channelId) {
  const got = next(u.socket, 'voice-channel-joined');
  u.socket.emit('join-voice', { serverId, channelId });
  assert.equal((await got).event, 'voice-channel-joined');
}

test('sessions: members of the call only; identity from the socket; checked values', async () => {
  const { users: [ann, ben, cat], srv, voice } = await inCall(['ann', 'ben', 'cat']);
  await join(ann, srv.id, voice.id);
  await join(ben, srv.id, voice.id);
  // Cat is a member of the server but not in the call.

  const started = next(ben.socket, 'cobrowse-started');
  ann.socket.emit('cobrowse-start', { channelId: voice.id, url: '', useProxy: true, hostId: ben.id, hostName: 'forged' });
  assert.deepEqual((await started).payload, { channelId: voice.id, hostId: ann.id, hostName: 'ann', url: '', useProxy: true });

  // Someone outside the call can neither act nor read.
  cat.socket.emit('cobrowse-navigate', { channelId: voice.id, url: 'https://example.com/', useProxy: true });
  cat.socket.emit('cobrowse-stop', { channelId: voice.id });
  assert.ok(!(await ask(cat.socket, 'cobrowse-get', { channelId: voice.id })));
  await noneBefore(ben.socket, ['cobrowse-navigated', 'cobrowse-stopped']);

  // Addresses: empty or http(s) only.
  for (const url of ['javascript:alert(1)', 'file:///etc/passwd', 'chorvia://app/', 'data:text/html,x', 42, 'x'.repeat(5000)]) {
    const refused = next(ann.socket, 'error-msg');
    ann.socket.emit('cobrowse-navigate', { channelId: voice.id, url, useProxy: true });
    assert.equal((await refused).payload, 'That address cannot be shared.', String(url).slice(0, 40));
  }
  const nav = next(ben.socket, 'cobrowse-navigated');
  ann.socket.emit('cobrowse-navigate', { channelId: voice.id, url: 'https://Example.com/a', useProxy: false, hostName: 'forged' });
  assert.deepEqual((await nav).payload, { channelId: voice.id, hostName: 'ann', url: 'https://example.com/a', useProxy: false });
  assert.deepEqual(await ask(ben.socket, 'cobrowse-get', { channelId: voice.id }),
    { channelId: voice.id, hostId: ann.id, hostName: 'ann', url: 'https://example.com/a', useProxy: false });

  // Numbers must be finite; anchors small; identity of cursors and input from the socket.
  ann.socket.emit('cobrowse-scroll', { channelId: voice.id, ry: 'NaN' });
  ann.socket.emit('cobrowse-cursor', { channelId: voice.id, rx: null, ry: 1 });
  await noneBefore(ben.socket, ['cobrowse-scrolled', 'cobrowse-cursor-moved']);
  const scrolled = next(ben.socket, 'cobrowse-scrolled');
  ann.socket.emit('cobrowse-scroll', { channelId: voice.id, ry: 7, anchor: { tag: 'p', txt: 'x'.repeat(3000) } });
  assert.deepEqual((await scrolled).payload, { channelId: voice.id, ry: 1, anchor: null });
  const moved = next(ben.socket, 'cobrowse-cursor-moved');
  ann.socket.emit('cobrowse-cursor', { channelId: voice.id, rx: 0.5, ry: 0.25, anchor: { tag: 'a', href: '/x' }, userId: ben.id, username: 'x', color: 'red;x' });
  assert.deepEqual((await moved).payload, {
    channelId: voice.id, userId: ann.id, username: 'ann', color: '#5865F2', rx: 0.5, ry: 0.25, anchor: { tag: 'a', href: '/x' },
  });
  const input = next(ben.socket, 'cobrowse-input');
  ann.socket.emit('cobrowse-input', { channelId: voice.id, value: 'q'.repeat(400), submit: 'yes', anchor: null, byUserId: ben.id });
  const ip = (await input).payload;
  assert.equal(ip.value.length, 300);
  assert.equal(ip.submit, false);
  assert.equal(ip.byUserId, ann.id);
  const media = next(ben.socket, 'cobrowse-media');
  ann.socket.emit('cobrowse-media', { channelId: voice.id, action: '<b>', time: Infinity, paused: 'no', rate: -1 });
  assert.deepEqual((await media).payload, { channelId: voice.id, action: 'sync', time: 0, paused: false, rate: 1, byUserId: ann.id });

  // Stop reaches the whole call and ends the session; an emptied call forgets it.
  const stopped = next(ben.socket, 'cobrowse-stopped');
  ann.socket.emit('cobrowse-stop', { channelId: voice.id });
  assert.deepEqual((await stopped).payload, { channelId: voice.id });
  assert.ok(!(await ask(ann.socket, 'cobrowse-get', { channelId: voice.id })));
  ann.socket.emit('cobrowse-start', { channelId: voice.id, url: 'https://example.com/' });
  await next(ben.socket, 'cobrowse-started');
  for (const u of [ann, ben]) {
    u.socket.emit('leave-voice');
    await ask(u.socket, 'cobrowse-get', { channelId: voice.id }); // answered after the leave
  }
  assert.equal(server.controls.cobrowseSession(voice.id), null);
});

test('proxy stand-in: http(s) only, no private targets unless allowed, no cookies either way, sandboxed HTML', async () => {
  const proxy = (url, headers = {}) => fetch(`${server.url}/api/cobrowse-proxy?url=${encodeURIComponent(url)}`, { headers });
  for (const url of ['javascript:alert(1)', 'file:///etc/passwd', 'chorvia://app/', '']) {
    const r = await proxy(url);
    assert.equal(r.status, 400, url);
    assert.equal(r.headers.get('content-security-policy'), PROXY_CSP);
  }
  // Loopback and private addresses are refused until a test allows the origin.
  assert.equal((await proxy(`${site.url}/`)).status, 403);
  for (const url of ['http://10.0.0.1/', 'http://192.168.1.1/', 'http://[::1]/', 'http://169.254.169.254/latest/meta-data/']) {
    assert.equal((await proxy(url)).status, 403, url);
  }
  server.controls.allowProxyOrigin(site.url);
  seenHeaders.length = 0;
  const r = await proxy(`${site.url}/page`, { Cookie: 'chorvia_session=secret' });
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(r.headers.get('content-security-policy'), PROXY_CSP);
  assert.equal(r.headers.get('set-cookie'), null);
  const html = await r.text();
  assert.match(html, /<base href="http:\/\/127\.0\.0\.1:\d+\/page">/);
  assert.match(html, /chorvia-cobrowse-loaded/);
  assert.equal(seenHeaders.length, 1);
  assert.equal(seenHeaders[0].cookie, undefined);
  // A redirect to a private address is followed only as far as the rules allow.
  assert.equal((await proxy(`${site.url}/redirect-out`)).status, 403);
});
