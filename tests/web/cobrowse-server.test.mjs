// The test chat server's Browse Together rules with real socket.io clients:
// only members of the named call act and hear, the sender's identity comes
// from its socket, values are checked; and the page proxy stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer as createHttpServer } from 'node:http';
import { serverSuite, next, noneBefore, ask } from './socket-clients.mjs';
import { readFileSync } from 'node:fs';
import { PROXY_CSP } from '../server/features/cobrowse.mjs';
import { wrappedForms } from './cobrowse-wrappers.mjs';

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

// Polls until `cond` holds (bounded only so that a failing wait ends).
async function waitFor(cond, timeout = 60000) {
  const end = Date.now() + timeout;
  while (!cond()) {
    if (Date.now() > end) throw new Error('condition never held');
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The address table shared with the page's and the shell's tests.
const ADDRESSES = JSON.parse(readFileSync(new URL('../fixtures/cobrowse-addresses.json', import.meta.url), 'utf8')).peer;

// Ann and Ben in a call with Browse Together open; Cat a member of the server outside it.
async function openSession() {
  const { users, srv, voice } = await inCall(['ann', 'ben', 'cat']);
  await join(users[0], srv.id, voice.id);
  await join(users[1], srv.id, voice.id);
  const started = next(users[1].socket, 'cobrowse-started');
  users[0].socket.emit('cobrowse-start', { channelId: voice.id, url: '', useProxy: true });
  await started;
  return { users, srv, voice };
}

// One proxy request with a fresh ticket of `u`.
async function proxyAs(u, channelId, url, headers = {}) {
  const { ticket } = await ask(u.socket, 'cobrowse-proxy-ticket', { channelId });
  assert.ok(ticket, 'a ticket for a member of the call');
  return fetch(`${server.url}/api/cobrowse-proxy?url=${encodeURIComponent(url)}&ticket=${encodeURIComponent(ticket)}`, { headers });
}

test('proxy: only for a member of a call with Browse Together open, one request per ticket', async () => {
  const { users: [ann, ben, cat], voice } = await openSession();
  const bare = (q) => fetch(`${server.url}/api/cobrowse-proxy?${q}`);
  server.controls.allowProxyOrigin(site.url);
  seenHeaders.length = 0;
  const page = encodeURIComponent(`${site.url}/page`);
  for (const [q, why] of [[`url=${page}`, 'no ticket'], [`url=${page}&ticket=forged`, 'a made-up ticket']]) {
    const r = await bare(q);
    assert.equal(r.status, 403, why);
    assert.equal(r.headers.get('content-security-policy'), PROXY_CSP);
  }
  assert.deepEqual(await ask(cat.socket, 'cobrowse-proxy-ticket', { channelId: voice.id }), { error: 'Browse Together is not open in this call.' });
  const { ticket } = await ask(ben.socket, 'cobrowse-proxy-ticket', { channelId: voice.id });
  assert.equal((await bare(`url=${page}&ticket=${ticket}`)).status, 200);
  assert.equal((await bare(`url=${page}&ticket=${ticket}`)).status, 403, 'a ticket serves once');
  // A ticket taken before the activity stopped serves nothing after.
  const late = (await ask(ben.socket, 'cobrowse-proxy-ticket', { channelId: voice.id })).ticket;
  const stopped = next(ben.socket, 'cobrowse-stopped');
  ann.socket.emit('cobrowse-stop', { channelId: voice.id });
  await stopped;
  assert.equal((await bare(`url=${page}&ticket=${late}`)).status, 403);
  assert.deepEqual(await ask(ben.socket, 'cobrowse-proxy-ticket', { channelId: voice.id }), { error: 'Browse Together is not open in this call.' });
  assert.equal(seenHeaders.length, 1);
});

test('proxy: http(s) only, no cookies either way, sandboxed HTML', async () => {
  const { users: [ann], voice } = await openSession();
  for (const url of ['javascript:alert(1)', 'file:///etc/passwd', 'chorvia://app/', '']) {
    const r = await proxyAs(ann, voice.id, url);
    assert.equal(r.status, 400, url);
    assert.equal(r.headers.get('content-security-policy'), PROXY_CSP);
  }
  server.controls.allowProxyOrigin(site.url);
  seenHeaders.length = 0;
  const r = await proxyAs(ann, voice.id, `${site.url}/page`, { Cookie: 'chorvia_session=secret' });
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
  assert.equal((await proxyAs(ann, voice.id, `${site.url}/redirect-out`)).status, 403);
});

test('proxy: no internal address in any written form, also behind a name or a redirect', async () => {
  const { users: [ann], voice } = await openSession();
  const port = new URL(site.url).port;
  server.controls.setProxyLookup({
    localhost: '127.0.0.1', 'app.localhost': '127.0.0.1', 'printer.local': '192.168.1.20', 'metadata.google.internal': '169.254.169.254',
    'router.home.arpa': '192.168.1.1', intranet: '10.1.1.1', 'mapped.test': '::ffff:127.0.0.1', 'loop.test': '127.0.0.1',
  });
  // Forms that reach the loopback site at its port, and every internal address of the shared table.
  const reaching = ['127.0.0.1', '127.1', '2130706433', '0x7f000001', '017700000001', '0x7f.0.0.1', '[::ffff:127.0.0.1]', '[::ffff:7f00:1]',
    'localhost', 'mapped.test', 'loop.test'].map((h) => `http://${h}:${port}/page`);
  const internal = ADDRESSES.filter(([url, ok]) => !ok && /^https?:/.test(url)).map(([url]) => url);
  seenHeaders.length = 0;
  for (const url of [...reaching, ...internal, `${site.url}/redirect-out`]) {
    const r = await proxyAs(ann, voice.id, url);
    const body = await r.text();
    assert.equal(r.status, 403, url);
    assert.doesNotMatch(body, /hello/, url);
  }
  assert.equal(seenHeaders.length, 0, 'the loopback site was never reached');
});

test('proxy: a name is resolved once and the checked address is the one connected to', async () => {
  const { users: [ann], voice } = await openSession();
  const port = new URL(site.url).port;
  // The first answer is a public address that answers nothing; every later one the loopback site.
  const asked = [];
  server.controls.setProxyLookup(async (host) => {
    asked.push(host);
    return [{ address: asked.length === 1 ? '198.20.0.7' : '127.0.0.1', family: 4 }];
  });
  seenHeaders.length = 0;
  const r = await proxyAs(ann, voice.id, `http://rebind.test:${port}/page`);
  assert.equal(r.status, 502);
  assert.doesNotMatch(await r.text(), /hello/);
  assert.deepEqual(asked, ['rebind.test']);
  assert.equal(seenHeaders.length, 0);

  // A name whose answers include an internal address is refused whole.
  server.controls.setProxyLookup(async () => [{ address: '93.184.216.34', family: 4 }, { address: '::1', family: 6 }]);
  assert.equal((await proxyAs(ann, voice.id, `http://mixed.test:${port}/page`)).status, 403);

  // An allowed fixture origin under a name: fetched from the resolved address, with the name as Host.
  server.controls.setProxyLookup({ 'site.test': '127.0.0.1' });
  server.controls.allowProxyOrigin(`http://site.test:${port}`);
  const ok = await proxyAs(ann, voice.id, `http://site.test:${port}/page`);
  assert.equal(ok.status, 200);
  assert.match(await ok.text(), /hello/);
  assert.equal(seenHeaders.at(-1).host, `site.test:${port}`);
});

test('proxy: reading stops at 5 MiB and the connection to the site is closed', async () => {
  const { users: [ann], voice } = await openSession();
  // A site that streams 64 MiB in 64 KiB pieces, with and without a declared length.
  const results = [];
  const big = createHttpServer((req, res) => {
    const chunk = Buffer.alloc(64 * 1024, 'a');
    const entry = { written: 0, finished: false, closedEarly: false };
    results.push(entry);
    res.writeHead(200, req.url === '/declared' ? { 'Content-Type': 'text/html', 'Content-Length': 64 * 1024 * 1024 } : { 'Content-Type': 'text/html' });
    res.on('close', () => { entry.closedEarly = !entry.finished; });
    const pump = () => {
      while (entry.written < 64 * 1024 * 1024) {
        entry.written += chunk.length;
        if (!res.write(chunk)) return res.once('drain', pump);
      }
      entry.finished = true;
      res.end();
      return undefined;
    };
    pump();
  });
  await new Promise((r) => big.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${big.address().port}`;
  server.controls.allowProxyOrigin(origin);
  try {
    for (const path of ['/streamed', '/declared']) {
      const r = await proxyAs(ann, voice.id, `${origin}${path}`);
      assert.equal(r.status, 502, path);
      assert.match(await r.text(), /The page is too large\./);
    }
    await waitFor(() => results.length === 2 && results.every((e) => e.closedEarly));
    assert.ok(results.every((e) => !e.finished && e.written < 32 * 1024 * 1024), JSON.stringify(results));
  } finally {
    big.closeAllConnections();
    await new Promise((r) => big.close(r));
  }
});

test('peers cannot send the call to an internal address', async () => {
  const { users: [ann, ben], voice } = await openSession();
  for (const [url, ok] of ADDRESSES) {
    const got = next(ann.socket, 'error-msg', 5000);
    const relayed = next(ben.socket, 'cobrowse-navigated', 5000);
    ann.socket.emit('cobrowse-navigate', { channelId: voice.id, url, useProxy: true });
    if (ok) {
      assert.equal((await relayed).payload.url, new URL(url).href, url);
    } else {
      assert.equal((await got).payload, 'That address cannot be shared.', url);
      await noneBefore(ben.socket, ['cobrowse-navigated']);
    }
  }
  // Wrapped in search redirects, once or nested: checked as it will load.
  const port = new URL(site.url).port;
  for (const url of [`http://127.0.0.1:${port}/admin`, ...ADDRESSES.filter(([u, ok]) => !ok && /^https?:/.test(u)).map(([u]) => u)]) {
    for (const w of wrappedForms(url)) {
      const got = next(ann.socket, 'error-msg', 5000);
      ann.socket.emit(w.length % 2 ? 'cobrowse-navigate' : 'cobrowse-start', { channelId: voice.id, url: w, useProxy: true });
      assert.equal((await got).payload, 'That address cannot be shared.', w);
    }
  }
  await noneBefore(ben.socket, ['cobrowse-navigated', 'cobrowse-started']);
  const unwrapped = next(ben.socket, 'cobrowse-navigated', 5000);
  ann.socket.emit('cobrowse-navigate', { channelId: voice.id, url: wrappedForms('https://example.com/a')[2], useProxy: true });
  assert.equal((await unwrapped).payload.url, 'https://example.com/a', 'relayed as it will load');
  // A start with an internal address is refused as well.
  const refused = next(ann.socket, 'error-msg');
  ann.socket.emit('cobrowse-start', { channelId: voice.id, url: 'http://[::ffff:7f00:1]/', useProxy: true });
  assert.equal((await refused).payload, 'That address cannot be shared.');
});

// A loopback site whose pages answer only when the test lets them:
// /stall waits for release(); /hop/N redirects to /hop/N-1 after `hopMs`
// (a page at 0).
async function slowSite(hopMs = 0) {
  const held = [];
  const http = createHttpServer((req, res) => {
    const hop = /^\/hop\/(\d+)$/.exec(req.url);
    if (hop) {
      setTimeout(() => {
        if (hop[1] === '0') res.end('<p>arrived</p>');
        else res.writeHead(302, { Location: `/hop/${Number(hop[1]) - 1}` }).end();
      }, hopMs);
      return;
    }
    held.push(res);
  });
  await new Promise((r) => http.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${http.address().port}`;
  server.controls.allowProxyOrigin(url);
  return {
    url,
    held,
    release: () => held.splice(0).forEach((res) => res.end('<p>late</p>')),
    close: () => {
      http.closeAllConnections();
      return new Promise((r) => http.close(r));
    },
  };
}

test('proxy: a connect that fails at once is an error page, and the server lives on', async () => {
  const { users: [ann], voice } = await openSession();
  // A name whose only address fails as soon as it is dialled (no route to it).
  server.controls.setProxyLookup({ 'noroute.test': '255.255.255.255' });
  server.controls.allowProxyOrigin('http://noroute.test:8080');
  for (let i = 0; i < 2; i++) {
    const r = await proxyAs(ann, voice.id, 'http://noroute.test:8080/page');
    assert.equal(r.status, 502);
    assert.match(await r.text(), /Network error/);
  }
  assert.ok((await ask(ann.socket, 'cobrowse-get', { channelId: voice.id })).url === '', 'still serving');
});

test('proxy limits: loads in flight per member and in all; tickets per member', async () => {
  const { users: [ann, ben, cat], srv, voice } = await openSession();
  await join(cat, srv.id, voice.id);
  const site = await slowSite();
  server.controls.setProxyLimits({ perUser: 2, total: 3 });
  try {
    const stalled = [proxyAs(ann, voice.id, `${site.url}/stall`), proxyAs(ann, voice.id, `${site.url}/stall`)];
    await waitFor(() => site.held.length === 2);
    const over = await proxyAs(ann, voice.id, `${site.url}/stall`);
    assert.equal(over.status, 429, 'a third load of one member waits its turn');
    assert.match(await over.text(), /Too many pages are loading/);
    stalled.push(proxyAs(ben, voice.id, `${site.url}/stall`));
    await waitFor(() => site.held.length === 3);
    assert.equal((await proxyAs(cat, voice.id, `${site.url}/stall`)).status, 429, 'the proxy as a whole is full');
    site.release();
    for (const r of await Promise.all(stalled)) assert.equal(r.status, 200);
    assert.equal((await proxyAs(cat, voice.id, `${site.url}/hop/0`)).status, 200, 'finished loads free their places');

    // One member asking for tickets without end evicts only their own.
    const { ticket } = await ask(ben.socket, 'cobrowse-proxy-ticket', { channelId: voice.id });
    const asked = [];
    for (let i = 0; i < 1100; i++) asked.push(ask(ann.socket, 'cobrowse-proxy-ticket', { channelId: voice.id }));
    const annTickets = (await Promise.all(asked)).map((a) => a.ticket);
    const r = await fetch(`${server.url}/api/cobrowse-proxy?url=${encodeURIComponent(`${site.url}/hop/0`)}&ticket=${encodeURIComponent(ticket)}`);
    assert.equal(r.status, 200, 'another member\'s ticket still serves');
    const first = await fetch(`${server.url}/api/cobrowse-proxy?url=${encodeURIComponent(`${site.url}/hop/0`)}&ticket=${encodeURIComponent(annTickets[0])}`);
    assert.equal(first.status, 403, 'the oldest of the asker\'s own went');
    const last = await fetch(`${server.url}/api/cobrowse-proxy?url=${encodeURIComponent(`${site.url}/hop/0`)}&ticket=${encodeURIComponent(annTickets.at(-1))}`);
    assert.equal(last.status, 200);
  } finally {
    site.release();
    await site.close();
  }
});

test('proxy: one deadline per load, over name resolution and every redirect hop', async () => {
  const { users: [ann], voice } = await openSession();
  const site = await slowSite(250);
  server.controls.setProxyLimits({ deadlineMs: 1000 });
  try {
    // A name that is never answered.
    server.controls.setProxyLookup(() => new Promise(() => {}));
    server.controls.allowProxyOrigin('http://silent.test');
    const silent = await proxyAs(ann, voice.id, 'http://silent.test/');
    assert.equal(silent.status, 502);
    assert.match(await silent.text(), /The page took too long\./);
    // Five hops of 250 ms each: within the limit one by one, not together.
    assert.equal((await proxyAs(ann, voice.id, `${site.url}/hop/2`)).status, 200);
    const slow = await proxyAs(ann, voice.id, `${site.url}/hop/5`);
    assert.equal(slow.status, 502);
    assert.match(await slow.text(), /The page took too long\./);
  } finally {
    await site.close();
  }
});
