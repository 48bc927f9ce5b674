// Shared helpers of the browser tests: Debian's Chromium driven by
// playwright-core, pages served by the local test chat server on 127.0.0.1,
// every request to any other host blocked and recorded.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { start } from '../server/index.mjs';

const root = resolve(new URL('../..', import.meta.url).pathname);

export const CHROMIUM = process.env.CHORVIA_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Names other than the test server's never resolve.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

let builtWebDir = null;

// The built web client: CHORVIA_WEB_DIR (ctest sets it), else a fresh build.
export function webDir() {
  if (process.env.CHORVIA_WEB_DIR && existsSync(join(process.env.CHORVIA_WEB_DIR, 'index.html'))) {
    return process.env.CHORVIA_WEB_DIR;
  }
  if (!builtWebDir) {
    builtWebDir = mkdtempSync(join(tmpdir(), 'chorvia-web-'));
    execFileSync(process.execPath, [join(root, 'web', 'build.mjs'), '--out', builtWebDir], { stdio: 'inherit' });
    process.on('exit', () => rmSync(builtWebDir, { recursive: true, force: true }));
  }
  return builtWebDir;
}

export async function startServer() {
  return start({ port: 0, host: '127.0.0.1', webDir: webDir(), recordEvents: true });
}

// Stand-in for the desktop shell's bridge object: window.__CHORVIA__.core.invoke
// answering from a table, recording every call in window.__bridgeCalls.
export function shellBridgeScript(answers = {}) {
  return `(() => {
    const answers = ${JSON.stringify(answers)};
    window.__bridgeCalls = [];
    const invoke = (name, args) => {
      window.__bridgeCalls.push({ name, args });
      return Object.prototype.hasOwnProperty.call(answers, name)
        ? Promise.resolve(answers[name])
        : Promise.reject('Unknown command: ' + name);
    };
    Object.defineProperty(window, '__CHORVIA__', { value: Object.freeze({ core: Object.freeze({ invoke }) }) });
  })();`;
}

// An init script that hands the page's socket class to `patch` (the source
// of a function taking the Socket prototype) once the socket.io client loads.
export function socketClassScript(patch) {
  return `(() => {
  let ioValue;
  Object.defineProperty(window, 'io', {
    configurable: true,
    get() { return ioValue; },
    set(v) {
      ioValue = v;
      if (v && v.Socket && !v.Socket.prototype.__patched) {
        v.Socket.prototype.__patched = true;
        (${patch})(v.Socket.prototype);
      }
    },
  });
})();`;
}

// Counts listeners bound per socket instance: window.__listenerCounts(event)
// answers one count per socket the page created.
export const LISTENER_COUNTER_SCRIPT = socketClassScript(`(proto) => {
  const sockets = [];
  const on = proto.on;
  proto.on = function (event, fn) {
    if (!this.__counts) { this.__counts = {}; sockets.push(this); }
    this.__counts[event] = (this.__counts[event] || 0) + 1;
    return on.call(this, event, fn);
  };
  window.__listenerCounts = (event) => sockets.map((s) => s.__counts[event] || 0);
}`);

// Watches the page's socket.io client: window.__received holds every event the
// page received as [event, JSON of its arguments]; window.__connLog the
// connection's own events ('connect', 'disconnect:<reason>', 'connect_error')
// and the reconnecting banner ('banner:shown', 'banner:hidden'), in order;
// window.__socketCount how many sockets the page made. Keeps any other
// script's hook on window.io.
export const SOCKET_WATCH_SCRIPT = `(() => {
  window.__received = [];
  window.__connLog = [];
  window.__socketCount = 0;
  const prev = Object.getOwnPropertyDescriptor(window, 'io');
  let ioValue;
  const hook = (v) => {
    if (!v || !v.Socket || v.Socket.prototype.__watched) return;
    const proto = v.Socket.prototype;
    proto.__watched = true;
    const onevent = proto.onevent;
    proto.onevent = function (packet) {
      const data = (packet && packet.data) || [];
      window.__received.push([data[0], JSON.stringify(data.slice(1))]);
      return onevent.call(this, packet);
    };
    const emitReserved = proto.emitReserved;
    proto.emitReserved = function (event, ...args) {
      if (event === 'connect' || event === 'connect_error') window.__connLog.push(event);
      if (event === 'disconnect') window.__connLog.push('disconnect:' + args[0]);
      return emitReserved.call(this, event, ...args);
    };
    const connect = proto.connect;
    proto.connect = function (...args) {
      if (!this.__counted) { this.__counted = true; window.__socketCount += 1; }
      return connect.apply(this, args);
    };
  };
  Object.defineProperty(window, 'io', {
    configurable: true,
    get() { return prev && prev.get ? prev.get.call(window) : ioValue; },
    set(v) {
      if (prev && prev.set) prev.set.call(window, v); else ioValue = v;
      hook(v);
    },
  });
  const watchBanner = () => {
    const el = document.getElementById('connection-banner');
    if (!el) return;
    let shown = false;
    new MutationObserver(() => {
      const now = getComputedStyle(el).display !== 'none';
      if (now !== shown) window.__connLog.push(now ? 'banner:shown' : 'banner:hidden');
      shown = now;
    }).observe(el, { attributes: true, attributeFilter: ['style', 'class'] });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watchBanner);
  else watchBanner();
})();`;

// The events of one name the page received, their arguments parsed.
export const receivedEvents = (page, event) =>
  page.evaluate((e) => window.__received.filter(([name]) => name === e).map(([, json]) => JSON.parse(json)), event);

// Records when the sign-in dialog first shows: window.__authShownAt (ms after navigation start).
export const AUTH_WATCH_SCRIPT = `(() => {
  window.__authShownAt = null;
  const check = () => {
    const el = document.getElementById('auth-modal');
    if (el && window.__authShownAt === null && getComputedStyle(el).display !== 'none') {
      window.__authShownAt = performance.now();
    }
  };
  const start = () => {
    check();
    new MutationObserver(check).observe(document.documentElement, { subtree: true, attributes: true, attributeFilter: ['style', 'class'] });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();`;

/**
 * A browser context with the outside world blocked. Returns
 * { context, page(), blocked, errors, close() }; `blocked` lists every request
 * that tried to leave the test server, `errors` every page error. Service
 * workers are blocked unless `serviceWorkers` is 'allow'.
 */
// `timezoneId` and `locale` set the page's own clock zone and language.
export async function openBrowser(server, {
  initScripts = [], viewport = { width: 1280, height: 800 }, args = [], allowHosts = [], serviceWorkers = 'block',
  timezoneId, locale,
} = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'chorvia-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, ...args],
    viewport,
    serviceWorkers,
    ...(timezoneId ? { timezoneId } : {}),
    ...(locale ? { locale } : {}),
  });
  const allowed = new Set([new URL(server.url).host, ...allowHosts]);
  const blocked = [];
  const errors = [];
  await context.route(
    (url) => !allowed.has(url.host) && (url.protocol === 'http:' || url.protocol === 'https:'),
    (route) => {
      blocked.push(route.request().url());
      route.abort('blockedbyclient');
    },
  );
  await context.routeWebSocket(
    (url) => !allowed.has(url.host),
    (ws) => {
      blocked.push(ws.url());
      ws.close();
    },
  );
  for (const s of initScripts) await context.addInitScript(s);
  const pages = [];
  async function page(path = '/') {
    const p = await context.newPage();
    p.on('pageerror', (e) => errors.push(String(e && e.stack ? e.stack : e)));
    pages.push(p);
    if (path !== null) await p.goto(`${server.url}${path}`);
    return p;
  }
  async function close() {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  return { context, page, blocked, errors, close };
}

export const isShown = (page, id) =>
  page.evaluate((i) => {
    const el = document.getElementById(i);
    return !!el && getComputedStyle(el).display !== 'none';
  }, id);

// The bound only ends a failing wait: generous, so that a slow, loaded machine
// is never mistaken for a fault.
export async function waitShown(page, id, timeout = 30000) {
  await page.waitForFunction(
    (i) => {
      const el = document.getElementById(i);
      return !!el && getComputedStyle(el).display !== 'none';
    },
    id,
    { timeout },
  );
}

// Registers through the sign-in dialog and waits for the application.
export async function registerViaUi(page, username, password = 'secret12', status = '') {
  await waitShown(page, 'auth-modal');
  await page.click('#tab-register-btn');
  await page.fill('#reg-username', username);
  await page.fill('#reg-password', password);
  if (status) await page.fill('#reg-status', status);
  await page.click('#register-form button[type=submit]');
  await waitShown(page, 'app-container');
}

export async function loginViaUi(page, username, password = 'secret12') {
  await waitShown(page, 'auth-modal');
  await page.click('#tab-login-btn');
  await page.fill('#login-username', username);
  await page.fill('#login-password', password);
  await page.click('#login-form button[type=submit]');
  await waitShown(page, 'app-container');
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Calls `fn` (sync or async) until `accept` holds for its answer and answers
// that; `interval` ms between calls. The bound only ends a failing wait: it
// throws with `what` and the last answer.
export async function pollUntil(fn, { what = 'condition', timeout = 30000, interval = 100, accept = Boolean } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const last = await fn();
    if (accept(last)) return last;
    if (Date.now() >= end) throw new Error(`timed out: ${what}; last answer ${JSON.stringify(last)}`);
    if (interval > 0) await sleep(interval);
  }
}
