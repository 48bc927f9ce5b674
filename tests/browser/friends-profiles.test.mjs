// Friends, local block and mute, and profiles between real users in headless
// Chromium: requests answered in the pop-up, the add line that waits for the
// server, badges, a muted requester, blocking across a reload, and a profile
// change reaching every place the other user sees it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { io as connect } from 'socket.io-client';
import { startServer, openBrowser, waitShown, isShown, pollUntil, loginViaUi } from './helpers.mjs';
import { freshUser, createServerViaUi, joinViaUi, sendViaUi, waitForRowText } from './chat-helpers.mjs';

const TEST_HOOKS = 'window.__chorviaTestHooks = {};';
// 2 x 2 opaque red pixels.
const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000002000000020802000000fdd49a730000001649444154789c63f8cfc0f09f81818181e13f030300250b04fc6a1c0b5b0000000049454e44ae426082', 'hex');

let server;
let A;
let B;
before(async () => {
  server = await startServer();
  [A, B] = await Promise.all([0, 1].map(() => openBrowser(server, { initScripts: [TEST_HOOKS] })));
  for (const br of [A, B]) br.serverUrl = server.url;
});
after(async () => {
  for (const br of [A, B]) await br.close();
  await server.close();
});

async function waitFor(page, fn, arg, timeout = 15000) {
  await page.waitForFunction(fn, arg, { timeout });
}

const idOf = (name) => server.controls.accountByName(name).id;
const toasts = (page, kind) => page.$$eval(`#toast-container .toast-item.${kind} .toast-text`, (els) => els.map((e) => e.textContent));
const toastWith = (page, kind, text) =>
  waitFor(page, ([k, t]) => [...document.querySelectorAll(`#toast-container .toast-item.${k}`)].some((e) => e.textContent.includes(t)), [kind, text]);
const stageRows = (page) => page.$$eval('#friends-stage-body .friend-row .friend-row-name', (els) => els.map((e) => e.textContent));
const badge = (page, id) => page.evaluate((i) => {
  const e = document.getElementById(i);
  return getComputedStyle(e).display === 'none' ? null : e.textContent;
}, id);

async function tab(page, name) {
  await page.click(`.friends-tab-pill[data-tab="${name}"]`);
  await waitFor(page, (n) => document.querySelector(`.friends-tab-pill[data-tab="${n}"]`).classList.contains('active'), name);
}

async function rawClient(username) {
  const sock = connect(server.url, { transports: ['websocket'], reconnection: false });
  await new Promise((resolve) => {
    sock.once('auth-success', resolve);
    sock.emit('auth-login', { username, password: 'secret12' });
  });
  return sock;
}

test('a request goes out from the add tab, is accepted in the pop-up, and each lists the other as online', async () => {
  const a = await freshUser(A, 'paula');
  const b = await freshUser(B, 'quinn');
  await waitShown(a, 'friends-main-stage');
  // With no servers, every tab starts with the banner.
  for (const name of ['online', 'all', 'pending', 'blocked', 'add']) {
    await tab(a, name);
    assert.match(await a.$eval('#friends-stage-body > :first-child', (e) => e.textContent), /You aren't in any servers yet/, name);
  }
  await waitFor(a, () => document.activeElement && document.activeElement.id === 'stage-add-friend-input');
  // An empty field sends nothing and shows nothing.
  server.controls.clearEmitted();
  await a.click('#stage-send-friend-btn');
  assert.equal(await a.textContent('#add-friend-status-msg'), '');
  // An unknown name: the server's refusal lands in the line, never green.
  await a.fill('#stage-add-friend-input', 'nobody_here');
  await a.press('#stage-add-friend-input', 'Enter');
  await waitFor(a, () => document.getElementById('add-friend-status-msg').textContent === 'No user named @nobody_here was found.');
  assert.notEqual(await a.$eval('#add-friend-status-msg', (e) => getComputedStyle(e).color), 'rgb(87, 242, 135)');
  assert.equal(server.controls.emitted('send-friend-request').length, 1);

  await a.fill('#stage-add-friend-input', 'QUINN');
  await a.click('#stage-send-friend-btn');
  await waitFor(a, () => {
    const line = document.getElementById('add-friend-status-msg');
    return line.textContent === 'Friend request sent to @QUINN! 🎉' && getComputedStyle(line).color === 'rgb(87, 242, 135)';
  });
  await toastWith(a, 'success', 'Friend request sent to @quinn! 📨');
  // The refreshed lists keep the add tab and its line.
  await waitFor(a, () => document.getElementById('friends-count-pending').textContent === '1');
  assert.equal(await a.textContent('#add-friend-status-msg'), 'Friend request sent to @QUINN! 🎉');

  await waitShown(b, 'incoming-friend-request-modal');
  assert.equal(await b.textContent('#incoming-friend-username'), '@paula');
  assert.equal(await b.textContent('#incoming-friend-avatar'), 'P');
  await toastWith(b, 'info', 'Friend request received from @paula! 🎉');
  await waitFor(b, () => document.getElementById('friends-pending-badge').textContent === '1');
  await b.click('#btn-accept-friend-prompt');
  assert.equal(await isShown(b, 'incoming-friend-request-modal'), false);
  await waitFor(b, () => [...document.querySelectorAll('#friends-stage-body .friend-row-name')].some((e) => e.textContent === '@paula'));
  assert.equal(await badge(b, 'friends-pending-badge'), null);
  await toastWith(a, 'success', 'You are now friends with @quinn! 🤝');
  await tab(a, 'online');
  await waitFor(a, () => [...document.querySelectorAll('#friends-stage-body .friend-row-name')].some((e) => e.textContent === '@quinn'));
  assert.equal(await a.textContent('#friends-count-online'), '1');

  // The conversation's welcome box now offers to remove the friend; the row's message button opens it.
  await a.click('#friends-stage-body .friend-row button[title="Message"]');
  await waitFor(a, () => document.getElementById('active-channel-name').textContent === 'quinn');
  assert.deepEqual(await a.$$eval('#dm-welcome-actions button', (bs) => bs.map((x) => x.textContent)), ['Remove Friend', 'Block']);
  // Removing asks, then the server's answer empties both lists.
  await a.click('#dm-welcome-actions button:text-is("Remove Friend")');
  await waitShown(a, 'confirm-warning-modal');
  assert.equal(await a.textContent('#confirm-modal-desc'), 'Are you sure you want to remove @quinn from your friends list?');
  await a.click('#confirm-modal-action-btn');
  await waitFor(b, () => document.getElementById('friends-count-all').textContent === '0');
  assert.deepEqual(await stageRows(b), []);
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('a muted requester is listed but not announced; badges count incoming first, then all pending', async () => {
  const c = await freshUser(A, 'rosa');
  const cId = idOf('rosa');
  for (const name of ['sam', 'tess', 'uma']) await server.controls.createUser({ username: name, password: 'secret12' });
  const sam = await rawClient('sam');
  // Rosa mutes Sam from his card (opened from his message).
  server.controls.injectDm(idOf('sam'), cId, { text: 'hi rosa', username: 'sam' });
  await c.click('#nav-dms');
  await waitFor(c, () => document.querySelectorAll('#dm-conversations-list .dm-conversation-item').length === 1);
  await c.click('#dm-conversations-list .dm-conversation-item');
  await waitForRowText(c, 'hi rosa');
  await c.click('#messages-list .message-author');
  await waitShown(c, 'user-profile-panel-modal');
  assert.equal(await c.textContent('#pcard-username'), 'sam');
  await c.click('#pcard-btn-mute');
  assert.equal(await c.textContent('#pcard-btn-mute'), '🔊 Unmute');
  await c.click('#user-profile-panel-modal [data-close-modal]');

  const listed = (id) => waitFor(c, (i) => window.__chorviaTestHooks.state.cachedIncomingFriends.some((f) => f.id === i), id);
  sam.emit('send-friend-request', { username: 'rosa' });
  await listed(idOf('sam'));
  assert.equal(await isShown(c, 'incoming-friend-request-modal'), false);
  assert.deepEqual((await toasts(c, 'info')).filter((t) => t.includes('Friend request received')), []);
  sam.close();

  // Two incoming requests and one outgoing.
  server.controls.addFriendRequest(idOf('uma'), cId);
  server.controls.addFriendRequest(cId, idOf('tess'));
  // The lists arrive while a conversation is open: the sidebar badge counts incoming requests only.
  await c.evaluate(() => window.__chorviaTestHooks.state.socket.emit('get-friends'));
  await waitFor(c, () => window.__chorviaTestHooks.state.cachedIncomingFriends.length === 2 && window.__chorviaTestHooks.state.cachedOutgoingFriends.length === 1);
  assert.equal(await badge(c, 'friends-pending-badge'), '2');
  await c.click('#dm-tab-friends');
  await waitShown(c, 'friends-main-stage');
  assert.equal(await badge(c, 'friends-pending-badge'), '3');
  assert.equal(await badge(c, 'friends-count-pending'), '3');
  await tab(c, 'pending');
  assert.deepEqual(await c.$$eval('#friends-stage-body .friends-section-heading', (els) => els.map((e) => e.textContent)),
    ['INCOMING FRIEND REQUESTS — 2', 'OUTGOING FRIEND REQUESTS — 1']);
  assert.match(await c.textContent('#friends-stage-body'), /@sam.*Incoming Friend Request/);
  assert.deepEqual(A.errors, []);
});

test('blocking from a conversation and unblocking; a reload empties the list', async () => {
  const a = await freshUser(A, 'vera');
  const w = await server.controls.createUser({ username: 'walt', password: 'secret12' });
  server.controls.injectDm(w.id, idOf('vera'), { text: 'yo', username: 'walt' });
  await a.click('#nav-dms');
  await waitFor(a, () => document.querySelectorAll('#dm-conversations-list .dm-conversation-item').length === 1);
  await a.click('#dm-conversations-list .dm-conversation-item');
  await waitForRowText(a, 'yo');
  await a.click('#dm-welcome-actions button:text-is("Block")');
  await toastWith(a, 'warning', 'Blocked @walt');
  await waitShown(a, 'friends-main-stage');
  await tab(a, 'blocked');
  assert.equal(await a.textContent('#friends-stage-body .friends-section-heading'), 'BLOCKED USERS — 1');
  assert.equal(await a.textContent('#friends-stage-body .friend-row-name'), `User ID: ${w.id}`);
  await a.click('#friends-stage-body button:text-is("Unblock")');
  await toastWith(a, 'info', 'User unblocked');
  assert.match(await a.textContent('#friends-stage-body'),
    /You haven't blocked anyone.*Friend requests and calls from blocked users are ignored on this device until you reload\./);
  // Blocked again, then reloaded: the list starts empty.
  await a.click('#dm-conversations-list .dm-conversation-item');
  await waitForRowText(a, 'yo');
  await a.click('#dm-welcome-actions button:text-is("Block")');
  await waitShown(a, 'friends-main-stage');
  await a.reload();
  await waitShown(a, 'friends-main-stage');
  await tab(a, 'blocked');
  assert.match(await a.textContent('#friends-stage-body'), /You haven't blocked anyone/);
  assert.deepEqual(A.errors, []);
});

test('a new name, avatar and frame reach the other user everywhere; owners see role boxes on others only', async () => {
  const a = await freshUser(A, 'xena');
  const serverId = await createServerViaUi(a, 'Xena Hall');
  const srv = server.controls.server(serverId);
  const b = await freshUser(B, 'yuri');
  await joinViaUi(b, srv.inviteCode);
  await waitFor(b, () => document.getElementById('sidebar-title').textContent === 'Xena Hall');
  const aId = idOf('xena');
  await sendViaUi(a, 'original words');
  await waitForRowText(b, 'original words');
  // Yuri replies to it and opens Xena's card from her message.
  await b.hover('#messages-list .message-row:last-child .message-content');
  await b.click('#messages-list .message-row:last-child .message-action-bar [data-action="reply"]');
  await sendViaUi(b, 'a reply');
  await waitFor(b, () => document.querySelector('#messages-list .message-reply-author'));
  assert.equal(await b.textContent('#messages-list .message-reply-author'), '@xena');
  await b.click(`#messages-list .message-row[data-sender-id="${aId}"] .message-author`);
  await waitShown(b, 'user-profile-panel-modal');
  assert.equal(await b.textContent('#pcard-username'), 'xena');
  // Yuri is no manager: Xena's held role only, without boxes, and no moderation.
  assert.deepEqual(await b.$$eval('#pcard-roles-list .profile-role-chip', (cs) => cs.map((c) => [c.textContent, !!c.querySelector('input')])), [['@everyone', false]]);
  assert.equal(await isShown(b, 'pcard-mod-section'), false);
  assert.deepEqual(await b.$$eval('#pcard-badges-row .profile-badge', (cs) => cs.map((c) => c.textContent)), ['🏰 Server Owner', '⭐ Early Supporter']);

  // Xena edits her profile.
  await a.click('#user-settings-gear-btn');
  await waitShown(a, 'profile-settings-modal');
  assert.equal(await a.inputValue('#settings-username'), 'xena');
  await a.setInputFiles('#settings-avatar-file', { name: 'me.png', mimeType: 'image/png', buffer: PNG });
  await waitFor(a, () => (document.querySelector('#settings-avatar-preview img') || {}).src?.startsWith('data:image/png'));
  assert.equal(await isShown(a, 'btn-remove-avatar'), true);
  await a.click('.avatar-dec-card[data-frame="neon"]');
  assert.equal(await a.inputValue('#settings-avatar-decoration'), 'neon');
  assert.ok(await a.$eval('#settings-avatar-preview', (e) => e.classList.contains('avatar-frame-neon')));
  await a.fill('#settings-username', 'Xenia');
  await a.fill('#settings-status', 'painting');
  await a.click('#profile-settings-form button[type=submit]');
  await toastWith(a, 'success', 'Profile and banner updated successfully! ✨');
  assert.equal(await a.textContent('#self-username'), 'Xenia');

  // Yuri sees it in the member list, the rows, the reply header and the open card.
  await waitFor(b, () => document.getElementById('pcard-username').textContent === 'Xenia');
  assert.equal(await b.textContent('#pcard-status'), 'painting');
  assert.ok(await b.$eval('#pcard-avatar', (e) => !!e.querySelector('img') && e.classList.contains('avatar-frame-neon')));
  await b.click('#user-profile-panel-modal [data-close-modal]');
  const seen = await b.evaluate((id) => {
    const row = document.querySelector(`#messages-list .message-row[data-sender-id="${id}"]`);
    const member = document.querySelector(`.member-item[data-user-id="${id}"]`);
    return {
      author: row.querySelector('.message-author').textContent,
      avatarImg: (row.querySelector('.message-avatar img') || {}).src || '',
      frame: row.querySelector('.message-avatar').classList.contains('avatar-frame-neon'),
      reply: document.querySelector('#messages-list .message-reply-author').textContent,
      member: member.querySelector('.member-name').textContent,
      memberImg: (member.querySelector('img') || {}).src || '',
      memberFrame: member.querySelector('.user-avatar').classList.contains('avatar-frame-neon'),
    };
  }, aId);
  assert.deepEqual({ ...seen, avatarImg: seen.avatarImg.slice(0, 22), memberImg: seen.memberImg.slice(0, 22) }, {
    author: 'Xenia', avatarImg: 'data:image/png;base64,', frame: true, reply: '@Xenia', member: 'Xenia', memberImg: 'data:image/png;base64,', memberFrame: true,
  });

  // The owner sees every role with boxes on another member's card, none on her own.
  await a.click(`.member-item[data-user-id="${idOf('yuri')}"]`);
  await waitShown(a, 'user-profile-panel-modal');
  assert.deepEqual(await a.$$eval('#pcard-roles-list .profile-role-chip', (cs) => cs.map((c) => [c.textContent, !!c.querySelector('input')])),
    [['Admin', true], ['@everyone', true]]);
  assert.equal(await isShown(a, 'pcard-mod-section'), true);
  // A role change the server refuses leaves its box as the server has it.
  const everyoneBox = '#pcard-roles-list .profile-role-chip:nth-child(2) input';
  assert.equal(await a.isChecked(everyoneBox), true);
  await a.click(everyoneBox);
  await toastWith(a, 'warning', 'Every member holds the @everyone role.');
  assert.equal(await a.isChecked(everyoneBox), true);
  // A granted one shows once the server has it.
  await a.click('#pcard-roles-list .profile-role-chip:nth-child(1) input');
  await waitFor(a, () => document.querySelector('#pcard-roles-list .profile-role-chip:nth-child(1) input').checked);
  assert.ok(srv.memberRoles[idOf('yuri')].includes(`role-admin-${serverId}`));
  await a.click('#user-profile-panel-modal [data-close-modal]');
  await a.click('#user-profile-btn');
  await waitShown(a, 'user-profile-panel-modal');
  assert.equal(await isShown(a, 'pcard-btn-edit'), true);
  assert.equal(await isShown(a, 'pcard-btn-dm'), false);
  assert.deepEqual(await a.$$eval('#pcard-roles-list .profile-role-chip', (cs) => cs.map((c) => [c.textContent, !!c.querySelector('input')])),
    [['Admin', false], ['@everyone', false]]);
  assert.equal(await isShown(a, 'pcard-mod-section'), false);
  await a.click('#pcard-btn-edit');
  await waitShown(a, 'profile-settings-modal');
  // Without a configured Google client id, linking sends nothing and says so.
  assert.equal(await a.textContent('#settings-google-status'), 'Not Linked to Google');
  await a.click('#btn-link-google');
  await waitFor(a, () => document.getElementById('settings-google-status').textContent === 'Google sign-in is not available for this server.');
  assert.equal(await isShown(a, 'google-auth-modal'), false);

  // A change the server refuses is taken back when no confirmation comes.
  await a.fill('#settings-username', 'yuri');
  await a.click('#profile-settings-form button[type=submit]');
  assert.equal(await a.textContent('#self-username'), 'yuri');
  await toastWith(a, 'warning', 'That username is already taken.');
  await waitFor(a, () => [...document.querySelectorAll('#toast-container .toast-item.warning')].some((e) => e.textContent.includes('The server did not confirm your profile change.')), undefined, 30000);
  assert.equal(await a.textContent('#self-username'), 'Xenia');
  assert.equal(await b.textContent(`.member-item[data-user-id="${aId}"] .member-name`), 'Xenia');
  assert.deepEqual(server.controls.emitted('link-google-account'), []);
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('a save sends only what changed; only its own answer confirms it; a pending request ignores other refusals', async () => {
  // A colour stored before colours were checked.
  const zId = (await server.controls.createUser({ username: 'zara', password: 'secret12', bannerColor: 'blue' })).id;
  await server.controls.createUser({ username: 'zed', password: 'secret12' });
  const one = await A.page(null);
  await one.goto(`${server.url}/`);
  await one.evaluate(() => localStorage.clear());
  await one.reload();
  await loginViaUi(one, 'zara');
  const stored = () => server.store.accounts.get(zId);
  const hooked = (page, fn, arg) => waitFor(page, fn, arg);

  // The status changes; the stored colour is left alone and never blocks it.
  await one.click('#user-settings-gear-btn');
  await waitShown(one, 'profile-settings-modal');
  assert.equal(await one.inputValue('#settings-banner-color'), '#5865f2');
  server.controls.clearEmitted();
  await one.fill('#settings-status', 'busy now');
  await one.click('#profile-settings-form button[type=submit]');
  await toastWith(one, 'success', 'Profile and banner updated successfully! ✨');
  assert.deepEqual(server.controls.emitted('update-profile').map((e) => e.args[0]), [{ customStatus: 'busy now' }]);
  assert.equal(stored().customStatus, 'busy now');
  assert.equal(stored().bannerColor, 'blue');
  // A colour the user picks goes out as chosen.
  await one.click('#user-settings-gear-btn');
  await waitShown(one, 'profile-settings-modal');
  await one.$eval('#settings-banner-color', (e) => {
    e.value = '#123456';
    e.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await one.click('#profile-settings-form button[type=submit]');
  await pollUntil(() => stored().bannerColor === '#123456', { what: 'the chosen colour stored' });

  // A second tab's refused save is not confirmed by the first tab's update.
  const two = await A.page();
  await waitShown(two, 'app-container');
  await two.click('#user-settings-gear-btn');
  await waitShown(two, 'profile-settings-modal');
  await two.fill('#settings-username', 'zed');
  await two.click('#profile-settings-form button[type=submit]');
  await toastWith(two, 'warning', 'That username is already taken.');
  await one.click('#user-settings-gear-btn');
  await waitShown(one, 'profile-settings-modal');
  await one.fill('#settings-status', 'from tab one');
  await one.click('#profile-settings-form button[type=submit]');
  await hooked(two, () => window.__chorviaTestHooks.state.currentUser.customStatus === 'from tab one');
  assert.deepEqual((await toasts(two, 'success')).filter((t) => t.includes('Profile and banner updated')), []);
  assert.equal(await two.textContent('#self-username'), 'zara');
  await two.close();

  // A friend request in flight is answered by its own answer, not by another refusal.
  await one.click('#dm-tab-friends');
  await tab(one, 'add');
  server.controls.holdClientEvent('send-friend-request');
  await one.fill('#stage-add-friend-input', 'ZED');
  await one.click('#stage-send-friend-btn');
  await pollUntil(() => server.controls.heldClientEvents('send-friend-request') === 1, { what: 'the request held' });
  server.controls.emitToUser(zId, 'error-msg', 'Something unrelated went wrong.');
  await toastWith(one, 'warning', 'Something unrelated went wrong.');
  assert.equal(await one.textContent('#add-friend-status-msg'), 'Sending friend request to @ZED…');
  server.controls.releaseClientEvent('send-friend-request');
  await waitFor(one, () => document.getElementById('add-friend-status-msg').textContent === 'Friend request sent to @ZED! 🎉');
  assert.deepEqual(A.errors, []);
});

test('every text field, list and text area uses the page font', async () => {
  const a = await freshUser(A, 'fiona');
  await waitShown(a, 'friends-main-stage');
  // The fields drawn by the friends stage too: its search and the add field.
  for (const [name, drawn] of [['all', 'friends-search-filter'], ['add', 'stage-add-friend-input']]) {
    await tab(a, name);
    assert.ok(await a.$(`#${drawn}`) && await a.$('#find-dm-input'), name);
    const odd = await a.evaluate(() => {
      const page = getComputedStyle(document.body).fontFamily;
      return [...document.querySelectorAll('input, textarea, select')]
        .filter((e) => getComputedStyle(e).fontFamily !== page)
        .map((e) => `${e.tagName.toLowerCase()}#${e.id || e.className}: ${getComputedStyle(e).fontFamily}`);
    });
    assert.deepEqual(odd, [], name);
  }
  assert.deepEqual(A.errors, []);
});
