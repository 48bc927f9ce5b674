// Discovery and invitations with three users: the owner lists a server (the
// saved toast waits for the server), another finds and joins it, a refused
// join, the invite dialog (copy, direct invitations), the invite link of the
// page address, and hostile listings that render as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, waitShown, isShown, SOCKET_WATCH_SCRIPT, receivedEvents } from './helpers.mjs';
import { freshUser, createServerViaUi, domTraces } from './chat-helpers.mjs';

let server;
const browsers = [];
before(async () => {
  server = await startServer();
  for (let i = 0; i < 3; i++) {
    const b = await openBrowser(server, { initScripts: [SOCKET_WATCH_SCRIPT] });
    b.serverUrl = server.url;
    browsers.push(b);
  }
});
after(async () => {
  for (const b of browsers) await b.close();
  await server.close();
});

const waitFor = (page, fn, arg, timeout = 10000) => page.waitForFunction(fn, arg, { timeout });
const toasts = (page, kind) => page.$$eval(`.toast-item.${kind}`, (els) => els.map((e) => e.textContent));
const toastSeen = (page, kind, re) =>
  waitFor(page, ([k, src]) => [...document.querySelectorAll(`.toast-item.${k}`)].some((t) => new RegExp(src).test(t.textContent)), [kind, re.source]);
const cardNames = (page) => page.$$eval('#discovery-cards-grid .discovery-card-name', (els) => els.map((e) => e.firstChild.textContent));

async function openSettingsTab(page, tab) {
  await page.click('#server-header-btn');
  await page.click('#menu-server-settings');
  await waitShown(page, 'server-settings-modal');
  await page.click(`#server-settings-modal .settings-tab-item[data-tab="${tab}"]`);
}

test('listing, discovery search and categories, a refused join, joining; the saved toast waits for the server', async () => {
  const [A, B] = browsers;
  const a = await freshUser(A, 'lister');
  const serverId = await createServerViaUi(a, 'Squad Hub');
  const other = server.controls.createServer(server.controls.accountByName('lister').id, { name: 'Taken' });
  other.vanityUrl = 'taken-name';

  await openSettingsTab(a, 'tab-discovery');
  assert.equal(await a.textContent('#settings-tab-heading'), 'Public Discovery Settings');
  assert.equal(await a.inputValue('#settings-discovery-cat'), 'gaming');
  assert.match(await a.textContent('#settings-discovery-vanity-prefix'), /^https:\/\/.+\/invite\/$/);
  const fillListing = async (vanity) => {
    await a.check('#settings-discovery-enable');
    await a.selectOption('#settings-discovery-cat', 'tech');
    await a.fill('#settings-discovery-desc', '  pair programming nights ');
    await a.fill('#settings-discovery-tags', 'Squad, js,, ');
    await a.fill('#settings-discovery-vanity', vanity);
  };
  await fillListing('taken-name');
  // A taken vanity name is refused: no success toast.
  await a.click('#save-discovery-settings-btn');
  await toastSeen(a, 'warning', /already taken/);
  assert.deepEqual(await toasts(a, 'success'), []);
  assert.equal(server.controls.server(serverId).isDiscoverable, false);

  // While the server has not acted, nothing claims success; its record does.
  await openSettingsTab(a, 'tab-discovery');
  await fillListing('squad-hub');
  server.controls.holdClientEvent('update-server-overview');
  await a.click('#save-discovery-settings-btn');
  await waitFor(a, () => document.getElementById('server-settings-modal').style.display === 'none');
  for (let i = 0; server.controls.heldClientEvents('update-server-overview') === 0 && i < 200; i++) await a.waitForTimeout(25);
  assert.equal(server.controls.heldClientEvents('update-server-overview'), 1);
  assert.deepEqual(await toasts(a, 'success'), []);
  server.controls.releaseClientEvent('update-server-overview');
  await toastSeen(a, 'success', /Community discovery settings saved! 🧭/);
  const saved = server.controls.server(serverId);
  assert.deepEqual(
    [saved.isDiscoverable, saved.discoveryCategory, saved.discoveryDescription, saved.discoveryTags, saved.vanityUrl, saved.name],
    [true, 'tech', 'pair programming nights', ['Squad', 'js'], 'squad-hub', 'Squad Hub'],
  );
  // The form shows the saved listing again.
  await openSettingsTab(a, 'tab-discovery');
  assert.equal(await a.inputValue('#settings-discovery-tags'), 'Squad, js');
  await a.click('#server-settings-modal .close-modal-btn');

  // A second listed server without a category counts as gaming.
  const plain = server.controls.createServer(server.controls.accountByName('lister').id, { name: 'Plain Place' });
  plain.isDiscoverable = true;
  delete plain.discoveryCategory;

  const b = await freshUser(B, 'finder');
  await b.click('#btn-explore-servers');
  await waitShown(b, 'discovery-main-stage');
  assert.equal(await isShown(b, 'chat-header'), false);
  await waitFor(b, () => document.getElementById('discovery-count-badge').textContent === '2 servers');
  assert.equal(await b.textContent('#discovery-category-title'), 'Featured Communities');
  await b.fill('#discovery-search-input', 'squad');
  await waitFor(b, () => document.getElementById('discovery-count-badge').textContent === '1 server');
  assert.deepEqual(await cardNames(b), ['Squad Hub']);
  assert.equal(await isShown(b, 'btn-discovery-clear-search'), true);
  await b.click('#btn-discovery-clear-search');
  assert.equal(await isShown(b, 'btn-discovery-clear-search'), false);
  await b.click('.discovery-cat-btn[data-cat="gaming"]');
  assert.equal(await b.textContent('#discovery-category-title'), 'Gaming Communities');
  assert.deepEqual(await cardNames(b), ['Plain Place']);
  await b.click('.discovery-cat-btn[data-cat="study"]');
  assert.equal(await b.textContent('#discovery-count-badge'), '0 servers');
  assert.match(await b.textContent('#discovery-cards-grid'), /No communities found/);
  await b.click('.discovery-cat-btn[data-cat="tech"]');

  // Unlisted after the page loaded: the join is refused and the button comes back.
  server.controls.server(serverId).isDiscoverable = false;
  await b.click('.btn-join-community');
  await toastSeen(b, 'warning', /not listed/);
  assert.equal(await b.textContent('.btn-join-community'), 'Join Server');
  server.controls.server(serverId).isDiscoverable = true;
  await b.click('.btn-join-community');
  await waitFor(b, () => document.getElementById('sidebar-title').textContent === 'Squad Hub');
  assert.equal(await isShown(b, 'discovery-main-stage'), false);
  assert.equal(await isShown(b, 'chat-header'), true);
  // Back in discovery, the card reads joined and switches.
  await b.click('#btn-explore-servers');
  await waitFor(b, () => document.querySelector('.btn-join-community.joined') !== null);
  assert.equal(await b.textContent('.btn-join-community.joined'), 'Joined ✓');
  await b.click('.btn-join-community.joined');
  await waitFor(b, () => document.getElementById('sidebar-title').textContent === 'Squad Hub');
  // The friends home hides discovery too.
  await b.click('#btn-explore-servers');
  await waitShown(b, 'discovery-main-stage');
  await b.click('#nav-dms');
  assert.equal(await isShown(b, 'discovery-main-stage'), false);
  assert.deepEqual(browsers.flatMap((x) => x.errors), []);
});

test('invite dialog: code, copy, direct invitations; the invite link joins a signed-in user only', async () => {
  const [A, B, C] = browsers;
  const a = await freshUser(A, 'host');
  const serverId = await createServerViaUi(a, 'Invite Hall');
  const code = server.controls.server(serverId).inviteCode;
  const c = await freshUser(C, 'guest');
  const cId = server.controls.accountByName('guest').id;

  await A.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  await a.click('#server-header-btn');
  await a.click('#menu-invite-people');
  await waitShown(a, 'server-invite-modal');
  assert.equal(await a.textContent('#invite-server-name'), 'Invite Hall');
  assert.equal(await a.textContent('#invite-server-members-count'), '1 Member(s)');
  assert.equal(await isShown(a, 'invite-server-official-badge'), false);
  assert.equal(await a.inputValue('#invite-code-display'), code);
  await a.click('#btn-copy-invite-code');
  await toastSeen(a, 'success', /Invite code copied to clipboard! 📋/);
  assert.equal(await a.evaluate(() => navigator.clipboard.readText()), code);

  const row = `#invite-dm-friends-list .invite-dm-row[data-user-id="${cId}"]`;
  await waitFor(a, (sel) => document.querySelector(sel) !== null, row);
  assert.equal(await a.$(`#invite-dm-friends-list .invite-dm-row[data-user-id="${server.controls.accountByName('host').id}"]`), null);
  await a.click(`${row} button`);
  assert.equal(await a.textContent(`${row} button.sent`), 'Sent ✓');
  await toastSeen(a, 'success', /Invite sent to @guest! ✉️/);
  await waitFor(c, () => window.__received.some(([e]) => e === 'new-dm'));
  const [[dm]] = await receivedEvents(c, 'new-dm');
  assert.equal(dm.message.serverInvite.inviteCode, code);
  // It stays usable and sends again.
  await a.click(`${row} button`);
  await waitFor(c, () => window.__received.filter(([e]) => e === 'new-dm').length === 2);
  // C joins from the invitation card of the conversation.
  await c.click('#nav-dms');
  await c.click('.dm-conversation-item:has-text("host")');
  await waitFor(c, () => document.querySelectorAll('#messages-list .server-invite-card').length === 2);
  assert.match(await c.textContent('#messages-list .server-invite-card'), /Invite Hall/);
  await c.click('#messages-list .server-invite-card .invite-join-btn');
  await waitFor(c, () => document.getElementById('sidebar-title').textContent === 'Invite Hall');
  const linkServer = server.controls.createServer(server.controls.accountByName('host').id, { name: 'Link Hall' });

  // A server without a code shows its id.
  server.controls.server(serverId).inviteCode = '';
  server.controls.broadcastServerUpdate(serverId);
  await waitFor(a, () => window.__received.some(([e, json]) => e === 'server-updated' && JSON.parse(json)[0].inviteCode === ''));
  await a.click('#server-invite-modal .close-modal-btn');
  await a.click('#server-header-btn');
  await a.click('#menu-invite-people');
  await waitFor(a, (id) => document.getElementById('invite-code-display').value === id, serverId);

  // The invite link: a signed-in user joins at 1500 ms and the parameter leaves the address.
  await c.goto(`${server.url}/?invite=${encodeURIComponent(linkServer.inviteCode.toLowerCase())}`);
  await waitFor(c, () => document.getElementById('sidebar-title').textContent === 'Link Hall');
  assert.equal(await c.evaluate(() => location.search), '');
  const joinedAt = server.controls.emitted('join-server-code').find((e) => e.userId === cId);
  assert.ok(joinedAt, 'the link was sent as join-server-code');

  // Before sign-in it does nothing (no join, no sign-in prompt from it), and the parameter goes.
  const b = await B.page(null);
  await b.goto(`${server.url}/`);
  await b.evaluate(() => localStorage.clear());
  server.controls.clearEmitted();
  await b.goto(`${server.url}/?invite=${encodeURIComponent(code || serverId)}`);
  await waitShown(b, 'auth-modal');
  await waitFor(b, () => location.search === '');
  assert.deepEqual(server.controls.emitted('join-server-code'), []);
  assert.deepEqual(browsers.flatMap((x) => x.errors), []);
});

test('hostile listings: names, tags, banners and icons render as text and nothing runs', async () => {
  const [A] = browsers;
  const a = await freshUser(A, 'viewer');
  const owner = await server.controls.createUser({ username: 'someone' });
  const X = (n) => `<img src=x onerror="window.__pwned=${n}">`;
  const fixtures = [
    { name: X(1), discoveryDescription: X(2), discoveryTags: [X(3), '"><script>window.__pwned=4</script>'], bannerUrl: 'javascript:window.__pwned=5', iconUrl: 'data:text/html,<script>window.__pwned=6</script>' },
    { name: 'Two', discoveryDescription: 'x', bannerUrl: 'vbscript:msgbox(7)', iconUrl: 'javascript:alert(8)', icon: X(9) },
    { name: 'Three', discoveryCategory: 'GAMING', bannerUrl: 'data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==' },
  ];
  for (const f of fixtures) {
    const srv = server.controls.createServer(owner.id, { name: f.name });
    Object.assign(srv, f, { isDiscoverable: true });
  }
  await a.click('#btn-explore-servers');
  await waitFor(a, () => document.querySelectorAll('.discovery-server-card').length >= 3);
  const names = await cardNames(a);
  assert.ok(names.includes(X(1)));
  const text = await a.textContent('#discovery-cards-grid');
  assert.ok(text.includes(X(3)) && text.includes(X(2)));
  assert.deepEqual(await domTraces(a), { found: [], pwned: undefined });
  assert.deepEqual(browsers.flatMap((x) => x.errors), []);
});

test('long lists are drawn in steps: every member and every listed server once scrolled to', async () => {
  const [A] = browsers;
  const a = await freshUser(A, 'scroller');
  const serverId = await createServerViaUi(a, 'Crowd');
  const owner = server.controls.accountByName('scroller');
  for (let i = 0; i < 400; i++) server.controls.addMember(serverId, `usr_fake_${i}`);
  for (let i = 0; i < 150; i++) Object.assign(server.controls.createServer(owner.id, { name: `Listed ${i}` }), { isDiscoverable: true });
  server.controls.broadcastServerUpdate(serverId);
  await waitFor(a, () => /— 401$/.test(document.querySelector('.member-role-group-header')?.textContent || ''));
  const scrollUntil = (boxId, selector, n) => waitFor(a, ([id, sel, want]) => {
    const box = document.getElementById(id);
    box.scrollTop = box.scrollHeight;
    return document.querySelectorAll(sel).length === want;
  }, [boxId, selector, n], 20000);
  assert.ok((await a.$$eval('#members-list .member-item', (els) => els.length)) < 401, 'a long list is not drawn whole at once');
  await scrollUntil('members-sidebar', '#members-list .member-item', 401);
  assert.equal(await a.$$eval('#members-list .member-item', (els) => new Set(els.map((e) => e.dataset.userId)).size), 401);
  await a.click('#btn-explore-servers');
  const listed = [...server.store.servers.values()].filter((s) => s.isDiscoverable).length;
  assert.ok(listed >= 150);
  await waitFor(a, (n) => document.getElementById('discovery-count-badge').textContent === `${n} servers`, listed);
  await scrollUntil('discovery-main-stage', '#discovery-cards-grid .discovery-server-card', listed);
  assert.equal(await a.$('.list-more-sentinel'), null);
  // A keystroke starts over from the filtered list.
  await a.fill('#discovery-search-input', 'Listed 14');
  await waitFor(a, () => document.querySelectorAll('#discovery-cards-grid .discovery-server-card').length === 11);
  assert.deepEqual(browsers.flatMap((x) => x.errors), []);
});
