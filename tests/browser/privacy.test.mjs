// Private channels, two users in two browsers: a member without the channel's
// role never receives it (join, sign-in, updates, live messages) and never
// sees its name, topic or messages, whatever the record they hold says.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, SOCKET_WATCH_SCRIPT, receivedEvents } from './helpers.mjs';
import { startTwoBrowsers, freshUser, createServerViaUi, joinViaUi, sendViaUi, waitForRowText } from './chat-helpers.mjs';
import { sentChannelTexts } from './e2ee-helpers.mjs';

let server;
let A;
let B;
let closeAll;
before(async () => {
  ({ server, A, B, close: closeAll } = await startTwoBrowsers({ b: { initScripts: [SOCKET_WATCH_SCRIPT] } }));
});
after(() => closeAll());

const VAULT = 'ch_vault';
// Everything of the private channel that must never reach B.
const MARKS = [VAULT, 'vault-room', 'Vault topic', 'launch code'];

const found = (text) => MARKS.filter((m) => text.includes(m));
// What B's screen holds: the whole document, hidden parts included.
const onScreen = (page) => page.evaluate(() => document.documentElement.outerHTML);
const openChannel = (page) => page.textContent('#active-channel-name');
const treeIds = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#categories-container .channel-item')].map((el) => el.dataset.channelId));

async function waitFor(page, fn, arg, timeout = 30000) {
  await page.waitForFunction(fn, arg, { timeout });
}

// The newest payload of an event B received, as text.
async function lastReceived(page, event) {
  const all = await receivedEvents(page, event);
  assert.ok(all.length > 0, `B received ${event}`);
  return JSON.stringify(all.at(-1));
}

test('a private channel never reaches a member without its role', async () => {
  const a = await freshUser(A, 'keeper');
  const aId = server.controls.accountByName('keeper').id;
  const serverId = await createServerViaUi(a, 'Guild P');
  const s = server.controls.server(serverId);
  const everyone = `role-member-${serverId}`;
  s.roles.push({ id: 'role-staff', name: 'Staff', color: '#00ff00', badge: '', permissions: [], position: 3 });
  // First in the list: the channel a "first text channel" rule would open.
  s.categories[0].channels.unshift({
    id: VAULT, name: 'vault-room', type: 'text', topic: 'Vault topic', isPrivate: true, allowedRoles: ['role-staff'], rolePermissions: {},
  });
  server.controls.injectMessage(serverId, VAULT, { id: 'msg_vault_1', senderId: aId, username: 'keeper', text: 'launch code 1234' });
  server.controls.broadcastServerUpdate(serverId);
  await waitFor(a, (id) => !!document.querySelector(`.channel-item[data-channel-id="${id}"]`), VAULT);

  // Joining: the record B receives and the screen hold nothing of it.
  const b = await freshUser(B, 'visitor');
  const bId = server.controls.accountByName('visitor').id;
  await joinViaUi(b, s.inviteCode);
  await waitFor(b, () => document.getElementById('sidebar-title').textContent === 'Guild P');
  assert.equal(await openChannel(b), 'general');
  assert.deepEqual(found(await lastReceived(b, 'server-joined')), []);
  assert.deepEqual(found(await onScreen(b)), []);

  // Given the role, B receives the channel and may read it.
  s.memberRoles[bId] = [everyone, 'role-staff'];
  server.controls.broadcastServerUpdate(serverId);
  await waitFor(b, (id) => !!document.querySelector(`.channel-item[data-channel-id="${id}"]`), VAULT);
  await b.click(`.channel-item[data-channel-id="${VAULT}"]`);
  assert.equal(await openChannel(b), 'vault-room');
  await a.click(`.channel-item[data-channel-id="${VAULT}"]`);
  await sendViaUi(a, 'launch code 2222');
  await waitForRowText(b, 'launch code 2222');

  // The role taken away while B reads the channel: the update holds nothing
  // of it, and its name, topic and messages leave B's screen.
  s.memberRoles[bId] = [everyone];
  server.controls.broadcastServerUpdate(serverId);
  await waitFor(b, () => document.getElementById('active-channel-name').textContent === 'general');
  assert.deepEqual(found(await lastReceived(b, 'server-updated')), []);
  assert.deepEqual(found(await onScreen(b)), []);
  assert.ok(!(await treeIds(b)).includes(VAULT));

  // A writes in it, then in general: B receives the second message only
  // (one connection keeps the order, so the first would have come before).
  const sent = (await receivedEvents(b, 'new-message')).length;
  await sendViaUi(a, 'launch code 5678');
  await waitForRowText(a, 'launch code 5678');
  await a.click('.channel-item:not([data-channel-id="ch_vault"])');
  await sendViaUi(a, 'after the secret');
  await waitForRowText(b, 'after the secret');
  const later = (await receivedEvents(b, 'new-message')).slice(sent);
  assert.deepEqual(await sentChannelTexts(later.map(([m]) => m)), ['after the secret']);

  // Signing in again with the private channel saved as the last one: the
  // sign-in holds nothing of it and the first channel B may see opens.
  await b.evaluate((id) => localStorage.setItem('chorvia_last_channel_id', id), VAULT);
  await b.reload();
  await waitShown(b, 'app-container');
  await waitFor(b, () => document.getElementById('active-channel-name').textContent === 'general');
  assert.deepEqual(found(await lastReceived(b, 'auth-success')), []);
  assert.deepEqual(found(await onScreen(b)), []);

  // A record that still lists the channel (a server that does not trim it):
  // the tree leaves it out and opening the server opens the first channel B may see.
  server.controls.emitToUser(bId, 'server-updated', structuredClone(s));
  await waitFor(b, () => window.__received.filter(([e]) => e === 'server-updated').length > 0);
  await b.click(`.server-icon[data-server-id="${serverId}"]`);
  assert.equal(await openChannel(b), 'general');
  assert.ok(!(await treeIds(b)).includes(VAULT));
  assert.deepEqual(found(await onScreen(b)), []);
  assert.deepEqual([...A.errors, ...B.errors], []);
});

after(() => {
  assert.deepEqual([...A.blocked, ...B.blocked], [], 'no request left the test server');
});
