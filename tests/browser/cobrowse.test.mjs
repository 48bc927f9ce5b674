// Browse Together end to end: two users in a call through the test server,
// pages from the fixture site on its own origin (a public-looking name that
// resolves to loopback), in proxy and direct
// mode in a plain browser and in native mode with a stand-in of the shell's
// bridge; late joiners, other channels and hostile peers.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { io as connect } from 'socket.io-client';
import { waitShown, isShown } from './helpers.mjs';
import { domTraces } from './chat-helpers.mjs';
import { openMediaBrowser, startCallServer, signedInPage } from './call-helpers.mjs';
import { startFixtureServer, FIXTURE_NAME, FIXTURE_RESOLVER_ARG } from './cobrowse-helpers.mjs';
import { applyScrollScript, renderCursorScript, applyInputScript, applyMediaScript } from '../../web/src/activities/cobrowse-rules.js';

let server;
let site;
let fixture;
const browsers = [];
const sockets = [];

before(async () => {
  [server, fixture] = await Promise.all([startCallServer(), startFixtureServer()]);
  site = fixture.named;
});
after(async () => {
  await server?.close();
  await fixture?.close();
});
beforeEach(() => {
  server.controls.reset();
  server.controls.setProxyLookup({ [FIXTURE_NAME]: '127.0.0.1' });
  server.controls.allowProxyOrigin(site.url);
});
afterEach(async () => {
  for (const s of sockets.splice(0)) s.close();
  for (const b of browsers.splice(0)) await b.close();
});

// Stand-in of the shell's bridge: records every call in window.__bridgeCalls;
// the co-browse commands answer null (cobrowse_open rejects while
// window.__failOpen is set, and answers only on window.__releaseOpen() while
// window.__holdOpen is set), the version answers 9.
const NATIVE_BRIDGE = `(() => {
  window.__bridgeCalls = [];
  const invoke = (name, args) => {
    window.__bridgeCalls.push({ name, args });
    if (name === 'get_native_shell_version') return Promise.resolve(9);
    if (name === 'cobrowse_open' && window.__failOpen) return Promise.reject('Failed to dispatch child WebView2 open: test');
    if (name === 'cobrowse_open' && window.__holdOpen) return new Promise((r) => { window.__releaseOpen = () => r(null); });
    if (name.startsWith('cobrowse_')) return Promise.resolve(null);
    return Promise.reject('Unknown command: ' + name);
  };
  Object.defineProperty(window, '__CHORVIA__', { value: Object.freeze({ core: Object.freeze({ invoke }) }) });
})();`;

async function seed(names) {
  const c = server.controls;
  const users = [];
  for (const n of names) users.push(await c.createUser({ username: n, password: 'secret12' }));
  const srv = c.createServer(users[0].id, { name: 'Browsers' });
  for (const u of users.slice(1)) c.addMember(srv.id, u.id);
  return { users, srv, voice: srv.categories[1].channels[0] };
}

async function pageFor(name, { shell = false } = {}) {
  const initScripts = [];
  if (shell) {
    initScripts.push(NATIVE_BRIDGE);
    initScripts.push(`if (!localStorage.getItem('chorvia_server_url')) localStorage.setItem('chorvia_server_url', ${JSON.stringify(server.url)});`);
  }
  initScripts.push('window.__pwned = undefined;');
  // Sandboxed frames stay in the page's process: Playwright's frame bookkeeping
  // asserts when a burst of navigations moves such a frame between processes.
  const b = await openMediaBrowser(server, { allowHosts: [site.host], initScripts, disableFeatures: ['IsolateSandboxedIframes'], args: [FIXTURE_RESOLVER_ARG] });
  browsers.push(b);
  const page = await signedInPage(b, server, name);
  return { page, browser: b };
}

async function joinByClick(page, channelId) {
  await page.click(`[data-channel-id="${channelId}"]`);
  await waitShown(page, 'call-stage-screen', 30000);
  await page.waitForFunction((id) => !!document.querySelector('#stage-activities-btn') && getComputedStyle(document.getElementById('stage-activities-btn')).display !== 'none', channelId);
}

async function openCoBrowse(page) {
  await page.click('#stage-activities-btn');
  await page.click('#stage-cobrowse-btn');
  await waitShown(page, 'cobrowse-stage');
  await waitShown(page, 'cobrowse-home-hub');
}

async function go(page, text) {
  await page.fill('#cobrowse-url-input', text);
  await page.press('#cobrowse-url-input', 'Enter');
}

// The frame in front, as the page shows it.
async function frontFrame(page) {
  const id = await page.waitForFunction(() => {
    const f = ['cobrowse-iframe', 'cobrowse-iframe-buffer'].map((i) => document.getElementById(i))
      .find((e) => e.style.display !== 'none' && e.style.opacity !== '0');
    return f ? f.id : null;
  });
  return (await page.$(`#${await id.jsonValue()}`)).contentFrame();
}

async function waitFrameText(page, text, timeout = 15000) {
  const end = Date.now() + timeout;
  let last = '';
  while (Date.now() < end) {
    try {
      const f = await frontFrame(page);
      last = await f.evaluate(() => (document.body ? document.body.textContent : ''));
      if (last.includes(text)) return f;
    } catch {
      /* the frame is being replaced */
    }
    await page.waitForTimeout(100);
  }
  const frames = await page.evaluate(() => ['cobrowse-iframe', 'cobrowse-iframe-buffer'].map((i) => {
    const f = document.getElementById(i);
    return `${i} style=${f.getAttribute('style')} src=${f.getAttribute('src')} srcdoc=${(f.getAttribute('srcdoc') || '').length}`;
  }));
  throw new Error(`frame never showed "${text}"; last: ${last.slice(0, 200)}; ${frames.join(' | ')}`);
}

const emitted = (event) => server.controls.emitted(event);

test('proxy mode: a search shows on both, scroll and cursor reach the other, Exit closes for both', async () => {
  const { users: [, ben], voice } = await seed(['ann', 'ben']);
  const { page: a } = await pageFor('ann');
  const { page: b } = await pageFor('ben');
  await joinByClick(a, voice.id);
  await joinByClick(b, voice.id);

  await openCoBrowse(a);
  await waitShown(b, 'cobrowse-stage');
  await waitShown(b, 'cobrowse-home-hub');
  assert.equal(await isShown(a, 'activities-launcher-popover'), false, 'a card closes the launcher');
  await a.waitForFunction(() => document.getElementById('stage-activities-btn').classList.contains('active'));

  await go(a, `${site.url}/search.html?q=cats`);
  await waitFrameText(a, 'Results for: cats');
  const fb = await waitFrameText(b, 'Results for: cats');
  assert.equal(await b.evaluate(() => document.getElementById('btn-cobrowse-proxy-toggle').textContent), '🚀 Proxy Mode');
  // The proxied page runs without the client's origin.
  assert.equal(await fb.evaluate(() => { try { return String(window.parent.localStorage.length); } catch (e) { return 'blocked'; } }), 'blocked');

  // A page scrolling by itself moves nobody's; the user's wheel in A's page moves B's.
  const fa = await frontFrame(a);
  await fa.evaluate(() => window.scrollTo(0, 300));
  await fa.waitForFunction(() => window.scrollY === 300);
  await fa.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await a.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  const viewBox = await (await a.$('#cobrowse-viewport-wrap')).boundingBox();
  await a.mouse.move(viewBox.x + viewBox.width / 2, viewBox.y + viewBox.height / 2);
  assert.equal(emitted('cobrowse-scroll').length, 0, 'the page\'s own scroll was not shared');
  await a.mouse.wheel(0, 800);
  await fb.waitForFunction(() => window.scrollY > 500);
  // A's mouse over the page draws A's cursor on B's stage.
  const box = await (await a.$('#cobrowse-viewport-wrap')).boundingBox();
  await a.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await a.mouse.move(box.x + box.width / 2 + 20, box.y + box.height / 2 + 10);
  await b.waitForFunction(() => document.querySelector('#cobrowse-cursors-layer .cobrowse-peer-cursor-tag')?.textContent === 'ann');
  assert.ok(emitted('cobrowse-cursor').every((e) => e.args[0].channelId === voice.id));

  // A link clicked in B's page navigates both.
  await fb.click('#link-form');
  await a.waitForFunction((u) => document.getElementById('cobrowse-url-input').value === u, `${site.url}/form.html`);

  await a.click('#btn-stop-cobrowse');
  await b.waitForFunction(() => document.getElementById('cobrowse-stage').style.display === 'none');
  assert.equal(await isShown(a, 'cobrowse-stage'), false);
  assert.equal(server.controls.cobrowseSession(voice.id), null);
  assert.ok(ben);
});

test('direct mode: the site itself in the frame; its own messages drive nothing', async () => {
  const { voice } = await seed(['ann', 'ben']);
  const { page: a } = await pageFor('ann');
  const { page: b } = await pageFor('ben');
  await joinByClick(a, voice.id);
  await joinByClick(b, voice.id);
  await openCoBrowse(a);
  await waitShown(b, 'cobrowse-stage');

  await a.click('#btn-cobrowse-proxy-toggle');
  assert.equal(await a.evaluate(() => document.getElementById('btn-cobrowse-proxy-toggle').textContent), '🌐 Direct Frame');
  await go(a, `${site.url}/hostile.html`);
  const frameState = (p) => p.evaluate(() => {
    const f = [...document.querySelectorAll('#cobrowse-viewport-wrap iframe')].find((e) => e.style.display !== 'none');
    return f ? { src: f.getAttribute('src'), sandbox: f.getAttribute('sandbox'), srcdoc: f.hasAttribute('srcdoc') } : {};
  });
  await b.waitForFunction((u) => [...document.querySelectorAll('#cobrowse-viewport-wrap iframe')].some((f) => f.getAttribute('src') === u), `${site.url}/hostile.html`);
  const sb = await frameState(b);
  assert.equal(sb.srcdoc, false);
  assert.match(sb.sandbox, /allow-same-origin/, 'a site of its own origin keeps its own storage');

  // The site posts forged frame messages: neither stage navigates.
  const fb = await waitFrameText(b, 'text with markup');
  const navigationsBefore = emitted('cobrowse-navigate').length;
  await fb.evaluate(() => window.__forge());
  await (await frontFrame(a)).evaluate(() => window.__forge());
  await a.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(emitted('cobrowse-navigate').length, navigationsBefore);
  assert.equal((await frameState(a)).src, `${site.url}/hostile.html`);
  assert.equal(await a.evaluate(() => document.getElementById('cobrowse-url-input').value), `${site.url}/hostile.html`);

  // The user may open the chat server's own address: it runs without that origin.
  await go(a, `${server.url}/`);
  await a.waitForFunction((u) => [...document.querySelectorAll('#cobrowse-viewport-wrap iframe')].some((f) => f.getAttribute('src') === u), `${server.url}/`);
  assert.doesNotMatch((await frameState(a)).sandbox, /allow-same-origin/);
});

test('a proxied page\'s addresses count as a peer\'s: never internal, never typed', async () => {
  const { voice } = await seed(['ann']);
  const { page: a } = await pageFor('ann');
  await joinByClick(a, voice.id);
  await openCoBrowse(a);
  const page = `${site.url}/hostile.html`;
  await go(a, page);
  const frame = await waitFrameText(a, 'text with markup');
  const internal = `${fixture.url}/site.html`;
  const sharedBefore = emitted('cobrowse-navigate').length;
  await frame.evaluate((u) => window.__plant(u), internal);
  await a.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(await a.evaluate(() => document.getElementById('cobrowse-url-input').value), page);
  assert.deepEqual(emitted('cobrowse-navigate').slice(sharedBefore), [], 'nothing planted was shared');
  // The mode button and Reload show the page again: still the page, never the planted address.
  await a.click('#btn-cobrowse-proxy-toggle');
  await a.waitForFunction(() => document.getElementById('btn-cobrowse-proxy-toggle').textContent === '🌐 Direct Frame');
  await a.click('#btn-cobrowse-reload');
  await a.waitForFunction((u) => [...document.querySelectorAll('#cobrowse-viewport-wrap iframe')].some((f) => f.getAttribute('src') === u), page);
  const srcs = await a.evaluate(() => [...document.querySelectorAll('#cobrowse-viewport-wrap iframe')].map((f) => f.getAttribute('src')));
  assert.ok(!srcs.some((u) => String(u).startsWith(fixture.url)), srcs.join(' '));
});

test('native mode with the stand-in bridge: open over the stage, hide under overlays, peers\' actions as exact scripts', async () => {
  const { users: [ann, ben], srv, voice } = await seed(['ann', 'ben']);
  const { page: a } = await pageFor('ann', { shell: true });
  await joinByClick(a, voice.id);
  // Ben takes part through his own socket, so that his payloads are exact.
  const bs = connect(server.url, { transports: ['websocket'], reconnection: false });
  sockets.push(bs);
  await new Promise((r) => { bs.once('auth-success', r); bs.emit('auth-login', { username: 'ben', password: 'secret12' }); });
  await new Promise((r) => { bs.once('voice-channel-joined', r); bs.emit('join-voice', { serverId: srv.id, channelId: voice.id }); });

  await openCoBrowse(a);
  const calls = (name) => a.evaluate((n) => window.__bridgeCalls.filter((c) => !n || c.name === n), name);
  const url = `${site.url}/site.html`;
  await go(a, url);
  await a.waitForFunction(() => window.__bridgeCalls.some((c) => c.name === 'cobrowse_open'));
  const [open] = await calls('cobrowse_open');
  const rect = await a.evaluate(() => {
    const r = document.getElementById('cobrowse-viewport-wrap').getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
  });
  assert.deepEqual(open.args, { url, ...rect });
  assert.equal(await a.evaluate(() => document.getElementById('btn-cobrowse-proxy-toggle').textContent), '⚡ Native WebView');
  assert.equal(await a.evaluate(() => document.getElementById('cobrowse-iframe').style.display), 'none');

  // Overlays hide the view; closing them shows it again.
  const lastVisible = async () => (await calls('cobrowse_set_visible')).map((c) => c.args.visible).pop();
  const waitVisible = (v) => a.waitForFunction((want) => window.__bridgeCalls.filter((c) => c.name === 'cobrowse_set_visible').map((c) => c.args.visible).pop() === want, v);
  await a.evaluate(() => window.openModal('create-server-modal'));
  await waitVisible(false);
  await a.evaluate(() => window.closeModal('create-server-modal'));
  await waitVisible(true);
  await a.click('#stage-activities-btn');
  await waitVisible(false);
  await a.click('#close-activities-popover-btn');
  await waitVisible(true);
  await a.evaluate(() => { document.getElementById('cobrowse-viewport-wrap').style.maxHeight = '30px'; });
  await waitVisible(false);
  await a.evaluate(() => { document.getElementById('cobrowse-viewport-wrap').style.maxHeight = ''; });
  await waitVisible(true);
  assert.equal(await lastVisible(), true);

  // The view's own "loaded" for the page just shared is not shared again; a new address is.
  const shared = () => emitted('cobrowse-navigate').filter((e) => e.args[0].channelId === voice.id).map((e) => e.args[0].url);
  assert.deepEqual(shared(), [url]);
  await a.evaluate((u) => window.__onNativeCoBrowseEvent({ type: 'loaded', url: u, title: 'Fixture Site' }), url);
  await a.evaluate((u) => window.__onNativeCoBrowseEvent({ type: 'url', url: u + '/', title: 'Fixture Site' }), url);
  const next = `${site.url}/search.html?q=dogs`;
  await a.evaluate((u) => window.__onNativeCoBrowseEvent({ type: 'url', url: u, title: 'A title that is rather long' }), next);
  await a.waitForFunction(() => document.getElementById('cobrowse-driver-tag').textContent === 'A title that is ra…');
  await a.evaluate(() => window.__onNativeCoBrowseEvent({ type: 'url', url: 'javascript:alert(1)', title: 'x' }));
  await a.evaluate(() => window.__onNativeCoBrowseEvent({ type: 'url', url: 'https://idp.example/cb#access_token=secret', title: 'x' }));
  // The view refused a hop of a peer's page: the user is told why; nothing is shared or shown.
  await a.evaluate(() => window.__onNativeCoBrowseEvent({ type: 'refused', url: 'http://127.0.0.1:9/admin', title: '' }));
  await a.waitForFunction(() => [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === 'Browse Together did not open 127.0.0.1:9: it is on your own computer or network.'));
  const scrolled = new Promise((r) => bs.once('cobrowse-scrolled', r));
  await a.evaluate(() => window.__onNativeCoBrowseEvent({ type: 'scroll', ry: 0.4, anchor: { tag: 'p', txt: 'Comment 3: a remark', extra: 'x'.repeat(5000) } }));
  assert.deepEqual(await scrolled, { channelId: voice.id, ry: 0.4, anchor: { tag: 'p', txt: 'Comment 3: a remark' } });
  assert.deepEqual(shared(), [url, next]);

  // Ben's scroll, cursor, typing and video reach the view as these exact scripts.
  const anchor = { tag: 'shreddit-comment', thing: 't1_c5', relTop: 0.3 };
  bs.emit('cobrowse-scroll', { channelId: voice.id, ry: 0.25, anchor });
  bs.emit('cobrowse-cursor', { channelId: voice.id, rx: 1.7, ry: 0.5, anchor: null });
  bs.emit('cobrowse-input', { channelId: voice.id, value: 'kittens', submit: true, anchor: { id: 'site-q', name: 'q', isSearch: true } });
  bs.emit('cobrowse-media', { channelId: voice.id, action: 'seeked', time: 12.5, paused: false, rate: 1.25 });
  const want = [
    applyScrollScript(0.25, anchor),
    renderCursorScript({ userId: ben.id, username: 'ben', color: '#5865F2', rx: 1, ry: 0.5, anchor: null }),
    applyInputScript({ value: 'kittens', submit: true, anchor: { id: 'site-q', name: 'q', isSearch: true } }),
    applyMediaScript({ action: 'seeked', time: 12.5, paused: false, rate: 1.25 }),
  ];
  await a.waitForFunction((n) => window.__bridgeCalls.filter((c) => c.name === 'cobrowse_eval').length >= n, want.length);
  assert.deepEqual((await calls('cobrowse_eval')).map((c) => c.args.js), want);
  assert.ok(want[1].includes('"ben"') && want[1].includes(', 1, 0.5, null)'));

  // A failing open drops into the proxy for that page.
  await a.click('#btn-cobrowse-home');
  await a.evaluate(() => { window.__failOpen = true; });
  await go(a, `${site.url}/search.html?q=fallback`);
  await waitFrameText(a, 'Results for: fallback');
  assert.equal(await a.evaluate(() => document.getElementById('btn-cobrowse-proxy-toggle').textContent), '🚀 Proxy Mode');
  assert.ok(ann);
});

test('native mode: a close while the open is on its way wins; the next page opens the view again', async () => {
  const { voice } = await seed(['ann']);
  const { page: a } = await pageFor('ann', { shell: true });
  await joinByClick(a, voice.id);
  await openCoBrowse(a);
  const names = () => a.evaluate(() => window.__bridgeCalls.map((c) => c.name).filter((n) => /^cobrowse_(open|navigate|close)$/.test(n)));
  const cases = [
    // [what closes the stage meanwhile, how it is reopened]
    ['home', async () => a.click('#btn-cobrowse-home')],
    ['exit', async () => { await a.click('#btn-stop-cobrowse'); await openCoBrowse(a); }],
  ];
  for (const [what, closeMeanwhile] of cases) {
    await a.evaluate(() => { window.__holdOpen = true; window.__bridgeCalls.length = 0; });
    await go(a, `${site.url}/search.html?q=${what}`);
    await a.waitForFunction(() => typeof window.__releaseOpen === 'function');
    await closeMeanwhile();
    await a.waitForFunction(() => window.__bridgeCalls.some((c) => c.name === 'cobrowse_close'));
    await a.evaluate(() => { window.__holdOpen = false; window.__releaseOpen(); window.__releaseOpen = undefined; });
    // The late answer must not make the page believe the view exists.
    await go(a, `${site.url}/site.html?${what}`);
    await a.waitForFunction((n) => window.__bridgeCalls.filter((c) => /^cobrowse_(open|navigate)$/.test(c.name)).length >= n, 2);
    assert.deepEqual((await names()).filter((n) => n !== 'cobrowse_close'), ['cobrowse_open', 'cobrowse_open'], what);
    const last = await a.evaluate(() => window.__bridgeCalls.filter((c) => c.name === 'cobrowse_open').pop().args.url);
    assert.equal(last, `${site.url}/site.html?${what}`);
    await a.click('#btn-cobrowse-home');
  }
});

test('a late joiner sees the running page; events of other calls and hostile peers change nothing', async () => {
  const { users: [ann, ben, eve], srv, voice } = await seed(['ann', 'ben', 'eve']);
  const { page: a } = await pageFor('ann');
  await joinByClick(a, voice.id);
  await openCoBrowse(a);
  await go(a, `${site.url}/search.html?q=late`);
  await waitFrameText(a, 'Results for: late');

  const { page: b, browser: bb } = await pageFor('ben');
  await joinByClick(b, voice.id);
  await waitShown(b, 'cobrowse-stage');
  await waitFrameText(b, 'Results for: late');

  // Eve is not in the call: the server does not let her reach it.
  const es = connect(server.url, { transports: ['websocket'], reconnection: false });
  sockets.push(es);
  await new Promise((r) => { es.once('auth-success', r); es.emit('auth-login', { username: 'eve', password: 'secret12' }); });
  es.emit('cobrowse-navigate', { channelId: voice.id, url: `${site.url}/form.html`, useProxy: true });
  es.emit('cobrowse-stop', { channelId: voice.id });

  // Payloads a hostile peer (or server) could send straight to Ben.
  const to = (event, payload) => server.controls.emitToUser(ben.id, event, payload);
  const canary = 'window.__pwned=1';
  const hostileUrls = [
    `javascript:${canary}`, ' JaVaScRiPt:alert(1)', 'file:///etc/passwd', 'chorvia://app/index.html',
    `data:text/html,<script>${canary}</script>`, 'vbscript:x', `${server.url}/`, 'about:blank',
  ];
  for (const url of hostileUrls) {
    to('cobrowse-navigated', { channelId: voice.id, hostName: '<img src=x onerror="window.__pwned=1">', url, useProxy: false });
    to('cobrowse-started', { channelId: voice.id, hostId: ann.id, hostName: '<b>x</b>', url, useProxy: false });
  }
  to('cobrowse-navigated', { channelId: 'some-other-call', hostName: 'x', url: `${site.url}/form.html`, useProxy: true });
  to('cobrowse-stopped', { channelId: 'some-other-call' });
  to('cobrowse-cursor-moved', {
    userId: '<img src=x onerror=window.__pwned=1>', username: '<img src=x onerror="window.__pwned=1">',
    color: 'red;background:url(javascript:window.__pwned=1)', rx: '1e999', ry: { valueOf: 1 }, anchor: { id: 'x'.repeat(5000) },
  });
  to('cobrowse-scrolled', { channelId: voice.id, ry: 'NaN', anchor: '</script><script>window.__pwned=1</script>' });
  // Addresses on someone's own machine or network, in several forms, and the proxy's own address.
  const internal = [
    `${server.url}/`, `${server.url}/api/cobrowse-proxy?url=${encodeURIComponent(`${site.url}/hostile.html`)}`,
    `http://[::ffff:7f00:1]:${new URL(server.url).port}/`, 'http://2130706433/', 'http://169.254.169.254/latest/meta-data/',
    'http://192.168.1.1/', 'http://[fe80::1]/', 'http://localhost:3000/', 'http://printer.local/',
  ];
  for (const url of internal) {
    to('cobrowse-navigated', { channelId: voice.id, hostName: 'x', url, useProxy: false });
    to('cobrowse-started', { channelId: voice.id, hostId: ann.id, hostName: 'x', url, useProxy: false });
  }
  // A public page after them is shown: the refused ones were skipped, not queued.
  to('cobrowse-navigated', { channelId: voice.id, hostName: 'x', url: `${site.url}/search.html?q=after`, useProxy: true });
  await waitFrameText(b, 'Results for: after');
  await b.evaluate(() => new Promise((r) => setTimeout(r, 500)));

  const traces = await domTraces(b);
  const shown = new RegExp(`^(about:blank|${server.url}/api/cobrowse-proxy\\?url=${encodeURIComponent(site.url).replace(/\./g, '\\.')}.*)?$`);
  const allowedFrame = (t) => t.startsWith('iframe ') && shown.test(t.slice(7));
  const arrow = (t) => t.startsWith('<svg width="16" height="20" viewBox="0 0 16 20"');
  assert.deepEqual(traces.found.filter((t) => !allowedFrame(t) && !arrow(t)), []);
  assert.equal(traces.pwned, undefined);
  for (const id of ['cobrowse-iframe', 'cobrowse-iframe-buffer']) {
    const src = await b.evaluate((i) => document.getElementById(i).getAttribute('src') || '', id);
    assert.match(src, shown, src);
  }
  assert.equal(await isShown(b, 'cobrowse-stage'), true, 'the other call\'s stop did not close it');
  assert.equal(server.controls.cobrowseSession(voice.id).hostId, ann.id);
  assert.deepEqual(bb.errors, []);
  assert.ok(eve && srv);
});
