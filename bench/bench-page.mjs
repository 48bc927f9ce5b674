// The page of the browser benchmarks: the built web client with its style
// sheet, the benchmark's own entry bundled in place of the boot loader,
// served by the test server and opened in headless Chromium with every other
// host blocked.
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { start } from '../tests/server/index.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// Page-side lines for an entry that imports `state` (core/state.js) and
// `wireMessageActions` (messaging/render.js): a signed-in user with channel
// c1 of server s1 open and the message actions wired, and the helpers
// `list()`, `box()` and `frame()` (the next frame drawn).
export const CHANNEL_PAGE = `
state.currentUser = { id: 'u1', username: 'user0', globalBadges: [] };
state.accountsMap.set('u1', state.currentUser);
state.currentView = 'server';
state.currentServerId = 's1';
state.activeTextChannel = 'c1';
state.serversMap.set('s1', { id: 's1', name: 'Bench', ownerId: 'u9', categories: [], roles: [], memberRoles: {}, messages: {} });
wireMessageActions();
const list = () => document.getElementById('messages-list');
const box = () => document.getElementById('messages-container');
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
`;

/**
 * Opens the page with `entry` (module source resolved from the repository
 * root) and waits until `ready` (a page-side test) holds. Answers
 * { page, browser, close }.
 */
export async function openBenchPage(entry, ready, { args = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'chorvia-bench-'));
  let server;
  let browser;
  const close = async () => {
    if (browser) await browser.close();
    if (server) await server.close();
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    execFileSync(process.execPath, [join(root, 'web', 'build.mjs'), '--out', dir], { stdio: 'inherit' });
    await build({
      stdin: { contents: entry, resolveDir: root, sourcefile: 'bench-entry.js' },
      bundle: true,
      format: 'iife',
      target: ['chrome108'],
      minify: true,
      outfile: join(dir, 'bench.js'),
      logLevel: 'warning',
    });
    const index = readFileSync(join(dir, 'index.html'), 'utf8')
      .replace('<script src="boot.js"></script>', '<script src="bench.js"></script>')
      .replace('id="app-container" class="app-container" style="display:none"', 'id="app-container" class="app-container" style="display:flex"');
    writeFileSync(join(dir, 'bench.html'), index);
    server = await start({ port: 0, host: '127.0.0.1', webDir: dir });
    browser = await chromium.launch({
      executablePath: process.env.CHORVIA_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', ...args],
    });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const allowed = new URL(server.url).host;
    await page.route((u) => u.host !== allowed, (r) => r.abort('blockedbyclient'));
    await page.goto(`${server.url}/bench.html`);
    await page.waitForFunction(ready);
    return { page, browser, close };
  } catch (err) {
    await close();
    throw err;
  }
}
