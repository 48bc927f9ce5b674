// Levels and webhooks with two users: level-up notices on the current server
// only, the leaderboard, and a webhook created by the owner that a test posts
// through to the other member, until it is deleted. Hostile leaderboard
// entries and webhook records render as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, isShown } from './helpers.mjs';
import { startTwoBrowsers, freshUser, createServerViaUi, joinViaUi, sendViaUi, waitForRowText, domTraces } from './chat-helpers.mjs';

let env;
before(async () => {
  env = await startTwoBrowsers();
});
after(async () => {
  await env.close();
});

const waitFor = (page, fn, arg, timeout = 10000) => page.waitForFunction(fn, arg, { timeout });
const toastTexts = (page, kind) => page.$$eval(`.toast-item.${kind}`, (els) => els.map((e) => e.textContent));
const toastSeen = (page, kind, re) =>
  waitFor(page, ([k, src]) => [...document.querySelectorAll(`.toast-item.${k}`)].some((t) => new RegExp(src).test(t.textContent)), [kind, re.source]);
const X = (n) => `<img src=x onerror="window.__pwned=${n}">`;

test('level-ups on the current server only, the leaderboard, and hostile entries', async () => {
  const { server, A, B } = env;
  const a = await freshUser(A, 'alpha');
  const serverId = await createServerViaUi(a, 'Levels');
  const b = await freshUser(B, 'bravo');
  await joinViaUi(b, server.controls.server(serverId).inviteCode);
  await waitFor(b, () => document.getElementById('sidebar-title').textContent === 'Levels');
  const aId = server.controls.accountByName('alpha').id;
  const bId = server.controls.accountByName('bravo').id;
  const other = server.controls.createServer(aId, { name: 'Elsewhere' });
  server.controls.addMember(other.id, bId);

  // A level-up elsewhere shows nothing; the one here shows for both.
  server.controls.emitToUser(bId, 'member-level-up', { serverId: other.id, channelId: 'x', userId: aId, username: 'elsewhere', level: 9 });
  server.controls.setXp(serverId, aId, 40, 4);
  await sendViaUi(a, 'levelling up');
  await toastSeen(b, 'success', /🎉 @alpha leveled up to Level 2! 🏆/);
  await toastSeen(a, 'success', /🎉 @alpha leveled up to Level 2! 🏆/);
  assert.equal((await toastTexts(b, 'success')).some((t) => /elsewhere/.test(t)), false);
  await waitForRowText(b, 'levelling up');
  assert.match(await b.textContent('#messages-list .message-level-badge'), /Lvl 2/);

  // Hostile entries: a member whose name, colour and picture are payloads.
  const evil = await server.controls.createUser({
    username: X(1), password: 'secret12', color: 'red;background:url(javascript:alert(2))', avatarUrl: 'javascript:window.__pwned=3',
  });
  server.controls.addMember(serverId, evil.id);
  for (const [id, xp] of [[bId, 30], [evil.id, 20], ['usr_gone', 999]]) server.controls.setXp(serverId, id, xp, 1);

  await b.click('#server-header-btn');
  await b.click('#menu-server-leaderboard');
  await waitShown(b, 'server-leaderboard-modal');
  assert.equal(await b.textContent('#leaderboard-modal-title'), '🏆 Levels — XP Leaderboard');
  await waitFor(b, () => document.querySelectorAll('#server-leaderboard-list .leaderboard-row').length === 3);
  const rows = await b.$$eval('#server-leaderboard-list .leaderboard-row', (els) =>
    els.map((r) => [r.querySelector('.leaderboard-mark').textContent, r.querySelector('.leaderboard-name').textContent, r.querySelector('.leaderboard-level').textContent, r.querySelector('.leaderboard-xp').textContent]));
  assert.deepEqual(rows, [['🥇', 'alpha', 'Level 2', '50 XP'], ['🥈', 'bravo', 'Level 1', '30 XP'], ['🥉', X(1), 'Level 1', '20 XP']]);
  assert.match(await b.textContent('#server-leaderboard-list'), /5 messages sent/);
  assert.deepEqual(await domTraces(b), { found: [], pwned: undefined });
  await b.click('#server-leaderboard-modal .close-modal-btn');

  // The composer command opens it too; without a server it only says so.
  await sendViaUi(b, '/leaderboard');
  await waitShown(b, 'server-leaderboard-modal');
  await b.click('#server-leaderboard-modal .close-modal-btn');
  // In a conversation there is no server: a note, no dialog, nothing asked.
  server.controls.injectDm(aId, bId, { text: 'no server here', username: 'alpha' });
  await b.click('#nav-dms');
  await waitFor(b, () => document.querySelectorAll('#dm-conversations-list .dm-conversation-item').length === 1);
  await b.click('#dm-conversations-list .dm-conversation-item');
  await waitForRowText(b, 'no server here');
  server.controls.clearEmitted();
  await sendViaUi(b, '/leaderboard');
  await toastSeen(b, 'info', /Open a server to view its XP Leaderboard!/);
  assert.equal(await isShown(b, 'server-leaderboard-modal'), false);
  assert.deepEqual(server.controls.emitted('get-server-leaderboard'), []);
  assert.deepEqual(server.controls.emitted('send-dm'), []);
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('webhooks: created in the settings, posted to from outside, copied, tested and deleted', async () => {
  const { server, A, B } = env;
  const a = await freshUser(A, 'hooker');
  const serverId = await createServerViaUi(a, 'Hooks');
  const b = await freshUser(B, 'reader');
  await joinViaUi(b, server.controls.server(serverId).inviteCode);
  await waitFor(b, () => document.getElementById('sidebar-title').textContent === 'Hooks');

  await a.click('#server-header-btn');
  await a.click('#menu-server-settings');
  await waitShown(a, 'server-settings-modal');
  await a.click('#server-settings-modal .settings-tab-item[data-tab="tab-webhooks"]');
  assert.equal(await a.textContent('#settings-tab-heading'), 'Bots & Incoming Webhooks');
  assert.match(await a.textContent('#webhooks-list-container'), /No active webhooks yet/);
  assert.deepEqual(await a.$$eval('#webhook-create-channel option', (o) => o.map((x) => x.textContent)), ['#general']);
  assert.match(await a.textContent('#webhook-create-hint'), /Send JSON POST \{"content": "Hello world!", "username": "CustomBot"\} or GitHub push webhooks/);
  // A feed typed under another source is not sent with a custom webhook.
  await a.selectOption('#webhook-create-source', 'rss');
  assert.match(await a.textContent('#webhook-create-hint'), /RSS or Atom/);
  await a.fill('#webhook-create-feed-url', 'https://x.test/rss');
  await a.selectOption('#webhook-create-source', 'custom');
  await a.click('#btn-create-webhook');
  await toastSeen(a, 'success', /Webhook "Webhook Bot" created! 🤖/);
  const [hook] = server.controls.server(serverId).webhooks;
  assert.equal(hook.feedUrl, '');
  const endpoint = `${server.url}/api/webhooks/${hook.id}`;
  await waitFor(a, () => document.querySelectorAll('#webhooks-list-container .webhook-row').length === 1);
  assert.equal(await a.textContent('.webhook-row .webhook-endpoint'), endpoint);
  assert.equal(await a.textContent('.webhook-row .webhook-source-badge'), '⚡ Custom HTTP');
  const buttons = await a.$$eval('.webhook-row .webhook-actions button', (els) => els.map((e) => e.textContent));
  assert.deepEqual(buttons, ['📋 Copy URL', '⚡ Test', '🗑️'], 'no pull for a custom webhook without a feed');

  await A.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  await a.click('.webhook-row .webhook-actions button:has-text("📋 Copy URL")');
  await toastSeen(a, 'success', /Webhook URL copied to clipboard! 📋/);
  assert.equal(await a.evaluate(() => navigator.clipboard.readText()), endpoint);

  // Posted from outside, it reaches B.
  const res = await fetch(endpoint, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ content: 'Build is green', username: 'CI' }) });
  assert.equal(res.status, 200);
  await waitForRowText(b, 'Build is green');
  await a.click('.webhook-row .webhook-actions button:has-text("⚡ Test")');
  await toastSeen(a, 'success', /Test webhook message sent! 🤖/);
  await waitForRowText(b, 'This webhook is working');

  // A feed webhook: pull from the server's set items, the title cut to 35 characters.
  await a.selectOption('#webhook-create-source', 'hackernews');
  await a.fill('#webhook-create-name', 'HN');
  await a.click('#btn-create-webhook');
  await waitFor(a, () => document.querySelectorAll('#webhooks-list-container .webhook-row').length === 2);
  server.controls.setFeedItems([{ title: 'A'.repeat(50), url: 'https://x.test/item' }]);
  const hn = a.locator('.webhook-row', { hasText: '🤖 HN' });
  assert.equal(await hn.locator('.webhook-source-badge').textContent(), '⚡ Custom HTTP');
  await hn.locator('button:has-text("⚡ Pull Feed Now")').click();
  await toastSeen(a, 'success', new RegExp(`Pulled update: "${'A'.repeat(35)}"! 🚀`));

  // Hostile records from the server render as text.
  const srv = server.controls.server(serverId);
  srv.webhooks.push({ id: '"><img src=x onerror=window.__pwned=1>', name: X(2), channelName: X(3), source: 'rss', feedUrl: 'javascript:window.__pwned=4' });
  server.controls.broadcastServerUpdate(serverId);
  await waitFor(a, () => document.querySelectorAll('#webhooks-list-container .webhook-row').length === 3);
  assert.match(await a.textContent('#webhooks-list-container'), /🔗 Feed: javascript:window\.__pwned=4/);
  assert.deepEqual(await domTraces(a), { found: [], pwned: undefined });
  srv.webhooks.pop();
  server.controls.broadcastServerUpdate(serverId);
  await waitFor(a, () => document.querySelectorAll('#webhooks-list-container .webhook-row').length === 2);

  // Deleted at once; the endpoint answers 404.
  await a.locator('.webhook-row', { hasText: '🤖 Webhook Bot' }).locator('button:has-text("🗑️")').click();
  await toastSeen(a, 'info', /Webhook deleted\./);
  await waitFor(a, () => document.querySelectorAll('#webhooks-list-container .webhook-row').length === 1);
  const after = await fetch(endpoint, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ content: 'late' }) });
  assert.equal(after.status, 404);
  assert.deepEqual([...A.errors, ...B.errors], []);
});
