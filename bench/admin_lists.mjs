// Benchmark: the member list of 5000 members in 10 roles redrawn after one
// presence change (renderMembers), and the discovery grid of 2000 entries
// redrawn per keystroke of the search (renderDiscoveryGrid), in headless
// Chromium with the client's own code and style sheet, each beside a baseline
// of the same names inserted as plain text rows in the same page and run.
// Prints medians (script + style + layout, and until the next frame) and the
// ratio to the baseline. Targets: at most 3x the baseline, under 50 ms.
//   node bench/admin_lists.mjs [--runs 9] [--members 5000] [--entries 2000]
// Never run in CI.
import { openBenchPage } from './bench-page.mjs';

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
};
const RUNS = Number(opt('--runs', 9));
const MEMBERS = Number(opt('--members', 5000));
const ENTRIES = Number(opt('--entries', 2000));

const ENTRY = `
import { state } from './web/src/core/state.js';
import { renderMembers } from './web/src/community/members.js';
import { renderDiscoveryGrid } from './web/src/community/discovery.js';

const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
const $ = (id) => document.getElementById(id);
const WORDS = ['squad', 'night', 'code', 'lofi', 'study', 'raid', 'chill', 'dev', 'beats', 'arena'];

window.benchSetupMembers = (n) => {
  const roles = [];
  for (let r = 0; r < 10; r++) {
    roles.push({ id: 'r' + r, name: 'Role ' + r, color: r === 9 ? '#949BA4' : '#' + (0x203040 + r * 0x101010).toString(16), badge: r % 3 ? '' : '⭐', position: 10 - r, isEveryone: r === 9, permissions: [] });
  }
  const memberRoles = {};
  state.accountsMap.clear();
  state.liveUserIds.clear();
  for (let i = 0; i < n; i++) {
    const id = 'u' + i;
    state.accountsMap.set(id, { id, username: WORDS[i % 10] + '_member_' + i, color: '#5865F2', customStatus: i % 7 ? '' : 'busy building things', globalBadges: [] });
    memberRoles[id] = ['r9', 'r' + (i % 10)];
    if (i % 3 === 0) state.liveUserIds.add(id);
  }
  state.currentUser = state.accountsMap.get('u0');
  state.currentView = 'server';
  state.currentServerId = 's1';
  state.serversMap.set('s1', { id: 's1', name: 'Bench', ownerId: 'u0', categories: [], roles, memberRoles, messages: {} });
  $('members-sidebar').classList.remove('collapsed');
};
window.benchMembers = async () => {
  // One presence change, then the redraw it causes.
  const id = 'u' + Math.floor(Math.random() * state.accountsMap.size);
  if (state.liveUserIds.has(id)) state.liveUserIds.delete(id); else state.liveUserIds.add(id);
  const t0 = performance.now();
  renderMembers();
  void $('members-sidebar').scrollHeight;
  const t1 = performance.now();
  await frame();
  return { layout: t1 - t0, frame: performance.now() - t0, rows: $('members-list').querySelectorAll('.member-item').length };
};
window.benchMembersPlain = async () => {
  const t0 = performance.now();
  const list = $('members-list');
  list.replaceChildren();
  const frag = document.createDocumentFragment();
  for (const acc of state.accountsMap.values()) {
    const row = document.createElement('div');
    row.className = 'member-item';
    row.textContent = acc.username;
    frag.appendChild(row);
  }
  list.appendChild(frag);
  void $('members-sidebar').scrollHeight;
  const t1 = performance.now();
  await frame();
  return { layout: t1 - t0, frame: performance.now() - t0, rows: list.children.length };
};

window.benchSetupDiscovery = (n) => {
  const cats = ['gaming', 'tech', 'music', 'chill', 'study'];
  state.discoverableServersCache = [];
  for (let i = 0; i < n; i++) {
    state.discoverableServersCache.push({
      id: 'd' + i, name: WORDS[i % 10] + ' community ' + i, icon: '', iconUrl: '', bannerUrl: i % 4 ? '' : '/banner-' + i + '.png',
      description: 'A friendly place for ' + WORDS[(i + 3) % 10] + ' fans, number ' + i, category: cats[i % 5],
      tags: [WORDS[i % 10], WORDS[(i + 1) % 10], 'tag' + (i % 50)], isOfficial: i % 11 === 0, memberCount: 10 + i, liveVoiceCount: i % 9,
    });
  }
  state.currentDiscoveryCategory = 'all';
  $('chat-header').style.display = 'none';
  $('messages-container').style.display = 'none';
  $('chat-form-wrapper').style.display = 'none';
  $('discovery-main-stage').style.display = 'flex';
};
// A keystroke: the search text grows by one letter ("c" matches every entry
// through its name; the grid is the whole cache).
window.benchDiscovery = async (text) => {
  $('discovery-search-input').value = text;
  const t0 = performance.now();
  renderDiscoveryGrid();
  void $('discovery-main-stage').scrollHeight;
  const t1 = performance.now();
  await frame();
  return { layout: t1 - t0, frame: performance.now() - t0, rows: $('discovery-cards-grid').children.length };
};
window.benchDiscoveryPlain = async (text) => {
  const q = text.toLowerCase();
  const t0 = performance.now();
  const grid = $('discovery-cards-grid');
  grid.replaceChildren();
  const frag = document.createDocumentFragment();
  for (const e of state.discoverableServersCache) {
    if (!e.name.toLowerCase().includes(q)) continue;
    const row = document.createElement('div');
    row.className = 'discovery-server-card';
    row.textContent = e.name;
    frag.appendChild(row);
  }
  grid.appendChild(frag);
  void $('discovery-main-stage').scrollHeight;
  const t1 = performance.now();
  await frame();
  return { layout: t1 - t0, frame: performance.now() - t0, rows: grid.children.length };
};
`;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function main() {
  const { page, browser, close } = await openBenchPage(ENTRY, () => typeof window.benchMembers === 'function');
  try {
    // Scrolls a list's box to its end until every row is drawn; answers the
    // time that took and the rows drawn.
    const scrollAll = (boxId, selector, want) => page.evaluate(async ([id, sel, n]) => {
      const box = document.getElementById(id);
      const t0 = performance.now();
      for (let i = 0; i < 10000 && document.querySelectorAll(sel).length < n; i++) {
        box.scrollTop = box.scrollHeight;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      }
      return `${document.querySelectorAll(sel).length} of ${n} rows in ${(performance.now() - t0).toFixed(0)} ms`;
    }, [boxId, selector, want]);

    console.log(`admin_lists: ${RUNS} runs each, medians; Chromium ${browser.version()}`);
    await page.evaluate((n) => window.benchSetupMembers(n), MEMBERS);
    const members = await measure([
      ['rich', () => page.evaluate(() => window.benchMembers())],
      ['plain', () => page.evaluate(() => window.benchMembersPlain())],
    ]);
    report(`renderMembers, ${MEMBERS} members in 10 roles, after one presence change`, members, 'rich', 'plain', MEMBERS);
    await page.evaluate(() => window.benchMembers());
    console.log(`  scrolled to the end: ${await scrollAll('members-sidebar', '#members-list .member-item', MEMBERS)}`);

    await page.evaluate((n) => window.benchSetupDiscovery(n), ENTRIES);
    let i = 0;
    const keys = ['c', 'co', 'com', 'comm'];
    const discovery = await measure([
      ['rich', () => page.evaluate((t) => window.benchDiscovery(t), keys[i++ % keys.length])],
      ['plain', () => page.evaluate((t) => window.benchDiscoveryPlain(t), keys[(i - 1) % keys.length])],
    ]);
    report(`renderDiscoveryGrid, ${ENTRIES} entries, one keystroke`, discovery, 'rich', 'plain', ENTRIES);
    await page.evaluate(() => window.benchDiscovery('c'));
    console.log(`  scrolled to the end: ${await scrollAll('discovery-main-stage', '#discovery-cards-grid .discovery-server-card', ENTRIES)}`);
  } finally {
    await close();
  }
}

await main();
