// Screen-share benchmark: glass-to-glass latency and the sharer's CPU for a
// 1080p window at 30 and 60 FPS, the shell's native H.264 road against the
// browser's own display capture (Debian's Chromium as the sharer), on one
// Xvfb screen with one receiver. A fixture window draws the wall clock's
// milliseconds as a block code every 4 ms; the receiver decodes it from each
// presented frame of the call's hero (requestVideoFrameCallback) and
// subtracts it from its own clock. CPU is the sharer's process tree per
// second of sharing, from procfs. Three roads: the shell's native H.264 road,
// the shell's JPEG fallback (the relay refuses the sharer, so the preview
// frames travel the call's peer-to-peer mesh) and the browser's
// getDisplayMedia. Never part of CI. Run from the repository root after
// building, pinned to your cores. It listens on port 3000 (the shell's
// default server). The JPEG fallback's mesh needs a non-loopback address
// (the shell's engine offers no loopback candidates), so run it outside a
// loopback-only network namespace, with port 3000 free:
//   taskset -c X,Y tests/with-env node bench/screen_share_bench.mjs [--seconds 10]
// A road that cannot run prints why instead of figures.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { launchShell, waitFor, shown, XWIN_BIN } from '../tests/shell/harness.mjs';
import { start } from '../tests/server/index.mjs';
import { callWebDir, openMediaBrowser, signedInPage, seedVoiceServer, MEDIA_ARGS } from '../tests/browser/call-helpers.mjs';
import { CHROMIUM, loginViaUi } from '../tests/browser/helpers.mjs';

const arg = (name, def) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : def;
};
const SECONDS = arg('--seconds', 10);
const TICKS = 100;
const TITLE = 'Chorvia Bench Clock';

// Every process whose ancestry reaches `root`, with its CPU ticks.
function treeTicks(root) {
  const procs = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      procs.set(Number(d), { ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]) });
    } catch {
      /* gone */
    }
  }
  let sum = 0;
  for (const [pid, p] of procs) {
    let q = pid;
    let hops = 0;
    while (q && q !== root && hops++ < 64) q = procs.get(q)?.ppid;
    if (q === root) sum += p.ticks;
  }
  return sum;
}

// The receiver's decoder of the block code: collects latencies (ms) of presented frames.
const RECEIVER = `(() => {
  window.__lat = [];
  window.__collect = false;
  let watched = null;
  const canvas = document.createElement('canvas');
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const tick = (v) => (now, meta) => {
    if (window.__collect && v.videoWidth) {
      const sx = v.videoWidth / 1920;
      canvas.width = Math.ceil(26 * 64 * sx);
      canvas.height = Math.ceil(64 * sx);
      g.drawImage(v, 0, 0, canvas.width, canvas.height, 0, 0, canvas.width, canvas.height);
      const px = (k) => { const d = g.getImageData(Math.floor((k * 64 + 32) * sx), Math.floor(32 * sx), 1, 1).data; return (d[0] + d[1] + d[2]) / 3; };
      const white = px(0), black = px(1);
      if (white - black > 100) {
        let code = 0;
        for (let k = 2; k < 26; k++) code = code * 2 + (px(k) > (white + black) / 2 ? 1 : 0);
        const nowMs = Date.now() % 16777216;
        let lat = nowMs - code;
        if (lat < -8388608) lat += 16777216;
        if (lat >= 0 && lat < 5000) window.__lat.push(lat);
      }
    }
    v.requestVideoFrameCallback(tick(v));
  };
  setInterval(() => {
    const v = document.querySelector('#call-video-grid .call-card.screen-share video');
    if (v && v !== watched) { watched = v; v.requestVideoFrameCallback(tick(v)); }
  }, 200);
})();`;

const SHARER_MARKER = '--chorvia-bench-sharer';

// The first process started with `marker` whose parent was not (the browser's main process).
function markedRoot(marker) {
  const marked = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (!readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0').includes(marker)) continue;
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      marked.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      /* gone */
    }
  }
  for (const [pid, ppid] of marked) if (!marked.has(ppid)) return pid;
  return null;
}

const median = (a) => {
  const s = [...a].sort((x, y) => x - y);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const p95 = (a) => {
  const s = [...a].sort((x, y) => x - y);
  return s.length ? s[Math.floor(s.length * 0.95)] : NaN;
};

async function measure(receiver, pid) {
  await receiver.evaluate(() => {
    window.__lat = [];
    window.__collect = true;
  });
  const t0 = treeTicks(pid);
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const t1 = treeTicks(pid);
  const lat = await receiver.evaluate(() => {
    window.__collect = false;
    return window.__lat;
  });
  return { frames: lat.length, median: median(lat), p95: p95(lat), cpu: (t1 - t0) / TICKS / SECONDS };
}

// Whether the receiver shows a screen-share card with a decoded frame.
const receiving = () => {
  const v = document.querySelector('#call-video-grid .call-card.screen-share video');
  return !!v && v.videoWidth > 0;
};

const click = (selector) => `(() => { const el = document.querySelector(${JSON.stringify(selector)}); if (!el) return false; el.click(); return true; })()`;

async function main() {
  const server = await start({ port: 3000, host: '::', webDir: callWebDir() });
  const viaLoopback = { ...server, url: `http://127.0.0.1:${server.port}` };
  const { voice, users } = await seedVoiceServer(server, ['ann', 'ben']);
  const clock = spawn(XWIN_BIN, ['clock', TITLE, '1920', '1080'], { stdio: 'ignore' });
  const mic = spawn('pactl', ['load-module', 'module-null-source', 'source_name=chorvia_bench_mic'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let micModule = '';
  mic.stdout.on('data', (d) => (micModule += d));
  await new Promise((r) => mic.on('exit', r));
  const rows = [];
  const receiverBrowser = await openMediaBrowser(viaLoopback, { tone: 660, initScripts: [RECEIVER] });
  const b = await signedInPage(receiverBrowser, viaLoopback, 'ben');
  await b.click(`[data-channel-id="${voice.id}"]`);

  // The native road: the real shell shares the clock window.
  const shell = await launchShell();
  try {
    const page = await shell.page();
    await waitFor(async () => (await page.evaluate(`document.getElementById('auth-server-host-val').textContent`)) === 'http://localhost:3000', { timeout: 60000 });
    await page.evaluate(`(() => { document.getElementById('tab-login-btn').click(); document.getElementById('login-username').value = 'ann'; document.getElementById('login-password').value = 'secret12'; document.getElementById('login-form').requestSubmit(); return true; })()`);
    await waitFor(async () => page.evaluate(shown('app-container')), { timeout: 60000 });
    await waitFor(async () => page.evaluate(click(`[data-channel-id="${voice.id}"]`)), { timeout: 60000 });
    await waitFor(async () => page.evaluate(shown('call-stage-screen')), { timeout: 60000 });
    // One share of the clock window from the shell at each rate, measured at the receiver.
    const shellRows = async (road) => {
      for (const fps of [30, 60]) {
        await page.evaluate(click('#stage-toggle-screen-btn'));
        await waitFor(async () => page.evaluate(shown('screenshare-modal')));
        await page.evaluate(click(`#stream-fps-selector [data-fps="${fps}"]`));
        await page.evaluate(click('#stream-res-selector [data-res="1080"]'));
        await waitFor(async () => page.evaluate(`(() => {
          document.getElementById('tab-shell-apps').click();
          const t = [...document.querySelectorAll('.shell-source-tile')].find((x) => x.querySelector('.source-tile-title').textContent === ${JSON.stringify(TITLE)});
          if (t) t.click();
          return !!t;
        })()`), { timeout: 60000 });
        await page.evaluate(click('#btn-start-stream'));
        await waitFor(async () => b.evaluate(receiving), { timeout: 60000, what: `the ${road} stream at the receiver` });
        rows.push({ road, fps, ...(await measure(b, shell.proc.pid)) });
        await page.evaluate(click('#stage-toggle-screen-btn'));
        await waitFor(async () => page.evaluate(shown('confirm-warning-modal')));
        await page.evaluate(click('#confirm-modal-action-btn'));
        await waitFor(async () => server.controls.ingestCount() === 0 && !(await b.evaluate(receiving)), { timeout: 60000, what: `the end of the ${road} share at the receiver` });
      }
    };
    await shellRows('native H.264');

    // The JPEG fallback: the relay refuses the sharer, so the shell's preview frames go
    // through the page's canvas and the call's peer-to-peer mesh. The mesh needs a
    // non-loopback address on the machine (the shell's engine offers no loopback candidates).
    await page.evaluate(click('#stage-disconnect-btn'));
    await waitFor(async () => !(await page.evaluate(shown('call-stage-screen'))), { timeout: 60000, what: 'the shell leaving the call' });
    server.controls.failSfu(users[0].id);
    try {
      await waitFor(async () => page.evaluate(click(`[data-channel-id="${voice.id}"]`)), { timeout: 60000 });
      await waitFor(async () => page.evaluate(shown('call-stage-screen')), { timeout: 60000 });
      await shellRows('JPEG fallback');
    } catch (err) {
      rows.push({ road: 'JPEG fallback', note: `not measured: ${String(err && err.message ? err.message : err).split('\n')[0]}` });
    } finally {
      server.controls.clearSfuRules();
    }
    await page.evaluate(click('#stage-disconnect-btn'));
  } finally {
    await shell.close();
  }

  // The browser road: Debian's Chromium, headful on the same screen, shares it. Its own
  // screen picker runs and takes "Entire screen" by itself: the fake media UI would skip
  // the picker and hand the X11 capturer screen id 0, which is no XRandR monitor of this
  // screen, so the capture would fail to start ("Could not start video source").
  let sharer = null;
  try {
    sharer = await chromium.launch({
      executablePath: CHROMIUM,
      headless: false,
      // The real screen (no fake devices or fake permission UI; the microphone is granted
      // to the page), the window below the clock's block row so the shared screen shows it;
      // the marker finds its processes.
      args: ['--no-sandbox', ...MEDIA_ARGS.filter((x) => x !== '--use-fake-device-for-media-stream' && x !== '--use-fake-ui-for-media-stream'), '--disable-features=WebRtcHideLocalIpsWithMdns,WebRtcPipeWireCapturer', '--ozone-platform=x11', '--auto-select-desktop-capture-source=Entire screen', '--window-position=0,200', '--window-size=1280,800', SHARER_MARKER],
    });
    const ctx = await sharer.newContext({ viewport: { width: 1280, height: 800 }, permissions: ['microphone', 'camera'] });
    const a = await ctx.newPage();
    await a.goto(viaLoopback.url);
    await loginViaUi(a, 'ann');
    await a.click(`[data-channel-id="${voice.id}"]`);
    await waitFor(async () => a.evaluate(shown('call-stage-screen')), { timeout: 60000 });
    for (const fps of [30, 60]) {
      await a.click('#stage-toggle-screen-btn');
      await waitFor(async () => a.evaluate(shown('screenshare-modal')));
      await a.click(`#stream-fps-selector [data-fps="${fps}"]`);
      await a.click('#stream-res-selector [data-res="1080"]');
      await a.click('#btn-start-stream');
      await waitFor(async () => b.evaluate(receiving), { timeout: 60000, what: 'the browser stream at the receiver' });
      const pid = markedRoot(SHARER_MARKER);
      rows.push({ road: 'browser getDisplayMedia', fps, ...(await measure(b, pid)) });
      await a.click('#stage-toggle-screen-btn');
      await waitFor(async () => a.evaluate(shown('confirm-warning-modal')));
      await a.click('#confirm-modal-action-btn');
      await waitFor(async () => !(await b.evaluate(receiving)), { timeout: 60000, what: 'the end of the browser share at the receiver' });
    }
  } catch (err) {
    rows.push({ road: 'browser getDisplayMedia', note: `not measured: ${String(err && err.message ? err.message : err).split('\n')[0]}` });
  } finally {
    if (sharer) await sharer.close();
  }

  for (const r of rows) {
    if (r.note) console.log(`${r.road}${r.fps ? ` ${r.fps} FPS` : ''}: ${r.note}`);
    else console.log(`${r.road} ${r.fps} FPS: ${r.frames} frames, latency median ${r.median} ms, p95 ${r.p95} ms, sharer CPU ${(r.cpu * 100).toFixed(1)}% of a core`);
  }
  const nat = rows.filter((r) => r.road === 'native H.264' && !r.note);
  const web = rows.filter((r) => r.road === 'browser getDisplayMedia' && !r.note);
  for (const n of nat) {
    const w = web.find((x) => x.fps === n.fps);
    if (w) console.log(`${n.fps} FPS ratios native/browser: latency ${(n.median / w.median).toFixed(2)}, CPU ${(n.cpu / w.cpu).toFixed(2)}`);
  }
  await receiverBrowser.close();
  clock.kill();
  if (micModule.trim()) spawn('pactl', ['unload-module', micModule.trim()]);
  await server.close();
}

main().then(() => process.exit(0), (err) => {
  console.error(err);
  process.exit(1);
});
