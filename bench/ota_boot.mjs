// Boot time of a stored web bundle against the compiled-in files, in headless
// Chromium: from navigation to the app script's first line, with the same
// 3 MB script either served as app.js or stored as a signed bundle that the
// boot loader verifies and runs. Prints medians and their ratio.
// Usage: node bench/ota_boot.mjs [rounds]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { start } from '../tests/server/index.mjs';
import { openBrowser, shellBridgeScript } from '../tests/browser/helpers.mjs';
import { makeOtaBundle, storeBundleInPage } from '../tests/server/features/ota.mjs';
import { BAKED_BUILD_TIME } from '../web/src/core/ota-bundle.js';

const root = resolve(new URL('..', import.meta.url).pathname);
const rounds = Number(process.argv[2]) || 15;
const SIZE = 3 * 1024 * 1024;

const dir = mkdtempSync(join(tmpdir(), 'chorvia-ota-bench-'));
execFileSync(process.execPath, [join(root, 'web/build.mjs'), '--out', dir], {
  env: { ...process.env, CHORVIA_OTA_PUBLIC_KEY: readFileSync(join(root, 'tests/fixtures/ota/public-key.b64'), 'utf8').trim() },
  stdio: 'inherit',
});
const real = readFileSync(join(dir, 'app.js'), 'utf8');
const head = 'window.__firstLine = performance.now();\n';
const pad = `/*${'x'.repeat(Math.max(0, SIZE - head.length - real.length - 5))}*/\n`;
const appJs = `${head}${pad}${real}`;
writeFileSync(join(dir, 'app.js'), appJs);

const server = await start({ port: 0, host: '127.0.0.1', webDir: dir });
const keep = `localStorage.setItem('chorvia_server_url', ${JSON.stringify(server.url)});`;

async function measure(stored) {
  const b = await openBrowser(server, { initScripts: [shellBridgeScript({ get_native_shell_version: 9 }), keep] });
  try {
    const page = await b.page('/');
    await page.waitForFunction(() => typeof window.__firstLine === 'number');
    if (stored) {
      const bundle = makeOtaBundle({ buildHash: 'bench', buildTime: BAKED_BUILD_TIME + 3600000, appJs });
      await page.evaluate(storeBundleInPage, bundle);
    }
    const times = [];
    for (let i = 0; i < rounds; i += 1) {
      await page.reload();
      await page.waitForFunction(() => typeof window.__firstLine === 'number');
      const r = await page.evaluate(() => ({ t: window.__firstLine, ota: window.__CHORVIA_OTA_ACTIVE__ }));
      if (r.ota !== stored) throw new Error(`expected ${stored ? 'the stored bundle' : 'the compiled-in files'} to run`);
      times.push(r.t);
    }
    return times.sort((a, b2) => a - b2)[Math.floor(times.length / 2)];
  } finally {
    await b.close();
  }
}

try {
  const baked = await measure(false);
  const ota = await measure(true);
  console.log(`navigation to the app script's first line, median of ${rounds} (3 MB script):`);
  console.log(`  compiled-in files: ${baked.toFixed(1)} ms`);
  console.log(`  stored bundle:     ${ota.toFixed(1)} ms`);
  console.log(`  ratio ${(ota / baked).toFixed(2)}x, extra ${(ota - baked).toFixed(1)} ms (target: at most 1.3x, under 150 ms extra)`);
} finally {
  await server.close();
  rmSync(dir, { recursive: true, force: true });
}
