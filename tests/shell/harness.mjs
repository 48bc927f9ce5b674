// Launches the real shell for a test: a private profile folder, DevTools on a
// free loopback port (enabled only here), and helpers to reach its pages and
// windows. The display comes from tests/with-env (DISPLAY).
import { spawn, execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { createServer as createHttpServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';
import { CdpSession, listTargets, waitFor } from './cdp.mjs';

const run = promisify(execFile);
const root = resolve(new URL('../..', import.meta.url).pathname);

export const SHELL_BIN = process.env.CHORVIA_BIN || join(root, 'build', 'chorvia');
export const XWIN_BIN = process.env.CHORVIA_XWIN || join(root, 'build', 'tests', 'xwin');

export function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
    srv.on('error', rej);
  });
}

// The page-side expression that invokes a shell command (for evaluate()).
export const invoke = (name, args) =>
  `window.__CHORVIA__.core.invoke(${JSON.stringify(name)}${args === undefined ? '' : `, ${JSON.stringify(args)}`})`;

// A small site on another origin than the shell's page: every request gets
// the HTML that `page(path)` answers. Resolves to { url, close() }.
export async function serveSite(page) {
  const server = createHttpServer((req, res) => {
    res.setHeader('content-type', 'text/html');
    res.end(page(req.url));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// Lists mapped top-level windows: [{ id, title, x, y, width, height, minWidth, minHeight }].
export async function listWindows() {
  const { stdout } = await run(XWIN_BIN, ['list']);
  return stdout
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [id, title, x, y, w, h, mw, mh] = line.split('\t');
      return { id: Number(id), title, x: +x, y: +y, width: +w, height: +h, minWidth: +mw, minHeight: +mh };
    });
}

// Runs `act` on the window titled `title` once it is mapped, and waits until
// one such window fewer is mapped. An input that arrives while a window is
// still settling can go unnoticed; it is then given again, as a user would
// click again. Answers the time the input that took effect was given.
async function actUntilGone(title, act) {
  const count = async () => (await listWindows()).filter((w) => w.title === title).length;
  const before = await waitFor(count, { what: `window "${title}"` });
  for (let attempt = 0; ; attempt++) {
    const sent = Date.now();
    await act().catch(() => {});
    const gone = await waitFor(async () => (await count()) < before, { timeout: 1000, interval: 25, what: 'window gone' }).catch(
      () => false,
    );
    if (gone) return sent;
    if (attempt === 10) throw new Error(`window "${title}" stays`);
  }
}

// Asks the window titled `title` to close (WM_DELETE_WINDOW), as a user
// would. Answers the time the request that took effect was sent.
export function closeWindow(title) {
  return actUntilGone(title, () => run(XWIN_BIN, ['close', title]));
}

// Presses Return or Escape in the window titled `title`, which the key is
// expected to close (a dialog's default or cancel button).
export function pressKey(title, key) {
  return actUntilGone(title, () => run(XWIN_BIN, ['key', title, key]));
}

/**
 * A stand-in for the desktop's URL opener (xdg-open), found first on PATH by
 * a shell started with `env`. It records each address it is given and the
 * environment it got; an address containing "slow-opener" keeps it running
 * for a while, like a browser that stays in the foreground, and one
 * containing "held-opener" keeps it running until release() is called.
 */
export function fakeUrlOpener() {
  const dir = mkdtempSync(join(tmpdir(), 'chorvia-opener-'));
  const opened = join(dir, 'opened');
  const environment = join(dir, 'env');
  writeFileSync(
    join(dir, 'xdg-open'),
    `#!/bin/sh\nenv > '${environment}'\nprintf '%s\\n' "$1" >> '${opened}'\n` +
      `case "$1" in *slow-opener*) exec sleep 20;; *held-opener*) while [ ! -e '${join(dir, 'release')}' ]; do sleep 0.05; done;; esac\n`,
  );
  chmodSync(join(dir, 'xdg-open'), 0o755);
  return {
    env: { PATH: `${dir}:${process.env.PATH}` },
    opened: () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
    environment: () => (existsSync(environment) ? readFileSync(environment, 'utf8') : ''),
    release: () => writeFileSync(join(dir, 'release'), ''),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

/**
 * Starts the shell. Options:
 *   profileDir  reuse a profile folder (XDG_DATA_HOME) across launches
 *   env         extra environment
 *   hosts       { name: address } the shell resolves by a hosts file of its own
 * Returns { proc, port, profileDir, page(), targets(), exited, close(), output() }.
 */
export async function launchShell({ profileDir, env = {}, hosts = null } = {}) {
  const ownProfile = !profileDir;
  profileDir = profileDir || mkdtempSync(join(tmpdir(), 'chorvia-profile-'));
  const port = await freePort();
  let output = '';
  // A hosts file of its own: the shell runs in a private mount namespace
  // where it is /etc/hosts.
  let command = SHELL_BIN;
  let args = [];
  if (hosts) {
    const file = join(profileDir, 'hosts');
    writeFileSync(file, Object.entries({ localhost: '127.0.0.1', ...hosts }).map(([name, ip]) => `${ip} ${name}\n`).join(''));
    command = 'unshare';
    args = ['-m', 'sh', '-c', 'mount --bind "$1" /etc/hosts && exec "$2"', 'sh', file, SHELL_BIN];
  }
  const proc = spawn(command, args, {
    env: {
      ...process.env,
      XDG_DATA_HOME: profileDir,
      XDG_CACHE_HOME: join(profileDir, 'cache'),
      XDG_CONFIG_HOME: join(profileDir, 'config'),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      // Chromium's sandbox cannot run as root in a container.
      ...(process.getuid && process.getuid() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((res) => proc.on('exit', (code, signal) => res({ code, signal })));

  const targets = () => listTargets(port);
  const sessions = [];

  // Connects to the main page (the chorvia:// page target) once it has loaded
  // and, on the client's own page, once the client has started: the boot
  // loader adds the client's script only after reading the bundle store, which
  // may be after the document's load event.
  async function page({ url = 'chorvia://app/' } = {}) {
    const target = await waitFor(
      async () => (await targets()).find((t) => t.type === 'page' && t.url.startsWith(url)),
      { timeout: 30000, what: `page ${url}` },
    );
    const s = await CdpSession.connect(target.webSocketDebuggerUrl);
    sessions.push(s);
    // The target reports its URL before the document replaces the initial
    // empty one, so wait until the document itself is the page, loaded.
    await waitFor(
      async () =>
        (await s.evaluate(`document.readyState === 'complete' && location.href.startsWith(${JSON.stringify(url)})`)) ===
        true,
      { timeout: 30000, what: 'document load' },
    );
    if (url.startsWith('chorvia://app/')) {
      await waitFor(async () => (await s.evaluate('window._chorviaBooted === true')) === true, {
        timeout: 30000,
        what: 'client start',
      });
    }
    return s;
  }

  async function close() {
    for (const s of sessions) s.close();
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(t);
    }
    if (ownProfile) rmSync(profileDir, { recursive: true, force: true });
  }

  // Connects to the first page target whose URL passes `match`.
  async function attach(match, what = 'page target') {
    const target = await waitFor(async () => (await targets()).find((t) => t.type === 'page' && match(t.url)), {
      timeout: 30000,
      what,
    });
    const s = await CdpSession.connect(target.webSocketDebuggerUrl);
    sessions.push(s);
    return s;
  }

  return { proc, port, profileDir, page, attach, targets, exited, close, output: () => output };
}

// Page expressions (for page.evaluate) of the client's own markup: whether an
// element is shown, and the registration of a new account.
export const shown = (id) => `(() => { const el = document.getElementById(${JSON.stringify(id)}); return !!el && getComputedStyle(el).display !== 'none'; })()`;
export const registerScript = (username, password = 'secret12') => `(() => {
  document.getElementById('tab-register-btn').click();
  document.getElementById('reg-username').value = ${JSON.stringify(username)};
  document.getElementById('reg-password').value = ${JSON.stringify(password)};
  document.getElementById('register-form').requestSubmit();
})()`;

export { waitFor, CdpSession };
