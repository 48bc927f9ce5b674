// The real shell boots the compiled-in web client, finds the local chat
// server on port 3000, registers and signs in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchShell, waitFor, shown, registerScript } from './harness.mjs';
import { start } from '../server/index.mjs';

let server;
let portBusy = false;

before(async () => {
  try {
    // Dual-stack, so that "localhost" reaches it over either address family.
    server = await start({ port: 3000, host: '::', recordEvents: true });
  } catch (err) {
    if (err && err.code === 'EADDRINUSE') portBusy = true;
    else throw err;
  }
});
after(async () => {
  if (server) await server.close();
});

test('the shell boots the client, switches to the local server, registers and restores the session', { timeout: 120000 }, async (t) => {
  if (portBusy) {
    t.skip('port 3000 is in use by another process');
    return;
  }
  const shell = await launchShell();
  try {
    const page = await shell.page();
    await waitFor(async () => (await page.evaluate('typeof window.io === "function" && window._chorviaBooted === true')) === true, {
      timeout: 20000,
      what: 'client boot',
    });
    assert.deepEqual(await page.evaluate('[window.isShellApp, window.isStandaloneApp, window.isNativeAndroid]'), [true, true, false]);
    assert.equal(typeof (await page.evaluate('window.__CHORVIA__.core.invoke("get_native_shell_version")')), 'number');

    // Nothing stored: the public origin first, then the local development server takes over.
    await waitFor(
      async () => (await page.evaluate(`document.getElementById('auth-server-host-val').textContent`)) === 'http://localhost:3000',
      { timeout: 20000, what: 'switch to the local server' },
    ).catch((e) => {
      throw new Error(`${e.message}; refused origins: ${JSON.stringify(server.controls.refusedOrigins())}`);
    });
    await waitFor(async () => /Online/.test(await page.evaluate(`document.getElementById('auth-server-status-label').textContent`)), {
      timeout: 20000,
      what: 'online label',
    });
    assert.equal(await page.evaluate(shown('auth-modal')), true);
    assert.equal(await page.evaluate(`localStorage.getItem('chorvia_server_url')`), 'http://localhost:3000');

    await page.evaluate(registerScript('shelluser'));
    await waitFor(async () => page.evaluate(shown('app-container')), { timeout: 15000, what: 'app after registration' });
    assert.equal(await page.evaluate(`document.getElementById('self-username').textContent`), 'shelluser');
    const user = server.controls.accountByName('shelluser');
    assert.ok(user, 'the account exists on the local server');
    assert.deepEqual(server.controls.online(), [user.id]);
    assert.equal(await page.evaluate(`localStorage.getItem('chorvia_token_origin')`), 'http://localhost:3000');
    assert.deepEqual(server.controls.refusedOrigins(), []);

    // A reload goes straight to the stored server and signs in with the token.
    server.controls.clearEmitted();
    await page.evaluate('location.reload()');
    await waitFor(async () => (await page.evaluate('window._chorviaBooted === true && document.readyState === "complete"')) === true, {
      timeout: 20000,
      what: 'reload',
    });
    await waitFor(async () => page.evaluate(shown('app-container')), { timeout: 15000, what: 'session restored' });
    assert.equal(await page.evaluate(shown('auth-modal')), false);
    assert.equal(server.controls.emitted('auth-token').length, 1);
    assert.equal(server.controls.emitted('auth-login').length + server.controls.emitted('auth-register').length, 0);
  } finally {
    await shell.close();
  }
});
