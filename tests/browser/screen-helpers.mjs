// Helpers of the screen-sharing tests: a scriptable stand-in for the desktop
// shell's command bridge (answers, rejections and raw frames per command and
// per call, decided on the test's side), a pusher that streams an ffmpeg-made
// clip to the ingest URLs the page hands the bridge, and checks of what a
// page shows and sends.
import assert from 'node:assert/strict';
import { waitShown, pollUntil } from './helpers.mjs';
import { pushIngest, h264Clip, opusTone } from '../tools/media-fixtures.mjs';

// The page side of the stand-in: window.__CHORVIA__.core.invoke hands every
// call to the test (window.__bridgeCall) and records it with its times in
// window.__bridgeCalls. Answers: { value }, { reject } or { bytes } (base64,
// delivered as an ArrayBuffer).
export const SCRIPTED_BRIDGE_SCRIPT = `(() => {
  window.__bridgeCalls = [];
  const buffer = (b64) => {
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out.buffer;
  };
  const invoke = async (name, args) => {
    const rec = { name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), at: performance.now(), done: null };
    window.__bridgeCalls.push(rec);
    const answer = await window.__bridgeCall(name, rec.args);
    rec.done = performance.now();
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'reject')) throw answer.reject;
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'bytes')) return buffer(answer.bytes);
    return answer ? answer.value : undefined;
  };
  Object.defineProperty(window, '__CHORVIA__', { value: Object.freeze({ core: Object.freeze({ invoke }) }) });
})();`;

// Collects every toast's text in window.__toasts.
export const TOAST_WATCH_SCRIPT = `(() => {
  window.__toasts = [];
  const start = () => {
    const box = document.getElementById('toast-container');
    if (!box) return;
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) {
        if (n.classList && n.classList.contains('toast-item')) window.__toasts.push({ kind: n.className.replace('toast-item ', ''), text: n.querySelector('.toast-text').textContent });
      }
    }).observe(box, { childList: true });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();`;

// A page with the shell's bridge talks to the server it was given (as the shell's stored choice).
export const serverChoiceScript = (url) =>
  `if (!localStorage.getItem('chorvia_server_url')) localStorage.setItem('chorvia_server_url', ${JSON.stringify(url)});`;

export const TEST_HOOKS_SCRIPT = 'window.__chorviaTestHooks = {};';

// Records the delays the page asks of setTimeout: window.__timerDelays[ms] = count.
export const TIMER_DELAYS_SCRIPT = `(() => {
  window.__timerDelays = {};
  const orig = window.setTimeout;
  window.setTimeout = function (fn, ms, ...rest) {
    const k = String(ms);
    window.__timerDelays[k] = (window.__timerDelays[k] || 0) + 1;
    return orig.call(window, fn, ms, ...rest);
  };
})();`;

export const ok = (value = null) => ({ value });
export const reject = (text) => ({ reject: text });
export const bytes = (buf) => ({ bytes: Buffer.from(buf).toString('base64') });

/**
 * The test side of the stand-in. `on(name, answer)` sets a command's answer:
 * an answer record, a list of them (one per call, the last repeated), or a
 * function of the arguments answering one. Unknown commands are rejected as
 * the shell would. `calls` lists every call the test saw.
 */
export function createBridge() {
  const rules = new Map();
  const calls = [];
  const bridge = {
    calls,
    on(name, answer) {
      rules.set(name, Array.isArray(answer) ? [...answer] : answer);
      return bridge;
    },
    async handle(name, args) {
      calls.push({ name, args });
      const rule = rules.get(name);
      let answer;
      if (typeof rule === 'function') answer = await rule(args);
      else if (Array.isArray(rule)) answer = rule.length > 1 ? rule.shift() : rule[0];
      else answer = rule;
      return answer === undefined ? reject(`Unknown command: ${name}`) : answer;
    },
    callsOf: (name) => calls.filter((c) => c.name === name),
  };
  return bridge;
}

/**
 * The native side of the H.264 road as a stand-in: start_desktop_h264_capture
 * starts a pusher of the fixture clip (and tone) to the URLs the page passed,
 * stop_desktop_capture stops it. `answer` is the start's answer; `withAudio`
 * whether the Opus stream is sent; `hold` keeps the pusher from starting until
 * release() (the page waits for its preview meanwhile).
 */
export function nativeRoad(bridge, { answer = 'h264-opus-sfu', withAudio = true, color = '0x20c040', toneHz = 1000, hold = false } = {}) {
  const road = { pushes: [], starts: [], release: null };
  let held = null;
  const startPush = (args) => {
    const push = pushIngest({
      videoUrl: args.ingestUrl,
      audioUrl: withAudio ? args.audioIngestUrl : null,
      clip: h264Clip({ color }),
      tone: withAudio ? opusTone({ frequency: toneHz }) : null,
    });
    road.pushes.push(push);
  };
  // `gate`, when set, is a promise the start's answer waits for.
  road.gate = null;
  bridge.on('start_desktop_h264_capture', async (args) => {
    road.starts.push(args);
    if (road.gate) await road.gate;
    if (hold) held = args;
    else startPush(args);
    return ok(answer);
  });
  road.release = () => {
    if (held) startPush(held);
    held = null;
  };
  bridge.on('stop_desktop_capture', () => {
    for (const p of road.pushes) p.stop();
    return ok(null);
  });
  return road;
}

// PCM chunks answered at the pace a native collector fills them (one chunk
// per 20 ms of wall-clock time, none before), looping over `chunks`.
export function pacedPcm(chunks) {
  let t0 = null;
  let sent = 0;
  return () => {
    const now = Date.now();
    if (t0 === null) t0 = now;
    if (sent >= Math.floor((now - t0) / 20) + 1) return ok(null);
    const c = chunks[sent % chunks.length];
    sent += 1;
    return ok(c);
  };
}

// The bridge answers every page of the browser gets.
export async function attachBridge(browser, bridge) {
  await browser.context.exposeBinding('__bridgeCall', (source, name, args) => bridge.handle(name, args));
}

// The centre colour of the hero (the featured screen card's video), or null
// before it plays: a page expression (the shell's pages take text too).
export const HERO_COLOR = `(() => {
  const v = document.querySelector('#call-video-grid .call-card.screen-share video');
  if (!v || !v.videoWidth) return null;
  const c = document.createElement('canvas');
  c.width = 16;
  c.height = 16;
  const g = c.getContext('2d');
  g.drawImage(v, v.videoWidth / 2 - 8, v.videoHeight / 2 - 8, 16, 16, 0, 0, 16, 16);
  const d = g.getImageData(8, 8, 1, 1).data;
  return [d[0], d[1], d[2]];
})()`;
export const heroColor = (page) => page.evaluate(HERO_COLOR);

export const near = (rgb, want, tolerance = 40) => !!rgb && rgb.every((v, i) => Math.abs(v - want[i]) <= tolerance);

export const waitHeroColor = (page, want, timeout = 60000) =>
  pollUntil(() => heroColor(page), { what: `a hero colour of about ${JSON.stringify(want)}`, timeout, interval: 200, accept: (rgb) => near(rgb, want) });

// Waits until no screen card is featured in the page's grid.
export const waitNoHero = (page) =>
  page.waitForFunction(() => !document.querySelector('#call-video-grid .call-card.screen-share'), undefined, { timeout: 60000 });

export const toasts = (page) => page.evaluate(() => window.__toasts.map((t) => t.text));
export async function waitToast(page, text) {
  await page.waitForFunction((t) => window.__toasts.some((x) => x.text === t), text, { timeout: 60000 });
}

export const pageState = (page, fn) => page.evaluate(fn);

// Opens the share dialog from the call stage's screen button.
export async function openShareDialog(page) {
  await page.click('#stage-toggle-screen-btn');
  await waitShown(page, 'screenshare-modal');
}

// The calls the page made of one command, from its own record.
export const pageCalls = (page, name) => page.evaluate((n) => window.__bridgeCalls.filter((c) => c.name === n), name);

export { assert };
