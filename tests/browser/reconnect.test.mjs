// The page against a test server in its own process that goes away: killed,
// or stopped gracefully (SIGTERM), then started again on the same port. The
// page tells the truth about the connection, comes back to the same origin
// by itself, and a sign-in through the dialog afterwards closes it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { resolve } from 'node:path';
import {
  openBrowser, webDir, registerViaUi, waitShown, isShown, SOCKET_WATCH_SCRIPT, shellBridgeScript,
} from './helpers.mjs';

const SERVER = resolve(new URL('../server/index.mjs', import.meta.url).pathname);
const running = new Set();

// Starts the test server in a child process; resolves when it listens.
async function startProcess(port = 0) {
  const proc = spawn(process.execPath, [SERVER, '--port', String(port), '--host', '127.0.0.1', '--web', webDir()], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  running.add(proc);
  proc.once('exit', () => running.delete(proc));
  let out = '';
  const url = await new Promise((res, rej) => {
    proc.once('exit', (code) => rej(new Error(`test server exited (${code}): ${out}`)));
    proc.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /Chorvia test server on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) res(m[1]);
    });
  });
  return { proc, url, port: Number(new URL(url).port) };
}

async function stopProcess(srv, signal) {
  if (srv.proc.exitCode !== null || srv.proc.signalCode !== null) return;
  const exited = once(srv.proc, 'exit');
  srv.proc.kill(signal);
  await exited;
}

after(() => {
  for (const proc of running) proc.kill('SIGKILL');
});

const connLog = (page) => page.evaluate(() => window.__connLog);
const statusText = (page) => page.textContent('#auth-server-status-label');

// After the server went away: the banner says so and the label is offline.
async function expectOffline(page) {
  await waitShown(page, 'connection-banner');
  assert.equal(await page.textContent('#connection-banner'), '⚠️ Connection lost — Reconnecting…');
  assert.match(await statusText(page), /^⚠️ Offline: /);
}

for (const [kind, signal, reason] of [
  ['killed', 'SIGKILL', 'transport close'],
  ['gracefully stopped', 'SIGTERM', 'io server disconnect'],
]) {
  test(`a ${kind} server: offline shown, back on the same origin, and a new sign-in closes the dialog`, async () => {
    let srv = await startProcess();
    const browser = await openBrowser(srv, { initScripts: [SOCKET_WATCH_SCRIPT] });
    try {
      const page = await browser.page('/');
      await registerViaUi(page, 'traveller');
      assert.match(await statusText(page), /^✓ Online: /);

      await stopProcess(srv, signal);
      await expectOffline(page);
      assert.ok((await connLog(page)).includes(`disconnect:${reason}`));

      // Started again on the same port, with none of its accounts: the page
      // reconnects by itself, the stale token is refused and the dialog asks.
      srv = await startProcess(srv.port);
      await waitShown(page, 'auth-modal', 20000);
      assert.match(await statusText(page), /^✓ Online: /);
      assert.equal(await isShown(page, 'connection-banner'), false);

      // Signing in there (a new account) closes the dialog and shows that account.
      await page.click('#tab-register-btn');
      await page.fill('#reg-username', 'newcomer');
      await page.fill('#reg-password', 'secret12');
      await page.click('#register-form button[type=submit]');
      await page.waitForFunction(() => document.getElementById('self-username').textContent === 'newcomer');
      await page.waitForFunction(() => getComputedStyle(document.getElementById('auth-modal')).display === 'none');
      assert.equal(await isShown(page, 'app-container'), true);
      assert.equal(await page.textContent('#sidebar-title'), 'Direct Messages', "that account's view (no servers)");
      assert.equal(await page.evaluate(() => localStorage.getItem('chorvia_token_origin')), srv.url);
      assert.deepEqual(browser.errors, []);
      assert.deepEqual(browser.blocked, []);
    } finally {
      await browser.close();
      await stopProcess(srv, 'SIGKILL');
    }
  });
}

test('a signed-in shell whose server drops stays on that origin (no host switch)', async () => {
  let srv = await startProcess();
  const keepServer = `if (!localStorage.getItem('chorvia_server_url')) localStorage.setItem('chorvia_server_url', ${JSON.stringify(srv.url)});`;
  const shell = await openBrowser(srv, {
    initScripts: [shellBridgeScript({ get_native_shell_version: 3 }), keepServer, SOCKET_WATCH_SCRIPT],
  });
  try {
    const page = await shell.page('/');
    await registerViaUi(page, 'shelluser');
    assert.equal(await page.evaluate(() => window.isShellApp), true);
    await stopProcess(srv, 'SIGKILL');
    await expectOffline(page);
    // Failed attempts to reach it again, each of which once switched hosts.
    await page.waitForFunction(() => window.__connLog.filter((e) => e === 'connect_error').length >= 2, undefined, { timeout: 20000 });
    assert.deepEqual(
      await page.evaluate(() => [window.serverHost, localStorage.getItem('chorvia_server_url'), window.__socketCount]),
      [srv.url, srv.url, 1],
    );
    assert.deepEqual(shell.blocked, [], 'no other origin was tried');

    srv = await startProcess(srv.port);
    await waitShown(page, 'auth-modal', 20000);
    assert.match(await statusText(page), new RegExp(`^✓ Online: ${srv.url.replace(/[.]/g, '\\.')}$`));
    assert.equal(await page.evaluate(() => window.__socketCount), 1);
    assert.deepEqual(shell.errors, []);
  } finally {
    await shell.close();
    await stopProcess(srv, 'SIGKILL');
  }
});
