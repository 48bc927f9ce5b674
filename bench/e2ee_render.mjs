// Benchmark: drawing a channel of 1000 messages stored in the automatic
// encryption mode, until every row shows its decrypted text, beside the same
// 1000 texts stored plain and drawn by the same renderer, in the same page
// and run (headless Chromium). Prints both times, their ratio, and how many
// key derivations the page ran over all runs (the derived-key cache should
// hold it to one per context).
//   node bench/e2ee_render.mjs [--runs 7] [--count 1000]
// Never run in CI.
import { CHANNEL_PAGE, openBenchPage } from './bench-page.mjs';

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
};
const RUNS = Number(opt('--runs', 7));
const COUNT = Number(opt('--count', 1000));

const ENTRY = `
import { state } from './web/src/core/state.js';
import { renderChannelMessages, drawAllRows } from './web/src/messaging/render.js';
import { wireMessageActions } from './web/src/messaging/row-actions.js';
import { createE2eeCore } from './web/src/messaging/e2ee-logic.js';
import './web/src/messaging/e2ee.js';

// Every key derivation the page runs.
window.__derivations = 0;
const subtle = crypto.subtle;
const deriveKey = subtle.deriveKey.bind(subtle);
subtle.deriveKey = (...a) => { window.__derivations++; return deriveKey(...a); };

${CHANNEL_PAGE}

function texts(n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(i % 3 ? 'Plain message number ' + i + ' with a few words, **some bold** and \`code\`.' : 'Short one ' + i);
  return out;
}

// The stored forms are sealed by a core of their own, so the page's cache
// starts empty.
window.benchSetup = async (n) => {
  const sealer = createE2eeCore({ subtle, randomBytes: (k) => crypto.getRandomValues(new Uint8Array(k)) });
  const key = await sealer.autoKey('ch:s1:c1');
  const plain = texts(n);
  const sealed = [];
  for (const t of plain) sealed.push(await sealer.seal(t, key, 'auto'));
  window.__sets = { plain, sealed };
  window.__derivations = 0;
};

const messages = (list) => list.map((text, i) => ({
  id: 'm' + i, senderId: 'u' + (i % 4), username: 'user' + (i % 4), timestamp: 1700000000000 + i * 60000, serverId: 's1', channelId: 'c1', text,
}));

window.benchDraw = async (kind) => {
  list().replaceChildren();
  const msgs = messages(window.__sets[kind]);
  const t0 = performance.now();
  renderChannelMessages(msgs);
  drawAllRows();
  void box().scrollHeight;
  if (kind === 'sealed') {
    // Until no row shows the decrypting placeholder any more, watched
    // without scanning the list again and again.
    const pending = new Set([...list().querySelectorAll('.message-content')].filter((c) => c.textContent.startsWith('🔒 Decrypting')));
    await new Promise((resolve) => {
      if (!pending.size) { resolve(); return; }
      const mo = new MutationObserver((records) => {
        for (const r of records) if (pending.has(r.target) && !r.target.textContent.startsWith('🔒 Decrypting')) pending.delete(r.target);
        if (!pending.size) { mo.disconnect(); resolve(); }
      });
      mo.observe(list(), { childList: true, subtree: true });
    });
  }
  await frame();
  const ms = performance.now() - t0;
  const sample = list().querySelector('.message-content').textContent;
  return { ms, rows: list().getElementsByClassName('message-row').length, sample };
};
`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const { page, browser, close } = await openBenchPage(ENTRY, () => typeof window.benchDraw === 'function');
  try {
    await page.evaluate((n) => window.benchSetup(n), COUNT);
    const res = { plain: [], sealed: [] };
    for (let run = 0; run < RUNS; run++) {
      for (const kind of run % 2 ? ['sealed', 'plain'] : ['plain', 'sealed']) {
        const r = await page.evaluate((k) => window.benchDraw(k), kind);
        if (r.rows !== COUNT) throw new Error(`${kind}: ${r.rows} rows of ${COUNT}`);
        if (r.sample.startsWith('🔒') || r.sample.startsWith('E2EEv1:')) throw new Error(`${kind}: not decrypted: ${r.sample}`);
        res[kind].push(r.ms);
      }
    }
    const derivations = await page.evaluate(() => window.__derivations);
    const first = { plain: res.plain[0], sealed: res.sealed[0] };
    const p = median(res.plain);
    const s = median(res.sealed);
    console.log(`e2ee_render: ${COUNT} messages, ${RUNS} runs, medians; Chromium ${browser.version()}`);
    console.log(`  automatic mode, drawn and decrypted ${s.toFixed(1).padStart(8)} ms   plain ${p.toFixed(1).padStart(8)} ms   ratio ${(s / p).toFixed(2)}x (target <= 2x)`);
    console.log(`  first run (with the key derivation) ${first.sealed.toFixed(1).padStart(8)} ms   plain ${first.plain.toFixed(1).padStart(8)} ms   ratio ${(first.sealed / first.plain).toFixed(2)}x`);
    console.log(`  key derivations over all runs      ${derivations} (target 1)`);
  } finally {
    await close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
