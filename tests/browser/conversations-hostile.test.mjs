// Hostile records in conversations, groups, friend lists and profiles: names,
// statuses, bios and descriptions holding markup, script and quote-breaking
// image addresses, CSS in colours, an SVG renamed .png. They render as text,
// nothing runs, and no request leaves the test server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, waitShown, pollUntil } from './helpers.mjs';
import { freshUser, waitForRowText, domTraces } from './chat-helpers.mjs';

const TEST_HOOKS = 'window.__chorviaTestHooks = {};';
const X = (n) => `<img src=x onerror="window.__pwned=${n}">`;
const js = (n) => `javascript:window.__pwned=${n}`;
const CSS = 'red;background:url(javascript:window.__pwned=99)';
const SVG = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" onload="window.__pwned=98"><rect width="9" height="9"/></svg>');

let server;
let A;
before(async () => {
  server = await startServer();
  A = await openBrowser(server, { initScripts: [TEST_HOOKS] });
  A.serverUrl = server.url;
});
after(async () => {
  await A.close();
  await server.close();
});

async function waitFor(page, fn, arg, timeout = 15000) {
  await page.waitForFunction(fn, arg, { timeout });
}


test('hostile conversation, group, friend and profile records render as text and run nothing', async () => {
  // A quote-breaking address on the test server itself, so that loading it stays local.
  const breakout = (n) => `${server.url}/x${n}.png") ; background-color: red ; background-repeat: space ; ("`;
  const a = await freshUser(A, 'victim');
  const me = server.controls.accountByName('victim').id;
  const evil = await server.controls.createUser({
    username: X(1), password: 'secret12', customStatus: X(2), bio: `${X(3)}\n"><script>window.__pwned=4</script>`,
    avatarUrl: js(5), bannerUrl: breakout(6), color: CSS, bannerColor: CSS, avatarDecoration: '"><b class=x>', globalBadges: [X(7), 'CREATOR'],
  });
  const evil2 = await server.controls.createUser({ username: `"'><svg onload=window.__pwned=8>`, avatarUrl: breakout(9), color: 'url(javascript:x)' });
  server.controls.makeFriends(me, evil.id);
  server.controls.addFriendRequest(evil2.id, me);
  const group = server.controls.createGroup(evil.id, [me, evil2.id], {
    name: X(10), description: `${X(11)}</div><script>window.__pwned=12</script>`, avatarUrl: breakout(13), bannerUrl: js(14), color: CSS,
  });
  server.controls.injectDm(evil.id, me, {
    username: X(15), text: X(16), color: CSS, avatarUrl: js(17), avatarDecoration: '"><b>',
    replyTo: { id: '"><b>', senderId: '"><img src=x onerror=window.__pwned=18>', username: X(19), text: X(20) },
  });
  server.controls.injectDm(evil.id, group.id, { username: X(21), text: 'group hello', p2pFile: { name: X(22), size: '"><b>' } });

  // Hostile list entries straight from the server, beside the real ones.
  await a.click('#nav-dms');
  await waitFor(a, () => document.querySelectorAll('#dm-conversations-list .dm-conversation-item').length === 2);
  server.controls.emitToUser(me, 'dm-threads', [
    { id: evil.id, username: X(23), avatarUrl: breakout(24), color: CSS, customStatus: X(25), isOnline: '"><b>', hasActiveCall: true, activeCallCount: '"><b>',
      lastMessage: { text: '', p2pFile: { name: X(26) } } },
    { id: group.id, isGroup: true, name: X(27), username: X(28), members: [{ id: '"><b>', username: X(29), avatarUrl: js(30) }], membersCount: X(31),
      avatarUrl: js(32), bannerUrl: breakout(33), lastMessage: { text: 'E2EEv1:"><img src=x onerror=window.__pwned=34>:x' } },
    { id: '"><img src=x onerror=window.__pwned=35>', username: X(36), avatarUrl: 'data:image/svg+xml,<svg onload="window.__pwned=37"/>' },
    { nothing: X(38) },
    null,
  ]);
  await waitFor(a, () => document.querySelectorAll('#dm-conversations-list .dm-conversation-item').length === 3);
  const names = await a.$$eval('#dm-conversations-list .dm-conv-name', (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, [X(23), X(27), X(36)]);
  assert.match(await a.textContent('#dm-conversations-list'), /🔒 Encrypted Message/);

  // The one-to-one conversation: header, welcome box, profile panel and the message rows.
  await a.click('#dm-conversations-list .dm-conversation-item:first-child');
  await waitForRowText(a, X(16));
  await waitFor(a, (n) => document.getElementById('active-channel-name').textContent === n, X(1));
  assert.equal(await a.textContent('#members-list .dm-profile-bio'), `${X(3)}\n"><script>window.__pwned=4</script>`);
  assert.equal(await a.textContent('#messages-list .message-reply-author'), `@${X(19)}`);
  // The group: banner, member panel, settings dialog.
  await a.click('#dm-conversations-list .dm-conversation-item:nth-child(2)');
  await waitForRowText(a, 'group hello');
  await waitShown(a, 'dm-group-chat-banner');
  assert.equal(await a.textContent('#dm-group-chat-banner .dm-group-banner-desc'), `${X(11)}</div><script>window.__pwned=12</script>`);
  await a.click('#dm-group-settings-btn');
  await waitShown(a, 'dm-group-settings-modal');
  assert.equal(await a.inputValue('#group-settings-name'), X(10));
  // An SVG renamed .png is refused before anything is sent.
  server.controls.clearEmitted();
  await a.setInputFiles('#group-settings-icon-file', { name: 'icon.png', mimeType: 'image/png', buffer: SVG });
  await waitFor(a, () => [...document.querySelectorAll('#toast-container .toast-item.error')].some((e) => e.textContent.includes('Only PNG, JPEG, GIF or WebP images can be used.')));
  await a.click('#btn-save-group-settings');
  await waitFor(a, () => [...document.querySelectorAll('#toast-container .toast-item.success')].some((e) => e.textContent.includes('Group settings updated!')));
  // The update reaches the server without the refused image.
  await pollUntil(() => server.controls.emitted('update-dm-group').length === 1, { what: 'the group update at the server', interval: 20 });
  const sent = server.controls.emitted('update-dm-group');
  assert.equal(sent[0].args[0].avatarData, null);
  // The other user's card, from the group's member panel.
  await a.click(`.dm-group-member[data-user-id="${evil.id}"]`);
  await waitShown(a, 'user-profile-panel-modal');
  assert.equal(await a.textContent('#pcard-username'), X(1));
  assert.equal(await a.textContent('#pcard-status'), X(2));
  await a.click('#user-profile-panel-modal [data-close-modal]');

  // The friends stage on every tab, and a hostile request in the pop-up.
  await a.click('#dm-tab-friends');
  await waitShown(a, 'friends-main-stage');
  for (const t of ['all', 'pending', 'blocked', 'add', 'online']) await a.click(`.friends-tab-pill[data-tab="${t}"]`);
  server.controls.emitToUser(me, 'friend-request-received', { fromUser: { id: '"><b>', username: X(39), avatarUrl: breakout(40) } });
  await waitShown(a, 'incoming-friend-request-modal');
  assert.equal(await a.textContent('#incoming-friend-username'), `@${X(39)}`);
  await a.click('#btn-decline-friend-prompt');
  // A hostile profile update for a user on screen.
  await a.click('.friends-tab-pill[data-tab="all"]');
  await a.click('#friends-stage-body .friend-row-main');
  await waitFor(a, () => document.querySelectorAll('#messages-list .message-row').length === 1);
  server.controls.emitToUser(me, 'user-profile-updated', {
    userId: evil.id, username: X(41), avatarUrl: breakout(42), avatarDecoration: 'neon x', bannerUrl: js(43), bannerColor: CSS, bio: X(44), customStatus: X(45), globalBadges: [X(46)],
  });
  await waitFor(a, (n) => document.querySelector('#messages-list .message-author').textContent === n, X(41));
  assert.equal(await a.$eval('#messages-list .message-avatar', (e) => [...e.classList].filter((c) => c.startsWith('avatar-frame-')).length), 0);

  // The own settings: an SVG renamed .png is refused as an avatar too.
  await a.click('#user-settings-gear-btn');
  await waitShown(a, 'profile-settings-modal');
  await a.evaluate(() => {
    window.__refusals = 0;
    new MutationObserver((changes) => {
      for (const c of changes) {
        for (const n of c.addedNodes) if (n.textContent.includes('Only PNG, JPEG, GIF or WebP images can be used.')) window.__refusals += 1;
      }
    }).observe(document.getElementById('toast-container'), { childList: true });
  });
  await a.setInputFiles('#settings-avatar-file', { name: 'me.png', mimeType: 'image/png', buffer: SVG });
  await waitFor(a, () => window.__refusals === 1);
  assert.equal(await a.$('#settings-avatar-preview img'), null);

  const traces = await domTraces(a);
  assert.deepEqual(traces, { found: [], pwned: undefined });
  // Quote-breaking addresses stay inside one background image: no property of their own.
  const props = await a.evaluate(() => [...document.querySelectorAll('[style]')]
    .filter((e) => e.style.backgroundImage.includes('.png'))
    .map((e) => [...e.style].filter((p) => !['background-image', 'background-color'].includes(p))));
  assert.ok(props.length >= 1, "the addresses are on screen");
  assert.deepEqual(props.flat(), []);
  assert.deepEqual(A.errors, []);
  assert.deepEqual(A.blocked, []);
});
