// Benchmark: opening a channel of 1000 and 10000 mixed messages (formatting,
// code blocks, embeds, attachments, replies, reactions, texts in the
// automatic encryption mode as clients send them, rows with a large image)
// in headless Chromium with the client's own renderer, decryption and style
// sheet, beside a baseline of the same texts inserted as plain text rows in
// the same page and run. Prints times (script + style + layout, and until
// the next frame), their ratio to the baseline, and the heap (JavaScript and
// DOM objects) and DOM nodes each variant holds. "Channel opened" draws the
// rows around the newest messages; "scrolled through" then scrolls to the
// top of the history and back to the bottom, ten viewports a frame, and
// reports the most nodes the list held at any step, and the heap and nodes
// held after.
// The reader's place: a freshly opened channel is scrolled from the bottom
// to the top by mouse-wheel steps (real input events, --wheel pixels each,
// the view left to stand still after each: rows decrypted, images drawn);
// after every step the row at the top of the view is compared with the one
// before it. Prints the largest move in one step, in messages, beside the
// rows that step covers (the rows between the old top and the wheel step
// above it), and the steps that moved the reader further than they cover
// (target: none), and the steps that moved the reader down, against the
// wheel (target: none). With --trace, each such step is printed with every pass
// of the list over it (the renderer's place trace: scroll events, layouts,
// resizes, the window moved), the wheel event and the images loaded, each
// with the scroll, the spacer above, the row noted as the reader's place and
// the row the reader sees, with its offset.
// A thread's replies (a thread-data of 2000 mixed messages by default) drawn
// in the thread panel are timed beside the same messages opened in the
// channel in the same run.
//   node bench/render_messages.mjs [--runs 5] [--sizes 1000,10000] [--thread 2000]
//     [--wheel 160] [--wheel-sizes 1000,10000] [--verbose] [--trace]
// Never run in CI.
import { CHANNEL_PAGE, openBenchPage } from './bench-page.mjs';

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
};
const RUNS = Number(opt('--runs', 5));
const SIZES = opt('--sizes', '1000,10000').split(',').map(Number);
const THREAD = Number(opt('--thread', 2000));
// Kinds of message to draw (0..19 as in the page's generator); all by default.
const ONLY = opt('--only', '') ? opt('--only', '').split(',').map(Number) : undefined;
const WHEEL = Number(opt('--wheel', 160));
// Prints each step that moves further than it covers.
const VERBOSE = args.includes('--verbose');
const TRACE = args.includes('--trace');
const WHEEL_SIZES = opt('--wheel-sizes', SIZES.join(',')).split(',').filter(Boolean).map(Number);
// The targets of opening a channel.
const OPEN_MS = 150;
const OPEN_NODES = 3000;

// The page side: the renderer with a signed-in user in an open channel, and
// the two ways of filling the list.
const ENTRY = `
import { state } from './web/src/core/state.js';
import { renderChannelMessages } from './web/src/messaging/render.js';
import { wireMessageActions } from './web/src/messaging/row-actions.js';
import { onThreadData } from './web/src/messaging/threads.js';
import { createE2eeCore } from './web/src/messaging/e2ee-logic.js';
import './web/src/messaging/e2ee.js';

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const CODE = 'data:text/javascript;base64,' + btoa('export const answer = 42;\\nconsole.log(answer);\\n');
const IDS = ['dQw4w9WgXcQ', 'abc_DEF-123', 'M7lc1UVf-VE'];

// A photo as cameras and screenshots give them: 640 x 360, drawn once.
let photo = '';
function photoUrl() {
  if (!photo) {
    const c = document.createElement('canvas');
    c.width = 640;
    c.height = 360;
    const g = c.getContext('2d');
    g.fillStyle = '#23a55a';
    g.fillRect(0, 0, 640, 360);
    g.fillStyle = '#5865f2';
    g.fillRect(40, 40, 560, 280);
    photo = c.toDataURL('image/png');
  }
  return photo;
}

// Texts in the automatic encryption mode of channel c1, sealed by a core of
// their own (the page's own key cache stays for its decryption).
const sealer = createE2eeCore({ subtle: crypto.subtle, randomBytes: (k) => crypto.getRandomValues(new Uint8Array(k)) });
async function seal(out) {
  const key = await sealer.autoKey('ch:s1:c1');
  for (const m of out) if (m.seal) m.text = await sealer.seal(m.seal, key, 'auto');
  for (const m of out) delete m.seal;
  return out;
}

const KINDS = 23;
function mixed(n, only) {
  const users = ['u1', 'u2', 'u3', 'u4'];
  const out = [];
  for (let i = 0; i < n; i++) {
    const k = only === undefined ? i % KINDS : only[i % only.length];
    const m = {
      id: 'm' + i, senderId: users[i % 4], username: 'user' + (i % 4), color: ['#f23f43', '#23a55a', '#5865f2', 'gold'][i % 4],
      timestamp: 1700000000000 + i * 60000, serverId: 's1', channelId: 'c1', text: '',
    };
    if (k < 6) m.text = 'Plain message number ' + i + ' with a few words to wrap around the line like chat does.';
    else if (k < 9) m.text = 'Some **bold** and *italic* text with \`inline code\` and <tags> & "quotes" ' + i;
    else if (k === 9) m.text = 'Look:\\n\`\`\`js\\nfunction f(x) {\\n  return x * 2;\\n}\\n\`\`\`';
    else if (k === 10) m.text = 'Watch https://www.youtube.com/watch?v=' + IDS[i % 3] + ' now';
    else if (k === 11) m.text = 'Listen https://open.spotify.com/track/4uLU6hMCjMI75M1A2tKUQC';
    else if (k === 12) m.text = 'Clip https://cdn.example/clip' + i + '.mp4';
    else if (k === 13) { m.text = 'photo'; m.attachment = { name: 'p.png', type: 'image/png', size: 70, dataUrl: PNG }; }
    else if (k === 14) { m.text = ''; m.attachment = { name: 'archive.zip', type: 'application/zip', size: 1234, dataUrl: 'data:application/zip;base64,UEsDBA==' }; }
    else if (k === 15) { m.text = 'code file'; m.attachment = { name: 'a.js', type: 'text/javascript', size: 50, dataUrl: CODE }; }
    else if (k === 16) { m.text = 'replying to you'; m.replyTo = { id: 'm' + (i - 1), username: 'user1', text: 'earlier words' }; }
    else if (k === 17) { m.text = 'voice'; m.voiceNote = { dataUrl: 'data:audio/webm;base64,GkXfow==', duration: 7 }; }
    else if (k < 20) { m.text = 'Reacted message ' + i; m.reactions = { '👍': ['u1', 'u2'], '🔥': ['u3'] }; }
    else if (k === 20) m.seal = 'An encrypted message number ' + i + ' with a few words to wrap around the line like chat does, **bold** too.';
    else if (k === 21) m.seal = 'Encrypted over\\nseveral\\nlines ' + i;
    else { m.seal = 'holiday photo ' + i; m.attachment = { name: 'photo.png', type: 'image/png', size: 20000, dataUrl: photoUrl() }; }
    out.push(m);
  }
  return out;
}

${CHANNEL_PAGE}

window.benchPrepare = async (n, only) => {
  const msgs = mixed(n, only);
  // The baseline shows the texts as readers see them.
  window.__texts = msgs.map((m) => m.seal || m.text);
  window.__msgs = await seal(msgs);
  list().replaceChildren();
};
window.benchClear = () => {
  list().replaceChildren();
  window.__msgs = null;
  window.__texts = null;
};
// The nodes of the list now (elements, texts and the rest).
const listNodes = () => {
  const walker = document.createTreeWalker(list(), NodeFilter.SHOW_ALL);
  let n = 0;
  while (walker.nextNode()) n += 1;
  return n;
};
// Nothing in view may be left undrawn: the rows in view cover the list's part of it.
const blankInView = () => {
  const view = box().getBoundingClientRect();
  const l = list().getBoundingClientRect();
  const from = Math.max(view.top, l.top);
  const to = Math.min(view.bottom, l.bottom);
  let covered = 0;
  for (const r of list().querySelectorAll('.message-row')) {
    const b = r.getBoundingClientRect();
    covered += Math.max(0, Math.min(b.bottom + 16, to) - Math.max(b.top, from));
  }
  return Math.max(0, to - from - covered);
};
const count = () => Number(list().dataset.messageCount || list().children.length);
window.benchRich = async () => {
  const t0 = performance.now();
  renderChannelMessages(window.__msgs);
  void box().scrollHeight;
  const t1 = performance.now();
  await frame();
  const t2 = performance.now();
  const blank = blankInView();
  if (blank > 2) throw new Error(blank + ' px in view not drawn');
  return { layout: t1 - t0, frame: t2 - t0, rows: count(), nodes: listNodes() };
};
// Opened, then scrolled to the top and back, ten viewports a frame.
window.benchScroll = async () => {
  renderChannelMessages(window.__msgs);
  await frame();
  let most = listNodes();
  let steps = 0;
  const step = async (dy) => {
    box().scrollTop += dy;
    await frame();
    await frame();
    const blank = blankInView();
    if (blank > 2) throw new Error(blank + ' px in view not drawn at ' + box().scrollTop);
    most = Math.max(most, listNodes());
    steps += 1;
  };
  const t0 = performance.now();
  while (box().scrollTop > 0) await step(-10 * box().clientHeight);
  if (!document.getElementById('msg-' + window.__msgs[0].id)) throw new Error('the oldest row is not drawn at the top');
  while (box().scrollHeight - box().scrollTop - box().clientHeight > 2) await step(10 * box().clientHeight);
  return { frame: performance.now() - t0, layout: 0, rows: count(), nodes: most, steps };
};
// Frames until the view stands still: the scroll the same for three frames,
// no drawn row waiting to be decrypted and every drawn image decoded.
const still = () => new Promise((resolve, reject) => {
  let last = NaN;
  let same = 0;
  const end = performance.now() + 20000;
  const tick = () => {
    const pending = [...list().getElementsByClassName('message-content')].some((c) => c.textContent.startsWith('🔒 Decrypting'))
      || [...list().getElementsByClassName('message-image-attachment')].some((img) => !img.complete);
    same = !pending && box().scrollTop === last ? same + 1 : 0;
    last = box().scrollTop;
    if (same >= 3) resolve();
    else if (performance.now() > end) reject(new Error('the view never stood still at ' + box().scrollTop));
    else requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
});
// The row at the top of the view (its place in the history), how many rows
// a wheel step up covers from there (the rows whose slots, a row and the gap
// below it, the step passes, to the pixel), and whether the view is at the
// top.
const topRow = (step) => {
  const top = box().getBoundingClientRect().top;
  const rows = [...list().getElementsByClassName('message-row')];
  const index = (r) => Number(r.dataset.msgId.slice(1));
  const slotEnd = (r) => (r.nextElementSibling ? r.nextElementSibling.getBoundingClientRect().top : r.getBoundingClientRect().bottom);
  const first = rows.find((r) => r.getBoundingClientRect().bottom > top);
  const reach = rows.find((r) => slotEnd(r) > top - step - 1) || rows[0];
  const blank = blankInView();
  if (blank > 2) throw new Error(blank + ' px in view not drawn at ' + box().scrollTop);
  const k = rows.indexOf(first);
  const near = rows.slice(Math.max(0, k - 7), k + 1).map((r) => index(r) + '@' + Math.round(r.getBoundingClientRect().top - top) + '/' + Math.round(r.getBoundingClientRect().height));
  return { index: index(first), covers: index(first) - index(reach), atTop: box().scrollTop === 0, scrollTop: box().scrollTop, nodes: listNodes(), near, pad: list().style.paddingTop };
};
// A fresh channel opened and left to stand still at its newest messages.
window.benchWheelOpen = async (step) => {
  renderChannelMessages(window.__msgs);
  await still();
  return topRow(step);
};
// The passes of the current wheel step, when traced.
let passes = null;
const pass = (what, o = {}) => {
  if (passes) passes.push(Math.round(performance.now()) + ' ' + what + ' ' + JSON.stringify(o));
};
window.benchTrace = (on) => {
  passes = on ? [] : null;
  globalThis.chorviaPlaceTrace = on ? pass : undefined;
};
window.benchPasses = () => {
  const out = passes || [];
  if (passes) passes = [];
  return out;
};
list().addEventListener('load', (e) => {
  const row = e.target.closest && e.target.closest('.message-row');
  if (row) pass('image loaded in ' + row.dataset.msgId, { height: e.target.getBoundingClientRect().height });
}, true);
// Wheel events the list has received (the page may take them late under load).
let wheels = 0;
box().addEventListener('wheel', () => {
  wheels += 1;
  pass('wheel');
}, { passive: true });
// After wheel step number \`n\`: the event arrived, then the view standing
// still, then where the reader is.
window.benchWheelStep = async (step, n) => {
  const end = performance.now() + 20000;
  while (wheels < n) {
    if (performance.now() > end) throw new Error('wheel step ' + n + ' never arrived');
    await new Promise((r) => requestAnimationFrame(r));
  }
  await still();
  pass('still');
  return topRow(step);
};
window.benchWheels = () => wheels;
// Where the pointer rests for the wheel, in page pixels: over the list, at
// its right-hand side, clear of embedded players (a wheel over a frame
// reaches the list late, through the frame, and its event never).
window.benchListCentre = () => {
  const r = box().getBoundingClientRect();
  return { x: r.right - 40, y: r.top + r.height / 2 };
};
// A thread-data of the prepared messages as replies, drawn by the open panel.
window.benchThread = async () => {
  const panel = document.getElementById('thread-sidebar-panel');
  panel.style.display = 'flex';
  state.currentThreadId = 'root';
  state.currentThreadChannelId = 'c1';
  const area = document.getElementById('thread-messages-scroll-area');
  const t0 = performance.now();
  onThreadData({ threadId: 'root', rootMessage: { id: 'root', username: 'user0', text: 'Thread root', timestamp: 1700000000000 }, threadMeta: { name: 'Bench', creatorUsername: 'user0' }, replies: window.__msgs });
  void area.scrollHeight;
  const t1 = performance.now();
  await frame();
  const t2 = performance.now();
  // Nothing in view may be left undrawn.
  const view = area.getBoundingClientRect();
  const blank = [...document.querySelectorAll('.reply-shell')].filter((r) => {
    const b = r.getBoundingClientRect();
    return b.bottom > view.top && b.top < view.bottom;
  }).length;
  if (blank) throw new Error(blank + ' replies in view not drawn');
  return { layout: t1 - t0, frame: t2 - t0, rows: document.getElementById('thread-messages-list').children.length };
};
window.benchThreadClear = () => {
  document.getElementById('thread-messages-list').replaceChildren();
  document.getElementById('thread-sidebar-panel').style.display = 'none';
  state.currentThreadId = null;
};
window.benchPlain = async () => {
  const t0 = performance.now();
  const frag = document.createDocumentFragment();
  for (const text of window.__texts) {
    const row = document.createElement('div');
    row.className = 'message-row';
    row.textContent = text;
    frag.appendChild(row);
  }
  list().appendChild(frag);
  box().scrollTop = box().scrollHeight;
  const t1 = performance.now();
  await frame();
  return { layout: t1 - t0, frame: performance.now() - t0, rows: list().children.length, nodes: listNodes() };
};
`;

// Scrolls a freshly opened channel of n messages from the bottom to the top
// by wheel steps, comparing the row at the top of the view before and after
// each step.
async function wheelRun(page, n) {
  await page.evaluate(([k, only]) => window.benchPrepare(k, only), [n, ONLY]);
  const c = await page.evaluate(() => window.benchListCentre());
  await page.mouse.move(c.x, c.y);
  const t0 = Date.now();
  let before = await page.evaluate((s) => window.benchWheelOpen(s), WHEEL);
  await page.evaluate((on) => window.benchTrace(on), TRACE);
  let sent = await page.evaluate(() => window.benchWheels());
  const res = { steps: 0, most: 0, mostCovers: 0, mostFrom: before.index, covers: 0, over: 0, worstOver: 0, back: 0, nodes: before.nodes };
  while (!before.atTop) {
    if (res.steps > 40 * n) throw new Error(`no top after ${res.steps} steps (at message ${before.index})`);
    if (TRACE) await page.evaluate(() => window.benchPasses());
    await page.mouse.wheel(0, -WHEEL);
    sent += 1;
    const after = await page.evaluate(([s, n]) => window.benchWheelStep(s, n), [WHEEL, sent]);
    const moved = before.index - after.index;
    res.steps += 1;
    res.covers = Math.max(res.covers, before.covers);
    res.nodes = Math.max(res.nodes, after.nodes);
    if (moved > res.most) Object.assign(res, { most: moved, mostCovers: before.covers, mostFrom: before.index });
    if (moved > before.covers) {
      if (VERBOSE) console.log(`    step ${res.steps}: message ${before.index} -> ${after.index} (covers ${before.covers}), scrollTop ${before.scrollTop} -> ${after.scrollTop}\n      ${before.pad} ${before.near.join(' ')}\n      ${after.pad} ${after.near.join(' ')}`);
      if (TRACE) console.log((await page.evaluate(() => window.benchPasses())).map((l) => `      ${l}`).join('\n'));
      res.over += 1;
      res.worstOver = Math.max(res.worstOver, moved - before.covers);
    }
    if (moved < 0) {
      if (VERBOSE || TRACE) console.log(`    step ${res.steps} moved down: message ${before.index} -> ${after.index}, scrollTop ${before.scrollTop} -> ${after.scrollTop}\n      ${before.pad} ${before.near.join(' ')}\n      ${after.pad} ${after.near.join(' ')}`);
      if (TRACE) console.log((await page.evaluate(() => window.benchPasses())).map((l) => `      ${l}`).join('\n'));
      res.back += 1;
    }
    before = after;
  }
  if (before.index !== 0) throw new Error(`the top of the view shows message ${before.index}, not the oldest`);
  res.seconds = (Date.now() - t0) / 1000;
  await page.evaluate(() => window.benchTrace(false));
  await page.evaluate(() => window.benchClear());
  return res;
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function main() {
  const { page, browser, close } = await openBenchPage(ENTRY, () => typeof window.benchRich === 'function', { args: ['--enable-precise-memory-info'] });
  try {
    const cdp = await page.context().newCDPSession(page);
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      // The JavaScript heap and Blink's own heap of DOM objects.
      const { usedSize, embedderHeapUsedSize = 0 } = await cdp.send('Runtime.getHeapUsage');
      const dom = await cdp.send('Memory.getDOMCounters');
      return { heap: usedSize + embedderHeapUsedSize, nodes: dom.nodes };
    };

    console.log(`render_messages: ${RUNS} runs per size, medians; Chromium ${browser.version()}`);
    for (const n of SIZES) {
      const res = { rich: [], plain: [] };
      const mem = {};
      const measure = async (kind, keep) => {
        await page.evaluate(([k, only]) => window.benchPrepare(k, only), [n, ONLY]);
        const before = await heap();
        const r = await page.evaluate((k) => ({ rich: window.benchRich, scroll: window.benchScroll, plain: window.benchPlain })[k](), kind);
        // Let decryption and images finish before the next round.
        await page.evaluate(() => new Promise((done) => setTimeout(done, 50)));
        if (r.rows !== n) throw new Error(`${kind}: ${r.rows} messages in the list of ${n}`);
        if (keep) {
          const after = await heap();
          mem[kind] = { heap: after.heap - before.heap, nodes: after.nodes - before.nodes, most: r.nodes, steps: r.steps };
        }
        await page.evaluate(() => window.benchClear());
        return r;
      };
      for (let run = 0; run < RUNS; run++) {
        for (const kind of run % 2 ? ['plain', 'rich'] : ['rich', 'plain']) res[kind].push(await measure(kind, run === 0));
      }
      const scroll = await measure('scroll', true);
      const m = (kind, key) => median(res[kind].map((r) => r[key]));
      const line = (kind, key, label) =>
        `  ${label.padEnd(34)} ${m(kind, key).toFixed(1).padStart(8)} ms   plain ${m('plain', key).toFixed(1).padStart(8)} ms   ratio ${(m(kind, key) / m('plain', key)).toFixed(2)}x`;
      console.log(`${n} messages (viewport 1280 x 800)`);
      console.log(line('rich', 'layout', 'channel opened: script+style+layout'));
      console.log(`${line('rich', 'frame', 'channel opened: until next frame')}   (target <= ${OPEN_MS} ms)`);
      console.log(`  ${'list nodes, channel opened'.padEnd(34)} ${String(m('rich', 'nodes')).padStart(8)}      (target <= ${OPEN_NODES})`);
      if (WHEEL_SIZES.includes(n)) {
        const w = await wheelRun(page, n);
        console.log(`  reader's place: wheel steps of ${WHEEL} px from the bottom to the top of the freshly opened channel, ${w.steps} steps in ${w.seconds.toFixed(0)} s`);
        console.log(`  ${'largest move of the top row'.padEnd(34)} ${String(w.most).padStart(8)} messages in one step, that step covering ${w.mostCovers} (from message ${w.mostFrom}); most one step covers: ${w.covers}`);
        console.log(`  ${'steps moving more than they cover'.padEnd(34)} ${String(w.over).padStart(8)}      (target 0; worst by ${w.worstOver} messages); steps moving down: ${w.back}`);
        console.log(`  ${'list nodes, most at any step'.padEnd(34)} ${String(w.nodes).padStart(8)}`);
      }
      console.log(`  ${'scrolled to the top and back'.padEnd(34)} ${scroll.frame.toFixed(1).padStart(8)} ms   in ${scroll.steps} steps of ten viewports, two frames each`);
      const mb = (b) => (b / 1048576).toFixed(1);
      for (const [kind, label] of [['rich', 'channel opened'], ['scroll', 'scrolled through']]) {
        console.log(`  ${(`heap held, ${label}`).padEnd(34)} ${mb(mem[kind].heap).padStart(8)} MB   plain ${mb(mem.plain.heap).padStart(8)} MB   ratio ${(mem[kind].heap / Math.max(1, mem.plain.heap)).toFixed(2)}x`);
        console.log(`  ${(`DOM nodes held, ${label}`).padEnd(34)} ${String(mem[kind].nodes).padStart(8)}      plain ${String(mem.plain.nodes).padStart(8)}      ratio ${(mem[kind].nodes / Math.max(1, mem.plain.nodes)).toFixed(2)}x`);
      }
      console.log(`  ${'list nodes, most at any step'.padEnd(34)} ${String(mem.scroll.most).padStart(8)}      plain ${String(mem.plain.most).padStart(8)}`);
    }
    if (THREAD > 0) {
      const res = { thread: [], rich: [] };
      for (let run = 0; run < RUNS; run++) {
        for (const kind of run % 2 ? ['rich', 'thread'] : ['thread', 'rich']) {
          await page.evaluate(([k, only]) => window.benchPrepare(k, only), [THREAD, ONLY]);
          const r = await page.evaluate((k) => ({ thread: window.benchThread, rich: window.benchRich })[k](), kind);
          if (r.rows !== THREAD) throw new Error(`${kind}: ${r.rows} rows of ${THREAD}`);
          res[kind].push(r);
          await page.evaluate(() => {
            window.benchThreadClear();
            window.benchClear();
          });
        }
      }
      const m = (kind, key) => median(res[kind].map((r) => r[key]));
      console.log(`thread panel, ${THREAD} replies (one thread-data)`);
      for (const [key, label] of [['layout', 'script+style+layout'], ['frame', 'until next frame']]) {
        console.log(`  panel ${label.padEnd(28)} ${m('thread', key).toFixed(1).padStart(8)} ms   channel opened ${m('rich', key).toFixed(1).padStart(8)} ms   ratio ${(m('thread', key) / m('rich', key)).toFixed(2)}x`);
      }
    }
  } finally {
    await close();
  }
}

await main();
