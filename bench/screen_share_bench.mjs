// Screen-share benchmark: glass-to-glass latency and the sharer's CPU, the
// shell's native H.264 road against the browser's own display capture
// (Debian's Chromium as the sharer), doing the same work: both share the same
// 1920 x 1080 window, both through the call's relay (the browser sharer's mesh
// links are kept from connecting and the call is forced onto the relay), both
// at the same bit rate (the browser's relay sender is capped at the native
// road's 4 Mbit/s and keeps its resolution), audio off. A fixture window draws
// the wall clock's milliseconds as a block code every 4 ms; the receiver reads
// it from the presented frames of the call's hero (requestVideoFrameCallback,
// copying only the code's strip of the frame) and subtracts it from its own
// clock. Three contents: the clock strip on an otherwise still grey window,
// the strip above a still page of text (a shared document or editor), and
// the window animated all over. 30 and 60 FPS. On the page of text the
// receiver also measures picture quality: PSNR of the luma below the strip
// against the window's own pixels (grabbed from the X server and converted
// with the BT.601 formula both roads use), for every frame it presents
// during --quality-seconds that start one second after its first frame of
// the share (so the share's start is left out), then the latency window
// follows; each row gives the worst and the median frame, how many fell
// more than 3 dB below the median and how many more than 3 dB below the
// frame before (a pulse, as against the climb of a picture still sharpening).
// Rounds alternate the order of the roads; each row prints the width the
// receiver got, and a ratio is given only when both roads reached the same
// width. The summary is the median over rounds of each round's ratio. A
// separate row per road shares with audio on (not part of the ratios). CPU is
// the sharer's process tree per second of sharing, from procfs; each row also
// gives it per frame the receiver presented (CPU ms / presented frame), and
// the summary that ratio beside the plain one, since the roads need not
// deliver the same number of frames. --roads jpeg
// adds the shell's JPEG fallback (peer-to-peer, so outside the ratios).
// Never part of CI. Run from the repository root after building, pinned to
// your cores. It listens on port 3000 (the shell's default server), and the
// shell's engine offers no loopback candidates, so run it in a network
// namespace of its own with a veth pair for a non-loopback address:
//   taskset -c X,Y unshare -n sh -c 'ip link set lo up && ip link add d0 type veth peer name d1 &&
//     ip addr add 10.99.0.1/24 dev d0 && ip link set d1 up && ip link set d0 up &&
//     tests/with-env node bench/screen_share_bench.mjs [--seconds 10] [--rounds 3] [--stages]
//       [--roads native,browser,jpeg] [--contents strip,doc,anim] [--fps 30,60] [--quality-seconds 5]
//       [--no-audio-row]'
// --stages adds, per row, where the frames and the time go: the shell's
// stream figures (frames taken from the capture, per-frame encode
// and send times, from its debug log; the frames it drew of its own window,
// from Qt Quick's timing log), access units and bytes at the server's
// ingest, RTP packets into and out of the relay with its NACK/PLI counts, the
// receiver's inbound counters (received, decoded, dropped, lost, NACKs, PLIs,
// freezes, jitter-buffer delay, decode time, presented frames) and the
// sharer's CPU by process kind and thread.
// A road that cannot run prints why instead of figures.
import { spawn } from 'node:child_process';
import os from 'node:os';
import { readFileSync, readdirSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { launchShell, waitFor, shown, XWIN_BIN } from '../tests/shell/harness.mjs';
import { start } from '../tests/server/index.mjs';
import { callWebDir, openMediaBrowser, signedInPage, seedVoiceServer, MEDIA_ARGS, PEER_STATE_WRAPPER } from '../tests/browser/call-helpers.mjs';
import { CHROMIUM, loginViaUi } from '../tests/browser/helpers.mjs';

const arg = (name, def) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : def;
};
const list = (name, def) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : def).split(',');
const SECONDS = arg('--seconds', 10);
const ROUNDS = arg('--rounds', 3);
const STAGES = process.argv.includes('--stages');
const ROADS = new Set(list('--roads', 'native,browser'));
const CONTENTS = list('--contents', 'strip,doc,anim');
const QUALITY_SECONDS = arg('--quality-seconds', 5);
const RATES = list('--fps', '30,60').map(Number);
const AUDIO_ROW = !process.argv.includes('--no-audio-row');
// The native road's bit rate for a 1920 px wide window (media::choose_output);
// the browser's relay sender is capped at the same.
const BIT_RATE = 4000000;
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
  // Quality mode: each presented frame's luma below the clock strip against
  // window.__refY (the source's luma of those rows, 1920 px wide).
  window.__quality = false;
  window.__refY = null;
  window.__psnr = [];
  window.__otherSize = 0;
  window.__firstFrameAt = 0;
  let watched = null;
  // Frames the compositor presented (a callback may cover several) and the
  // time the reads took. A read copies only the code's strip of the frame in
  // its own pixel format (the luma plane of YUV frames), so it costs the
  // receiver the same little for every road and size.
  window.__presented = 0;
  window.__readMs = 0;
  window.__wmin = Infinity;
  window.__wmax = 0;
  let lastPresented = null;
  let reading = false;
  const STRIP = 64;
  const psnrOf = async (frame) => {
    const ref = window.__refY;
    const w = 1920, h = 1080 - STRIP;
    if (frame.displayWidth !== w || frame.displayHeight !== 1080 || frame.codedWidth < w) {
      window.__otherSize += 1;
      return;
    }
    const rect = { x: 0, y: STRIP, width: w, height: h };
    const buf = new Uint8Array(frame.allocationSize({ rect }));
    const layout = await frame.copyTo(buf, { rect });
    const yuv = /^(I4|NV12)/.test(frame.format);
    let sum = 0;
    for (let y = 0; y < h; y++) {
      const row = layout[0].offset + y * layout[0].stride;
      const r = y * w;
      if (yuv) {
        for (let x = 0; x < w; x++) {
          const d = buf[row + x] - ref[r + x];
          sum += d * d;
        }
      } else {
        const bgr = /^B/.test(frame.format);
        for (let x = 0; x < w; x++) {
          const i = row + x * 4;
          const R = buf[i + (bgr ? 2 : 0)], G = buf[i + 1], B = buf[i + (bgr ? 0 : 2)];
          const d = ((66 * R + 129 * G + 25 * B + 128) >> 8) + 16 - ref[r + x];
          sum += d * d;
        }
      }
    }
    const mse = sum / (w * h);
    window.__psnr.push(mse > 0 ? 10 * Math.log10((255 * 255) / mse) : 99);
  };
  const read = async (v, shownAt) => {
    const began = performance.now();
    const frame = new VideoFrame(v);
    if (window.__quality) {
      try {
        await psnrOf(frame);
      } finally {
        frame.close();
      }
      return;
    }
    window.__wmin = Math.min(window.__wmin, frame.displayWidth);
    window.__wmax = Math.max(window.__wmax, frame.displayWidth);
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
    if ((window.__collect || window.__quality) && lastPresented !== null && meta.presentedFrames > lastPresented) window.__presented += meta.presentedFrames - lastPresented;
    lastPresented = meta.presentedFrames;
    if (!window.__firstFrameAt && v.videoWidth) window.__firstFrameAt = Date.now();
    if ((window.__collect || window.__quality) && v.videoWidth && !reading) {
      reading = true;
      read(v, Date.now()).catch(() => {}).finally(() => { reading = false; });
    }
    v.requestVideoFrameCallback(tick(v));
  };
  setInterval(() => {
    const v = document.querySelector('#call-video-grid .call-card.screen-share video');
    if (v && v !== watched) { watched = v; lastPresented = null; window.__firstFrameAt = 0; v.requestVideoFrameCallback(tick(v)); }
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
  if (!s.length) return NaN;
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const p95 = (a) => {
  const s = [...a].sort((x, y) => x - y);
  return s.length ? s[Math.floor(s.length * 0.95)] : NaN;
};

// The receiver's inbound video counters, summed over its peer connections.
const INBOUND_KEYS = ['frameWidth', 'bytesReceived', 'packetsReceived', 'packetsLost', 'framesReceived', 'framesDecoded', 'framesDropped', 'nackCount', 'pliCount', 'firCount', 'freezeCount', 'jitterBufferDelay', 'jitterBufferEmittedCount', 'totalDecodeTime'];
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
    window.__wmin = Infinity;
    window.__wmax = 0;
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
  const { lat, presented, readMs, wmin, wmax } = await receiver.evaluate(() => {
    window.__collect = false;
    return { lat: window.__lat, presented: window.__presented, readMs: window.__readMs, wmin: window.__wmin, wmax: window.__wmax };
  });
  const cpu = (t1 - t0) / TICKS / SECONDS;
  return { frames: lat.length, presented, readMs, width: wmin === wmax ? wmax : `${wmin}-${wmax}`, median: median(lat), p95: p95(lat), cpu, cpuPerFrame: cpuPerFrame(cpu, presented), threads, receiver: delta(r0, r1), server: delta(s0, s1) };
}

// Picture quality at the receiver: per-frame PSNR-Y of the frames it presents
// for QUALITY_SECONDS, starting one second after its first frame of the share.
async function measureQuality(receiver, server) {
  const requests = () => server.controls.ingestStreams().filter((x) => x.type === 'screen').reduce((n, x) => n + x.keyframeRequests, 0);
  const first = await receiver.evaluate(() => window.__firstFrameAt);
  const wait = first + 1000 - (await receiver.evaluate(() => Date.now()));
  if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  await receiver.evaluate(() => {
    window.__psnr = [];
    window.__otherSize = 0;
    window.__presented = 0;
    window.__quality = true;
  });
  const requests0 = requests();
  await new Promise((r) => setTimeout(r, QUALITY_SECONDS * 1000));
  const keyframeRequests = requests() - requests0;
  const { psnr, otherSize, presented } = await receiver.evaluate(() => {
    window.__quality = false;
    return { psnr: window.__psnr, otherSize: window.__otherSize, presented: window.__presented };
  });
  const med = median(psnr);
  // A pulse: a frame more than 3 dB below the one presented before it (a
  // key frame squeezed into the rate buffer, say), as against the slow climb
  // of a picture that is still sharpening after the share's start.
  const pulses = psnr.filter((x, i) => i > 0 && x < psnr[i - 1] - 3).length;
  return { frames: psnr.length, presented, otherSize, worst: Math.min(...psnr), median: med, below3: psnr.filter((x) => x < med - 3).length, pulses, keyframeRequests };
}

// The sharer's CPU milliseconds per frame the receiver presented (NaN when none
// was): a road that delivers fewer frames for the same CPU costs more per frame.
const cpuPerFrame = (cpu, presented) => (presented ? (cpu * SECONDS * 1000) / presented : NaN);

// One line per stage: per second where it is a count.
function stageLine(r) {
  const per = (n) => (n / SECONDS).toFixed(1);
  const s = r.server;
  const v = r.receiver;
  const jb = v.jitterBufferEmittedCount ? ((v.jitterBufferDelay / v.jitterBufferEmittedCount) * 1000).toFixed(0) : '-';
  const parts = [];
  if (s.units) parts.push(`ingest ${per(s.units)} AU/s, ${((s.bytes * 8) / SECONDS / 1e6).toFixed(2)} Mbit/s, largest AU ${(s.largest / 1024).toFixed(0)} KiB, key-frame requests ${s.keyframeRequests}`);
  parts.push(`relay in ${per(s.relayIn)} pkt/s, out ${per(s.relayOut)} pkt/s, NACKs ${s.relayNacks}, PLIs ${s.relayPlis}, retransmitted ${s.relayRetransmitted}`);
  parts.push(`receiver ${v.frameWidth} px wide, ${((v.bytesReceived * 8) / SECONDS / 1e6).toFixed(2)} Mbit/s, ${per(v.framesReceived)} received/s, ${per(v.framesDecoded)} decoded/s, dropped ${v.framesDropped}, lost ${v.packetsLost}, NACKs ${v.nackCount}, PLIs ${v.pliCount}, freezes ${v.freezeCount}, jitter buffer ${jb} ms, decode ${v.framesDecoded ? ((v.totalDecodeTime / v.framesDecoded) * 1000).toFixed(1) : '-'} ms/frame, ${per(r.presented)} presented/s, ${per(r.frames)} read/s at ${r.frames ? (r.readMs / r.frames).toFixed(1) : '-'} ms each`);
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

// The browser sharer's page: its mesh links get no candidates (so they never
// carry the share: everything goes through the relay, as the native road's
// video does), and its relay video sender is capped at the native road's bit
// rate and keeps its resolution.
const BROWSER_SHARER = `(() => {
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(config = {}, ...rest) {
      // The relay library's connections bundle everything; the mesh's do not ask for it.
      const mesh = !config || config.bundlePolicy !== 'max-bundle';
      super(mesh ? { ...config, iceServers: [], iceTransportPolicy: 'relay' } : config, ...rest);
      this.__benchMesh = mesh;
    }
    addTransceiver(trackOrKind, init) {
      const kind = typeof trackOrKind === 'string' ? trackOrKind : trackOrKind && trackOrKind.kind;
      if (!this.__benchMesh && kind === 'video' && init && Array.isArray(init.sendEncodings)) {
        init = { ...init, sendEncodings: init.sendEncodings.map((e) => ({ ...e, maxBitrate: ${BIT_RATE} })) };
      }
      const t = super.addTransceiver(trackOrKind, init);
      if (!this.__benchMesh && kind === 'video') {
        const p = t.sender.getParameters();
        p.degradationPreference = 'maintain-resolution';
        t.sender.setParameters(p).catch(() => {});
      }
      return t;
    }
  };
})();`;

// Frames the browser sharer's mesh links encoded (zero when the share went through the relay only).
const MESH_ENCODED = `(async () => {
  let n = 0;
  for (const pc of window.__pcs || []) {
    if (!pc.__benchMesh || pc.signalingState === 'closed') continue;
    const report = await pc.getStats().catch(() => null);
    if (report) report.forEach((s) => { if (s.type === 'outbound-rtp' && s.kind === 'video') n += Number(s.framesEncoded) || 0; });
  }
  return n;
})()`;
const TRACK_PCS = `(() => {
  window.__pcs = [];
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) { super(...args); window.__pcs.push(this); }
  };
})();`;

const CONTENT_NAMES = { strip: 'clock strip on a still window', doc: 'clock strip above a page of text', anim: 'full-window animation' };

// One sharer: `evaluate` runs an expression in its page; join/leave the call.
// With `forceRelay`, the sharer's and the receiver's mesh links to each other
// count as failed at once, so the call goes onto the relay (the native road's
// video goes through the relay anyway).
function sharerSteps(evaluate, { voice, pickSource, receiver, forceRelay }) {
  return {
    async join() {
      await waitFor(async () => evaluate(click(`[data-channel-id="${voice.id}"]`)), { timeout: 60000 });
      await waitFor(async () => evaluate(shown('call-stage-screen')), { timeout: 60000 });
      if (!forceRelay) return;
      await waitFor(async () => evaluate(`(window.__pcs || []).some((pc) => pc.__chorviaPeerId && pc.signalingState !== 'closed')`), { timeout: 60000, what: 'the sharer\'s mesh link' });
      await waitFor(async () => receiver.evaluate(() => window.__pcs.some((pc) => pc.__chorviaPeerId && pc.signalingState !== 'closed')), { timeout: 60000, what: 'the receiver\'s mesh link' });
      await evaluate(`window.__forcePeerState('failed')`);
      await receiver.evaluate(() => window.__forcePeerState('failed'));
      await waitFor(async () => evaluate(`!!window.forceSfuRelay`), { timeout: 60000, what: 'the relay forced' });
    },
    async leave() {
      await evaluate(click('#stage-disconnect-btn'));
      await waitFor(async () => !(await evaluate(shown('call-stage-screen'))), { timeout: 60000, what: 'leaving the call' });
    },
    async share(fps, audio) {
      await evaluate(click('#stage-toggle-screen-btn'));
      await waitFor(async () => evaluate(shown('screenshare-modal')));
      await evaluate(click(`#stream-fps-selector [data-fps="${fps}"]`));
      await evaluate(click('#stream-res-selector [data-res="1080"]'));
      await evaluate(`(() => { const b = document.getElementById('stream-include-audio'); if (b) b.checked = ${audio}; return true; })()`);
      await pickSource();
      await evaluate(click('#btn-start-stream'));
    },
    async unshare() {
      await evaluate(click('#stage-toggle-screen-btn'));
      await waitFor(async () => evaluate(shown('confirm-warning-modal')));
      await evaluate(click('#confirm-modal-action-btn'));
    },
  };
}

async function main() {
  const server = await start({ port: 3000, host: '::', webDir: callWebDir() });
  const viaLoopback = { ...server, url: `http://127.0.0.1:${server.port}` };
  const { voice, users } = await seedVoiceServer(server, ['ann', 'ben']);
  let clock = null;
  const showContent = async (content) => {
    if (clock) {
      clock.kill();
      await new Promise((r) => clock.on('exit', r));
    }
    clock = spawn(XWIN_BIN, ['clock', TITLE, '1920', '1080', ...(content === 'strip' ? [] : [content])], { stdio: 'ignore' });
    await waitFor(() => new Promise((r) => {
      const l = spawn(XWIN_BIN, ['list'], { stdio: ['ignore', 'pipe', 'ignore'] });
      let out = '';
      l.stdout.on('data', (d) => (out += d));
      l.on('exit', () => r(out.split('\n').some((x) => x.split('\t')[1] === TITLE)));
    }), { timeout: 20000, what: 'the clock window' });
    // The pointer goes to the screen's far corner, out of the page.
    await new Promise((r) => spawn(XWIN_BIN, ['warp', '1919', '1079'], { stdio: 'ignore' }).on('exit', r));
    if (content !== 'doc') {
      await b.evaluate(() => { window.__refY = null; });
      return;
    }
    // The page's own pixels (the window is on top just after it was mapped),
    // taken once its text is drawn; the luma of the rows below the strip goes
    // to the receiver.
    let refY = null;
    await waitFor(async () => {
      const raw = await new Promise((r) => {
        const g = spawn(XWIN_BIN, ['grab', TITLE], { stdio: ['ignore', 'pipe', 'ignore'] });
        const parts = [];
        g.stdout.on('data', (d) => parts.push(d));
        g.on('exit', () => r(Buffer.concat(parts)));
      });
      const nl = raw.indexOf(10);
      if (nl < 0 || raw.subarray(0, nl).toString() !== '1920 1080' || raw.length !== nl + 1 + 1920 * 1080 * 4) return false;
      const px = raw.subarray(nl + 1);
      const y = new Uint8Array(1920 * (1080 - 64));
      let dark = 0;
      for (let i = 0; i < y.length; i++) {
        const k = (i + 1920 * 64) * 4;
        y[i] = ((66 * px[k + 2] + 129 * px[k + 1] + 25 * px[k] + 128) >> 8) + 16;
        if (y[i] < 64) dark++;
      }
      if (dark < 10000) return false;
      refY = y;
      return true;
    }, { timeout: 20000, what: 'the page of text drawn' });
    await b.evaluate((b64) => {
      const s = atob(b64);
      const y = new Uint8Array(s.length);
      for (let i = 0; i < s.length; i++) y[i] = s.charCodeAt(i);
      window.__refY = y;
    }, Buffer.from(refY).toString('base64'));
  };
  const mic = spawn('pactl', ['load-module', 'module-null-source', 'source_name=chorvia_bench_mic'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let micModule = '';
  mic.stdout.on('data', (d) => (micModule += d));
  await new Promise((r) => mic.on('exit', r));
  const rows = [];
  // The state wrapper goes first: it reads the engine's own RTCPeerConnection prototype.
  const receiverBrowser = await openMediaBrowser(viaLoopback, { tone: 660, initScripts: [PEER_STATE_WRAPPER, RECEIVER] });
  const b = await signedInPage(receiverBrowser, viaLoopback, 'ben');
  await b.click(`[data-channel-id="${voice.id}"]`);
  await waitFor(async () => b.evaluate(shown('call-stage-screen')), { timeout: 60000 });

  const conditions = `${os.cpus().length} CPUs online, ${process.env.TASKSET || 'affinity as started'}, load ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`;
  const roads = {};
  const shell = ROADS.has('native') || ROADS.has('jpeg') ? await launchShell(STAGES ? { env: { CHORVIA_LOG: 'debug', QT_LOGGING_RULES: 'qt.scenegraph.time.renderer=true' } } : {}) : null;
  let sharer = null;
  try {
    if (shell) {
      const page = await shell.page();
      await waitFor(async () => (await page.evaluate(`document.getElementById('auth-server-host-val').textContent`)) === 'http://localhost:3000', { timeout: 60000 });
      await page.evaluate(`(() => { document.getElementById('tab-login-btn').click(); document.getElementById('login-username').value = 'ann'; document.getElementById('login-password').value = 'secret12'; document.getElementById('login-form').requestSubmit(); return true; })()`);
      await waitFor(async () => page.evaluate(shown('app-container')), { timeout: 60000 });
      const evaluate = (x) => page.evaluate(x);
      roads.native = {
        name: 'native H.264',
        pid: () => shell.proc.pid,
        logFrom: () => shell.output().length,
        log: (from) => {
          const lines = shell.output().slice(from).split('\n');
          // Qt Quick logs one line per frame it draws of the window.
          const drawn = lines.filter((l) => l.includes('time in renderer')).length;
          return [...lines.filter((l) => l.includes('stream: ')).map((l) => l.slice(l.indexOf('stream: '))), `window: ${(drawn / SECONDS).toFixed(1)} frames/s drawn`];
        },
        ...sharerSteps(evaluate, {
          voice,
          pickSource: () => waitFor(async () => evaluate(`(() => {
            document.getElementById('tab-shell-apps').click();
            const t = [...document.querySelectorAll('.shell-source-tile')].find((x) => x.querySelector('.source-tile-title').textContent === ${JSON.stringify(TITLE)});
            if (t) t.click();
            return !!t;
          })()`), { timeout: 60000, what: 'the clock window among the shell sources' }),
        }),
      };
    }
    if (ROADS.has('browser')) {
      // Debian's Chromium, headful on the same screen; its own picker takes the
      // clock window by its title. The microphone is granted to the page.
      sharer = await chromium.launch({
        executablePath: CHROMIUM,
        headless: false,
        args: ['--no-sandbox', ...MEDIA_ARGS.filter((x) => x !== '--use-fake-device-for-media-stream' && x !== '--use-fake-ui-for-media-stream'), '--disable-features=WebRtcHideLocalIpsWithMdns,WebRtcPipeWireCapturer', '--ozone-platform=x11', `--auto-select-desktop-capture-source=${TITLE}`, '--window-position=0,200', '--window-size=1280,800', SHARER_MARKER],
      });
      const ctx = await sharer.newContext({ viewport: { width: 1280, height: 800 }, permissions: ['microphone', 'camera'] });
      await ctx.addInitScript(PEER_STATE_WRAPPER);
      await ctx.addInitScript(BROWSER_SHARER);
      await ctx.addInitScript(TRACK_PCS);
      const a = await ctx.newPage();
      await a.goto(viaLoopback.url);
      await loginViaUi(a, 'ann');
      const evaluate = (x) => a.evaluate(x);
      roads.browser = {
        name: 'browser getDisplayMedia',
        pid: () => markedRoot(SHARER_MARKER),
        logFrom: () => 0,
        log: () => [],
        meshEncoded: () => a.evaluate(MESH_ENCODED),
        ...sharerSteps(evaluate, { voice, receiver: b, forceRelay: true, pickSource: async () => evaluate(click('#source-opt-window')) }),
      };
    }

    // One share by one road: join, share, measure at the receiver, stop, leave.
    const row = async (key, content, fps, round, audio = false) => {
      const road = roads[key];
      const label = { road: road.name, content, fps, round, audio };
      try {
        await road.join();
        await road.share(fps, audio);
        await waitFor(async () => b.evaluate(receiving), { timeout: 60000, what: `the ${road.name} stream at the receiver` });
        const quality = (await b.evaluate(() => !!window.__refY)) ? await measureQuality(b, server) : null;
        const mesh0 = road.meshEncoded ? await road.meshEncoded() : 0;
        const from = road.logFrom();
        const r = { ...label, quality, ...(await measure(b, road.pid(), server, voice.id, users[1].id)) };
        r.shellLog = road.log(from);
        if (road.meshEncoded) r.meshEncoded = (await road.meshEncoded()) - mesh0;
        rows.push(r);
        report(r);
        await road.unshare();
        await waitFor(async () => server.controls.ingestCount() === 0 && !(await b.evaluate(receiving)), { timeout: 60000, what: `the end of the ${road.name} share at the receiver` });
      } catch (err) {
        const r = { ...label, note: `not measured: ${String(err && err.message ? err.message : err).split('\n')[0]}` };
        rows.push(r);
        report(r);
      } finally {
        await road.leave().catch(() => {});
      }
    };
    const pair = ['native', 'browser'].filter((k) => roads[k]);
    for (const content of CONTENTS) {
      await showContent(content);
      for (let round = 1; round <= ROUNDS; round++) {
        for (const fps of RATES) {
          // Alternating order: odd rounds native first, even rounds browser first.
          for (const key of round % 2 ? pair : [...pair].reverse()) await row(key, content, fps, round);
        }
      }
    }
    if (AUDIO_ROW) {
      await showContent('strip');
      for (const key of pair) await row(key, 'strip', 30, 1, true);
    }
    if (ROADS.has('jpeg') && shell) {
      // The JPEG fallback: the relay refuses the sharer, so the shell's preview
      // frames go through the page's canvas and the call's peer-to-peer mesh.
      server.controls.failSfu(users[0].id);
      try {
        const page = await shell.page();
        const evaluate = (x) => page.evaluate(x);
        const jpeg = { ...roads.native, name: 'JPEG fallback', join: async () => {
          await waitFor(async () => evaluate(click(`[data-channel-id="${voice.id}"]`)), { timeout: 60000 });
          await waitFor(async () => evaluate(shown('call-stage-screen')), { timeout: 60000 });
        } };
        roads.jpeg = jpeg;
        for (const fps of RATES) await row('jpeg', 'strip', fps, 1);
      } finally {
        server.controls.clearSfuRules();
      }
    }
  } finally {
    if (shell) await shell.close();
    if (sharer) await sharer.close();
  }

  console.log(`\nconditions: ${conditions} at the start, ${os.loadavg().map((x) => x.toFixed(2)).join(' ')} at the end; ${SECONDS} s a row, ${ROUNDS} rounds, 1920 x 1080 window, audio off except in the audio rows, bit rate ${BIT_RATE / 1e6} Mbit/s on both roads`);
  for (const content of CONTENTS) {
    for (const fps of RATES) {
      const ratios = { lat: [], cpu: [], perFrame: [] };
      const worst = { native: [], browser: [] };
      const refused = [];
      for (let round = 1; round <= ROUNDS; round++) {
        const find = (name) => rows.find((r) => r.road === name && r.content === content && r.fps === fps && r.round === round && !r.audio && !r.note);
        const n = find('native H.264');
        const w = find('browser getDisplayMedia');
        if (!n || !w) continue;
        if (n.quality && w.quality) {
          worst.native.push(n.quality.worst);
          worst.browser.push(w.quality.worst);
        }
        if (n.width !== w.width) {
          refused.push(`round ${round}: widths differ (native ${n.width}, browser ${w.width})`);
          continue;
        }
        ratios.lat.push(n.median / w.median);
        ratios.cpu.push(n.cpu / w.cpu);
        ratios.perFrame.push(n.cpuPerFrame / w.cpuPerFrame);
      }
      const fmt = (a) => a.map((x) => x.toFixed(2)).join(' ');
      console.log(`${CONTENT_NAMES[content]}, ${fps} FPS, native/browser over ${ratios.lat.length} rounds: latency median ratio ${median(ratios.lat).toFixed(2)} (${fmt(ratios.lat)}), CPU median ratio ${median(ratios.cpu).toFixed(2)} (${fmt(ratios.cpu)}), CPU per presented frame median ratio ${median(ratios.perFrame).toFixed(2)} (${fmt(ratios.perFrame)})${worst.native.length ? `, worst-frame PSNR-Y native ${fmt(worst.native)} dB against browser ${fmt(worst.browser)} dB` : ''}${refused.length ? `; no ratio for ${refused.join('; ')}` : ''}`);
    }
  }
  await receiverBrowser.close();
  if (clock) clock.kill();
  if (micModule.trim()) spawn('pactl', ['unload-module', micModule.trim()]);
  await server.close();
}

function report(r) {
  const head = `${r.road}, ${CONTENT_NAMES[r.content]}, ${r.fps} FPS, round ${r.round}${r.audio ? ', audio on' : ''}`;
  if (r.note) {
    console.log(`${head}: ${r.note}`);
    return;
  }
  console.log(`${head}: ${r.frames} frames of ${r.width} px wide, latency median ${r.median} ms, p95 ${r.p95} ms, sharer CPU ${(r.cpu * 100).toFixed(1)}% of a core, ${(r.presented / SECONDS).toFixed(1)} frames presented/s at the receiver, ${r.cpuPerFrame.toFixed(1)} sharer CPU ms per presented frame, load ${os.loadavg()[0].toFixed(2)}${r.meshEncoded ? `, ${r.meshEncoded} frames encoded for the mesh (not like for like)` : ''}`);
  if (r.quality) {
    const q = r.quality;
    console.log(`  quality: PSNR-Y of ${q.frames} frames (of ${q.presented} presented${q.otherSize ? `, ${q.otherSize} of another size left out` : ''}) over ${QUALITY_SECONDS} s from 1 s after the first: worst ${q.worst.toFixed(1)} dB, median ${q.median.toFixed(1)} dB, ${q.below3} more than 3 dB below the median, ${q.pulses} more than 3 dB below the frame before; key-frame requests at the ingest meanwhile ${q.keyframeRequests}`);
  }
  if (STAGES) console.log(stageLine(r));
}

main().then(() => process.exit(0), (err) => {
  console.error(err);
  process.exit(1);
});
