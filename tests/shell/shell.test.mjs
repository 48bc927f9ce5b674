// The real shell under Xvfb, driven over the DevTools protocol.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchShell, listWindows, closeWindow, waitFor } from './harness.mjs';

const LOGIN_TITLE = 'Connect Spotify Account — Chorvia';
const invoke = (name, args) =>
  `window.__CHORVIA__.core.invoke(${JSON.stringify(name)}${args === undefined ? '' : `, ${JSON.stringify(args)}`})`;
// Runs an invoke in the page and reports { ok, value } or { ok: false, error }.
const settle = (expr) =>
  `(${expr}).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }))`;

// A small site on another origin: an iframe page and a pop-up target.
let site;
let siteUrl;
before(async () => {
  site = createServer((req, res) => {
    res.setHeader('content-type', 'text/html');
    if (req.url.startsWith('/frame')) {
      res.end(`<!doctype html><p>frame</p><script>
        Promise.race([
          Notification.requestPermission().catch((e) => 'error: ' + e),
          new Promise((r) => setTimeout(() => r('pending'), 1500)),
        ]).then((answer) => parent.postMessage(answer, '*'));
      </script>`);
    } else {
      res.end(`<!doctype html><title>Popup page</title><p>popup ${req.url}</p>`);
    }
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  siteUrl = `http://127.0.0.1:${site.address().port}`;
});
after(() => site.close());

test('boots the compiled-in page on its own secure origin in the configured window', async () => {
  const shell = await launchShell();
  try {
    const page = await shell.page();
    const info = await page.evaluate(
      `({ origin: location.origin, href: location.href, secure: isSecureContext, title: document.title,
          bridge: typeof window.__CHORVIA__?.core?.invoke })`,
    );
    assert.equal(info.origin, 'chorvia://app');
    assert.equal(info.href, 'chorvia://app/index.html');
    assert.equal(info.secure, true);
    assert.equal(info.bridge, 'function');

    const win = await waitFor(async () => (await listWindows()).find((w) => w.title === 'Chorvia'), {
      what: 'main window',
    });
    assert.equal(win.width, 1280);
    assert.equal(win.height, 820);
    assert.equal(win.minWidth, 850);
    assert.equal(win.minHeight, 600);
    // Centred on the 1920x1080 test screen.
    assert.ok(Math.abs(win.x - (1920 - 1280) / 2) <= 2, `x=${win.x}`);
    assert.ok(Math.abs(win.y - (1080 - 820) / 2) <= 2, `y=${win.y}`);

    // Files of the bundle, a query string, and the fallback to the page.
    // (Qt 6.4 offers no Fetch API on custom schemes; XMLHttpRequest works.)
    const get = (path) => `new Promise((resolve) => {
        const x = new XMLHttpRequest();
        x.open('GET', ${JSON.stringify(path)});
        x.onload = () => resolve([x.status, x.getResponseHeader('content-type'), x.responseText]);
        x.onerror = () => resolve('error');
        x.send();
      })`;
    const js = await page.evaluate(get('/app.js?v=5.4'));
    assert.equal(js[0], 200);
    assert.equal(js[1], 'text/javascript');
    assert.ok(js[2].length > 0);
    const missing = await page.evaluate(get('/no/such/file'));
    assert.equal(missing[0], 200);
    assert.equal(missing[1], 'text/html');
    assert.ok(missing[2].includes('<html'));
  } finally {
    await shell.close();
  }
});

test('command bridge answers, rejects unknown names and bad arguments', async () => {
  const shell = await launchShell();
  try {
    const page = await shell.page();
    assert.deepEqual(await page.evaluate(settle(invoke('get_native_shell_version'))), { ok: true, value: 9 });

    const cases = [
      [invoke('no_such_command'), 'command `no_such_command` not found'],
      [invoke('Get_native_shell_version'), 'command `Get_native_shell_version` not found'],
      [invoke('start_desktop_capture', { sourceId: 'monitor:0', fps: 30.5, res: 720 }), '`fps`'],
      [invoke('start_desktop_capture', { sourceId: 'monitor:0', fps: -1, res: 720 }), '`fps`'],
      [invoke('start_desktop_capture', { sourceId: 'monitor:0', fps: '30', res: 720 }), '`fps`'],
      [invoke('start_desktop_capture', { fps: 30, res: 720 }), '`sourceId`'],
      [invoke('install_native_desktop_update', { installerUrl: 'HTTPS://x/' }), 'Invalid installer URL scheme'],
      [invoke('install_native_desktop_update', {}), '`installerUrl`'],
    ];
    for (const [expr, text] of cases) {
      const r = await page.evaluate(settle(expr));
      assert.equal(r.ok, false, expr);
      assert.ok(r.error.includes(text), `${expr}: ${r.error}`);
    }
    const argError = await page.evaluate(settle(invoke('start_desktop_capture', { sourceId: 'x', fps: 30.5, res: 1 })));
    assert.ok(argError.error.includes('start_desktop_capture'), argError.error);

    // Raw byte answers arrive as an ArrayBuffer; an empty poll is null.
    const frame = await page.evaluate(
      `${invoke('get_latest_desktop_frame')}.then((b) => [Object.prototype.toString.call(b), b.byteLength])`,
    );
    assert.deepEqual(frame, ['[object ArrayBuffer]', 0]);
    assert.equal(await page.evaluate(invoke('get_desktop_audio_chunk')), null);

    // Many concurrent calls each get their own answer.
    const many = await page.evaluate(
      `Promise.all(Array.from({ length: 50 }, () => ${invoke('get_native_shell_version')}))`,
    );
    assert.deepEqual(many, Array(50).fill(9));

    // A reload starts a new document whose bridge still answers.
    await page.evaluate('location.reload(), true');
    await waitFor(async () => (await page.evaluate(`typeof window.__CHORVIA__`)) === 'object' &&
      (await page.evaluate('document.readyState')) === 'complete', { what: 'reload' });
    assert.equal(await page.evaluate(invoke('get_native_shell_version')), 9);
  } finally {
    await shell.close();
  }
});

test('local storage survives a restart on the same profile', async () => {
  const profileDir = mkdtempSync(join(tmpdir(), 'chorvia-persist-'));
  try {
    const first = await launchShell({ profileDir });
    try {
      const page = await first.page();
      await page.evaluate(`localStorage.setItem('chorvia_test_key', 'kept-${process.pid}'), true`);
      await closeWindow('Chorvia');
      assert.deepEqual(await first.exited, { code: 0, signal: null });
    } finally {
      await first.close();
    }

    const second = await launchShell({ profileDir });
    try {
      const again = await second.page();
      assert.equal(await again.evaluate(`localStorage.getItem('chorvia_test_key')`), `kept-${process.pid}`);
    } finally {
      await second.close();
    }
  } finally {
    rmSync(profileDir, { recursive: true, force: true });
  }
});

test('permissions: own page granted without a prompt, other origins never auto-granted', async () => {
  const shell = await launchShell();
  try {
    const page = await shell.page();
    assert.equal(await page.evaluate('Notification.requestPermission()'), 'granted');

    // A cross-origin frame inside the page asks, and reports what it got
    // (or that the request is still waiting) to the page.
    const fromFrame = await page.evaluate(`new Promise((resolve) => {
      window.addEventListener('message', (e) => {
        if (e.origin === ${JSON.stringify(siteUrl)}) resolve(e.data);
      });
      const f = document.createElement('iframe');
      f.src = ${JSON.stringify(siteUrl + '/frame')};
      document.body.appendChild(f);
    })`);
    assert.notEqual(fromFrame, 'granted');

    // A pop-up on another origin asks: our prompt appears, and answering it
    // (here: closing it) settles the request.
    await page.evaluate(`window.open(${JSON.stringify(siteUrl + '/ask')}), true`);
    const popup = await waitFor(
      async () => (await shell.targets()).find((t) => t.type === 'page' && t.url === siteUrl + '/ask'),
      { what: 'pop-up target' },
    );
    const { CdpSession } = await import('./cdp.mjs');
    const ps = await CdpSession.connect(popup.webSocketDebuggerUrl);
    await waitFor(async () => (await ps.evaluate('document.readyState')) === 'complete', { what: 'popup load' });
    await ps.evaluate(`window.__asked = Notification.requestPermission(), true`);
    await waitFor(async () => (await listWindows()).some((w) => w.title === 'Permission request — Chorvia'), {
      what: 'permission prompt',
    });
    assert.equal(await ps.evaluate(`Promise.race([window.__asked, new Promise((r) => setTimeout(() => r('pending'), 300))])`), 'pending');
    await closeWindow('Permission request — Chorvia');
    assert.equal(await ps.evaluate('window.__asked'), 'denied');
    ps.close();
  } finally {
    await shell.close();
  }
});

test('new windows: music service opens one login window, other URLs open a pop-up', async () => {
  const shell = await launchShell();
  try {
    const page = await shell.page();
    const loginPage = (t) => t.url.startsWith('https://accounts.spotify.com/login');

    await page.evaluate(`window.open('https://open.spotify.com/track/4uLU6hMCjMI75M1A2tKUQC?si=x'), true`);
    await waitFor(async () => (await listWindows()).some((w) => w.title === LOGIN_TITLE), { what: 'login window' });
    const win = (await listWindows()).find((w) => w.title === LOGIN_TITLE);
    assert.equal(win.width, 500);
    assert.equal(win.height, 680);

    // Again, through a query that merely contains the domain: re-shown, not duplicated.
    await page.evaluate(`window.open('https://example.invalid/?next=spotify.com'), true`);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await listWindows()).filter((w) => w.title === LOGIN_TITLE).length, 1);
    const targets = await shell.targets();
    assert.equal(targets.filter(loginPage).length, 1, JSON.stringify(targets.map((t) => t.url)));
    assert.ok(!targets.some((t) => t.url.includes('open.spotify.com/track')), 'requested address must not open');
    assert.ok(!targets.some((t) => t.url.includes('example.invalid')), 'requested address must not open');

    // Different case does not match: an ordinary pop-up.
    const other = `${siteUrl}/popup?from=SPOTIFY.COM`;
    await page.evaluate(`window.open(${JSON.stringify(other)}), true`);
    await waitFor(async () => (await shell.targets()).some((t) => t.url === other), { what: 'pop-up' });
    await waitFor(async () => (await listWindows()).some((w) => w.title === 'Popup page'), { what: 'pop-up window' });
    const popupPage = (await shell.targets()).find((t) => t.url === other);
    const { CdpSession } = await import('./cdp.mjs');
    const ps = await CdpSession.connect(popupPage.webSocketDebuggerUrl);
    assert.equal(await ps.evaluate('typeof window.__CHORVIA__'), 'undefined', 'pop-ups get no command bridge');
    ps.close();

    // The page's own commands: the login window is re-shown, not duplicated.
    assert.deepEqual(await page.evaluate(settle(invoke('open_spotify_login'))), { ok: true, value: null });
    assert.equal((await listWindows()).filter((w) => w.title === LOGIN_TITLE).length, 1);
    assert.deepEqual(await page.evaluate(settle(invoke('check_spotify_cookie'))), { ok: true, value: false });

    // Closing the main window ends the application with exit code 0.
    await closeWindow('Chorvia');
    assert.deepEqual(await shell.exited, { code: 0, signal: null });
  } finally {
    await shell.close();
  }
});
