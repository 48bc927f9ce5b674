// Names, texts and URLs from the server are hostile: they render as text and
// nothing they carry runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { io as connect } from 'socket.io-client';
import { startServer, openBrowser, registerViaUi, waitShown, sleep } from './helpers.mjs';

const X = (n) => `<img src=x onerror="window.__pwned=${n}">`;

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await openBrowser(server);
});
after(async () => {
  await browser.close();
  await server.close();
});

// Every trace a payload could leave in the DOM: handler attributes, script
// URLs as link or source targets or inside CSS url() values, injected markup.
const domTraces = (page) =>
  page.evaluate(() => {
    const found = [];
    for (const el of document.querySelectorAll('*')) {
      for (const attr of el.attributes) {
        if (/^on/i.test(attr.name)) found.push(`${el.tagName} ${attr.name}`);
        if (attr.name !== 'style' && /^\s*javascript:/i.test(attr.value)) found.push(`${el.tagName} ${attr.name}=${attr.value}`);
      }
      for (let i = 0; i < el.style.length; i++) {
        const value = el.style.getPropertyValue(el.style[i]);
        for (const m of value.matchAll(/url\(\s*"((?:[^"\\]|\\.)*)"\s*\)|url\(\s*([^)"\s]*)\s*\)/g)) {
          if (/^\s*javascript:/i.test(m[1] ?? m[2])) found.push(`${el.tagName} style ${value}`);
        }
      }
    }
    for (const el of document.querySelectorAll('svg, script:not([src])')) found.push(el.outerHTML.slice(0, 80));
    return { found, pwned: window.__pwned };
  });

test('hostile names, statuses, server records and error texts render as text', async () => {
  const page = await browser.page('/');
  await registerViaUi(page, 'victim');
  const me = server.controls.accountByName('victim');
  const bad = await server.controls.createUser({
    username: X(1),
    password: 'secret12',
    customStatus: `"><script>window.__pwned=2</script>`,
    color: 'red;background:url(javascript:alert(1))',
    avatarUrl: 'javascript:window.__pwned=3',
    globalBadges: ['CREATOR'],
  });
  const srv = server.controls.createServer(me.id, { name: `<svg onload="window.__pwned=4">`, icon: '<b>x' });
  srv.iconUrl = 'javascript:window.__pwned=5';
  srv.bannerUrl = 'https://x.invalid/a") ; background: url(javascript:alert(6)) ; ("';
  srv.categories[0].name = X(7);
  srv.categories[0].channels[0].name = X(8);
  srv.categories[0].channels[0].topic = X(9);
  srv.roles.push({ id: 'evil', name: X(10), badge: X(11), color: 'url(javascript:alert(12))', permissions: [], position: 5 });
  server.controls.addMember(srv.id, bad.id, ['evil']);

  await page.reload();
  await waitShown(page, 'app-container');
  await page.click(`.server-icon[data-server-id="${srv.id}"]`);
  assert.equal(await page.textContent('#sidebar-title'), `<svg onload="window.__pwned=4">`);
  assert.equal(await page.textContent('#active-channel-name'), X(8));
  assert.equal(await page.textContent('#active-channel-topic'), X(9));
  assert.equal(await page.textContent('#welcome-title'), `Welcome to #${X(8)}!`);
  assert.equal(await page.textContent('.category-name'), X(7));
  // Image URLs stay inside one background-image value.
  assert.deepEqual(await page.evaluate(() => [...document.getElementById('server-banner-img').style]), ['background-image']);
  assert.deepEqual(
    await page.evaluate((id) => [...document.querySelector(`.server-icon[data-server-id="${id}"]`).style], srv.id),
    ['background-image'],
  );
  assert.match(await page.textContent('#members-list'), /<img src=x onerror="window.__pwned=10"> — 1/);

  // The hostile user comes online through a real client.
  const sock = connect(server.url, { transports: ['websocket'], reconnection: false });
  await new Promise((resolve) => {
    sock.once('auth-success', resolve);
    sock.emit('auth-login', { username: X(1), password: 'secret12' });
  });
  await page.waitForFunction((id) => document.querySelector(`.member-item[data-user-id="${id}"] .status-dot.online`), bad.id);
  const row = await page.evaluate((id) => {
    const r = document.querySelector(`.member-item[data-user-id="${id}"]`);
    return {
      name: r.querySelector('.member-name').firstChild.textContent,
      status: r.querySelector('.member-status').textContent,
      color: r.querySelector('.member-name').style.color,
      imgs: [...r.querySelectorAll('img')].map((i) => i.getAttribute('src')),
    };
  }, bad.id);
  // The avatar URL is only ever a path on the server, never a script URL.
  assert.deepEqual(row, {
    name: X(1), status: `"><script>window.__pwned=2</script>`, color: 'rgb(88, 101, 242)',
    imgs: [`${server.url}/javascript:window.__pwned=3`],
  });

  server.controls.emitToUser(me.id, 'error-msg', X(13));
  // The newest warning (the test server also refuses requests it does not handle).
  await page.waitForFunction(
    (x) => [...document.querySelectorAll('#toast-container .toast-item.warning .toast-text')].some((t) => t.textContent === x),
    X(13),
  );
  const warnings = await page.evaluate(() => [...document.querySelectorAll('#toast-container .toast-item.warning')].map((t) => t.innerHTML));
  assert.ok(warnings.every((html) => !html.includes('<img')), 'shown as text');

  // Before sign-in: the error banner of the dialog.
  const guest = await browser.page(null);
  await guest.goto(`${server.url}/`);
  await guest.evaluate(() => localStorage.clear());
  await guest.reload();
  await waitShown(guest, 'auth-modal');
  await guest.waitForFunction(() => /Online/.test(document.getElementById('auth-server-status-label').textContent));
  server.controls.emitToAll('auth-error', X(14));
  await waitShown(guest, 'auth-error-banner');
  assert.equal(await guest.textContent('#auth-error-banner'), X(14));

  await sleep(300);
  for (const p of [page, guest]) {
    const traces = await domTraces(p);
    assert.deepEqual(traces, { found: [], pwned: undefined });
  }
  assert.deepEqual(browser.errors, []);
  assert.deepEqual(browser.blocked.filter((u) => !u.startsWith('https://x.invalid/')), []);
  sock.close();
});
