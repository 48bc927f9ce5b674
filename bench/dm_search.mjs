// Benchmark: typing into the conversation search (find-dm-input) over 2,000
// conversations and 5,000 known accounts in headless Chromium, with the
// client's own list, style sheet and input handler, beside a baseline of the
// same entries drawn as plain text rows in the same page and run. Prints the
// redraw time per keystroke (script + style + layout, and until the next
// frame), medians and worst cases, and their ratio to the baseline. The
// client draws a long list in chunks (the first at once, the rest as it
// scrolls); the baseline draws every entry.
//   node bench/dm_search.mjs [--runs 5] [--threads 2000] [--accounts 5000]
// Never run in CI.
import { openBenchPage } from './bench-page.mjs';

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
};
const RUNS = Number(opt('--runs', 5));
const THREADS = Number(opt('--threads', 2000));
const ACCOUNTS = Number(opt('--accounts', 5000));
// Typed one character at a time, then erased, as a user narrowing and widening a search.
const WORDS = ['mar', 'alex', 'zo'];

const ENTRY = `
import { state } from './web/src/core/state.js';
import { renderDmConversationsList, wireDms } from './web/src/conversations/dms.js';
import { dmListEntries, entryName, dmPreviewText } from './web/src/conversations/logic.js';

const FIRST = ['mara', 'alex', 'sam', 'zoe', 'lena', 'omar', 'ivy', 'marco', 'nina', 'theo', 'yuki', 'alexa', 'ben', 'cleo', 'dmitri'];
const LAST = ['stone', 'rivers', 'kim', 'novak', 'silva', 'marsh', 'lopez', 'berg', 'quinn', 'zhou'];
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const COLORS = ['#f23f43', '#23a55a', '#5865f2', '#faa61a', 'gold'];

function people(threads, accounts) {
  const accs = [];
  for (let i = 0; i < accounts; i++) {
    accs.push({ id: 'u' + i, username: FIRST[i % FIRST.length] + '_' + LAST[(i * 7) % LAST.length] + i, color: COLORS[i % 5],
      avatarUrl: i % 10 === 0 ? PNG : '', customStatus: i % 6 === 0 ? 'busy coding' : '' });
  }
  const list = [];
  for (let i = 0; i < threads; i++) {
    if (i % 10 === 9) {
      list.push({ id: 'grp_' + i, peerId: 'grp_' + i, isGroup: true, name: 'Squad ' + LAST[i % LAST.length] + ' ' + i, membersCount: 3 + (i % 5),
        lastMessage: { text: 'see you at ' + (i % 12) + ' o clock' } });
    } else {
      const a = accs[i];
      list.push({ id: a.id, peerId: a.id, isGroup: false, username: a.username, color: a.color, avatarUrl: a.avatarUrl, isOnline: i % 3 === 0,
        customStatus: a.customStatus, lastMessage: i % 4 === 0 ? null : { text: i % 8 === 1 ? 'E2EEv1:auto:iv:ct' : 'last words number ' + i } });
    }
  }
  return { accs, list };
}

state.currentUser = { id: 'self', username: 'me' };
state.currentView = 'dms';
document.getElementById('server-channels-view').style.display = 'none';
document.getElementById('dms-view').style.display = 'flex';
wireDms();
const input = () => document.getElementById('find-dm-input');
const list = () => document.getElementById('dm-conversations-list');
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));

window.benchPrepare = (threads, accounts) => {
  const { accs, list: threadList } = people(threads, accounts);
  state.accountsMap = new Map(accs.map((a) => [a.id, a]));
  state.cachedDmThreads = threadList;
  state.dmConversationsSearchText = '';
  input().value = '';
  renderDmConversationsList();
};

// One keystroke through the real input handler.
window.benchRich = async (text) => {
  const t0 = performance.now();
  input().value = text;
  input().dispatchEvent(new Event('input', { bubbles: true }));
  void list().getBoundingClientRect().height;
  void document.body.offsetHeight;
  const t1 = performance.now();
  await frame();
  const t2 = performance.now();
  const entries = dmListEntries(state.cachedDmThreads, state.dmConversationsSearchText, state.accountsMap.values(), 'self', state.liveUserIds).length;
  return { layout: t1 - t0, frame: t2 - t0, rows: list().getElementsByClassName('dm-conversation-item').length, entries };
};

// The same entries (filtered the same way) drawn as plain text rows.
window.benchPlain = async (text) => {
  const t0 = performance.now();
  const q = text.trim().toLowerCase();
  const entries = dmListEntries(state.cachedDmThreads, q, state.accountsMap.values(), 'self', state.liveUserIds);
  const frag = document.createDocumentFragment();
  for (const e of entries) {
    const row = document.createElement('div');
    row.className = 'dm-conversation-item';
    row.textContent = entryName(e) + ' ' + dmPreviewText(e, false);
    frag.appendChild(row);
  }
  list().replaceChildren(frag);
  void list().getBoundingClientRect().height;
  void document.body.offsetHeight;
  const t1 = performance.now();
  await frame();
  return { layout: t1 - t0, frame: performance.now() - t0, rows: list().children.length, entries: entries.length };
};
`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const max = (xs) => Math.max(...xs);

function keystrokes() {
  const out = [''];
  for (const w of WORDS) {
    for (let i = 1; i <= w.length; i++) out.push(w.slice(0, i));
    for (let i = w.length - 1; i >= 0; i--) out.push(w.slice(0, i));
  }
  return out.slice(1);
}

async function main() {
  const { page, browser, close } = await openBenchPage(ENTRY, () => typeof window.benchRich === 'function');
  try {

    const keys = keystrokes();
    const res = { rich: [], plain: [] };
    for (let run = 0; run < RUNS; run++) {
      for (const kind of run % 2 ? ['plain', 'rich'] : ['rich', 'plain']) {
        await page.evaluate(([t, a]) => window.benchPrepare(t, a), [THREADS, ACCOUNTS]);
        for (const k of keys) {
          const r = await page.evaluate(([kd, text]) => (kd === 'rich' ? window.benchRich(text) : window.benchPlain(text)), [kind, k]);
          res[kind].push({ ...r, key: k });
        }
      }
    }
    // Both variants found the same entries for each keystroke.
    for (let i = 0; i < res.rich.length; i++) {
      if (res.rich[i].entries !== res.plain[i].entries) {
        throw new Error(`"${res.rich[i].key}": ${res.rich[i].entries} entries against ${res.plain[i].entries}`);
      }
    }
    const rows = keys.map((k, i) => `${JSON.stringify(k)}:${res.rich[i].entries}/${res.rich[i].rows}`).join(' ');
    console.log(`dm_search: ${THREADS} conversations, ${ACCOUNTS} accounts, ${keys.length} keystrokes x ${RUNS} runs; Chromium ${browser.version()}`);
    console.log('  entries found / rows drawn at once (the rest as the list scrolls; the baseline draws them all):');
    console.log(`  ${rows}`);
    for (const [key, label] of [['layout', 'script+style+layout'], ['frame', 'until next frame']]) {
      for (const [f, name] of [[median, 'median'], [max, 'worst']]) {
        const r = f(res.rich.map((x) => x[key]));
        const p = f(res.plain.map((x) => x[key]));
        console.log(`  ${`${name} per keystroke, ${label}`.padEnd(44)} ${r.toFixed(1).padStart(7)} ms   plain ${p.toFixed(1).padStart(7)} ms   ratio ${(r / p).toFixed(2)}x`);
      }
    }
  } finally {
    await close();
  }
}

await main();
