// The self-update's footing in the real shell: the boot loader's globals, the
// bundle database on the shell's own origin, Web Crypto's ECDSA and blob:
// scripts in its engine, a stored bundle that does not verify (the shell's
// build carries no bundle key), and no service worker.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launchShell, waitFor, shown, registerScript } from './harness.mjs';
import { start } from '../server/index.mjs';
import { makeOtaBundle, storeBundleInPage } from '../server/features/ota.mjs';
import { BAKED_BUILD_TIME } from '../../web/src/core/ota-bundle.js';

const PUBLIC_KEY = readFileSync(new URL('../fixtures/ota/public-key.b64', import.meta.url), 'utf8').trim();

let server;
before(async () => {
  server = await start({ port: 0, host: '127.0.0.1' });
});
after(async () => {
  await server.close();
});

const STORE_BUNDLE = (bundle) => `(${storeBundleInPage})(${JSON.stringify(bundle)})`;

test('the shell runs the boot loader and the compiled-in client, never a stored bundle it cannot verify', { timeout: 180000 }, async () => {
  const shell = await launchShell();
  try {
    const page = await shell.page();
    await waitFor(async () => (await page.evaluate('window._chorviaBooted === true && typeof window.io === "function"')) === true, {
      timeout: 30000,
      what: 'client boot',
    });
    assert.deepEqual(
      await page.evaluate('[window.__CHORVIA_BAKED_TIME__, window.__CHORVIA_OTA_ACTIVE__, window.__CHORVIA_RUNNING_HASH__, window.__CHORVIA_RUNNING_TIME__]'),
      [BAKED_BUILD_TIME, false, null, BAKED_BUILD_TIME],
    );

    // No service worker on the shell's origin, and none registered.
    assert.equal(
      await page.evaluate(`(async () => {
        const c = navigator.serviceWorker;
        if (!c) return 'none';
        try { return (await c.getRegistrations()).length === 0 ? 'none' : 'some'; } catch (e) { return 'none'; }
      })()`),
      'none',
    );

    // The fixture ECDSA P-256 vector verifies in the engine, and a changed byte does not.
    const parts = { buildHash: 'shell-vector', buildTime: BAKED_BUILD_TIME + 1000, appJs: 'window.__vector = 1;' };
    const signed = makeOtaBundle(parts);
    const verify = (bundle) => `(async () => {
      const b64 = (t) => Uint8Array.from(atob(t), (c) => c.charCodeAt(0));
      const key = await crypto.subtle.importKey('spki', b64(${JSON.stringify(PUBLIC_KEY)}), { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
      const b = ${JSON.stringify(bundle)};
      const text = JSON.stringify(['chorvia-ota-v1', b.buildHash, b.buildTime, b.appJs, b.sfuClientJs ?? null, b.styleCss ?? null, b.bodyHtml ?? null]);
      return crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, key, b64(b.signature), new TextEncoder().encode(text));
    })()`;
    assert.equal(await page.evaluate(verify(signed)), true);
    assert.equal(await page.evaluate(verify({ ...signed, appJs: 'window.__vector = 2;' })), false);

    // A blob: script runs on the shell's own origin.
    assert.equal(
      await page.evaluate(`new Promise((res) => {
        const url = URL.createObjectURL(new Blob(['window.__blobRan = location.origin;'], { type: 'text/javascript' }));
        const s = document.createElement('script');
        s.src = url;
        s.onload = () => res(window.__blobRan);
        s.onerror = () => res('error');
        document.body.appendChild(s);
      })`),
      'chorvia://app',
    );

    // The bundle database opens on chorvia://app; a stored bundle that does
    // not verify is ignored, and the client signs in against the server.
    const tampered = { ...makeOtaBundle({ ...parts, appJs: 'window.__otaRan = true;', bodyHtml: '<p id="ota-marker"></p>' }), buildHash: 'tampered' };
    assert.equal(await page.evaluate(STORE_BUNDLE(tampered)), true);
    await page.evaluate(`localStorage.setItem('chorvia_server_url', ${JSON.stringify(server.url)}); location.reload()`);
    await waitFor(async () => (await page.evaluate('window._chorviaBooted === true && document.readyState === "complete"')) === true, {
      timeout: 30000,
      what: 'reload',
    });
    assert.deepEqual(
      await page.evaluate(`[window.__CHORVIA_OTA_ACTIVE__, window.__otaRan === true, !!document.getElementById('ota-marker')]`),
      [false, false, false],
    );
    await waitFor(async () => page.evaluate(shown('auth-modal')), { timeout: 20000, what: 'sign-in dialog' });
    await page.evaluate(registerScript('otashell'));
    await waitFor(async () => page.evaluate(shown('app-container')), { timeout: 20000, what: 'signed in' });
  } finally {
    await shell.close();
  }
});
