// The browser version's service worker in a plain Chromium with workers
// allowed: precache, control, an offline reload from the cache, socket.io
// left alone; and a page with shell markers that registers none and removes
// those of an earlier visit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start } from '../server/index.mjs';
import { openBrowser, shellBridgeScript, waitShown, webDir } from './helpers.mjs';

const CACHE = 'chorvia-cache-v5.4';

// Counts the page's worker registrations; pages opened with "?as-shell" get the shell-bridge stand-in.
const WATCH = `(() => {
  window.__swRegisterCalls = 0;
  const proto = window.ServiceWorkerContainer && ServiceWorkerContainer.prototype;
  if (proto) {
    const register = proto.register;
    proto.register = function (...args) {
      window.__swRegisterCalls += 1;
      return register.apply(this, args);
    };
  }
  if (new URLSearchParams(location.search).has('as-shell')) ${shellBridgeScript({ get_native_shell_version: 9 })}
})();`;

const registrations = (page) => page.evaluate(() => navigator.serviceWorker.getRegistrations().then((r) => r.length));

async function controlledPage(b) {
  const page = await b.page('/');
  await waitShown(page, 'auth-modal', 30000);
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 20000 });
  await page.waitForFunction(
    async (name) => (await (await caches.open(name)).keys()).length === 11,
    CACHE,
    { timeout: 20000, polling: 200 },
  );
  return page;
}

test('the worker precaches, answers an offline reload from the cache and never serves socket.io', async () => {
  const server = await start({ port: 0, host: '127.0.0.1', webDir: webDir() });
  let running = true;
  const b = await openBrowser(server, { serviceWorkers: 'allow', initScripts: [WATCH] });
  try {
    const page = await controlledPage(b);
    assert.equal(await page.evaluate(() => window.__swRegisterCalls), 1);
    assert.deepEqual(await page.evaluate(() => caches.keys()), [CACHE]);

    const seen = [];
    page.on('response', (r) => seen.push({ url: r.url(), sw: r.fromServiceWorker(), status: r.status() }));
    const direct = await page.evaluate(() => fetch('/socket.io/socket.io.js').then((r) => r.status));
    assert.equal(direct, 200);
    const io = seen.find((r) => r.url.includes('/socket.io/socket.io.js'));
    assert.equal(io && io.sw, false, 'socket.io is left to the network');

    await server.close();
    running = false;
    seen.length = 0;
    await page.reload();
    await waitShown(page, 'auth-modal', 30000);
    await page.waitForFunction(() => window._chorviaBooted === true && typeof window.io === 'function');
    const app = seen.find((r) => /\/app\.js\?v=/.test(r.url));
    assert.ok(app && app.sw && app.status === 200, JSON.stringify(seen));
    const sfu = seen.find((r) => /\/sfu-client\.js\?v=/.test(r.url));
    assert.ok(sfu && sfu.sw && sfu.status === 200, 'the versioned relay script comes from the cache too');
  } finally {
    await b.close();
    if (running) await server.close();
  }
});

test('a page with shell markers removes earlier registrations and makes none', async () => {
  const server = await start({ port: 0, host: '127.0.0.1', webDir: webDir() });
  const b = await openBrowser(server, { serviceWorkers: 'allow', initScripts: [WATCH] });
  try {
    const plain = await controlledPage(b);
    assert.equal(await registrations(plain), 1);
    await plain.close();

    const shell = await b.page('/?as-shell');
    await waitShown(shell, 'auth-modal', 30000);
    await shell.waitForFunction(() => window._chorviaBooted === true && document.readyState === 'complete');
    await shell.waitForFunction(() => navigator.serviceWorker.getRegistrations().then((r) => r.length === 0), null, {
      timeout: 20000,
      polling: 200,
    });
    assert.equal(await shell.evaluate(() => window.__swRegisterCalls), 0);
  } finally {
    await b.close();
    await server.close();
  }
});
