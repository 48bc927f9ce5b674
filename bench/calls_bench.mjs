// Five-user call benchmark: join-to-first-decoded-audio of the fifth user and
// the senders' CPU, once on the mesh rules and once with the relay forced
// (every signal between users dropped, every page on the relay), in one run.
// Never part of CI. Run from the repository root after scripts/deps:
//   tests/with-env node bench/calls_bench.mjs [--settle-ms 8000] [--cpu-ms 10000] [--nice N] [--no-timeline]
import { readFileSync, readdirSync } from 'node:fs';
import { setPriority } from 'node:os';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import { openMediaBrowser, startCallServer } from '../tests/browser/call-helpers.mjs';
import { loginViaUi } from '../tests/browser/helpers.mjs';

const arg = (name, def) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : def;
};
const SETTLE_MS = arg('--settle-ms', 8000);
// The test server stands in for a service that runs on its own machine; here
// it shares the cores (and its thread with this driver) with five browsers
// that raise their own threads' priority (nice -8 for the browser, the WebRTC
// and audio threads). Left at nice 0 beside them on a loaded pair of cores it
// waits seconds for a turn, and that wait, which no user of the service sees,
// would be measured as the client's. By default (as root) the server's thread
// gets the browsers' own priority; --nice N sets another, --nice 0 leaves it.
const NICE_ARG = process.argv.includes('--nice') ? arg('--nice', 0) : 'browsers';
let serverNice = 0;
function applyNice(browserPidValue) {
  let want = NICE_ARG;
  if (want === 'browsers') {
    if (process.getuid && process.getuid() !== 0) return;
    try {
      const stat = readFileSync(`/proc/${browserPidValue}/stat`, 'utf8');
      want = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[16]);
    } catch {
      return;
    }
  }
  if (want === serverNice) return;
  setPriority(want);
  serverNice = want;
}
const CPU_MS = arg('--cpu-ms', 10000);
const TONES = [330, 440, 550, 660, 770];
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat
// The driver polls on a timer: polling on animation frames would make the
// measured page render sixty frames a second while it joins. The figures are
// the page's own timestamps, so the poll interval does not enter them.
const POLL_MS = 100;

// Timestamps (ms, the machine's clock, comparable across pages) of every
// step of a join: the click, the microphone, what the socket sends and
// receives (with acknowledgements), each peer connection's offer, answer,
// ICE and DTLS steps, each received track's first packet (its unmute) and
// each remote audio element's first sound. Kept once per label.
const TIMELINE = `(() => {
  const now = () => performance.timeOrigin + performance.now();
  const tl = (window.__tl = []);
  const seen = new Set();
  const mark = (label) => {
    if (seen.has(label)) return;
    seen.add(label);
    tl.push([now(), label]);
  };
  window.__mark = mark;
  // The click as the page sees it (the driver's own checks before it do not count).
  document.addEventListener('click', (e) => {
    if (window.__armClick && e.target.closest && e.target.closest(window.__armClick)) { window.__armClick = null; mark('click'); }
  }, true);
  // Main-thread stalls: the longest lateness of a 50 ms timer since the click.
  let expected = 0;
  window.__stallMax = 0;
  setInterval(() => {
    const t = performance.now();
    if (expected && seen.has('click')) window.__stallMax = Math.max(window.__stallMax, t - expected);
    expected = t + 50;
  }, 50);
  window.__firstAudioAt = null;
  const md = navigator.mediaDevices;
  if (md && md.getUserMedia) {
    const gum = md.getUserMedia.bind(md);
    md.getUserMedia = async (c) => {
      const kind = c && c.video ? 'camera' : 'microphone';
      mark('getUserMedia ' + kind + ' start');
      try { return await gum(c); } finally { mark('getUserMedia ' + kind + ' done'); }
    };
  }
  const peerOf = (p) => (p && typeof p === 'object' && (p.targetId || p.senderId || p.userId)) || '';
  const hookIo = (v) => {
    if (!v || !v.Socket || v.Socket.prototype.__timed) return;
    const proto = v.Socket.prototype;
    proto.__timed = true;
    const emit = proto.emit;
    proto.emit = function (ev, ...args) {
      if (typeof ev === 'string' && !ev.startsWith('voice-status')) {
        const p = args[0];
        const label = ev + (ev.startsWith('signal-') ? ' > ' + peerOf(p) : ev === 'sfu-create-transport' ? ' ' + p.direction : '');
        mark('sent ' + label);
        const ack = args[args.length - 1];
        if (typeof ack === 'function') args[args.length - 1] = (...a) => { mark('ack ' + label); return ack(...a); };
      }
      return emit.call(this, ev, ...args);
    };
    const onevent = proto.onevent;
    proto.onevent = function (packet) {
      const d = (packet && packet.data) || [];
      const ev = d[0];
      if (typeof ev === 'string' && !ev.startsWith('peer-status')) {
        const p = d[1];
        const who = ev.startsWith('signal-') ? ' < ' + peerOf(p) : ev === 'user-joined-voice' && p && p.user ? ' ' + p.user.id : ev === 'sfu-new-producer' ? ' ' + peerOf(p) : '';
        mark('received ' + ev + who);
      }
      return onevent.call(this, packet);
    };
  };
  const prev = Object.getOwnPropertyDescriptor(window, 'io');
  let ioValue;
  Object.defineProperty(window, 'io', {
    configurable: true,
    get() { return prev && prev.get ? prev.get.call(window) : ioValue; },
    set(v) { if (prev && prev.set) prev.set.call(window, v); else ioValue = v; hookIo(v); },
  });
  const Orig = window.RTCPeerConnection;
  let relayCount = 0;
  class Timed extends Orig {
    constructor(...a) {
      super(...a);
      const name = () => (this.__chorviaPeerId ? 'mesh ' + this.__chorviaPeerId : (this.__relayName ||= 'relay pc' + ++relayCount));
      this.__name = name;
      queueMicrotask(() => mark(name() + ' created'));
      this.addEventListener('icegatheringstatechange', () => mark(name() + ' gathering ' + this.iceGatheringState));
      this.addEventListener('icecandidate', (e) => mark(name() + (e.candidate ? ' first candidate' : ' end of candidates')));
      this.addEventListener('iceconnectionstatechange', () => mark(name() + ' ice ' + this.iceConnectionState));
      this.addEventListener('connectionstatechange', () => mark(name() + ' dtls ' + this.connectionState));
      this.addEventListener('track', (e) => {
        const t = e.track;
        mark(name() + ' track ' + t.kind);
        if (t.kind === 'audio') {
          if (!t.muted) mark(name() + ' first audio packet');
          t.addEventListener('unmute', () => mark(name() + ' first audio packet'), { once: true });
        }
      });
    }
    async createOffer(...a) { const r = await super.createOffer(...a); mark(this.__name() + ' offer created'); return r; }
    async createAnswer(...a) { const r = await super.createAnswer(...a); mark(this.__name() + ' answer created'); return r; }
    async setLocalDescription(d, ...a) { const r = await super.setLocalDescription(d, ...a); mark(this.__name() + ' local ' + ((d && d.type) || 'auto')); return r; }
    async setRemoteDescription(d, ...a) { const r = await super.setRemoteDescription(d, ...a); mark(this.__name() + ' remote ' + (d && d.type)); return r; }
  }
  window.RTCPeerConnection = Timed;
  // First sound of each remote audio element, from an analyser, in the
  // measured page only. Its audio context is started before the click, so
  // starting it is never part of the figure, whichever path brings the first
  // element (the mesh makes it when the first packet is near, the relay some
  // time before); it is closed again before CPU is measured.
  let ctx = null;
  const watched = new WeakSet();
  const polls = [];
  const watch = (el) => {
    if (!ctx || watched.has(el) || !el.srcObject) return;
    watched.add(el);
    mark('audio element ' + el.dataset.path + ' ' + el.dataset.userId);
    const an = ctx.createAnalyser();
    an.fftSize = 512;
    ctx.createMediaStreamSource(el.srcObject).connect(an);
    const buf = new Float32Array(an.fftSize);
    const poll = setInterval(() => {
      an.getFloatTimeDomainData(buf);
      let peak = 0;
      for (const v of buf) peak = Math.max(peak, Math.abs(v));
      if (peak > 0.05) {
        mark('first sound ' + el.dataset.path + ' ' + el.dataset.userId);
        if (window.__firstAudioAt === null) window.__firstAudioAt = now();
        clearInterval(poll);
      }
    }, 5);
    polls.push(poll);
  };
  window.__armDetector = async () => {
    ctx = new AudioContext();
    await ctx.resume();
    const box = document.getElementById('remote-audio-container');
    new MutationObserver(() => box.querySelectorAll('audio').forEach(watch)).observe(box, { childList: true, subtree: true, attributes: true });
    box.querySelectorAll('audio').forEach(watch);
    return ctx.state;
  };
  window.__stopDetector = () => {
    for (const p of polls) clearInterval(p);
    const c = ctx;
    ctx = null;
    return c ? c.close() : null;
  };
  // An element whose stream arrives after it was added (srcObject is no attribute).
  const setSrc = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'srcObject');
  Object.defineProperty(HTMLMediaElement.prototype, 'srcObject', {
    configurable: true,
    get() { return setSrc.get.call(this); },
    set(v) { setSrc.set.call(this, v); if (this.closest && this.closest('#remote-audio-container')) queueMicrotask(() => watch(this)); },
  });
})();`;

function cpuTicksOfTree(rootPid) {
  const children = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ppid = Number(f[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push({ pid: Number(d), ticks: Number(f[11]) + Number(f[12]) });
    } catch {
      /* gone */
    }
  }
  let total = 0;
  const walk = (pid) => {
    for (const c of children.get(pid) || []) {
      total += c.ticks;
      walk(c.pid);
    }
  };
  try {
    const stat = readFileSync(`/proc/${rootPid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    total += Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
  walk(rootPid);
  return total;
}

// The Chromium browser process started with a tone file.
function browserPid(tone) {
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8');
      if (cmd.includes(`tone-${tone}.wav`) && !cmd.includes('--type=')) return Number(d);
    } catch {
      /* gone */
    }
  }
  return null;
}

async function run(mode) {
  const server = await startCallServer();
  const c = server.controls;
  const users = [];
  for (let i = 0; i < 5; i++) users.push(await c.createUser({ username: `bench${i}`, password: 'secret12' }));
  const srv = c.createServer(users[0].id, { name: 'Bench' });
  for (const u of users.slice(1)) c.addMember(srv.id, u.id);
  const voice = srv.categories[1].channels[0].id;
  if (mode === 'relay') for (const a of users) for (const b of users) if (a !== b) c.dropSignals(a.id, b.id);
  const browsers = [];
  const pages = [];
  try {
    for (let i = 0; i < 5; i++) {
      const b = await openMediaBrowser(server, { tone: TONES[i], initScripts: [TIMELINE] });
      browsers.push(b);
      const p = await b.page('/');
      if (i === 0) applyNice(browserPid(TONES[0]));
      await loginViaUi(p, `bench${i}`);
      pages.push(p);
    }
    const join = async (p) => {
      await p.evaluate((sel) => { window.__armClick = sel; window.__mark('driver click'); }, `[data-channel-id="${voice}"]`);
      await p.click(`[data-channel-id="${voice}"]`);
      await p.waitForFunction(() => getComputedStyle(document.getElementById('call-stage-screen')).display !== 'none', null, { polling: POLL_MS });
      if (mode === 'relay') {
        await p.waitForFunction(() => !!document.querySelector('.call-card'), null, { polling: POLL_MS });
        await p.evaluate(() => window.activateSfuRelayFallback());
      }
    };
    for (const p of pages.slice(0, 4)) await join(p);
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    const last = pages[4];
    // How long the stand-in server's thread (shared with this driver) stalls while the fifth joins.
    const serverMarks = [];
    const relaySignal = server.ctx.calls.holdOrRelaySignal;
    server.ctx.calls.holdOrRelaySignal = (event, fromId, toId, payload) => {
      if (fromId === users[4].id || toId === users[4].id) serverMarks.push([Date.now(), `server relays ${event} ${fromId} > ${toId}`]);
      return relaySignal(event, fromId, toId, payload);
    };
    // What the server sends the fifth user, when it sends it.
    for (const id of c.socketIdsOf(users[4].id)) {
      const sock = server.io.sockets.sockets.get(id);
      const send = sock.emit;
      sock.emit = function (event, ...args) {
        if (typeof event === 'string' && !event.startsWith('peer-status') && !event.startsWith('user-state')) serverMarks.push([Date.now(), `server sends ${event}`]);
        return send.call(this, event, ...args);
      };
    }
    c.clearEmitted();
    const loop = monitorEventLoopDelay({ resolution: 10 });
    loop.enable();
    // The server thread's own time on a core and its wait for one (ns).
    const sched = () => readFileSync(`/proc/self/task/${process.pid}/schedstat`, 'utf8').split(' ').map(Number);
    const sched0 = sched();
    await last.evaluate(() => window.__armDetector());
    await join(last);
    await last.waitForFunction(() => window.__firstAudioAt !== null, null, { timeout: 60000, polling: POLL_MS });
    loop.disable();
    const sched1 = sched();
    const serverThread = { cpuMs: (sched1[0] - sched0[0]) / 1e6, waitMs: (sched1[1] - sched0[1]) / 1e6 };
    const clicked = await last.evaluate(() => window.__tl.find(([, l]) => l === 'click')[0]);
    const joinToAudio = (await last.evaluate(() => window.__firstAudioAt)) - clicked;
    // The fifth page's steps, and the others' steps that concern it, relative to the click.
    const names = new Map(users.map((u, i) => [u.id, `u${i}`]));
    const rename = (label) => label.replace(/usr_[A-Za-z0-9_-]+/g, (id) => names.get(id) || id);
    const timeline = [];
    for (const [i, p] of pages.entries()) {
      const entries = await p.evaluate(() => window.__tl);
      for (const [t, label] of entries) {
        if (t < clicked - 1 || t > clicked + 2 * joinToAudio + 500) continue;
        if (i !== 4 && !label.includes(users[4].id) && !/^received (user-joined-voice|sfu-new-producer)/.test(label)) continue;
        timeline.push([t - clicked, `u${i}`, rename(label)]);
      }
    }
    // When the server read each request of the fifth user (and the signals to it).
    for (const e of c.emitted()) {
      const target = e.args[0] && e.args[0].targetId;
      if (e.userId !== users[4].id && target !== users[4].id) continue;
      if (e.event.startsWith('voice-status')) continue;
      serverMarks.push([e.at, `server got ${e.event}${target ? ` ${e.userId} > ${target}` : ''}`]);
    }
    const firstOnly = new Set();
    for (const [t, label] of serverMarks) {
      const l = rename(label);
      if (firstOnly.has(l) || t < clicked - 1) continue;
      firstOnly.add(l);
      timeline.push([t - clicked, 'srv', l]);
    }
    timeline.sort((x, y) => x[0] - y[0]);
    const stalls = await Promise.all(pages.map((p) => p.evaluate(() => window.__stallMax)));
    await last.evaluate(() => window.__stopDetector());
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    const pids = TONES.map(browserPid);
    const before = pids.map((pid) => (pid ? cpuTicksOfTree(pid) : 0));
    await new Promise((r) => setTimeout(r, CPU_MS));
    const after = pids.map((pid) => (pid ? cpuTicksOfTree(pid) : 0));
    const cpu = after.map((a, i) => ((a - before[i]) / TICKS / (CPU_MS / 1000)) * 100);
    const producers = c.relayRoom(voice).producers.length;
    return { mode, joinToAudio, timeline, stalls, serverThread, loopMaxMs: loop.max / 1e6, loopP99Ms: loop.percentile(99) / 1e6, cpuPerUser: cpu, cpuMean: cpu.reduce((x, y) => x + y, 0) / cpu.length, relayProducers: producers };
  } finally {
    for (const b of browsers) await b.close();
    await server.close();
  }
}

const mesh = await run('mesh');
const relay = await run('relay');
const SHOW_TIMELINE = !process.argv.includes('--no-timeline');
for (const r of [mesh, relay]) {
  if (!SHOW_TIMELINE) break;
  console.log(`--- ${r.mode}: steps after the fifth user's click (ms; u4 is the fifth user; server thread stall max ${r.loopMaxMs.toFixed(0)} ms, p99 ${r.loopP99Ms.toFixed(0)} ms, on a core ${r.serverThread.cpuMs.toFixed(0)} ms, waiting for one ${r.serverThread.waitMs.toFixed(0)} ms; page main-thread stall max ${r.stalls.map((x) => x.toFixed(0)).join(' ')} ms)`);
  for (const [t, who, label] of r.timeline) console.log(`${t.toFixed(0).padStart(6)}  ${who}  ${label}`);
}
const fmt = (r) => `${r.mode.padEnd(5)}  join-to-first-audio ${r.joinToAudio.toFixed(0)} ms  sender CPU mean ${r.cpuMean.toFixed(1)} % of a core (per user: ${r.cpuPerUser.map((x) => x.toFixed(0)).join(' ')})  relay producers ${r.relayProducers}`;
console.log(fmt(mesh));
console.log(fmt(relay));
console.log(`stand-in server thread at nice ${serverNice}`);
console.log(`ratio mesh/relay: join-to-audio ${(mesh.joinToAudio / relay.joinToAudio).toFixed(2)}, CPU ${(mesh.cpuMean / relay.cpuMean).toFixed(2)}`);
