// Direct and group conversations between real users in headless Chromium:
// finding a user, the toast and cache of a conversation that is not open, the
// restore after a reload, a slow history answer, groups of three with leaving,
// removal and deletion, and clearing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { io as connect } from 'socket.io-client';
import { startServer, openBrowser, waitShown, isShown } from './helpers.mjs';
import { freshUser, createServerViaUi, sendViaUi, waitForRowText, rowCount } from './chat-helpers.mjs';
import { rowIdOf, rowAction } from './action-helpers.mjs';
import { plainOf, dmContext } from './e2ee-helpers.mjs';

const TEST_HOOKS = 'window.__chorviaTestHooks = {};';

let server;
let A;
let B;
let C;
before(async () => {
  server = await startServer();
  [A, B, C] = await Promise.all([0, 1, 2].map(() => openBrowser(server, { initScripts: [TEST_HOOKS] })));
  for (const br of [A, B, C]) br.serverUrl = server.url;
});
after(async () => {
  for (const br of [A, B, C]) await br.close();
  await server.close();
});

async function waitFor(page, fn, arg, timeout = 30000) {
  await page.waitForFunction(fn, arg, { timeout });
}

const idOf = (name) => server.controls.accountByName(name).id;
const toastWith = (page, kind, text) =>
  waitFor(page, ([k, t]) => [...document.querySelectorAll(`#toast-container .toast-item.${k}`)].some((e) => e.textContent.includes(t)), [kind, text]);
const listNames = (page) => page.$$eval('#dm-conversations-list .dm-conv-name', (els) => els.map((e) => e.textContent));

async function openDmHome(page) {
  await page.click('#nav-dms');
  await waitShown(page, 'dms-view');
}

// Opens the conversation with a user found through the search field.
async function openBySearch(page, name) {
  await openDmHome(page);
  await page.fill('#find-dm-input', name.toLowerCase());
  await waitFor(page, (n) => [...document.querySelectorAll('#dm-conversations-list .dm-conv-name')].some((e) => e.textContent === n), name);
  await page.click(`#dm-conversations-list .dm-conversation-item:has(.dm-conv-name:text-is("${name}"))`);
  await waitFor(page, (n) => document.getElementById('active-channel-name').textContent === n, name);
}

// A signed-in socket of an existing user, as a script would use it.
async function rawClient(username) {
  const sock = connect(server.url, { transports: ['websocket'], reconnection: false });
  await new Promise((resolve, reject) => {
    sock.once('auth-success', resolve);
    sock.once('auth-error', reject);
    sock.emit('auth-login', { username, password: 'secret12' });
  });
  return sock;
}

const answerOf = (sock, events) => new Promise((resolve) => {
  const handlers = events.map((e) => [e, (p) => {
    for (const [ev, h] of handlers) sock.off(ev, h);
    resolve({ event: e, payload: p });
  }]);
  for (const [ev, h] of handlers) sock.on(ev, h);
});

test('a message found by search goes round; the other side gets a toast, the cache and the history once; a reload restores it', async () => {
  const a = await freshUser(A, 'alma');
  const b = await freshUser(B, 'Bruno');
  await createServerViaUi(b, 'Bruno Place');
  await openBySearch(a, 'Bruno');
  assert.equal(await a.getAttribute('#chat-input', 'placeholder'), 'Message @Bruno');
  assert.equal(await a.textContent('#welcome-title'), '@Bruno');
  assert.equal(await a.textContent('#members-list-title'), 'User Profile');
  assert.deepEqual(await a.$$eval('#dm-welcome-actions button', (bs) => bs.map((x) => x.textContent)), ['Add Friend', 'Block']);
  assert.equal(await a.getAttribute('#dm-clear-chat-btn', 'title'), 'Delete Entire Conversation');
  assert.equal(await isShown(a, 'dm-group-settings-btn'), false);
  await sendViaUi(a, 'hello **there**');
  await waitForRowText(a, 'hello there');

  // Bruno is in his channel: a toast, and the message waits in the cache.
  await toastWith(b, 'info', 'New message from alma: "🔒 Encrypted Message"');
  assert.equal(await b.textContent('#sidebar-title'), 'Bruno Place');
  // Opening shows the cached message at once; the history answer replaces it without doubling.
  const hold = server.controls.hold('dm-history', { userId: idOf('Bruno') });
  await openDmHome(b);
  await waitFor(b, () => document.querySelectorAll('#dm-conversations-list .dm-conversation-item').length === 1);
  assert.match(await b.textContent('#dm-conversations-list .dm-conv-preview'), /🔒 Encrypted Message/);
  await b.click('#dm-conversations-list .dm-conversation-item');
  await waitForRowText(b, 'hello there');
  assert.equal(await rowCount(b), 1);
  assert.equal(hold.held(), 1);
  hold.release();
  await waitFor(b, () => window.__chorviaTestHooks.state.currentDmHistoryList.length === 1 &&
    window.__chorviaTestHooks.state.conversationMessagesMap.size === 1);
  await sendViaUi(b, 'and back');
  await waitForRowText(b, 'and back');
  await waitForRowText(a, 'and back');
  assert.equal(await rowCount(b), 2);
  assert.equal(await rowCount(a), 2);

  // A reload lands in the same conversation.
  await b.reload();
  await waitShown(b, 'app-container');
  await waitFor(b, () => document.querySelectorAll('#messages-list .message-row').length === 2);
  assert.equal(await b.textContent('#active-channel-name'), 'alma');
  assert.equal(await isShown(b, 'friends-main-stage'), false);

  // Ctrl+K from a server channel lands in the direct-message view with the search focused.
  await b.click('.server-icon[data-server-id]');
  await waitShown(b, 'server-channels-view');
  await b.keyboard.press('Control+k');
  await waitFor(b, () => document.activeElement && document.activeElement.id === 'find-dm-input');
  assert.equal(await isShown(b, 'dms-view'), true);
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('a slow history answer for a conversation left behind never touches the open one', async () => {
  const a = await freshUser(A, 'ana');
  const x = await server.controls.createUser({ username: 'xavier' });
  const y = await server.controls.createUser({ username: 'yolanda' });
  const aId = idOf('ana');
  server.controls.injectDm(x.id, aId, { text: 'from x', username: 'xavier' });
  server.controls.injectDm(y.id, aId, { text: 'from y', username: 'yolanda' });
  await openDmHome(a);
  await waitFor(a, () => document.querySelectorAll('#dm-conversations-list .dm-conversation-item').length === 2);

  const hold = server.controls.hold('dm-history', { userId: aId, match: (p) => p.targetId === x.id });
  await a.click('#dm-conversations-list .dm-conversation-item:has(.dm-conv-name:text-is("xavier"))');
  await waitFor(a, () => document.getElementById('active-channel-name').textContent === 'xavier');
  await a.click('#dm-conversations-list .dm-conversation-item:has(.dm-conv-name:text-is("yolanda"))');
  await waitForRowText(a, 'from y');
  assert.equal(hold.held(), 1);
  hold.release();
  // X's answer fills X's cache...
  await waitFor(a, (xid) => {
    const s = window.__chorviaTestHooks.state;
    const key = [...s.conversationMessagesMap.keys()].find((k) => k.includes(xid));
    return key && s.conversationMessagesMap.get(key).some((m) => m.text === 'from x');
  }, x.id);
  // ...and leaves Y on screen as it was.
  assert.equal(await a.textContent('#active-channel-name'), 'yolanda');
  assert.equal(await a.textContent('#welcome-title'), '@yolanda');
  assert.deepEqual(await a.$$eval('#messages-list .message-content', (els) => els.map((e) => e.textContent)), ['from y']);
  assert.equal(await a.getAttribute('#chat-input', 'placeholder'), 'Message @yolanda');
  assert.deepEqual(A.errors, []);
});

test('groups of three: create, leave, remove, edit and delete; outsiders are refused', async () => {
  const a = await freshUser(A, 'gina');
  const b = await freshUser(B, 'hugo');
  const c = await freshUser(C, 'ivy');
  const [aId, bId, cId] = ['gina', 'hugo', 'ivy'].map(idOf);
  await openDmHome(a);
  await a.click('#btn-open-create-group');
  await waitShown(a, 'create-dm-group-modal');
  assert.equal(await a.textContent('#create-group-modal-title'), 'Create Group DM');
  // Neither a name nor members: a warning, and the dialog stays.
  await a.click('#btn-submit-create-group');
  await toastWith(a, 'warning', 'Please select at least one friend or enter a group name.');
  assert.equal(await isShown(a, 'create-dm-group-modal'), true);
  await a.fill('#create-group-name-input', 'Trio');
  await a.check(`.group-friend-checkbox[value="${bId}"]`);
  await a.fill('#create-group-search-input', 'IV');
  await waitFor(a, () => document.querySelectorAll('.group-friend-checkbox').length === 1);
  await a.check(`.group-friend-checkbox[value="${cId}"]`);
  await a.click('#btn-submit-create-group');
  await toastWith(a, 'success', 'Group "Trio" ready! 👥');
  await waitFor(a, () => document.getElementById('active-channel-name').textContent === 'Trio');
  const gid = await a.evaluate(() => window.__chorviaTestHooks.state.activeDmPeerId);
  assert.deepEqual(server.controls.group(gid).memberIds, [aId, bId, cId]);
  assert.equal(await a.getAttribute('#chat-input', 'placeholder'), 'Message Trio');
  await waitFor(a, () => document.getElementById('active-channel-topic').textContent === '3 members in this group chat');
  await waitShown(a, 'dm-group-chat-banner');
  assert.match(await a.textContent('#dm-group-chat-banner'), /Trio.*3 members.*No group description set yet\./);
  assert.equal(await a.textContent('#members-list-title'), 'Group Members (3)');
  await sendViaUi(a, 'welcome all');

  // The others find the group in their lists and see the message.
  for (const p of [b, c]) {
    await openDmHome(p);
    await waitFor(p, () => [...document.querySelectorAll('#dm-conversations-list .dm-conv-name')].some((e) => e.textContent === 'Trio'));
    await p.click('#dm-conversations-list .dm-conversation-item:has(.dm-conv-name:text-is("Trio"))');
    await waitForRowText(p, 'welcome all');
  }
  // Adding offers nobody who is already in the group.
  await b.click('#dm-add-friends-btn');
  await waitShown(b, 'create-dm-group-modal');
  assert.equal(await b.textContent('#create-group-modal-title'), 'Add Members to Trio');
  assert.equal(await isShown(b, 'create-group-name-input'), false);
  const offered = await b.$$eval('.group-friend-checkbox', (bs) => bs.map((x) => x.value));
  for (const id of [aId, bId, cId]) assert.ok(!offered.includes(id), `${id} offered`);
  await b.click('#create-dm-group-modal [data-close-modal]');

  // B leaves through the settings and lands on the friends stage.
  await b.click('#dm-group-settings-btn');
  await waitShown(b, 'dm-group-settings-modal');
  assert.equal(await isShown(b, 'btn-delete-group'), false);
  await b.click('#btn-leave-group');
  await waitShown(b, 'confirm-warning-modal');
  assert.equal(await b.textContent('#confirm-modal-title'), 'Leave Group?');
  await b.click('#confirm-modal-action-btn');
  await toastWith(b, 'warning', 'You were removed from Trio.');
  await waitShown(b, 'friends-main-stage');
  assert.equal(await isShown(b, 'chat-header'), false);
  await waitFor(a, () => document.getElementById('members-list-title').textContent === 'Group Members (2)');

  // A removes C from the member panel; C is told.
  await a.click(`.dm-group-member[data-user-id="${cId}"] .dm-group-kick-btn`);
  await waitShown(a, 'confirm-warning-modal');
  assert.equal(await a.textContent('#confirm-modal-desc'), 'Are you sure you want to remove @ivy from this group?');
  await a.click('#confirm-modal-action-btn');
  await toastWith(c, 'warning', 'You were removed from Trio.');
  await waitShown(c, 'friends-main-stage');
  await waitFor(a, () => document.getElementById('members-list-title').textContent === 'Group Members (1)');

  // A outsider's raw requests are refused and nobody hears of them.
  const d = await server.controls.createUser({ username: 'dora', password: 'secret12' });
  const sock = await rawClient('dora');
  for (const [event, payload] of [
    ['send-dm', { targetId: gid, isGroup: true, text: 'intruder' }],
    ['get-dm-history', { targetId: gid, isGroup: true }],
    ['delete-dm-group', { groupId: gid }],
  ]) {
    const got = answerOf(sock, ['error-msg', 'new-dm', 'dm-history', 'dm-group-deleted']);
    sock.emit(event, payload);
    assert.deepEqual(await got, { event: 'error-msg', payload: 'You are not a member of this group.' }, event);
  }
  sock.close();
  assert.ok(server.controls.group(gid), 'the group still exists');
  assert.ok(!d.id.startsWith('grp_'));

  // A sets a description, then clears it; the banner and header follow.
  for (const [text, topic, shown] of [['Plans for the weekend', 'Plans for the weekend • 1 members', 'Plans for the weekend'], ['', '1 members in this group chat', 'No group description set yet.']]) {
    await a.click('#dm-group-settings-btn');
    await waitShown(a, 'dm-group-settings-modal');
    await a.fill('#group-settings-description', text);
    await a.click('#btn-save-group-settings');
    await toastWith(a, 'success', 'Group settings updated!');
    await waitFor(a, ([t, s]) => document.getElementById('active-channel-topic').textContent === t &&
      document.querySelector('#dm-group-chat-banner .dm-group-banner-desc').textContent === s, [topic, shown]);
  }
  assert.equal(server.controls.group(gid).description, '');

  // The owner deletes the group.
  await a.click('#dm-group-settings-btn');
  await waitShown(a, 'dm-group-settings-modal');
  assert.equal(await isShown(a, 'btn-leave-group'), false);
  await a.click('#btn-delete-group');
  await waitShown(a, 'confirm-warning-modal');
  assert.equal(await a.textContent('#confirm-modal-desc'), 'Are you sure you want to permanently delete "Trio"? This will delete all messages and remove all members.');
  await a.click('#confirm-modal-action-btn');
  await toastWith(a, 'info', 'Group "Trio" was deleted.');
  await waitShown(a, 'friends-main-stage');
  assert.equal(server.controls.group(gid), undefined);
  await waitFor(a, () => ![...document.querySelectorAll('#dm-conversations-list .dm-conv-name')].some((e) => e.textContent === 'Trio'));
  assert.deepEqual([...A.errors, ...B.errors, ...C.errors], []);
});

test('a group left elsewhere is not restored after a reload: the friends view says why', async () => {
  const a = await freshUser(A, 'gwen');
  const owner = await server.controls.createUser({ username: 'gus' });
  const group = server.controls.createGroup(owner.id, [idOf('gwen')], { name: 'Gone Crew' });
  await openDmHome(a);
  await waitFor(a, () => [...document.querySelectorAll('#dm-conversations-list .dm-conv-name')].some((e) => e.textContent === 'Gone Crew'));
  await a.click('#dm-conversations-list .dm-conversation-item');
  await waitFor(a, () => document.getElementById('active-channel-name').textContent === 'Gone Crew');
  // The user leaves the group from another device, then reloads here.
  group.memberIds = group.memberIds.filter((id) => id !== idOf('gwen'));
  await a.reload();
  await waitShown(a, 'app-container');
  await toastWith(a, 'warning', 'You are not a member of this group.');
  await waitShown(a, 'friends-main-stage');
  assert.equal(await isShown(a, 'chat-form-wrapper'), false);
  assert.deepEqual(await a.evaluate(() => [window.__chorviaTestHooks.state.activeDmPeerId, localStorage.getItem('chorvia_active_dm_peer')]), [null, null]);
  // The next reload opens the friends view straight away.
  await a.reload();
  await waitShown(a, 'friends-main-stage');
  assert.deepEqual(A.errors, []);
});

test('clearing a one-to-one conversation empties both sides', async () => {
  const a = await freshUser(A, 'kim');
  const b = await freshUser(B, 'lou');
  await openBySearch(a, 'lou');
  await sendViaUi(a, 'to be cleared');
  await openBySearch(b, 'kim');
  await waitForRowText(b, 'to be cleared');
  await waitForRowText(a, 'to be cleared');
  await a.click('#dm-clear-chat-btn');
  await waitShown(a, 'confirm-warning-modal');
  assert.equal(await a.textContent('#confirm-modal-title'), 'Delete Entire Conversation?');
  await a.click('#confirm-modal-action-btn');
  for (const p of [a, b]) {
    await toastWith(p, 'info', 'Conversation history deleted.');
    assert.equal(await rowCount(p), 0);
  }
  assert.deepEqual(server.controls.dmMessages(idOf('kim'), idOf('lou')), []);
  // Reopening shows nothing from before.
  await b.click('#dm-tab-friends');
  await waitShown(b, 'friends-main-stage');
  await b.click('#dm-conversations-list .dm-conversation-item');
  await waitFor(b, () => document.getElementById('active-channel-name').textContent === 'kim');
  assert.equal(await rowCount(b), 0);
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('message actions in a one-to-one conversation: a reaction, an edit, a pin and a deletion reach both sides', async () => {
  const a = await freshUser(A, 'nell');
  const b = await freshUser(B, 'otto');
  await openBySearch(a, 'otto');
  await sendViaUi(a, 'first **draft**');
  await sendViaUi(a, 'goes away');
  await openBySearch(b, 'nell');
  await waitForRowText(b, 'goes away');
  const id = await rowIdOf(b, 'draft');
  const gone = await rowIdOf(b, 'goes away');
  const both = async (fn, arg) => {
    for (const p of [a, b]) await waitFor(p, fn, arg);
  };

  await rowAction(b, id, 'react');
  await waitShown(b, 'msg-reaction-popover');
  await b.click('#msg-reaction-popover [data-emoji="🎉"]');
  await both((mid) => document.querySelector(`[id="reactions-${mid}"] .chip-count`)?.textContent === '1', id);

  await rowAction(a, id, 'edit');
  assert.equal(await a.inputValue(`#msg-content-${id} textarea`), 'first **draft**');
  await a.fill(`#msg-content-${id} textarea`, 'final **draft**');
  await a.press(`#msg-content-${id} textarea`, 'Enter');
  await both((mid) => /final <strong>draft<\/strong>.*\(edited\)/.test(document.getElementById(`msg-content-${mid}`)?.innerHTML || ''), id);

  await rowAction(b, id, 'pin');
  await both((mid) => !!document.querySelector(`[id="msg-${mid}"] .message-pinned-tag`), id);
  await toastWith(a, 'info', 'Message pinned! 📌');

  await rowAction(a, gone, 'delete');
  await waitShown(a, 'confirm-warning-modal');
  await a.click('#confirm-modal-action-btn');
  await both((mid) => !document.getElementById(`msg-${mid}`), gone);

  const stored = server.controls.dmMessages(idOf('nell'), idOf('otto'));
  assert.match(stored[0].text, /^E2EEv1:auto:/, 'the edit left encrypted');
  const ctx = dmContext(idOf('nell'), idOf('otto'));
  assert.deepEqual(await Promise.all(stored.map(async (m) => [await plainOf(m.text, ctx), !!m.isEdited, !!m.isPinned, Object.keys(m.reactions)])), [['final **draft**', true, true, ['🎉']]]);
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('a long conversation list is drawn in parts as it scrolls; search narrows it and offers known users', async () => {
  await server.controls.createUser({ username: 'palomino' });
  const a = await freshUser(A, 'mona');
  const me = idOf('mona');
  for (let i = 0; i < 130; i++) server.controls.createGroup(me, [], { name: `pal${i}` });
  await openDmHome(a);
  await waitFor(a, () => document.querySelectorAll('#dm-conversations-list .dm-conversation-item').length > 0);
  const drawn = await a.$$eval('#dm-conversations-list .dm-conversation-item', (els) => els.length);
  assert.ok(drawn < 130, `${drawn} rows drawn at once`);
  await waitFor(a, () => {
    const view = document.getElementById('dms-view');
    view.scrollTop = view.scrollHeight;
    return document.querySelectorAll('#dm-conversations-list .dm-conversation-item').length === 130;
  });
  const names = await a.$$eval('#dm-conversations-list .dm-conv-name', (els) => els.map((e) => e.textContent));
  assert.deepEqual(new Set(names), new Set(Array.from({ length: 130 }, (_, i) => `pal${i}`)));
  // A search keeps matching entries and adds known users without a conversation.
  await a.fill('#find-dm-input', 'PAL12');
  await waitFor(a, () => document.querySelectorAll('#dm-conversations-list .dm-conversation-item').length === 11);
  await a.fill('#find-dm-input', 'palo');
  await waitFor(a, () => [...document.querySelectorAll('#dm-conversations-list .dm-conv-name')].map((e) => e.textContent).join() === 'palomino');
  await a.click('#dm-conversations-list .dm-conversation-item');
  await waitFor(a, () => document.getElementById('active-channel-name').textContent === 'palomino');
  await a.fill('#find-dm-input', 'nobody-matches');
  await waitFor(a, () => document.getElementById('dm-conversations-list').textContent === 'No conversations found.');
  assert.deepEqual(A.errors, []);
});
