// Self-update in headless Chromium: a client built with the fixture public
// key, made "embedded" by the shell-bridge stand-in, against bundles the test
// server publishes; the plain-browser announcement; the install offer and the
// manifest.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { start } from '../server/index.mjs';
import { openBrowser, shellBridgeScript, waitShown, isShown } from './helpers.mjs';
import { makeOtaBundle, storeBundleInPage } from '../server/features/ota.mjs';
import { BAKED_BUILD_TIME } from '../../web/src/core/ota-bundle.js';

const root = resolve(new URL('../..', import.meta.url).pathname);
const PUBLIC_KEY = readFileSync(join(root, 'tests/fixtures/ota/public-key.b64'), 'utf8').trim();
const TEST_HOOKS = 'window.__chorviaTestHooks = {};';
const HOUR = 3600000;

let dir;
let server;
let realAppJs;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'chorvia-ota-web-'));
  execFileSync(process.execPath, [join(root, 'web/build.mjs'), '--out', dir], {
    env: { ...process.env, CHORVIA_OTA_PUBLIC_KEY: PUBLIC_KEY },
    stdio: 'inherit',
  });
  realAppJs = readFileSync(join(dir, 'app.js'), 'utf8');
  server = await start({ port: 0, host: '127.0.0.1', webDir: dir });
});
after(async () => {
  await server.close();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(() => server.controls.reset());

// A bundle that records the order its scripts ran in, then runs the real client.
function bundleParts(buildHash, buildTime = BAKED_BUILD_TIME + HOUR) {
  const mark = (what) => `(window.__otaOrder = window.__otaOrder || []).push(${JSON.stringify(what)});`;
  return {
    buildHash,
    buildTime,
    appJs: `${mark(`app:${buildHash}`)}\n${realAppJs}`,
    sfuClientJs: mark('sfu'),
    styleCss: 'body { outline: 0 solid transparent; }',
    bodyHtml: `${readFileSync(join(dir, 'index.html'), 'utf8').split('<div id="chorvia-dom-root">')[1].split('<!-- CHORVIA_BODY_END -->')[0].replace(/<\/div>\s*$/, '')}<div id="ota-body-marker">${buildHash}</div>`,
  };
}

const keepServer = (srv = server) =>
  `if (!localStorage.getItem('chorvia_server_url')) localStorage.setItem('chorvia_server_url', ${JSON.stringify(srv.url)});`;

// A page of the "embedded" client (the shell-bridge stand-in).
async function shellPage({ answers = { get_native_shell_version: 9, install_native_desktop_update: null }, extra = [], srv = server } = {}) {
  const b = await openBrowser(srv, { initScripts: [shellBridgeScript(answers), keepServer(srv), TEST_HOOKS, ...extra] });
  const page = await b.page('/');
  await waitShown(page, 'auth-modal');
  // The scheduled first check has run once it has taken the server's build as the compiled-in one.
  await page.waitForFunction(() => localStorage.getItem('chorvia_baked_verified_hash') !== null, null, { timeout: 60000 });
  return { b, page };
}

const check = (page, manual = false) =>
  page.evaluate((m) => window.__chorviaTestHooks.callFeature('checkAppUpdates', m), manual);

const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast-item .toast-text')].map((e) => e.textContent));

async function waitToast(page, text) {
  await page.waitForFunction(
    (t) => [...document.querySelectorAll('.toast-item .toast-text')].some((e) => e.textContent === t),
    text,
  );
}

// The bundle stored in IndexedDB (null when none), read by the page itself.
const storedBundle = (page) =>
  page.evaluate(
    () =>
      new Promise((res, rej) => {
        const req = indexedDB.open('chorvia_ota_v2', 1);
        req.onupgradeneeded = () => req.result.createObjectStore('bundles');
        req.onerror = () => rej(req.error);
        req.onsuccess = () => {
          const get = req.result.transaction('bundles').objectStore('bundles').get('active');
          get.onsuccess = () => {
            req.result.close();
            res(get.result || null);
          };
        };
      }),
  );

const putStoredBundle = (page, bundle) => page.evaluate(storeBundleInPage, bundle);

// Runs `act` and waits for the reload it causes.
async function reloadedBy(page, act) {
  const loaded = page.waitForEvent('load');
  await act();
  await loaded;
}

const bootState = (page) =>
  page.evaluate(() => ({
    active: window.__CHORVIA_OTA_ACTIVE__,
    hash: window.__CHORVIA_RUNNING_HASH__,
    time: window.__CHORVIA_RUNNING_TIME__,
    order: window.__otaOrder || [],
    marker: (document.getElementById('ota-body-marker') || {}).textContent || null,
    otaStyle: !!document.getElementById('chorvia-ota-stylesheet'),
    bakedStyleDisabled: document.getElementById('chorvia-baked-stylesheet').disabled,
  }));

test('first run against the same build stores it as verified and shows no banner', async () => {
  const { b, page } = await shellPage();
  try {
    assert.equal(await page.evaluate(() => localStorage.getItem('chorvia_baked_verified_hash')), 'local-test-build');
    assert.equal(await isShown(page, 'app-update-banner'), false);
    assert.equal((await bootState(page)).active, false);
    assert.equal(await page.evaluate(() => window.__CHORVIA_BAKED_TIME__), BAKED_BUILD_TIME);
    assert.equal(await storedBundle(page), null);
  } finally {
    await b.close();
  }
});

test('a newer signed bundle is stored and runs from the next load; an older one cannot replace it', async () => {
  const { b, page } = await shellPage();
  try {
    const parts = bundleParts('build-2');
    server.controls.setAppVersion({ buildHash: 'build-2', buildTime: parts.buildTime });
    server.controls.setOtaBundle(parts, { sign: 'valid' });
    await reloadedBy(page, () => check(page));
    await page.waitForFunction(() => window.__otaOrder && window.__otaOrder.length === 2);
    const s = await bootState(page);
    assert.deepEqual(s, {
      active: true, hash: 'build-2', time: parts.buildTime, order: ['sfu', 'app:build-2'],
      marker: 'build-2', otaStyle: true, bakedStyleDisabled: true,
    });
    assert.equal(await page.evaluate(() => localStorage.getItem('chorvia_active_build_hash')), 'build-2');
    await waitShown(page, 'auth-modal');

    // A later build, but older than the one running: not offered, and refused when applied.
    const older = bundleParts('build-1b', parts.buildTime - 1000);
    server.controls.setAppVersion({ buildHash: 'build-1b', buildTime: older.buildTime });
    server.controls.setOtaBundle(older, { sign: 'valid' });
    await check(page);
    assert.equal(await isShown(page, 'app-update-banner'), false);
    assert.equal(await page.evaluate(() => window.__chorviaTestHooks.callFeature('applyInstantAppUpdate')), false);
    await waitToast(page, 'This update is older than the version you are running.');
    assert.equal((await storedBundle(page)).buildHash, 'build-2');
    assert.equal(await page.evaluate(() => document.getElementById('btn-update-apply').disabled), false);
  } finally {
    await b.close();
  }
});

test('with automatic updates off the banner shows the changelog and "Update Now" runs the bundle', async () => {
  const { b, page } = await shellPage({ extra: ["localStorage.setItem('chorvia_auto_ota', '0');"] });
  try {
    const parts = bundleParts('build-3');
    server.controls.setAppVersion({ buildHash: 'build-3', buildTime: parts.buildTime, changelog: 'Faster channel switching' });
    server.controls.setOtaBundle(parts);
    await check(page);
    await waitShown(page, 'app-update-banner');
    assert.equal(await page.textContent('#update-pill'), 'UPDATE');
    assert.equal(await page.textContent('#update-banner-text'), 'Faster channel switching');
    assert.equal(await page.textContent('#btn-update-apply'), 'Update Now');
    assert.equal(await storedBundle(page), null, 'nothing is stored before the click');
    await reloadedBy(page, () => page.click('#btn-update-apply'));
    await page.waitForFunction(() => window.__CHORVIA_OTA_ACTIVE__ === true && (window.__otaOrder || []).length === 2);
    assert.equal((await bootState(page)).hash, 'build-3');
  } finally {
    await b.close();
  }
});

test('unsigned and tampered bundles warn and store nothing', async () => {
  for (const sign of ['none', 'tamper']) {
    server.controls.reset();
    const { b, page } = await shellPage();
    try {
      const parts = bundleParts(`bad-${sign}`);
      server.controls.setAppVersion({ buildHash: parts.buildHash, buildTime: parts.buildTime });
      server.controls.setOtaBundle(parts, { sign });
      await check(page);
      await waitToast(page, 'Could not save OTA bundle. Check server connection and try again.');
      assert.equal(await storedBundle(page), null, sign);
      assert.equal(await page.evaluate(() => localStorage.getItem('chorvia_active_build_hash')), 'local-test-build', sign);
      assert.equal(await page.evaluate((h) => sessionStorage.getItem(`chorvia_ota_applied_${h}`), parts.buildHash), '1');
    } finally {
      await b.close();
    }
  }
});

test('a stored bundle altered in IndexedDB, or without appJs, leaves the compiled-in client running', async () => {
  const { b, page } = await shellPage();
  try {
    const parts = bundleParts('build-4');
    server.controls.setAppVersion({ buildHash: 'build-4', buildTime: parts.buildTime });
    server.controls.setOtaBundle(parts);
    await reloadedBy(page, () => check(page));
    await page.waitForFunction(() => window.__CHORVIA_OTA_ACTIVE__ === true);
    const good = await storedBundle(page);
    const altered = [
      ['appJs altered', { ...good, appJs: `${good.appJs}\nwindow.__evil = 1;` }],
      ['bodyHtml altered', { ...good, bodyHtml: '<img src=x onerror="window.__evil=1">' }],
      ['buildTime raised', { ...good, buildTime: good.buildTime + 1 }],
      ['no appJs', (({ appJs, ...rest }) => rest)(good)],
    ];
    for (const [name, bundle] of altered) {
      await putStoredBundle(page, bundle);
      await page.reload();
      await waitShown(page, 'auth-modal');
      const s = await bootState(page);
      assert.equal(s.active, false, name);
      assert.equal(s.marker, null, name);
      assert.equal(s.otaStyle, false, name);
      assert.equal(await page.evaluate(() => window.__evil), undefined, name);
      assert.equal(await page.evaluate(() => typeof window.__chorviaTestHooks.callFeature), 'function', name);
    }
  } finally {
    await b.close();
  }
});

// Makes the page's Nth JavaScript blob (counted from the page's start) fail
// to load, as a blob store that lost it would.
const FAIL_NTH_SCRIPT_BLOB = `(() => {
  const nth = Number(localStorage.getItem('test_fail_script_blob')) || 0;
  const create = URL.createObjectURL.bind(URL);
  let seen = 0;
  URL.createObjectURL = (blob) => {
    const url = create(blob);
    if (blob && blob.type === 'text/javascript' && ++seen === nth) URL.revokeObjectURL(url);
    return url;
  };
})();`;

test('a stored bundle whose script fails to load gives way to the compiled-in client', async () => {
  const { b, page } = await shellPage({ extra: [FAIL_NTH_SCRIPT_BLOB] });
  try {
    await putStoredBundle(page, makeOtaBundle(bundleParts('build-lost')));
    for (const [nth, order] of [[1, []], [2, ['sfu']]]) {
      await page.evaluate((n) => localStorage.setItem('test_fail_script_blob', String(n)), nth);
      await page.reload();
      await page.waitForFunction(() => typeof window.__chorviaTestHooks.callFeature === 'function');
      await waitShown(page, 'auth-modal');
      const s = await bootState(page);
      assert.equal(s.active, false, `blob ${nth}`);
      assert.equal(s.hash, null, `blob ${nth}`);
      assert.equal(s.time, BAKED_BUILD_TIME, `blob ${nth}`);
      assert.deepEqual(s.order, order, `blob ${nth}`);
    }
  } finally {
    await b.close();
  }
});

test('a bundle older than the compiled-in build is refused', async () => {
  const { b, page } = await shellPage();
  try {
    const old = bundleParts('build-old', BAKED_BUILD_TIME - HOUR);
    server.controls.setAppVersion({ buildHash: 'build-old', buildTime: BAKED_BUILD_TIME + HOUR });
    server.controls.setOtaBundle(old);
    // Automatic: silent, nothing stored, no reload.
    await check(page);
    assert.equal(await storedBundle(page), null);
    assert.ok(!(await toasts(page)).includes('This update is older than the version you are running.'));
    assert.equal(await page.evaluate(() => window.__chorviaTestHooks.callFeature('applyInstantAppUpdate')), false);
    await waitToast(page, 'This update is older than the version you are running.');
    assert.equal(await storedBundle(page), null);
    // Even stored by other means, it never runs.
    await putStoredBundle(page, makeOtaBundle(old));
    await page.reload();
    await waitShown(page, 'auth-modal');
    assert.equal((await bootState(page)).active, false);
  } finally {
    await b.close();
  }
});

test('in a call an available update shows the banner instead of reloading', async () => {
  const { b, page } = await shellPage();
  try {
    const parts = bundleParts('build-5');
    server.controls.setAppVersion({ buildHash: 'build-5', buildTime: parts.buildTime });
    server.controls.setOtaBundle(parts);
    await page.evaluate(() => {
      window.__chorviaTestHooks.state.currentVoiceChannel = 'voice-1';
    });
    await check(page);
    await waitShown(page, 'app-update-banner');
    assert.equal(await storedBundle(page), null);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('chorvia_ota_applied_build-5')), null);
  } finally {
    await b.close();
  }
});

test('an outdated shell gets the engine banner and the installer hand-off', async () => {
  const { b, page } = await shellPage({ answers: { get_native_shell_version: 1, install_native_desktop_update: null } });
  try {
    server.controls.setAppVersion({ desktopNativeVersion: 4 });
    await check(page);
    await waitShown(page, 'app-update-banner');
    assert.equal(await page.textContent('#update-pill'), 'ENGINE UPDATE');
    assert.equal(
      await page.textContent('#update-banner-text'),
      'Native engine v4 ready (Native WebView Co-Browser + H.264). Click to download installer.',
    );
    assert.equal(await page.textContent('#btn-native-shell-update'), '⚡ Install Engine v4');
    await page.click('#btn-update-apply');
    await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.name === 'install_native_desktop_update'));
    const call = await page.evaluate(() => window.__bridgeCalls.find((c) => c.name === 'install_native_desktop_update'));
    assert.deepEqual(call.args, { installerUrl: `${server.url}/downloads/Chorvia_Setup.exe` });
    await waitToast(page, 'Opening Chorvia Setup download in your browser — run it to update!');
  } finally {
    await b.close();
  }
  const rejecting = await shellPage({ answers: { get_native_shell_version: 1 } });
  try {
    server.controls.setAppVersion({ desktopNativeVersion: 4 });
    await check(rejecting.page);
    await rejecting.page.click('#btn-update-apply');
    await waitToast(rejecting.page, 'Could not open installer download: Unknown command: install_native_desktop_update');
  } finally {
    await rejecting.b.close();
  }
});

test('a manual check reports "up to date" and an unreachable server', async () => {
  const { b, page } = await shellPage();
  try {
    await check(page, true);
    await waitToast(page, '✨ Chorvia is up to date! (Build: local-test-build)');
    assert.match(await page.textContent('#settings-app-version-label'), /^v1\.2\.11 • Build local-test-build \(Native Shell\)$/);
    await b.context.route('**/api/app-version*', (route) => route.abort('connectionrefused'));
    await check(page, true);
    const t = await toasts(page);
    assert.ok(t.some((x) => x.startsWith('Could not reach update server: ')), JSON.stringify(t));
  } finally {
    await b.close();
  }
});

test('a plain browser announces a new build and "Update Now" clears the caches and reloads', async () => {
  const b = await openBrowser(server, { initScripts: [TEST_HOOKS] });
  try {
    const page = await b.page('/');
    await waitShown(page, 'auth-modal');
    await page.waitForFunction(() => window.__CHORVIA_WEB_BOOT_HASH__ === 'local-test-build', null, { timeout: 60000 });
    assert.equal(await isShown(page, 'app-update-banner'), false);
    server.controls.setAppVersion({ buildHash: 'web-2', buildTime: BAKED_BUILD_TIME - HOUR });
    await check(page);
    await waitShown(page, 'app-update-banner');
    await page.evaluate(() => caches.open('leftover').then((c) => c.put('/x', new Response('x'))));
    await reloadedBy(page, () => page.click('#btn-update-apply'));
    assert.deepEqual(await page.evaluate(() => caches.keys()), []);
    const dbs = await page.evaluate(() => indexedDB.databases().then((l) => l.map((d) => d.name)));
    assert.ok(!dbs.includes('chorvia_ota_v2'), JSON.stringify(dbs));
  } finally {
    await b.close();
  }
});

// Only the test's own offers reach the page: the browser may make a real one
// of its own, whose prompt a headless browser never answers.
const ONLY_TEST_OFFERS = `window.addEventListener('beforeinstallprompt', (e) => {
  if (!e.fromTest) e.stopImmediatePropagation();
}, true);`;

test('the install offer shows its button once and hides it when accepted', async () => {
  const b = await openBrowser(server, { initScripts: [ONLY_TEST_OFFERS] });
  try {
    const page = await b.page('/');
    await waitShown(page, 'auth-modal');
    assert.equal(await isShown(page, 'btn-pwa-install'), false);
    await page.evaluate(() => {
      const e = new Event('beforeinstallprompt', { cancelable: true });
      e.fromTest = true;
      window.__prompted = 0;
      e.prompt = () => {
        window.__prompted += 1;
        return Promise.resolve();
      };
      e.userChoice = Promise.resolve({ outcome: 'accepted' });
      window.dispatchEvent(e);
    });
    await waitShown(page, 'btn-pwa-install');
    assert.equal(await page.textContent('#btn-pwa-install'), '📲 Install Chorvia App (Android / Mobile)');
    await page.click('#btn-pwa-install');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('btn-pwa-install')).display === 'none');
    assert.equal(await page.evaluate(() => window.__prompted), 1);
  } finally {
    await b.close();
  }
});

test('the manifest', async () => {
  const res = await fetch(`${server.url}/manifest.json`);
  const m = await res.json();
  assert.deepEqual(
    { ...m, description: typeof m.description },
    {
      name: 'Chorvia',
      short_name: 'Chorvia',
      start_url: '/',
      display: 'standalone',
      background_color: '#1e1f22',
      theme_color: '#5865f2',
      orientation: 'any',
      description: 'string',
      icons: [
        { src: '/icons/icon-192.png', sizes: '192x192', type: 'image/png', purpose: 'any maskable' },
        { src: '/icons/icon-512.png', sizes: '512x512', type: 'image/png', purpose: 'any maskable' },
      ],
    },
  );
  assert.match(m.description, /voice.*text chat platform/);
  for (const icon of m.icons) assert.equal((await fetch(`${server.url}${icon.src}`)).status, 200);
  for (const name of ['sfu-client.js', 'mediasoup-client.bundle.js', 'sw.js', 'boot.js']) {
    const r = await fetch(`${server.url}/${name}`);
    assert.equal(r.status, 200, name);
  }
});

test('a build without a bundle key never applies or offers a bundle; an outdated shell still gets the installer', async () => {
  const keyless = mkdtempSync(join(tmpdir(), 'chorvia-ota-keyless-'));
  execFileSync(process.execPath, [join(root, 'web/build.mjs'), '--out', keyless], {
    env: { ...process.env, CHORVIA_OTA_PUBLIC_KEY: '' },
    stdio: 'inherit',
  });
  const srv = await start({ port: 0, host: '127.0.0.1', webDir: keyless });
  try {
    const { b, page } = await shellPage({ srv });
    try {
      const parts = bundleParts('build-keyless');
      srv.controls.setAppVersion({ buildHash: 'build-keyless', buildTime: parts.buildTime });
      srv.controls.setOtaBundle(parts, { sign: 'valid' });
      for (const manual of [false, true]) {
        await check(page, manual);
        assert.equal(await isShown(page, 'app-update-banner'), false, manual ? 'manual' : 'automatic');
      }
      await page.evaluate((info) => window.__chorviaTestHooks.callFeature('onAppUpdateAvailable', info), { buildHash: 'build-keyless', buildTime: parts.buildTime });
      assert.equal(await isShown(page, 'app-update-banner'), false, 'announced by the server');
      const said = await toasts(page);
      assert.equal(said.some((t) => /over-the-air|OTA/.test(t)), false, said.join(' | '));
      assert.equal(await storedBundle(page), null);
      // The shell's installer is still offered.
      srv.controls.setAppVersion({ buildHash: 'build-keyless', buildTime: parts.buildTime, desktopNativeVersion: 12 });
      await check(page);
      await waitShown(page, 'app-update-banner');
      assert.equal(await page.textContent('#update-pill'), 'ENGINE UPDATE');
      assert.equal(await page.textContent('#btn-update-apply'), 'Download Installer');
    } finally {
      await b.close();
    }
  } finally {
    await srv.close();
    rmSync(keyless, { recursive: true, force: true });
  }
});
