// Screen-share benchmark: glass-to-glass latency and the sharer's CPU for a
// 1080p window at 30 and 60 FPS, the shell's native H.264 road against the
// browser's own display capture (Debian's Chromium as the sharer), on one
// Xvfb screen with one receiver. A fixture window draws the wall clock's
// milliseconds as a block code every 4 ms; the receiver reads it from the
// presented frames of the call's hero (requestVideoFrameCallback, copying
// only the code's strip of the frame: a whole 1080p frame drawn through a
// canvas cost its main thread ~30 ms, which held the reading below the frame
// rate) and subtracts it from its own clock. CPU is the sharer's process tree per
// second of sharing, from procfs. Three roads: the shell's native H.264 road,
// the shell's JPEG fallback (the relay refuses the sharer, so the preview
// frames travel the call's peer-to-peer mesh) and the browser's
// getDisplayMedia. Never part of CI. Run from the repository root after
// building, pinned to your cores. It listens on port 3000 (the shell's
// default server), and the JPEG fallback's mesh needs a non-loopback address
// (the shell's engine offers no loopback candidates), so run it in a network
// namespace of its own with a veth pair for that address:
//   taskset -c X,Y unshare -n sh -c 'ip link set lo up && ip link add d0 type veth peer name d1 &&
//     ip addr add 10.99.0.1/24 dev d0 && ip link set d1 up && ip link set d0 up &&
//     tests/with-env node bench/screen_share_bench.mjs [--seconds 10] [--stages] [--roads native,jpeg,browser]'
// --stages adds, per row, where the frames and the time go: the shell's
// stream figures (frames taken from the capture, per-frame encode
// and send times, from its debug log), access units and bytes at the server's
// ingest, RTP packets into and out of the relay with its NACK/PLI counts, the
// receiver's inbound counters (received, decoded, dropped, lost, NACKs, PLIs,
// freezes, jitter-buffer delay, decode time, presented frames) and the
// sharer's CPU by process kind and thread.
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
const STAGES = process.argv.includes('--stages');
// --roads native,jpeg,browser (all by default)
const ROADS = new Set((process.argv.includes('--roads') ? process.argv[process.argv.indexOf('--roads') + 1] : 'native,jpeg,browser').split(','));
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

// The same tree's ticks per process kind and thread name (where the CPU goes).
function treeThreadTicks(root) {
  const parents = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      parents.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      /* gone */
    }
  }
  const out = new Map();
  for (const pid of parents.keys()) {
    let q = pid;
    let hops = 0;
    while (q && q !== root && hops++ < 64) q = parents.get(q);
    if (q !== root) continue;
    try {
      // (Chromium's processes rewrite their command line as one text.)
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
      const type = (cmd.find((x) => x.startsWith('--type=')) || '').slice(7) || cmd[0].split('/').pop();
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/\d+$/, '#');
        const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const key = `${type}/${name}`;
        out.set(key, (out.get(key) || 0) + Number(rest[11]) + Number(rest[12]));
      }
    } catch {
      /* gone */
    }
  }
  return out;
}

// The receiver's decoder of the block code: collects latencies (ms) of presented frames.
const RECEIVER = `(() => {
  window.__pcs = [];
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.__pcs.push(this);
    }
  };
  window.__lat = [];
  window.__collect = false;
  let watched = null;
  // Frames the compositor presented (a callback may cover several) and the
  // time the reads took. A read copies only the code's strip of the frame in
  // its own pixel format (the luma plane of YUV frames), so it costs the
  // receiver the same little for every road and size.
  window.__presented = 0;
  window.__readMs = 0;
  let lastPresented = null;
  let reading = false;
  const read = async (v, shownAt) => {
    const began = performance.now();
    const frame = new VideoFrame(v);
    try {
      const sx = frame.displayWidth / 1920;
      const w = Math.min(frame.codedWidth, Math.ceil(26 * 64 * sx / 2) * 2);
      const h = Math.max(2, Math.ceil(40 * sx / 2) * 2);
      const row = Math.floor(32 * sx);
      const buf = new Uint8Array(frame.allocationSize({ rect: { x: 0, y: 0, width: w, height: h } }));
      const layout = await frame.copyTo(buf, { rect: { x: 0, y: 0, width: w, height: h } });
      const yuv = /^(I4|NV12)/.test(frame.format);
      const px = (k) => {
        const x = Math.floor((k * 64 + 32) * sx);
        if (yuv) return buf[layout[0].offset + Math.min(row, h - 1) * layout[0].stride + x];
        const i = layout[0].offset + Math.min(row, h - 1) * layout[0].stride + x * 4;
        return (buf[i] + buf[i + 1] + buf[i + 2]) / 3;
      };
      const white = px(0), black = px(1);
      if (white - black > 100) {
        let code = 0;
        for (let k = 2; k < 26; k++) code = code * 2 + (px(k) > (white + black) / 2 ? 1 : 0);
        let lat = (shownAt % 16777216) - code;
        if (lat < -8388608) lat += 16777216;
        if (lat >= 0 && lat < 5000) window.__lat.push(lat);
      }
    } finally {
      frame.close();
      window.__readMs += performance.now() - began;
    }
  };
  const tick = (v) => (now, meta) => {
    if (window.__collect && lastPresented !== null && meta.presentedFrames > lastPresented) window.__presented += meta.presentedFrames - lastPresented;
    lastPresented = meta.presentedFrames;
    if (window.__collect && v.videoWidth && !reading) {
      reading = true;
      read(v, Date.now()).catch(() => {}).finally(() => { reading = false; });
    }
    v.requestVideoFrameCallback(tick(v));
  };
  setInterval(() => {
    const v = document.querySelector('#call-video-grid .call-card.screen-share video');
    if (v && v !== watched) { watched = v; lastPresented = null; v.requestVideoFrameCallback(tick(v)); }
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

// The receiver's inbound video counters, summed over its peer connections.
const INBOUND_KEYS = ['frameWidth', 'packetsReceived', 'packetsLost', 'framesReceived', 'framesDecoded', 'framesDropped', 'nackCount', 'pliCount', 'firCount', 'freezeCount', 'jitterBufferDelay', 'jitterBufferEmittedCount', 'totalDecodeTime'];
async function receiverCounters(receiver) {
  return receiver.evaluate(async (keys) => {
    const sum = Object.fromEntries(keys.map((k) => [k, 0]));
    for (const pc of window.__pcs) {
      if (pc.connectionState === 'closed') continue;
      const report = await pc.getStats().catch(() => null);
      if (!report) continue;
      report.forEach((s) => {
        if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
        for (const k of keys) sum[k] = k === 'frameWidth' ? Math.max(sum[k], Number(s[k]) || 0) : sum[k] + (Number(s[k]) || 0);
      });
    }
    return sum;
  }, INBOUND_KEYS);
}

// What the server's ingest and the relay saw of the sharer's video: access units, bytes,
// key-frame requests, RTP packets into the relay and out of it to the receiver.
async function serverCounters(server, channelId, receiverId) {
  const out = { units: 0, bytes: 0, largest: 0, keyframeRequests: 0, relayIn: 0, relayOut: 0, relayNacks: 0, relayPlis: 0, relayRetransmitted: 0 };
  for (const s of server.controls.ingestStreams()) {
    if (s.type !== 'screen') continue;
    out.units += s.messages;
    out.bytes += s.bytes;
    out.largest = Math.max(out.largest, s.largest);
    out.keyframeRequests += s.keyframeRequests;
  }
  const room = server.ctx.sfu.rooms.get(channelId);
  if (!room) return out;
  for (const [, p] of room.producers) {
    if (p.producer.kind !== 'video') continue;
    for (const s of await p.producer.getStats().catch(() => [])) out.relayIn += Number(s.packetCount) || 0;
  }
  for (const [, c] of room.consumers) {
    if (c.consumer.kind !== 'video' || c.userId !== receiverId) continue;
    for (const s of await c.consumer.getStats().catch(() => [])) {
      if (s.type !== 'outbound-rtp') continue;
      out.relayOut += Number(s.packetCount) || 0;
      out.relayNacks += Number(s.nackCount) || 0;
      out.relayPlis += Number(s.pliCount) || 0;
      out.relayRetransmitted += Number(s.packetsRetransmitted) || 0;
    }
  }
  return out;
}

const delta = (a, b) => Object.fromEntries(Object.keys(b).map((k) => [k, k === 'largest' || k === 'frameWidth' ? b[k] : b[k] - a[k]]));

async function measure(receiver, pid, server, channelId, receiverId) {
  await receiver.evaluate(() => {
    window.__lat = [];
    window.__presented = 0;
    window.__readMs = 0;
    window.__collect = true;
  });
  const r0 = await receiverCounters(receiver);
  const s0 = await serverCounters(server, channelId, receiverId);
  const t0 = treeTicks(pid);
  const th0 = STAGES ? treeThreadTicks(pid) : new Map();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const t1 = treeTicks(pid);
  const th1 = STAGES ? treeThreadTicks(pid) : new Map();
  const threads = [...th1].map(([k, v]) => [k, v - (th0.get(k) || 0)]).filter(([, v]) => v > 0).sort((x, y) => y[1] - x[1]).slice(0, 10);
  const r1 = await receiverCounters(receiver);
  const s1 = await serverCounters(server, channelId, receiverId);
  const { lat, presented, readMs } = await receiver.evaluate(() => {
    window.__collect = false;
    return { lat: window.__lat, presented: window.__presented, readMs: window.__readMs };
  });
  return { frames: lat.length, presented, readMs, median: median(lat), p95: p95(lat), cpu: (t1 - t0) / TICKS / SECONDS, threads, receiver: delta(r0, r1), server: delta(s0, s1) };
}

// One line per stage: per second where it is a count.
function stageLine(r) {
  const per = (n) => (n / SECONDS).toFixed(1);
  const s = r.server;
  const v = r.receiver;
  const jb = v.jitterBufferEmittedCount ? ((v.jitterBufferDelay / v.jitterBufferEmittedCount) * 1000).toFixed(0) : '-';
  const parts = [];
  if (s.units) parts.push(`ingest ${per(s.units)} AU/s, ${((s.bytes * 8) / SECONDS / 1e6).toFixed(2)} Mbit/s, largest AU ${(s.largest / 1024).toFixed(0)} KiB, key-frame requests ${s.keyframeRequests}`);
  parts.push(`relay in ${per(s.relayIn)} pkt/s, out ${per(s.relayOut)} pkt/s, NACKs ${s.relayNacks}, PLIs ${s.relayPlis}, retransmitted ${s.relayRetransmitted}`);
  parts.push(`receiver ${v.frameWidth} px wide, ${per(v.framesReceived)} received/s, ${per(v.framesDecoded)} decoded/s, dropped ${v.framesDropped}, lost ${v.packetsLost}, NACKs ${v.nackCount}, PLIs ${v.pliCount}, freezes ${v.freezeCount}, jitter buffer ${jb} ms, decode ${v.framesDecoded ? ((v.totalDecodeTime / v.framesDecoded) * 1000).toFixed(1) : '-'} ms/frame, ${per(r.presented)} presented/s, ${per(r.frames)} read/s at ${r.frames ? (r.readMs / r.frames).toFixed(1) : '-'} ms each`);
  for (const l of r.shellLog || []) parts.push(`shell ${l}`);
  parts.push(`sharer CPU by thread (% of a core): ${r.threads.map(([k, v]) => `${k} ${((v / TICKS / SECONDS) * 100).toFixed(0)}`).join(', ')}`);
  return `  ${parts.join('\n  ')}`;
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
  const shell = await launchShell(STAGES ? { env: { CHORVIA_LOG: 'debug' } } : {});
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
        const logFrom = shell.output().length;
        const row = { road, fps, ...(await measure(b, shell.proc.pid, server, voice.id, users[1].id)) };
        row.shellLog = shell.output().slice(logFrom).split('\n').filter((l) => l.includes('stream: ')).map((l) => l.slice(l.indexOf('stream: ')));
        rows.push(row);
        await page.evaluate(click('#stage-toggle-screen-btn'));
        await waitFor(async () => page.evaluate(shown('confirm-warning-modal')));
        await page.evaluate(click('#confirm-modal-action-btn'));
        await waitFor(async () => server.controls.ingestCount() === 0 && !(await b.evaluate(receiving)), { timeout: 60000, what: `the end of the ${road} share at the receiver` });
      }
    };
    if (ROADS.has('native')) await shellRows('native H.264');

    // The JPEG fallback: the relay refuses the sharer, so the shell's preview frames go
    // through the page's canvas and the call's peer-to-peer mesh. The mesh needs a
    // non-loopback address on the machine (the shell's engine offers no loopback candidates).
    await page.evaluate(click('#stage-disconnect-btn'));
    await waitFor(async () => !(await page.evaluate(shown('call-stage-screen'))), { timeout: 60000, what: 'the shell leaving the call' });
    server.controls.failSfu(users[0].id);
    try {
      if (!ROADS.has('jpeg')) throw new Error('left out (--roads)');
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
    if (!ROADS.has('browser')) throw new Error('left out (--roads)');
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
      rows.push({ road: 'browser getDisplayMedia', fps, ...(await measure(b, pid, server, voice.id, users[1].id)) });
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
    else {
      console.log(`${r.road} ${r.fps} FPS: ${r.frames} frames of ${r.receiver.frameWidth} px wide, latency median ${r.median} ms, p95 ${r.p95} ms, sharer CPU ${(r.cpu * 100).toFixed(1)}% of a core`);
      if (STAGES) console.log(stageLine(r));
    }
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
