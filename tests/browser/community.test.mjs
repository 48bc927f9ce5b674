// Two users in two browsers: creating and joining a server, drag reordering
// seen by both, leaving, and the server lifecycle events.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, isShown, sleep } from './helpers.mjs';
import { startTwoBrowsers, freshUser, createServerViaUi, joinViaUi, sendViaUi, waitForRowText } from './chat-helpers.mjs';

let server;
let A;
let B;
let closeAll;
before(async () => {
  ({ server, A, B, close: closeAll } = await startTwoBrowsers());
});
after(() => closeAll());

const order = (page, selector, attr) =>
  page.evaluate(([sel, a]) => [...document.querySelectorAll(sel)].map((el) => el.getAttribute(a)), [selector, attr]);
const categoryOrder = (page) => order(page, '#categories-container .channel-category-wrap', 'data-category-id');
const channelOrder = (page) => order(page, '#categories-container .channel-item', 'data-channel-id');
const memberIds = (page) => order(page, '#members-list .member-item', 'data-user-id');

async function waitFor(page, fn, arg, timeout = 30000) {
  await page.waitForFunction(fn, arg, { timeout });
}

let shared = null;

// Both users in one server, each on the server's first text channel.
async function twoInAServer(tag) {
  const a = await freshUser(A, `owner${tag}`);
  const serverId = await createServerViaUi(a, `Guild ${tag}`);
  const srv = server.controls.server(serverId);
  const b = await freshUser(B, `member${tag}`);
  await joinViaUi(b, srv.inviteCode.toLowerCase());
  await waitFor(b, (n) => document.getElementById('sidebar-title').textContent === n, `Guild ${tag}`);
  return { a, b, serverId, srv, aId: server.controls.accountByName(`owner${tag}`).id, bId: server.controls.accountByName(`member${tag}`).id };
}

test('A creates a server, B joins by code, both see each other', async () => {
  const { a, b, serverId, srv, aId, bId } = await twoInAServer('1');
  shared = { a, b, serverId, srv, aId, bId };
  assert.equal(await a.textContent('#active-channel-name'), 'general', 'the new server opens its first text channel');
  assert.equal(await b.textContent('#active-channel-name'), 'general');
  await waitFor(b, () => [...document.querySelectorAll('.toast-item.success')].some((t) => /Joined Guild 1! 🎉/.test(t.textContent)));
  assert.equal(await isShown(a, 'create-server-modal'), false, 'the dialog closes at once');
  assert.equal(await a.inputValue('#new-server-name'), '', 'and its fields are cleared');

  await waitFor(a, (id) => !!document.querySelector(`.member-item[data-user-id="${id}"] .status-dot.online`), bId);
  await waitFor(b, (id) => !!document.querySelector(`.member-item[data-user-id="${id}"] .status-dot.online`), aId);
  assert.deepEqual(new Set(await memberIds(a)), new Set([aId, bId]));
  assert.deepEqual(new Set(await memberIds(b)), new Set([aId, bId]));

  // A bad code shows the server's refusal and changes nothing.
  await joinViaUi(b, 'NOPE-0000');
  await waitFor(b, () => [...document.querySelectorAll('.toast-item.warning')].some((t) => /No server matches/.test(t.textContent)));
  assert.equal(await b.locator('#server-rail-list .server-icon').count(), 1);

  // The rail: one icon each, the initials of the name, active on the open server.
  assert.equal(await a.textContent(`.server-icon[data-server-id="${serverId}"]`), 'GU');
  assert.equal(await a.getAttribute(`.server-icon[data-server-id="${serverId}"]`, 'title'), 'Guild 1');
  assert.deepEqual(Object.keys(srv.memberRoles), [aId, bId], 'the server holds both as members, in joining order');
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('drag reordering by the owner is seen by both; members cannot drag', async () => {
  const { a, b, srv } = shared;
  const [textCat, voiceCat] = srv.categories.map((c) => c.id);
  assert.deepEqual(await categoryOrder(a), [textCat, voiceCat]);
  assert.equal(await b.getAttribute(`.channel-category-wrap[data-category-id="${textCat}"]`, 'draggable'), null, 'no drag for members');
  assert.equal(await a.getAttribute(`.channel-category-wrap[data-category-id="${textCat}"]`, 'draggable'), 'true');

  // A message first, to see that the reorder leaves history alone.
  await sendViaUi(a, 'before the reorder');
  await waitForRowText(b, 'before the reorder');

  server.controls.clearEmitted();
  await a.dragAndDrop(`.channel-category-wrap[data-category-id="${voiceCat}"] .category-header`, `.channel-category-wrap[data-category-id="${textCat}"] .category-header`);
  // Moved locally at once, then confirmed by the server to everybody.
  assert.deepEqual(await categoryOrder(a), [voiceCat, textCat]);
  await waitFor(b, (want) => [...document.querySelectorAll('.channel-category-wrap')].map((e) => e.dataset.categoryId).join() === want, [voiceCat, textCat].join());
  const sent = server.controls.emitted('reorder-categories');
  assert.deepEqual(sent.map((e) => e.args[0]), [{ serverId: srv.id, categoryIds: [voiceCat, textCat] }]);

  // A channel dropped on the other category's header lands first there.
  const general = srv.categories.find((c) => c.id === textCat).channels[0].id;
  const voice = srv.categories.find((c) => c.id === voiceCat).channels[0].id;
  await a.dragAndDrop(`.channel-item[data-channel-id="${general}"]`, `.channel-category-wrap[data-category-id="${voiceCat}"] .category-header`);
  for (const p of [a, b]) {
    await waitFor(p, (want) => [...document.querySelectorAll('.channel-item')].map((e) => e.dataset.channelId).join() === want, [general, voice].join());
    await waitFor(p, (id) => !!document.querySelector(`.channel-category-wrap[data-category-id="${id}"] .empty-category-drop-hint`), textCat);
  }
  assert.deepEqual(server.controls.emitted('reorder-channels').map((e) => e.args[0]), [
    { serverId: srv.id, targetCategoryId: voiceCat, channelId: general, targetIndex: 0 },
  ]);
  // Back into the empty category through its hint; dropping a row on itself sends nothing.
  await a.dragAndDrop(`.channel-item[data-channel-id="${general}"]`, `.channel-item[data-channel-id="${general}"]`);
  await a.dragAndDrop(`.channel-item[data-channel-id="${general}"]`, `.channel-category-wrap[data-category-id="${textCat}"] .empty-category-drop-hint`);
  await waitFor(b, (want) => [...document.querySelectorAll(`.channel-category-wrap[data-category-id="${want}"] .channel-item`)].length === 1, textCat);
  assert.deepEqual(server.controls.emitted('reorder-channels').map((e) => e.args[0].targetIndex), [0, 0]);
  assert.deepEqual(await channelOrder(b), [voice, general]);

  // The history survived the updates: reopening the channel shows it.
  await b.click(`.channel-item[data-channel-id="${general}"]`);
  await waitForRowText(b, 'before the reorder');
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('leaving: a member leaves, the owner of a one-member server deletes it', async () => {
  const { a, b, srv, bId } = shared;
  await b.click('#server-header-btn');
  await waitShown(b, 'server-dropdown-menu');
  await b.click('#menu-leave-server');
  await waitShown(b, 'confirm-warning-modal');
  assert.match(await b.textContent('#confirm-modal-desc'), /You won't be able to rejoin/);
  await b.click('#confirm-modal-action-btn');
  await waitFor(b, () => [...document.querySelectorAll('.toast-item.info')].some((t) => /You left Guild 1\./.test(t.textContent)));
  await waitFor(b, () => document.querySelectorAll('#server-rail-list .server-icon').length === 0);
  assert.equal(await b.textContent('#sidebar-title'), 'Direct Messages', 'the open server left: the direct-message home');
  await waitFor(a, (id) => !document.querySelector(`.member-item[data-user-id="${id}"]`), bId);

  await a.click('#server-header-btn');
  await a.click('#menu-leave-server');
  await waitShown(a, 'confirm-warning-modal');
  assert.match(await a.textContent('#confirm-modal-desc'), /As the only member, this server will be permanently deleted\./);
  await a.click('#confirm-modal-action-btn');
  await waitFor(a, () => document.querySelectorAll('#server-rail-list .server-icon').length === 0);
  assert.equal(await a.textContent('#sidebar-title'), 'Direct Messages');
  assert.equal(server.controls.server(srv.id), undefined);
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('server-updated without the user, and a deleted open server, lead home; others stay', async () => {
  const { a, b, serverId, bId } = await twoInAServer('2');
  const other = server.controls.createServer(bId, { name: 'Second' });
  server.controls.addMember(other.id, bId);
  // B learns of the second server through an update naming B.
  server.controls.broadcastServerUpdate(other.id);
  await waitFor(b, (id) => !!document.querySelector(`.server-icon[data-server-id="${id}"]`), other.id);
  await b.click(`.server-icon[data-server-id="${serverId}"]`);

  // The owner removes B from the open server's record: B goes home, the other server stays.
  delete server.controls.server(serverId).memberRoles[bId];
  server.controls.broadcastServerUpdate(serverId);
  await waitFor(b, (id) => !document.querySelector(`.server-icon[data-server-id="${id}"]`), serverId);
  assert.equal(await b.textContent('#sidebar-title'), 'Direct Messages');
  assert.equal(await b.locator(`.server-icon[data-server-id="${other.id}"]`).count(), 1);

  // Deleting the open server moves to the next one in the rail.
  await b.click(`.server-icon[data-server-id="${other.id}"]`);
  const third = server.controls.createServer(bId, { name: 'Third' });
  server.controls.addMember(third.id, bId);
  server.controls.broadcastServerUpdate(third.id);
  await waitFor(b, (id) => !!document.querySelector(`.server-icon[data-server-id="${id}"]`), third.id);
  server.controls.emitToUser(bId, 'server-deleted', { serverId: other.id });
  await waitFor(b, () => document.getElementById('sidebar-title').textContent === 'Third');
  await sleep(100);
  assert.equal(await a.textContent('#sidebar-title'), 'Guild 2');
  assert.deepEqual([...A.errors, ...B.errors], []);
});

after(() => {
  assert.deepEqual([...A.blocked, ...B.blocked], [], 'no request left the test server');
});
