// Five-user call benchmark: join-to-first-decoded-audio of the fifth user and
// the senders' CPU, once on the mesh rules and once with the relay forced
// (every signal between users dropped, every page on the relay), in one run.
// Never part of CI. Run from the repository root after scripts/deps:
//   tests/with-env node bench/calls_bench.mjs [--settle-ms 8000] [--cpu-ms 10000] [--nice -10]
import { readFileSync, readdirSync } from 'node:fs';
import { setPriority } from 'node:os';
import { openMediaBrowser, startCallServer } from '../tests/browser/call-helpers.mjs';
import { loginViaUi } from '../tests/browser/helpers.mjs';

const arg = (name, def) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : def;
};
const SETTLE_MS = arg('--settle-ms', 8000);
// The test server stands in for a service that runs on its own machine; here
// it shares the cores with five browsers whose media threads run at raised
// priority. --nice N (as root) gives the server's thread that priority too.
const NICE = arg('--nice', null);
if (NICE !== null) setPriority(NICE);
const CPU_MS = arg('--cpu-ms', 10000);
const TONES = [330, 440, 550, 660, 770];
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat
// The driver polls on a timer: polling on animation frames would make the
// measured page render sixty frames a second while it joins. The figures are
// the page's own timestamps, so the poll interval does not enter them.
const POLL_MS = 100;

// Records, per remote audio element, when it first carried sound (ms on the page clock).
const AUDIO_WATCH = `(() => {
  window.__firstAudioAt = null;
  window.__joinClickedAt = null;
  let ctx = null;
  const watched = new WeakSet();
  setInterval(() => {
    for (const el of document.querySelectorAll('#remote-audio-container audio')) {
      if (watched.has(el) || !el.srcObject) continue;
      watched.add(el);
      ctx = ctx || new AudioContext();
      const an = ctx.createAnalyser();
      an.fftSize = 512;
      ctx.createMediaStreamSource(el.srcObject).connect(an);
      const buf = new Float32Array(an.fftSize);
      const poll = setInterval(() => {
        an.getFloatTimeDomainData(buf);
        let peak = 0;
        for (const v of buf) peak = Math.max(peak, Math.abs(v));
        if (peak > 0.05) {
          if (window.__firstAudioAt === null) window.__firstAudioAt = performance.now();
          clearInterval(poll);
        }
      }, 10);
    }
  }, 10);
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
      const b = await openMediaBrowser(server, { tone: TONES[i], initScripts: [AUDIO_WATCH] });
      browsers.push(b);
      const p = await b.page('/');
      await loginViaUi(p, `bench${i}`);
      pages.push(p);
    }
    const join = async (p) => {
      await p.evaluate(() => {
        window.__joinClickedAt = performance.now();
      });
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
    await join(last);
    await last.waitForFunction(() => window.__firstAudioAt !== null, null, { timeout: 60000, polling: POLL_MS });
    const joinToAudio = await last.evaluate(() => window.__firstAudioAt - window.__joinClickedAt);
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    const pids = TONES.map(browserPid);
    const before = pids.map((pid) => (pid ? cpuTicksOfTree(pid) : 0));
    await new Promise((r) => setTimeout(r, CPU_MS));
    const after = pids.map((pid) => (pid ? cpuTicksOfTree(pid) : 0));
    const cpu = after.map((a, i) => ((a - before[i]) / TICKS / (CPU_MS / 1000)) * 100);
    const producers = c.relayRoom(voice).producers.length;
    return { mode, joinToAudio, cpuPerUser: cpu, cpuMean: cpu.reduce((x, y) => x + y, 0) / cpu.length, relayProducers: producers };
  } finally {
    for (const b of browsers) await b.close();
    await server.close();
  }
}

const mesh = await run('mesh');
const relay = await run('relay');
const fmt = (r) => `${r.mode.padEnd(5)}  join-to-first-audio ${r.joinToAudio.toFixed(0)} ms  sender CPU mean ${r.cpuMean.toFixed(1)} % of a core (per user: ${r.cpuPerUser.map((x) => x.toFixed(0)).join(' ')})  relay producers ${r.relayProducers}`;
console.log(fmt(mesh));
console.log(fmt(relay));
console.log(`ratio mesh/relay: join-to-audio ${(mesh.joinToAudio / relay.joinToAudio).toFixed(2)}, CPU ${(mesh.cpuMean / relay.cpuMean).toFixed(2)}`);
