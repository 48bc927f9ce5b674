// Helpers of the call tests: Chromium with fake camera and microphone (one
// tone file per user), loopback peer connections, a small relay probe page,
// and media checks read from getStats.
import { before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { build } from 'esbuild';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openBrowser, loginViaUi, waitShown, pollUntil } from './helpers.mjs';
import { start } from '../server/index.mjs';

export const MEDIA_ARGS = [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--allow-loopback-in-peer-connection',
  '--autoplay-policy=no-user-gesture-required',
];
// Chromium honours only the last --disable-features flag: one list, joined.
const MEDIA_DISABLED_FEATURES = ['WebRtcHideLocalIpsWithMdns'];

const toneDir = mkdtempSync(join(tmpdir(), 'chorvia-tones-'));
process.on('exit', () => rmSync(toneDir, { recursive: true, force: true }));

// A WAV file of a steady tone (48 kHz, 16-bit, stereo) for the fake microphone,
// written once per frequency: the fundamental with falling harmonics, broadband enough for speaking detection
// (a pure sine fills too few analyser bins) while the fundamental stays the peak.
const toneFiles = new Map();
export function toneFile(frequency) {
  if (!toneFiles.has(frequency)) toneFiles.set(frequency, writeToneFile(frequency, 20));
  return toneFiles.get(frequency);
}

function writeToneFile(frequency, seconds) {
  const rate = 48000;
  const frames = rate * seconds;
  const data = Buffer.alloc(frames * 4);
  const harmonics = [];
  for (let k = 1; k * frequency < 12000; k++) harmonics.push(k);
  for (let i = 0; i < frames; i++) {
    let x = 0;
    for (const k of harmonics) x += Math.sin((2 * Math.PI * frequency * k * i) / rate) / k;
    const v = Math.round(Math.max(-1, Math.min(1, x * 0.3)) * 32767);
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(v, i * 4 + 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVE', 8);
  header.write('fmt ', 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  const file = join(toneDir, `tone-${frequency}.wav`);
  writeFileSync(file, Buffer.concat([header, data]));
  return file;
}

// A browser whose fake microphone plays the given tone (Hz); null keeps Chromium's own beep.
// `args` are further Chromium switches (a switch given again replaces the default).
export function openMediaBrowser(server, { tone = null, initScripts = [], viewport, allowHosts = [], disableFeatures = [], timezoneId, locale, args: extra = [] } = {}) {
  const args = [...MEDIA_ARGS, `--disable-features=${[...MEDIA_DISABLED_FEATURES, ...disableFeatures].join(',')}`, ...extra];
  if (tone) args.push(`--use-file-for-fake-audio-capture=${toneFile(tone)}`);
  return openBrowser(server, { args, initScripts, viewport, allowHosts, timezoneId, locale });
}

let clientBundle = null;

// mediasoup-client as one classic script exposing window.mediasoupClient.
export async function mediasoupClientScript() {
  if (clientBundle) return clientBundle;
  const out = await build({
    stdin: { contents: "export * from 'mediasoup-client';", resolveDir: process.cwd(), loader: 'js' },
    bundle: true,
    format: 'iife',
    globalName: 'mediasoupClient',
    target: ['chrome108'],
    write: false,
    logLevel: 'warning',
  });
  clientBundle = out.outputFiles[0].text;
  return clientBundle;
}

// A page of the test server's own origin (a secure context on 127.0.0.1; the
// static terms page, emptied) with the socket.io client and mediasoup-client loaded.
export async function openProbePage(browser, server) {
  const page = await browser.page('/tos.html');
  await page.evaluate(() => document.body.replaceChildren());
  await page.addScriptTag({ url: '/socket.io.min.js' });
  await page.addScriptTag({ content: await mediasoupClientScript() });
  await page.addScriptTag({ content: PROBE_SCRIPT });
  return page;
}

// The probe's own relay client: sign in, join a voice channel, send the fake
// camera and microphone, receive every producer of the room.
const PROBE_SCRIPT = `
window.probe = (() => {
  const state = { socket: null, device: null, send: null, recv: null, consumers: [], frames: 0 };
  const once = (ev) => new Promise((res) => state.socket.once(ev, res));
  const request = (ev, data) => new Promise((res, rej) => state.socket.emit(ev, data, (a) => (a && a.error ? rej(new Error(a.error)) : res(a))));
  async function signIn(username, password) {
    state.socket = io({ transports: ['websocket'] });
    const ok = once('auth-success');
    state.socket.emit('auth-login', { username, password });
    await ok;
  }
  async function join(serverId, channelId) {
    const joined = once('voice-channel-joined');
    state.socket.emit('join-voice', { serverId, channelId });
    state.channelId = (await joined).channelId;
    const { rtpCapabilities } = await request('sfu-get-rtp-capabilities', { channelId });
    state.device = new mediasoupClient.Device();
    await state.device.load({ routerRtpCapabilities: rtpCapabilities });
  }
  function wire(transport) {
    transport.on('connect', ({ dtlsParameters }, cb, eb) =>
      request('sfu-connect-transport', { channelId: state.channelId, transportId: transport.id, dtlsParameters }).then(() => cb(), eb));
  }
  async function sendMedia() {
    const params = await request('sfu-create-transport', { channelId: state.channelId, direction: 'send' });
    state.send = state.device.createSendTransport(params);
    wire(state.send);
    state.send.on('produce', ({ kind, rtpParameters, appData }, cb, eb) =>
      request('sfu-produce', { channelId: state.channelId, transportId: state.send.id, kind, rtpParameters, appData }).then((a) => cb({ id: a.id }), eb));
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 320, height: 240 } });
    await state.send.produce({ track: stream.getAudioTracks()[0], appData: { type: 'mic' } });
    await state.send.produce({ track: stream.getVideoTracks()[0], appData: { type: 'cam' } });
  }
  async function consume(info) {
    const a = await request('sfu-consume', { channelId: state.channelId, transportId: state.recv.id, producerId: info.producerId, rtpCapabilities: state.device.rtpCapabilities });
    const consumer = await state.recv.consume({ id: a.id, producerId: a.producerId, kind: a.kind, rtpParameters: a.rtpParameters, appData: a.appData });
    state.consumers.push(consumer);
    const el = document.createElement(a.kind === 'video' ? 'video' : 'audio');
    el.autoplay = true;
    el.muted = true;
    el.srcObject = new MediaStream([consumer.track]);
    document.body.appendChild(el);
    if (a.kind === 'video') {
      const tick = () => { state.frames++; el.requestVideoFrameCallback(tick); };
      el.requestVideoFrameCallback(tick);
    }
  }
  async function receiveMedia() {
    const params = await request('sfu-create-transport', { channelId: state.channelId, direction: 'recv' });
    state.recv = state.device.createRecvTransport(params);
    wire(state.recv);
    state.socket.on('sfu-new-producer', (info) => { if (info.userId !== state.userId) consume(info); });
    const { producers } = await request('sfu-get-producers', { channelId: state.channelId });
    for (const p of producers) await consume(p);
  }
  // Inbound figures of everything received: audio packets and samples, decoded video frames.
  async function received() {
    const out = { audioPackets: 0, audioSamples: 0, videoFrames: 0, painted: state.frames };
    for (const c of state.consumers) {
      const stats = await c.getStats();
      stats.forEach((s) => {
        if (s.type !== 'inbound-rtp') return;
        if (s.kind === 'audio') { out.audioPackets += s.packetsReceived || 0; out.audioSamples += s.totalSamplesReceived || 0; }
        else out.videoFrames += s.framesDecoded || 0;
      });
    }
    return out;
  }
  return { state, signIn, join, sendMedia, receiveMedia, received };
})();
`;

// Polls fn in the page until it answers a truthy value; answers it.
export const waitForValue = (page, fn, arg, timeout = 30000) =>
  pollUntil(() => page.evaluate(fn, arg), { what: 'a page value', timeout, interval: 250 });

let callWeb = null;

// The web client built without STUN servers: call tests stay on loopback.
export function callWebDir() {
  if (callWeb) return callWeb;
  const out = mkdtempSync(join(tmpdir(), 'chorvia-call-web-'));
  execFileSync(process.execPath, [join(process.cwd(), 'web', 'build.mjs'), '--out', out], {
    stdio: 'inherit',
    env: { ...process.env, CHORVIA_STUN_SERVERS: 'none' },
  });
  process.on('exit', () => rmSync(out, { recursive: true, force: true }));
  callWeb = out;
  return out;
}

export function startCallServer() {
  return start({ port: 0, host: '127.0.0.1', webDir: callWebDir(), recordEvents: true });
}

/**
 * One call server for a test file (reset before each test) and the media
 * browsers each test opens, closed after it. `onStart` receives the server;
 * `initScripts` run in every page the suite opens; browsers a test opens
 * itself and pushes into `browsers` are closed after it too. Answers
 * { browserFor(tone, initScripts, { timezoneId, locale }), pageFor(name, tone, options) },
 * the latter a page of a fresh browser with `name` signed in.
 */
export function callSuite(onStart, { initScripts: suiteScripts = [], browsers = [] } = {}) {
  let server = null;
  before(async () => {
    server = await startCallServer();
    onStart(server);
  });
  after(async () => {
    await server?.close();
  });
  beforeEach(() => server.controls.reset());
  afterEach(async () => {
    for (const b of browsers.splice(0)) await b.close();
  });
  async function browserFor(tone, initScripts = suiteScripts, options = {}) {
    const b = await openMediaBrowser(server, { tone, initScripts, ...options });
    browsers.push(b);
    return b;
  }
  return {
    browserFor,
    async pageFor(name, tone, options = {}) {
      return signedInPage(await browserFor(tone, suiteScripts, options), server, name);
    },
  };
}

// Wraps RTCPeerConnection so a test can force a connection state:
// window.__forcePeerState(state); null gives the real state back.
export const PEER_STATE_WRAPPER = `(() => {
  const Orig = window.RTCPeerConnection;
  if (!Orig) return;
  const all = [];
  class Wrapped extends Orig {
    constructor(...args) { super(...args); all.push(this); this.__forced = null; }
    get connectionState() { return this.__forced || super.connectionState; }
  }
  window.RTCPeerConnection = Wrapped;
  // Only the mesh's connections (tagged with their peer); the relay library's own stay real.
  window.__forcePeerState = (s) => {
    for (const pc of all) {
      if (!pc.__chorviaPeerId || super_closed(pc)) continue;
      pc.__forced = s;
      pc.dispatchEvent(new Event('connectionstatechange'));
    }
  };
  function super_closed(pc) { return Object.getOwnPropertyDescriptor(Orig.prototype, 'signalingState').get.call(pc) === 'closed'; }
})();`;

// Signs a seeded user in through the dialog of a fresh page.
export async function signedInPage(browser, server, username, password = 'secret12') {
  const page = await browser.page('/');
  await loginViaUi(page, username, password);
  return page;
}

// The dominant frequency (Hz) of each remote audio element that plays now, by element key.
export function remoteTones(page) {
  return page.evaluate(async () => {
    const out = [];
    const els = [...document.querySelectorAll('#remote-audio-container audio')];
    const ctx = new AudioContext();
    await ctx.resume().catch(() => {});
    for (const el of els) {
      if (!el.srcObject || el.srcObject.getAudioTracks().length === 0) continue;
      const src = ctx.createMediaStreamSource(el.srcObject);
      const an = ctx.createAnalyser();
      an.fftSize = 8192;
      src.connect(an);
      await new Promise((r) => setTimeout(r, 400));
      const bins = new Float32Array(an.frequencyBinCount);
      an.getFloatFrequencyData(bins);
      let best = 0;
      for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
      out.push({ userId: el.dataset.userId, path: el.dataset.path, muted: el.muted, hz: Math.round((best * ctx.sampleRate) / an.fftSize), db: Math.round(bins[best]) });
      src.disconnect();
    }
    await ctx.close();
    return out;
  });
}

// Waits until one of the page's remote audio elements carries a tone near `hz` (loud enough).
// Each reading takes a moment of its own, so readings follow one another.
export const waitForTone = (page, hz, { timeout = 30000, userId = null, path = null } = {}) =>
  pollUntil(() => remoteTones(page), {
    what: `a ${hz} Hz tone`, timeout, interval: 0,
    accept: (heard) => heard.some((t) => Math.abs(t.hz - hz) <= 15 && t.db > -70 && (!userId || t.userId === userId) && (!path || t.path === path)),
  });

// Until no remote element carries `hz` any more (a muted sender's last
// packets still play for a moment after the switch).
export const waitForNoTone = (page, hz, { timeout = 30000 } = {}) =>
  pollUntil(() => remoteTones(page), {
    what: `no ${hz} Hz tone`, timeout, interval: 0,
    accept: (heard) => heard.every((t) => t.db < -90 || Math.abs(t.hz - hz) > 15),
  });

// Per remote user, the inbound audio paths (mesh receivers and relay
// consumers) whose packets keep arriving over one second. The page needs the
// test hooks (window.__chorviaTestHooks = {} before its scripts run).
async function liveAudioPaths(page) {
  const read = () => page.evaluate(async () => {
    const st = window.__chorviaTestHooks.state;
    const out = {};
    const add = (report, key) => report.forEach((x) => {
      if (x.type === 'inbound-rtp' && x.kind === 'audio') out[`${key}|${x.id}`] = x.packetsReceived || 0;
    });
    for (const [peer, pc] of st.peerConnections) add(await pc.getStats(), `${peer}|mesh`);
    for (const cons of st.sfuConsumers.values()) if (cons.kind === 'audio') add(await cons.getStats(), `${cons.appData.userId}|relay`);
    return out;
  });
  const first = await read();
  await page.waitForTimeout(1000); // a measuring interval, not a wait for an event
  const second = await read();
  const live = {};
  for (const [key, n] of Object.entries(second)) {
    if (n <= (first[key] || 0)) continue;
    const [user, path] = key.split('|');
    (live[user] ||= []).push(path);
  }
  return live;
}

// Every page of `members` ([page, user] pairs) receives exactly one live audio
// path from each other member.
export async function assertOneLivePathEach(members) {
  for (const [page, self] of members) {
    const live = await liveAudioPaths(page);
    const want = members.map(([, u]) => u).filter((u) => u !== self).map((u) => u.id).sort();
    assert.deepEqual(Object.keys(live).sort(), want, `${self.username}: ${JSON.stringify(live)}`);
    for (const [user, paths] of Object.entries(live)) assert.equal(paths.length, 1, `${self.username} from ${user}: ${paths}`);
  }
}

// Records the page's microphone and camera requests: window.__gum counts
// them, window.__gumTracks holds every track they handed out and
// window.__liveTracks() lists the kinds of those still live. While
// window.__gumHold is set, a request's answer waits, as behind a permission
// prompt, until window.__gumRelease(); window.__gumWaiting counts the held.
export const MEDIA_RECORDER = `(() => {
  window.__gum = 0;
  window.__gumTracks = [];
  window.__gumHold = false;
  window.__gumWaiting = 0;
  const md = navigator.mediaDevices;
  if (!md || !md.getUserMedia) return;
  const orig = md.getUserMedia.bind(md);
  let held = [];
  window.__gumRelease = () => {
    window.__gumHold = false;
    const go = held;
    held = [];
    for (const f of go) f();
  };
  window.__liveTracks = () => window.__gumTracks.filter((t) => t.readyState === 'live').map((t) => t.kind).sort();
  md.getUserMedia = async (c) => {
    window.__gum += 1;
    const hold = window.__gumHold;
    const stream = await orig(c);
    window.__gumTracks.push(...stream.getTracks());
    if (hold) {
      window.__gumWaiting += 1;
      await new Promise((r) => held.push(r));
      window.__gumWaiting -= 1;
    }
    return stream;
  };
})();`;

// The kinds of the tracks the page's requests handed out that are still live.
export const liveTracks = (page) => page.evaluate(() => window.__liveTracks());

// Waits until `n` requests of the page wait behind the held prompt.
export const waitHeldRequests = (page, n = 1) =>
  page.waitForFunction((k) => window.__gumWaiting >= k, n, { polling: 50 });

// Users of the given names (password "secret12"), in order.
export async function seedUsers(server, names) {
  const out = [];
  for (const n of names) out.push(await server.controls.createUser({ username: n, password: 'secret12' }));
  return out;
}

// Users, one server the first owns and all belong to, and its voice channel.
export async function seedVoiceServer(server, names) {
  const users = await seedUsers(server, names);
  const srv = server.controls.createServer(users[0].id, { name: 'Callers' });
  for (const u of users.slice(1)) server.controls.addMember(srv.id, u.id);
  return { users, srv, voice: srv.categories[1].channels[0] };
}

// Opens the conversation named `name` from the direct-message list.
export async function openConversation(page, name) {
  await page.click('#nav-dms');
  await waitShown(page, 'dms-view');
  const item = `#dm-conversations-list .dm-conversation-item:has(.dm-conv-name:text-is("${name}"))`;
  await page.waitForSelector(item);
  await page.click(item);
  await page.waitForFunction((n) => document.getElementById('active-channel-name').textContent === n, name);
}

// ann (a 440 Hz tone) rings ben (660 Hz) from their conversation, by voice
// or with `video`; answers { ann, ben, a, b } once ben's page shows the ring.
export async function ringBen(server, pageFor, { video = false } = {}) {
  const [ann, ben] = await seedUsers(server, ['ann', 'ben']);
  server.controls.injectDm(ann.id, ben.id, { text: 'call?', username: 'ann' });
  const a = await pageFor('ann', 440);
  const b = await pageFor('ben', 660);
  await openConversation(a, 'ben');
  await a.click(video ? '#dm-start-video-btn' : '#dm-start-voice-btn');
  await waitRing(b, 'ann', video ? 'Incoming video call...' : 'Incoming voice call...');
  return { ann, ben, a, b };
}

// The user's connection drops and comes back, but the server sits on the
// sign-in until server.controls.setSilentAuth(false): the page is not signed
// in meanwhile. The page watches its socket (SOCKET_WATCH_SCRIPT).
export async function dropAndHoldSignIn(server, page, userId) {
  const connects = () => page.evaluate(() => window.__connLog.filter((e) => e === 'connect').length);
  const before = await connects();
  server.controls.setSilentAuth(true);
  server.controls.dropUser(userId);
  await page.waitForFunction((n) => window.__connLog.filter((e) => e === 'connect').length > n, before, { polling: 50 });
}

// Waits for the ring prompt and checks its title and line.
export async function waitRing(page, title, line) {
  await waitShown(page, 'incoming-dm-call-modal');
  assert.equal(await page.textContent('#incoming-call-username'), title);
  assert.equal(await page.textContent('#incoming-call-type'), line);
}

export const gridClass = (page) => page.evaluate(() => document.getElementById('call-video-grid').className);
