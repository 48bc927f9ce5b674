// Two users: the owner makes a private channel for one role through the
// channel dialog; the member sees it only once given that role. Saving a
// channel whose slowmode lies above the range keeps it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { io as connect } from 'socket.io-client';
import { startServer, openBrowser, waitShown, isShown, pollUntil } from './helpers.mjs';
import { freshUser, createServerViaUi, joinViaUi, domTraces } from './chat-helpers.mjs';

let server;
let A;
let B;
const sockets = [];
before(async () => {
  server = await startServer();
  A = await openBrowser(server);
  B = await openBrowser(server);
  A.serverUrl = server.url;
  B.serverUrl = server.url;
});
after(async () => {
  for (const s of sockets) s.close();
  await A.close();
  await B.close();
  await server.close();
});

const waitFor = (page, fn, arg, timeout = 30000) => page.waitForFunction(fn, arg, { timeout });
const channelNames = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#categories-container .channel-item')].map((el) => el.textContent));
const hasChannel = (name) => [...document.querySelectorAll('#categories-container .channel-item')].some((el) => el.textContent.includes(name));

// A second connection of a signed-in user, for acts whose dialogs live elsewhere.
async function socketOf(username) {
  const s = connect(server.url, { transports: ['websocket'], reconnection: false });
  sockets.push(s);
  await new Promise((resolve, reject) => {
    s.once('auth-success', resolve);
    s.once('auth-error', reject);
    s.emit('auth-login', { username, password: 'secret12' });
  });
  return s;
}

const findChannel = (srv, name) => srv.categories.flatMap((c) => c.channels).find((c) => c.name === name);

test('a private channel for one role: refused without a role, seen by the member once given the role', async () => {
  const a = await freshUser(A, 'owner1');
  const serverId = await createServerViaUi(a, 'Keep');
  const srv = server.controls.server(serverId);
  // A role with a hostile name and colour, known before the member joins.
  srv.roles.push({ id: 'role-raid', name: '<img src=x onerror=window.__pwned=1>Raiders', color: 'red;background:url(javascript:window.__pwned=2)', badge: '⚔️', permissions: ['SEND_MESSAGES'], position: 3, isEveryone: false });
  const b = await freshUser(B, 'member1');
  await joinViaUi(b, srv.inviteCode);
  await waitFor(b, () => document.getElementById('sidebar-title').textContent === 'Keep');
  await waitFor(a, () => document.querySelectorAll('#members-list .member-item').length === 2);

  await a.click('#server-header-btn');
  await a.click('#menu-create-channel');
  await waitShown(a, 'create-channel-modal');
  assert.equal(await isShown(a, 'new-channel-slowmode-wrap'), true, 'text channels show slowmode');
  assert.equal(await isShown(a, 'new-channel-voice-limit-wrap'), false);
  await a.fill('#new-channel-name', 'vault');
  await a.check('#new-channel-is-private');
  await waitShown(a, 'new-channel-roles-wrap');
  // The roles list never offers "@everyone"; the matrix shows every role, all boxes checked.
  const offered = await a.$$eval('#new-channel-roles-list .ch-role-check', (els) => els.map((e) => e.value));
  assert.deepEqual(offered.sort(), [`role-admin-${serverId}`, 'role-raid'].sort());
  assert.equal(await a.locator('#new-channel-perms-list .perm-matrix-row').count(), 3);
  assert.equal(await a.locator('#new-channel-perms-list input:not(:checked)').count(), 0);
  const raiderLabel = a.locator('#new-channel-roles-list .ch-role-row', { hasText: 'Raiders' });
  assert.equal(await raiderLabel.locator('span').evaluate((el) => el.style.color), 'rgb(148, 155, 164)');

  // Private with no role: a warning, nothing sent, the dialog stays.
  server.controls.clearEmitted();
  await a.click('#create-channel-form button[type=submit]');
  await waitFor(a, () => [...document.querySelectorAll('.toast-item.warning')].some((t) => /at least one role/.test(t.textContent)));
  assert.equal(await isShown(a, 'create-channel-modal'), true);
  assert.deepEqual(server.controls.emitted('create-channel'), []);

  await a.check('#new-channel-roles-list .ch-role-check[value="role-raid"]');
  await a.click('#create-channel-modal .preset-pill[data-target="new-slow"][data-val="30"]');
  assert.equal(await a.textContent('#new-channel-slowmode-val'), '30 Seconds');
  // @everyone may read but not write.
  const everyone = `role-member-${serverId}`;
  await a.uncheck(`#new-channel-perms-list input[data-role-id="${everyone}"][data-flag="canWrite"]`);
  await a.click('#create-channel-form button[type=submit]');
  await waitFor(a, hasChannel, 'vault');
  assert.equal(await isShown(a, 'create-channel-modal'), false);

  const vault = findChannel(server.controls.server(serverId), 'vault');
  assert.equal(vault.isPrivate, true);
  assert.deepEqual(vault.allowedRoles, ['role-raid']);
  assert.equal(vault.slowmode, 30);
  assert.deepEqual(vault.rolePermissions[everyone], { canRead: true, canWrite: false });
  assert.deepEqual(Object.keys(vault.rolePermissions).sort(), [everyone, `role-admin-${serverId}`, 'role-raid'].sort());

  // The member does not see it until the owner gives the role.
  await waitFor(b, () => document.querySelectorAll('#categories-container .channel-item').length >= 2);
  assert.ok(!(await channelNames(b)).some((n) => n.includes('vault')));
  const ownerSocket = await socketOf('owner1');
  const bId = server.controls.accountByName('member1').id;
  ownerSocket.emit('toggle-user-role', { serverId, targetId: bId, roleId: 'role-raid' });
  await waitFor(b, hasChannel, 'vault');
  // Losing the role while the channel is open opens the first visible text channel.
  await b.click(`.channel-item[data-channel-id="${vault.id}"]`);
  await waitFor(b, () => document.getElementById('active-channel-name').textContent === 'vault');
  ownerSocket.emit('toggle-user-role', { serverId, targetId: bId, roleId: 'role-raid' });
  await waitFor(b, () => document.getElementById('active-channel-name').textContent === 'general');
  assert.ok(!(await channelNames(b)).some((n) => n.includes('vault')));

  assert.deepEqual(await domTraces(a), { found: [], pwned: undefined });
  assert.deepEqual([...A.errors, ...B.errors], []);

  // A channel at 600 s saved with only a new topic stays at 600.
  const general = findChannel(server.controls.server(serverId), 'general');
  ownerSocket.emit('edit-channel', { serverId, channelId: general.id, name: 'general', topic: '', isPrivate: false, allowedRoles: [], rolePermissions: {}, userLimit: 0, slowmode: 600 });
  // Reopens the settings until the owner's page holds the new value.
  await waitFor(a, (id) => {
    document.querySelector(`.channel-item[data-channel-id="${id}"] .channel-settings-gear`).click();
    return document.getElementById('edit-channel-slowmode-val').textContent === '10 Minutes';
  }, general.id);
  assert.equal(await a.inputValue('#edit-channel-slowmode-range'), '300');
  await a.fill('#edit-channel-topic', 'rules first');
  server.controls.clearEmitted();
  await a.click('#edit-channel-form button[type=submit]');
  await waitFor(a, () => document.getElementById('edit-channel-modal').style.display === 'none');
  // The dialog closes as the page sends; the server may read it a moment later.
  const sent = await pollUntil(() => server.controls.emitted('edit-channel').filter((e) => e.args[0].channelId === general.id), {
    what: 'the edit reaching the server', accept: (list) => list.length > 0,
  });
  assert.equal(sent.at(-1).args[0].slowmode, 600);
  assert.equal(sent.at(-1).args[0].topic, 'rules first');

  // Moving the range takes its value.
  await waitFor(a, (id) => {
    document.querySelector(`.channel-item[data-channel-id="${id}"] .channel-settings-gear`).click();
    return document.getElementById('edit-channel-topic').value === 'rules first';
  }, general.id);
  await a.fill('#edit-channel-slowmode-range', '120');
  assert.equal(await a.textContent('#edit-channel-slowmode-val'), '2 Minutes');
  await a.click('#edit-channel-form button[type=submit]');
  await waitFor(a, () => document.getElementById('edit-channel-modal').style.display === 'none');
  const sentAgain = await pollUntil(() => server.controls.emitted('edit-channel').filter((e) => e.args[0].channelId === general.id), {
    what: 'the second edit reaching the server', accept: (list) => list.length > 1,
  });
  assert.equal(sentAgain.at(-1).args[0].slowmode, 120);
  assert.deepEqual([...A.errors, ...B.errors], []);
});
