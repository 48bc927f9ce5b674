// The real shell under Xvfb, driven over the DevTools protocol.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launchShell, listWindows, closeWindow, fakeUrlOpener, pressKey, serveSite, waitFor, invoke } from './harness.mjs';

const LOGIN_TITLE = 'Connect Spotify Account — Chorvia';
// Runs an invoke in the page and reports { ok, value } or { ok: false, error }.
const settle = (expr) =>
  `(${expr}).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }))`;

// A small site on another origin: an iframe page and a pop-up target.
let site;
let siteUrl;
before(async () => {
  site = await serveSite((path) =>
    path.startsWith('/full-screen-frame')
      ? // One button over the whole frame that asks for full screen and tells
        // the page how that went.
        `<!doctype html><style>body{margin:0}button{width:100vw;height:100vh}</style>
        <button id="b">full screen</button><script>
        const tell = (what) => parent.postMessage({ fullScreen: what }, '*');
        document.getElementById('b').onclick = () => {
          tell('asked');
          document.documentElement.requestFullscreen().then(() => tell('granted'), (e) => tell('refused: ' + e.name));
        };
      </script>`
      : `<!doctype html><title>Popup page</title><p>popup ${path}</p>`,
  );
  siteUrl = site.url;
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

    // The page loads its own images, and nothing from file: addresses.
    const image = (src) => `new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('failed');
        img.src = ${JSON.stringify(src)};
      })`;
    const webDir = process.env.CHORVIA_WEB_DIR || resolve(new URL('../../build/web', import.meta.url).pathname);
    assert.equal(await page.evaluate(image('icons/icon-192.png')), 'loaded');
    assert.equal(await page.evaluate(image(`file://${join(webDir, 'icons', 'icon-192.png')}`)), 'failed');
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

    // A pop-up on another origin asks: our prompt appears, and answering it
    // (here: closing it) settles the request.
    await page.evaluate(`window.open(${JSON.stringify(siteUrl + '/ask')}), true`);
    const popup = await waitFor(
      async () => (await shell.targets()).find((t) => t.type === 'page' && t.url === siteUrl + '/ask'),
      { what: 'pop-up target' },
    );
    const { CdpSession } = await import('./cdp.mjs');
    const ps = await CdpSession.connect(popup.webSocketDebuggerUrl);
    // The target may carry the new address while its first (blank) document
    // is still the one answering: wait for the asked page itself.
    await waitFor(
      async () => (await ps.evaluate(`document.readyState === 'complete' && location.href === ${JSON.stringify(siteUrl + '/ask')}`)) === true,
      { what: 'popup load' },
    );
    // The pop-up asks; the shell's prompt decides, and the page gets the
    // answer the user gave: dismissed, Deny (Escape), Allow (Return).
    const prompt = 'Permission request — Chorvia';
    const ask = () => ps.evaluate(`window.__asked = Notification.requestPermission(), true`);
    const answer = () => ps.evaluate('window.__asked');
    await ask();
    await waitFor(async () => (await listWindows()).some((w) => w.title === prompt), { what: 'permission prompt' });
    assert.equal(await ps.evaluate(`Promise.race([window.__asked, new Promise((r) => setTimeout(() => r('pending'), 300))])`), 'pending');
    await closeWindow(prompt);
    assert.equal(await answer(), 'denied');
    await ask();
    await pressKey(prompt, 'Escape');
    assert.equal(await answer(), 'denied');
    await ask();
    await pressKey(prompt, 'Return');
    assert.equal(await answer(), 'granted');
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

test('full screen: the own page gets it and leaves it, a frame of another origin is refused', async () => {
  const shell = await launchShell({ env: { CHORVIA_LOG: 'info' } });
  try {
    const page = await shell.page();
    // Bounded, so that a request the shell never answers fails here instead
    // of hanging. (Without a window manager under Xvfb the window keeps its
    // size; the page's own view of full screen is what is checked.)
    const bounded = (expr) => `Promise.race([${expr}, new Promise((r) => setTimeout(() => r('unanswered'), 30000))])`;
    assert.equal(
      await page.evaluate(bounded(`document.documentElement.requestFullscreen()
        .then(() => document.fullscreenElement === document.documentElement, (e) => 'refused: ' + e)`)),
      true,
    );
    assert.equal(await page.evaluate(bounded(`document.exitFullscreen().then(() => document.fullscreenElement)`)), null);

    // A frame of another origin, allowed to ask by the page, asks on a click.
    await page.evaluate(`new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.src = ${JSON.stringify(`${siteUrl}/full-screen-frame`)};
      f.allow = 'fullscreen';
      f.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:300px;z-index:2147483647;border:0';
      f.onload = () => resolve(true);
      window.__fromFrame = [];
      window.addEventListener('message', (e) => {
        if (e.origin === ${JSON.stringify(siteUrl)} && e.data && e.data.fullScreen) window.__fromFrame.push(e.data.fullScreen);
      });
      document.body.appendChild(f);
    })`);
    for (const type of ['mousePressed', 'mouseReleased'])
      await page.send('Input.dispatchMouseEvent', { type, x: 200, y: 150, button: 'left', clickCount: 1 });
    await waitFor(async () => (await page.evaluate('window.__fromFrame.includes("asked")')) === true, { what: 'the frame asking' });
    // The engine does not pass the refusal on to the frame, so the shell's
    // decision is read from its diagnostics.
    await waitFor(() => shell.output().includes(`full screen refused for ${siteUrl}`), { what: 'the refusal' });
    assert.equal(await page.evaluate('document.fullscreenElement'), null);
    assert.ok(!(await page.evaluate('window.__fromFrame')).includes('granted'));
  } finally {
    await shell.close();
  }
});

// CPU ticks the process's Mesa llvmpipe threads (software OpenGL) have used so far.
function llvmpipeTicks(pid) {
  let ticks = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      if (!stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).startsWith('llvmpipe')) continue;
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(rest[11]) + Number(rest[12]);
    } catch {
      /* the thread ended */
    }
  }
  return ticks;
}
// WebGL 1 and 2 in a page: whether each context exists, the renderer it runs
// on, and whether a cleared canvas reads back red (the context really draws).
const WEBGL = `(() => {
  const probe = (kind) => {
    const gl = document.createElement('canvas').getContext(kind);
    if (!gl) return null;
    gl.clearColor(1, 0, 0, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    const px = new Uint8Array(4);
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    return { renderer: String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER)), red: px.join() === '255,0,0,255' };
  };
  return { webgl: probe('webgl'), webgl2: probe('webgl2') };
})()`;
const SOFTWARE_GL = /llvmpipe|softpipe|swrast|software rasterizer|swiftshader/i;

test('WebGL 1 and 2 draw in the main page and in the co-browse view', async () => {
  const shell = await launchShell();
  try {
    const page = await shell.page();
    const main = await page.evaluate(WEBGL);
    for (const kind of ['webgl', 'webgl2']) {
      assert.ok(main[kind], `no ${kind} context in the main page`);
      assert.ok(main[kind].red, `the main page's ${kind} context did not draw`);
    }
    assert.equal(await page.evaluate(invoke('cobrowse_open', { url: `${siteUrl}/webgl`, x: 10, y: 120, width: 600, height: 400 })), null);
    const view = await shell.attach((url) => url.startsWith(`${siteUrl}/webgl`), 'co-browse view');
    await waitFor(async () => (await view.evaluate('document.readyState')) === 'complete', { what: 'co-browsed page' });
    const cobrowsed = await view.evaluate(WEBGL);
    for (const kind of ['webgl', 'webgl2']) {
      assert.ok(cobrowsed[kind], `no ${kind} context in the co-browse view`);
      assert.ok(cobrowsed[kind].red, `the co-browse view's ${kind} context did not draw`);
    }
  } finally {
    await shell.close();
  }
});

test('without a hardware GPU the page is drawn in software, not on a software OpenGL', async (t) => {
  const shell = await launchShell();
  try {
    const page = await shell.page();
    // What the shell's GL is, as WebGL reports it.
    const { webgl } = await page.evaluate(WEBGL);
    if (webgl && !SOFTWARE_GL.test(webgl.renderer)) {
      t.skip(`this machine has a GPU (${webgl.renderer})`);
      return;
    }
    // Redraws of the whole page, each one shown in the window (the
    // screenshot waits for the last to be drawn).
    const redraw = `new Promise((r) => {
      let n = 0;
      const f = () => {
        document.body.style.backgroundColor = n % 2 ? 'rgb(10, 20, 30)' : 'rgb(30, 20, 10)';
        if (++n >= 30) r(true);
        else requestAnimationFrame(f);
      };
      requestAnimationFrame(f);
    })`;
    await page.evaluate(redraw);
    await page.send('Page.captureScreenshot', {});
    const before = llvmpipeTicks(shell.proc.pid);
    assert.equal(await page.evaluate(redraw), true);
    await page.send('Page.captureScreenshot', {});
    // Mesa's llvmpipe draws the whole window on the CPU for every frame,
    // whatever changed; the software path draws only what changed. (WebGL
    // keeps a GL on the CPU, which works only for WebGL's own drawing.)
    assert.equal(llvmpipeTicks(shell.proc.pid) - before, 0, 'llvmpipe worked on the redraws');
  } finally {
    await shell.close();
  }
});

test('closing the window during a capture, a login watch and a pending command ends the process at once', async () => {
  const opener = fakeUrlOpener();
  const shell = await launchShell({ env: opener.env });
  try {
    const page = await shell.page();
    // A preview capture with system audio, delivering frames.
    assert.equal(
      await page.evaluate(invoke('start_desktop_capture', { sourceId: 'monitor:0', fps: 30, res: 720, captureAudio: true })),
      8766,
    );
    await waitFor(async () => (await page.evaluate(`${invoke('get_latest_desktop_frame')}.then((b) => b.byteLength)`)) > 0, {
      what: 'a preview frame',
    });
    // The login window with its watcher.
    assert.equal(await page.evaluate(invoke('open_spotify_login')), null);
    await waitFor(async () => (await listWindows()).some((w) => w.title === LOGIN_TITLE), { what: 'login window' });
    // A command still waiting: the installer hand-off whose opener stays in
    // the foreground.
    await page.evaluate(`window.__pending = ${invoke('install_native_desktop_update', {
      installerUrl: 'https://example.invalid/slow-opener/Chorvia_Setup.exe',
    })}, true`);
    await waitFor(() => opener.opened().some((u) => u.includes('slow-opener')), { what: 'the opener started' });
    // Both web views have caught up with their painting: with a software
    // renderer on a busy machine the first frames after start-up can take
    // seconds (shader compilation), and taking a view down waits for the
    // frames it has queued. That cost is the renderer's, not the shell's.
    const painted = 'new Promise((r) => { let n = 0; const f = () => (++n >= 10 ? r(true) : requestAnimationFrame(f)); requestAnimationFrame(f); })';
    assert.equal(await page.evaluate(painted), true);
    const login = await shell.attach((url) => url.startsWith('https://accounts.spotify.com/'), 'login page');
    assert.equal(await login.evaluate(painted), true);

    const closedAt = await closeWindow('Chorvia');
    const result = await shell.exited;
    const took = Date.now() - closedAt;
    assert.deepEqual(result, { code: 0, signal: null });
    // A bound on the shell's own behaviour: gone within a second or so of
    // its window closing, whatever was still running.
    assert.ok(took < 2000, `the process took ${took} ms to end after its window closed`);
  } finally {
    await shell.close();
    opener.remove();
  }
});
