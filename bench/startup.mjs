// Start-up of the shell against a minimal Qt WebEngine program that shows one
// small static page in a 1280 x 820 window (bench/minimal_webengine), both
// under the same X server, alternating, five runs each. Measured from just
// before the process is spawned to the page's first contentful paint
// (performance.timeOrigin plus the paint entry's start time, read over the
// DevTools protocol afterwards, so polling adds nothing), and split at the
// document's navigation start and the end of its response. Each program
// keeps one profile folder across its runs, as a user's does between starts
// (a warm-up run of each creates it first); with `--fresh` every run starts
// from an empty profile.
// Usage (under tests/with-env, after a build): node bench/startup.mjs [runs]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { CdpSession, listTargets, waitFor } from '../tests/shell/cdp.mjs';
import { freePort } from '../tests/shell/harness.mjs';

const root = resolve(new URL('..', import.meta.url).pathname);
const build = process.env.CHORVIA_BUILD_DIR || join(root, 'build');
const fresh = process.argv.includes('--fresh');
const runs = Number(process.argv.find((a) => /^\d+$/.test(a))) || 5;
const programs = {
  shell: { bin: process.env.CHORVIA_BIN || join(build, 'chorvia'), url: 'chorvia://app/' },
  minimal: { bin: join(build, 'bench', 'minimal_webengine'), url: '' },
};

const paint = `(() => {
  const fcp = performance.getEntriesByName('first-contentful-paint')[0];
  const nav = performance.getEntriesByType('navigation')[0];
  if (!fcp) return null;
  return { origin: performance.timeOrigin, fcp: fcp.startTime, responseEnd: nav ? nav.responseEnd : null };
})()`;

const kept = {};
async function once(name) {
  const { bin, url } = programs[name];
  const profile = fresh ? mkdtempSync(join(tmpdir(), 'chorvia-startup-')) : (kept[name] ??= mkdtempSync(join(tmpdir(), 'chorvia-startup-')));
  const port = await freePort();
  const started = performance.timeOrigin + performance.now();
  const proc = spawn(bin, [], {
    env: {
      ...process.env,
      XDG_DATA_HOME: profile,
      XDG_CACHE_HOME: join(profile, 'cache'),
      XDG_CONFIG_HOME: join(profile, 'config'),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      ...(process.getuid && process.getuid() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
    },
    stdio: 'ignore',
  });
  const exited = new Promise((r) => proc.on('exit', r));
  try {
    const target = await waitFor(
      async () => (await listTargets(port)).find((t) => t.type === 'page' && t.url.startsWith(url)),
      { timeout: 60000, interval: 20, what: `${name} page` },
    );
    const s = await CdpSession.connect(target.webSocketDebuggerUrl);
    const p = await waitFor(() => s.evaluate(paint), { timeout: 60000, interval: 20, what: `${name} paint` });
    s.close();
    return {
      total: p.origin + p.fcp - started,
      toNavigation: p.origin - started,
      response: p.responseEnd ?? 0,
      toPaint: p.fcp - (p.responseEnd ?? 0),
    };
  } finally {
    proc.kill('SIGTERM');
    const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(t);
    if (fresh) rmSync(profile, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = { shell: [], minimal: [] };
// Warm-up: the file cache for both, and each kept profile.
for (const name of ['minimal', 'shell']) await once(name);
for (let i = 0; i < runs; i++) for (const name of ['minimal', 'shell']) results[name].push(await once(name));
for (const dir of Object.values(kept)) rmSync(dir, { recursive: true, force: true });

const row = (name) => {
  const r = results[name];
  const m = (k) => median(r.map((x) => x[k])).toFixed(0).padStart(6);
  return `${name.padEnd(8)} ${m('total')} ms   process start -> navigation ${m('toNavigation')}   response ${m('response')}   response -> first paint ${m('toPaint')}   (runs: ${r.map((x) => x.total.toFixed(0)).join(', ')})`;
};
console.log(`process start to first contentful paint, median of ${runs} (${fresh ? 'an empty profile each run' : 'profiles kept between runs'}):`);
console.log(row('minimal'));
console.log(row('shell'));
const ratio = median(results.shell.map((x) => x.total)) / median(results.minimal.map((x) => x.total));
console.log(`ratio shell/minimal ${ratio.toFixed(2)}x (target <= 1.30x)`);
