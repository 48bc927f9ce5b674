// Benchmark: the co-browse bridge script on a large page (5000 comment-like
// elements, 200 open shadow roots) in headless Chromium, run as the shell
// runs it (an isolated world of the page). Prints the main thread's busy time
// over one fixed path of mouse moves and wheel steps with the bridge, against
// the same page and path without it, in alternating rounds (median ratio),
// the p95 of looking up a remote cursor's anchor and, apart, of the cursor
// drawn at it (lookup included), and
// with --profile where the bridge's time goes (CPU profile, self time).
//   node bench/cobrowse_bridge.mjs [--runs 5] [--profile]
// (BENCH_DEBUG=1 prints every lookup's time.)
// Never run in CI.
import { chromium } from 'playwright-core';
import os from 'node:os';
import { bridgeScript } from '../src/cobrowse/bridge_script.mjs';

const SOURCE = bridgeScript();
// The bridge as the shell runs it, with its anchor lookup timed on its own
// (the times gather in the bridge's world, read after the cursor rounds).
const LOOKUP = '  function resolveAnchor(anchor) {';
if (!SOURCE.includes(LOOKUP)) throw new Error('the bridge script has no resolveAnchor');
const BRIDGE = SOURCE.replace(LOOKUP, `  W.__benchResolveMs = [];
  function resolveAnchor(anchor) {
    var t0 = performance.now();
    try { return timedResolveAnchor(anchor); } finally { W.__benchResolveMs.push(performance.now() - t0); }
  }
  function timedResolveAnchor(anchor) {`);
const args = process.argv.slice(2);
const RUNS = Number(args[args.indexOf('--runs') + 1] || 5) || 5;
const PROFILE = args.includes('--profile');
const STEPS = 120; // mouse moves, each followed by a wheel step of 40 px
const WORLD = 'chorvia-bench';

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Bench</title>
<style>body{font:14px sans-serif;margin:0}.c{display:block;padding:8px;border-bottom:1px solid #ddd}</style></head><body>
<div id="list"></div><script>
const list = document.getElementById('list');
for (let i = 0; i < 5000; i++) {
  const c = document.createElement('shreddit-comment');
  c.className = 'c';
  c.setAttribute('thing-id', 't1_' + i.toString(36));
  const p = document.createElement('p');
  p.textContent = 'Comment ' + i + ' says something about the page, with words enough to anchor on.';
  const a = document.createElement('a');
  a.href = '/r/bench/comments/' + i;
  a.textContent = 'link ' + i;
  c.append(p, a);
  if (i % 25 === 0) {
    const host = document.createElement('div');
    const root = host.attachShadow({ mode: 'open' });
    const sp = document.createElement('p');
    sp.textContent = 'Shadow text ' + i + ' inside an open shadow root of the page';
    root.appendChild(sp);
    c.appendChild(host);
  }
  list.appendChild(c);
}
</script></body></html>`;

const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * 0.95))];
};

// The functions with the most self time in the profile being taken (ms).
async function hottest(cdp) {
  const { profile } = await cdp.send('Profiler.stop');
  const interval = (profile.endTime - profile.startTime) / Math.max(1, profile.samples.length) / 1000;
  const self = new Map();
  for (const n of profile.nodes) {
    const k = `${n.callFrame.functionName || '(anonymous)'}${n.callFrame.url ? '' : `:${n.callFrame.lineNumber + 1}`}`;
    self.set(k, (self.get(k) || 0) + (n.hitCount || 0) * interval);
  }
  return [...self].filter(([k]) => !/^\((idle|program|garbage collector|root)\)/.test(k)).sort((a, b) => b[1] - a[1]).slice(0, 8);
}

async function run(browser, withBridge) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.route('http://bench.test/**', (r) => r.fulfill({ contentType: 'text/html', body: PAGE }));
  const cdp = await page.context().newCDPSession(page);
  const contexts = new Map();
  cdp.on('Runtime.executionContextCreated', ({ context }) => {
    if (context.name === WORLD) contexts.set('bridge', context.id);
  });
  await cdp.send('Runtime.enable');
  await cdp.send('Page.enable');
  if (withBridge) {
    await cdp.send('Page.addScriptToEvaluateOnNewDocument', {
      source: 'window.__chorviaCbTransport = function () {};' + BRIDGE,
      worldName: WORLD,
    });
  }
  await cdp.send('Performance.enable');
  await page.goto('http://bench.test/page');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const busy = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  if (PROFILE && withBridge) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
    await cdp.send('Profiler.start');
  }
  const before = await busy();
  for (let i = 0, y = 0; i < STEPS; i++, y += 37) {
    await page.mouse.move(200 + (y % 800), 300 + (y % 300));
    await page.mouse.wheel(0, 40);
  }
  // Lets the trailing timers (scroll 75 ms) run inside the measured span.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 150)));
  const taken = (await busy()) - before;
  const hot = {};
  if (PROFILE && withBridge) {
    hot.inputs = await hottest(cdp);
    await cdp.send('Profiler.start');
  }
  let drawP95 = null;
  let gathering = [];
  let resolveP95 = null;
  if (withBridge) {
    const evalBridge = async (expression) => (await cdp.send('Runtime.evaluate', {
      expression, contextId: contexts.get('bridge'), returnByValue: true, awaitPromise: true,
    })).result.value;
    // The page's first cursor of each anchor kind gathers what lookups use;
    // those three are timed apart from the 60 that follow.
    gathering = await evalBridge(`(async () => {
      window.__benchResolveMs.length = 0;
      for (const a of [{ tag: 'shreddit-comment', thing: 't1_1e' }, { tag: 'a', href: '/r/bench/comments/50', txt: 'link 50' },
        { tag: 'p', txt: 'Comment 50 says something about the page' }]) {
        window.__chorviaRenderCursor('bench', 'Bench', '#5865F2', 0.5, 0.5, a);
        await new Promise((r) => setTimeout(r, 5));
      }
      return window.__benchResolveMs.slice();
    })()`);
    drawP95 = p95(await evalBridge(`(async () => {
      const out = [];
      window.__benchResolveMs.length = 0;
      for (let i = 0; i < 60; i++) {
        const n = 100 + i * 70;
        const anchors = [
          { tag: 'shreddit-comment', thing: 't1_' + n.toString(36) },
          { tag: 'a', href: '/r/bench/comments/' + n, txt: 'link ' + n },
          { tag: 'p', txt: 'Comment ' + n + ' says something about the page' },
        ];
        const a = anchors[i % 3];
        const t0 = performance.now();
        window.__chorviaRenderCursor('bench', 'Bench', '#5865F2', 0.5, 0.5, a);
        out.push(performance.now() - t0);
        await new Promise((r) => setTimeout(r, 5));
      }
      return out;
    })()`));
    const lookups = await evalBridge('window.__benchResolveMs.slice()');
    if (process.env.BENCH_DEBUG) console.log(lookups.map((x) => x.toFixed(1)).join(' '));
    resolveP95 = p95(lookups);
    if (PROFILE) hot.cursors = await hottest(cdp);
  }
  await page.close();
  return { taken, resolveP95, drawP95, gathering, hot };
}

const browser = await chromium.launch({
  executablePath: process.env.CHORVIA_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu'],
});
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`conditions: ${os.cpus().length} CPUs, load ${os.loadavg().map((l) => l.toFixed(1)).join('/')}, ` +
  `Chromium headless 1280x800, 5000 comments + 200 shadow roots, ${STEPS} moves + ${STEPS} wheel steps per round, ${RUNS} rounds alternating`);
try {
  const ratios = [];
  const resolves = [];
  const draws = [];
  for (let i = 0; i < RUNS; i++) {
    const base = await run(browser, false);
    const bridged = await run(browser, true);
    ratios.push(bridged.taken / base.taken);
    resolves.push(bridged.resolveP95);
    draws.push(bridged.drawP95);
    console.log(
      `round ${i + 1}: busy ${(bridged.taken * 1000).toFixed(0)} ms with the bridge vs ${(base.taken * 1000).toFixed(0)} ms without ` +
        `(ratio ${(bridged.taken / base.taken).toFixed(2)}); anchor lookup p95 ${bridged.resolveP95.toFixed(2)} ms, ` +
        `cursor drawn at it (lookup included) p95 ${bridged.drawP95.toFixed(2)} ms; ` +
        `first lookups (thing, link, text: gathering) ${bridged.gathering.map((x) => x.toFixed(1)).join('/')} ms`,
    );
    for (const [phase, list] of Object.entries(bridged.hot)) {
      console.log(`  self time (${phase}): ${list.map(([k, ms]) => `${k} ${ms.toFixed(1)} ms`).join(', ')}`);
    }
  }
  console.log(`median: busy ratio ${median(ratios).toFixed(2)} (target <= 1.20), anchor lookup p95 ${median(resolves).toFixed(2)} ms (target <= 2), ` +
    `cursor drawn at it p95 ${median(draws).toFixed(2)} ms`);
} finally {
  await browser.close();
}
