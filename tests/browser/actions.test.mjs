// Two users acting on messages: quick reactions and chips, replies that jump
// to the original, inline edits, deletions, pins and the pinned list, polls
// made in the dialog and voted live, threads with their panel, list, view
// mode and deletion; encrypted rows never edited or shown as ciphertext; and
// hostile records that leave nothing behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, waitShown, isShown } from './helpers.mjs';
import {
  freshUser, createServerViaUi, joinViaUi, sendViaUi, waitForRowText, domTraces, EMIT_SPY_SCRIPT, sentOf, waitToast,
} from './chat-helpers.mjs';

const TEST_HOOKS = 'window.__chorviaTestHooks = {};';
const WAIT = 30000;

let server;
let A;
let B;
before(async () => {
  server = await startServer();
  A = await openBrowser(server, { initScripts: [TEST_HOOKS, EMIT_SPY_SCRIPT] });
  B = await openBrowser(server, { initScripts: [EMIT_SPY_SCRIPT] });
  A.serverUrl = server.url;
  B.serverUrl = server.url;
});
after(async () => {
  await A.close();
  await B.close();
  await server.close();
});

const waitFor = (page, fn, arg, timeout = WAIT) => page.waitForFunction(fn, arg, { timeout });

let n = 0;
// Alice owns a server with #general and #random; Bob is a member.
async function pair() {
  n += 1;
  // A failure of an earlier test does not count again here.
  A.errors.length = 0;
  B.errors.length = 0;
  const a = await freshUser(A, `ann${n}`);
  const serverId = await createServerViaUi(a, `Acts ${n}`);
  const srv = server.controls.server(serverId);
  const general = srv.categories[0].channels[0].id;
  const random = `${serverId}-random`;
  srv.categories[0].channels.push({ id: random, name: 'random', type: 'text', topic: '', isPrivate: false });
  server.controls.broadcastServerUpdate(serverId);
  const b = await freshUser(B, `ben${n}`);
  await joinViaUi(b, srv.inviteCode);
  await waitFor(b, (name) => document.getElementById('sidebar-title').textContent === name, `Acts ${n}`);
  await waitFor(a, (id) => !!document.querySelector(`.channel-item[data-channel-id="${id}"]`), random);
  return {
    a, b, srv, serverId, general, random,
    aId: server.controls.accountByName(`ann${n}`).id, bId: server.controls.accountByName(`ben${n}`).id,
  };
}

const rowIdOf = (page, text) =>
  page.evaluate((t) => {
    const row = [...document.querySelectorAll('#messages-list .message-row')].find((r) => r.querySelector('.message-content') && r.querySelector('.message-content').textContent.includes(t));
    return row ? row.dataset.msgId : null;
  }, text);

// Presses one of a row's action-bar buttons. The bar shows while the pointer
// is over the row; rows that move under it (one above fading out) take the
// pointer away, so the row is hovered again until the press lands.
async function rowAction(page, msgId, action) {
  const button = `[id="msg-${msgId}"] .message-action-bar [data-action="${action}"]`;
  for (let attempt = 1; ; attempt++) {
    await page.hover(`[id="msg-${msgId}"] .message-content`);
    try {
      await page.click(button, { timeout: 2000 });
      return;
    } catch (e) {
      if (attempt >= 10) throw e;
    }
  }
}

async function barTitles(page, msgId) {
  for (let attempt = 1; ; attempt++) {
    await page.hover(`[id="msg-${msgId}"] .message-content`);
    const titles = await page.$$eval(`[id="msg-${msgId}"] .message-action-bar button`, (bs) => bs.map((x) => x.title));
    if (titles.length || attempt >= 10) return titles;
  }
}

const chips = (page, msgId) =>
  page.$$eval(`[id="reactions-${msgId}"] .reaction-chip`, (cs) => cs.map((c) => [c.textContent.trim(), c.classList.contains('active')]));

const noErrors = () => assert.deepEqual([...A.errors, ...B.errors], []);

test('reactions through the picker and chips; a reply quote goes to its original', async () => {
  const { a, b, serverId, general } = await pair();
  await sendViaUi(a, 'react to me');
  await waitForRowText(b, 'react to me');
  const id = await rowIdOf(b, 'react to me');
  await rowAction(b, id, 'react');
  await waitShown(b, 'msg-reaction-popover');
  const placed = await b.evaluate((mid) => {
    const btn = document.querySelector(`[id="msg-${mid}"] [data-action="react"]`).getBoundingClientRect();
    const pop = document.getElementById('msg-reaction-popover');
    return { top: parseFloat(pop.style.top), btnTop: btn.top, left: parseFloat(pop.style.left), btnLeft: btn.left, emoji: [...pop.querySelectorAll('button')].map((x) => x.textContent) };
  }, id);
  assert.deepEqual(placed.emoji, ['👍', '❤️', '🔥', '😂', '🎉', '🚀', '👀', '💯']);
  assert.ok(Math.abs(placed.top - Math.max(0, placed.btnTop - 44)) < 0.01, JSON.stringify(placed));
  assert.ok(Math.abs(placed.left - Math.min(placed.btnLeft, 1280 - 300)) < 0.01, JSON.stringify(placed));
  await b.click('#msg-reaction-popover [data-emoji="🔥"]');
  assert.equal(await isShown(b, 'msg-reaction-popover'), false);
  for (const [p, mine] of [[a, false], [b, true]]) {
    await waitFor(p, (mid) => document.querySelectorAll(`[id="reactions-${mid}"] .reaction-chip`).length === 1, id);
    assert.deepEqual(await chips(p, id), [['🔥 1', mine]]);
  }
  // The chip toggles for whoever presses it.
  await a.click(`[id="reactions-${id}"] .reaction-chip`);
  await waitFor(b, (mid) => document.querySelector(`[id="reactions-${mid}"] .chip-count`)?.textContent === '2', id);
  await waitFor(a, (mid) => document.querySelector(`[id="reactions-${mid}"] .reaction-chip.active`), id);
  await b.click(`[id="reactions-${id}"] .reaction-chip`);
  await waitFor(a, (mid) => document.querySelector(`[id="reactions-${mid}"] .chip-count`)?.textContent === '1', id);
  assert.deepEqual(await chips(a, id), [['🔥 1', true]]);
  await waitFor(b, (mid) => !document.querySelector(`[id="reactions-${mid}"] .reaction-chip.active`), id);
  assert.deepEqual((await sentOf(b, 'toggle-reaction')).at(-1), { serverId, channelId: general, messageId: id, emoji: '🔥', isDm: false, targetId: null });
  // A click elsewhere hides the popover.
  await rowAction(b, id, 'react');
  await waitShown(b, 'msg-reaction-popover');
  await b.click('#chat-header');
  assert.equal(await isShown(b, 'msg-reaction-popover'), false);

  // A reply far below its original: the quote brings the original into view and tints it.
  for (let i = 0; i < 40; i++) server.controls.injectMessage(serverId, general, { id: `filler_${n}_${i}`, senderId: 'usr_ghost', username: 'ghost', text: `filler ${i}` });
  await waitForRowText(b, 'filler 39');
  await rowAction(b, id, 'reply');
  await waitShown(b, 'reply-preview-bar');
  assert.deepEqual([await b.textContent('#reply-preview-author'), await b.textContent('#reply-preview-text')], [`@ann${n}`, 'react to me']);
  await sendViaUi(b, 'my answer');
  await waitForRowText(a, 'my answer');
  const answer = await rowIdOf(a, 'my answer');
  await a.evaluate(() => {
    const box = document.getElementById('messages-container');
    box.scrollTop = box.scrollHeight;
  });
  await a.click(`[id="msg-${answer}"] .message-reply-preview`);
  await waitFor(a, (mid) => {
    const row = document.getElementById(`msg-${mid}`);
    const box = document.getElementById('messages-container').getBoundingClientRect();
    const r = row.getBoundingClientRect();
    return !!row && row.style.backgroundColor === 'rgba(88, 101, 242, 0.25)' && r.top >= box.top && r.bottom <= box.bottom;
  }, id);
  await waitFor(a, (mid) => document.getElementById(`msg-${mid}`)?.style.backgroundColor === '', id);
  noErrors();
});

test('inline edits start from the text as written and arrive for both', async () => {
  const { a, b } = await pair();
  const written = '**bold**, _it_ and a https://example.com/page';
  await sendViaUi(a, written);
  await waitForRowText(b, 'bold');
  const id = await rowIdOf(a, 'bold');
  const content = (p) => p.evaluate((mid) => document.getElementById(`msg-content-${mid}`).innerHTML, id);
  const before = await content(a);
  assert.match(before, /<strong>bold<\/strong>/);
  assert.ok(!(await barTitles(b, id)).includes('Edit Message'), 'only the author may edit');

  await rowAction(a, id, 'edit');
  assert.equal(await a.inputValue(`#msg-content-${id} textarea`), written, 'the box holds the text as written');
  assert.equal(await a.textContent(`#msg-content-${id} .message-edit-hint`), 'escape to cancel • enter to save');
  await a.press(`#msg-content-${id} textarea`, 'Escape');
  assert.equal(await content(a), before, 'cancel puts the content back');

  // Blanks do nothing: the box stays and nothing is sent.
  await rowAction(a, id, 'edit');
  await a.fill(`#msg-content-${id} textarea`, '   \n  ');
  await a.press(`#msg-content-${id} textarea`, 'Enter');
  assert.equal(await a.locator(`#msg-content-${id} textarea`).count(), 1);
  assert.deepEqual(await sentOf(a, 'edit-message'), []);

  await a.fill(`#msg-content-${id} textarea`, 'now *better*');
  await a.press(`#msg-content-${id} textarea`, 'Enter');
  for (const p of [a, b]) {
    await waitFor(p, (mid) => /<em>better<\/em> <span class="message-edited-tag">\(edited\)<\/span>/.test(document.getElementById(`msg-content-${mid}`)?.innerHTML), id);
  }
  assert.deepEqual((await sentOf(a, 'edit-message')).map((p) => p.newText), ['now *better*']);
  // Escape on an edited message keeps its tag.
  const edited = await content(a);
  await rowAction(a, id, 'edit');
  assert.equal(await a.inputValue(`#msg-content-${id} textarea`), 'now *better*');
  await a.press(`#msg-content-${id} textarea`, 'Escape');
  assert.equal(await content(a), edited);
  assert.equal(await a.textContent(`#msg-content-${id} .message-edited-tag`), '(edited)');
  noErrors();
});

test('deletion with its preview; pins with tag, toast, badge and list; jumping to a row not drawn yet', async () => {
  const { a, b, serverId, general, random } = await pair();
  const long = `${'delete me '.repeat(15)}END`;
  await sendViaUi(a, long);
  await waitForRowText(b, 'END');
  const gone = await rowIdOf(a, 'END');
  await rowAction(a, gone, 'delete');
  await waitShown(a, 'confirm-warning-modal');
  assert.equal(await a.textContent('#confirm-modal-title'), 'Delete Message');
  assert.equal(await a.textContent('#confirm-modal-preview'), `"${long.slice(0, 140)}"`);
  await a.click('#confirm-modal-action-btn');
  for (const p of [a, b]) await waitFor(p, (mid) => !document.getElementById(`msg-${mid}`), gone);
  assert.deepEqual((await sentOf(a, 'delete-message')).at(-1), { serverId, channelId: general, messageId: gone, isDm: false, targetId: null });

  await sendViaUi(a, 'pin me please');
  await waitForRowText(b, 'pin me please');
  const pin = await rowIdOf(a, 'pin me please');
  // Bob is not staff: the server refuses and nothing changes.
  await rowAction(b, pin, 'pin');
  await waitToast(b, 'warning', /permission to pin/);
  await rowAction(a, pin, 'pin');
  for (const p of [a, b]) {
    await waitToast(p, 'info', /^Message pinned! 📌$/);
    await waitFor(p, (mid) => document.querySelector(`[id="msg-${mid}"] .message-header .message-pinned-tag`), pin);
    await waitFor(p, () => document.getElementById('pins-count-badge').textContent === '1' && getComputedStyle(document.getElementById('pins-count-badge')).display !== 'none');
    await p.click('#toggle-pins-btn');
    await waitShown(p, 'pinned-messages-popover');
    assert.equal(await p.evaluate(() => document.getElementById('toggle-pins-btn').classList.contains('active')), true);
    assert.deepEqual(await p.$$eval('#pinned-messages-list .pinned-message-card .pinned-card-text', (els) => els.map((e) => e.textContent)), ['pin me please']);
  }
  assert.deepEqual(await barTitles(a, pin), ['Add Reaction', 'Reply', 'Unpin Message', 'Create / Open Thread', 'Edit Message', 'Delete Message']);
  // Unpinning from the list empties it for both.
  await a.click('#pinned-messages-list [data-pin-action="unpin"]');
  for (const p of [a, b]) {
    await waitFor(p, () => document.getElementById('pinned-messages-list').textContent === 'No pinned messages in this conversation yet.');
    await waitFor(p, (mid) => !document.querySelector(`[id="msg-${mid}"] .message-pinned-tag`), pin);
    assert.equal(await isShown(p, 'pins-count-badge'), false);
  }
  // Opening a channel closes the list and clears the button's mark.
  await a.click(`.channel-item[data-channel-id="${random}"]`);
  assert.equal(await isShown(a, 'pinned-messages-popover'), false);
  assert.equal(await a.evaluate(() => document.getElementById('toggle-pins-btn').classList.contains('active')), false);

  // A pin in another channel: its toast, but no row or badge here changes.
  await b.click('#close-pins-btn');
  await sendViaUi(a, 'over in random');
  await waitForRowText(a, 'over in random');
  const elsewhere = (await server.controls.messages(serverId, random)).at(-1).id;
  const tagsBefore = await b.$$eval('#messages-list .message-pinned-tag', (t) => t.length);
  server.controls.togglePin(serverId, random, elsewhere);
  await waitToast(b, 'info', /^Message pinned! 📌$/);
  assert.equal(await b.$$eval('#messages-list .message-pinned-tag', (t) => t.length), tagsBefore);
  assert.equal(await isShown(b, 'pins-count-badge'), false);

  // 300 messages in #general, the oldest pinned: opened from the list while still a shell.
  for (let i = 0; i < 300; i++) {
    server.controls.injectMessage(serverId, general, { id: `h${n}_${i}`, senderId: 'usr_ghost', username: 'ghost', text: `history ${i}`, isPinned: i === 0, pinnedAt: i === 0 ? 1 : null });
  }
  await a.click(`.channel-item[data-channel-id="${general}"]`);
  await waitFor(a, () => document.querySelectorAll('#messages-list .message-row').length >= 300);
  assert.equal(await a.evaluate((id) => document.getElementById(`msg-${id}`).classList.contains('message-shell'), `h${n}_0`), true);
  await a.click('#toggle-pins-btn');
  await waitFor(a, () => document.querySelectorAll('#pinned-messages-list .pinned-message-card').length === 1);
  await a.click('#pinned-messages-list [data-pin-action="jump"]');
  assert.equal(await isShown(a, 'pinned-messages-popover'), false);
  await waitFor(a, (id) => {
    const row = document.getElementById(`msg-${id}`);
    const box = document.getElementById('messages-container').getBoundingClientRect();
    const r = row.getBoundingClientRect();
    return !row.classList.contains('message-shell') && row.classList.contains('flash-highlight') && r.top >= box.top && r.bottom <= box.bottom;
  }, `h${n}_0`);
  assert.equal(await a.textContent(`#msg-content-h${n}_0`), 'history 0');
  assert.equal(await a.evaluate(() => [...document.querySelectorAll('.toast-item')].some((t) => /further up/.test(t.textContent))), false);
  await waitFor(a, (id) => !document.getElementById(`msg-${id}`)?.classList.contains('flash-highlight'), `h${n}_0`);
  noErrors();
});

test('a poll made in the dialog is voted by both and updated live', async () => {
  const { a, b, serverId, general } = await pair();
  await a.click('#create-poll-btn');
  await waitShown(a, 'create-poll-modal');
  await a.fill('#poll-question-input', 'Lunch?');
  await a.fill('#poll-option-1', 'Pizza');
  await a.click('#create-poll-form button[type=submit]');
  await waitToast(a, 'warning', /^Please enter a question and at least 2 options\.$/);
  assert.equal(await isShown(a, 'create-poll-modal'), true, 'the dialog stays');
  await a.fill('#poll-option-2', 'Soup');
  await a.click('#create-poll-form button[type=submit]');
  await waitFor(a, () => getComputedStyle(document.getElementById('create-poll-modal')).display === 'none');
  assert.equal(await a.inputValue('#poll-question-input'), '');
  assert.deepEqual((await sentOf(a, 'send-message')).at(-1), { serverId, channelId: general, text: '', poll: { question: 'Lunch?', options: ['Pizza', 'Soup'] } });
  const card = (p) => p.evaluate(() => {
    const c = document.querySelector('#messages-list .poll-card');
    return c && { q: c.querySelector('.poll-question').textContent, options: [...c.querySelectorAll('.poll-option-btn')].map((o) => [o.querySelector('.poll-option-label').textContent, o.querySelector('.poll-option-share').textContent, o.classList.contains('voted')]), footer: c.querySelector('.poll-footer').textContent };
  });
  for (const p of [a, b]) await waitFor(p, () => !!document.querySelector('#messages-list .poll-card'));
  assert.deepEqual(await card(b), { q: '📊 Lunch?', options: [['Pizza', '0% (0)', false], ['Soup', '0% (0)', false]], footer: '0 total votes • Click an option to vote' });
  const vote = (p, label) => p.click(`#messages-list .poll-option-btn:has-text("${label}")`);
  const footerIs = (p, text) => waitFor(p, (t) => document.querySelector('#messages-list .poll-footer')?.textContent === t, text);

  await vote(a, 'Pizza');
  for (const p of [a, b]) await footerIs(p, '1 total vote • Click an option to vote');
  assert.deepEqual((await card(a)).options, [['✅ Pizza', '100% (1)', true], ['Soup', '0% (0)', false]]);
  assert.deepEqual((await card(b)).options, [['Pizza', '100% (1)', false], ['Soup', '0% (0)', false]]);
  await vote(b, 'Soup');
  for (const p of [a, b]) await footerIs(p, '2 total votes • Click an option to vote');
  assert.deepEqual((await card(b)).options, [['Pizza', '50% (1)', false], ['✅ Soup', '50% (1)', true]]);
  // The same option again takes the vote back; another moves it.
  await vote(b, 'Soup');
  await footerIs(a, '1 total vote • Click an option to vote');
  await vote(a, 'Soup');
  for (const p of [a, b]) await waitFor(p, () => document.querySelector('#messages-list .poll-option-btn:last-child .poll-option-share')?.textContent === '100% (1)');
  assert.deepEqual((await card(a)).options, [['Pizza', '0% (0)', false], ['✅ Soup', '100% (1)', true]]);
  const msgId = (await server.controls.messages(serverId, general)).at(-1).id;
  assert.deepEqual((await sentOf(a, 'vote-poll')).at(-1), { serverId, channelId: general, messageId: msgId, optionId: 'opt_2' });
  // Switching away and back draws the poll from the cache as it stands.
  await b.click('.channel-item[data-channel-id$="-random"]');
  await b.click(`.channel-item[data-channel-id="${general}"]`);
  assert.deepEqual((await card(b)).options, [['Pizza', '0% (0)', false], ['Soup', '100% (1)', false]]);
  // /poll with a question alone opens the dialog with it.
  await sendViaUi(b, '/poll Dinner?');
  await waitShown(b, 'create-poll-modal');
  assert.equal(await b.inputValue('#poll-question-input'), 'Dinner?');
  assert.equal(await b.inputValue('#chat-input'), '');
  await b.click('#create-poll-modal .btn-cancel');
  noErrors();
});

test('a thread: cards, replies live in the open panel, the list, view mode and deletion', async () => {
  const { a, b, general, random } = await pair();
  const text31 = 'abcdefghijklmnopqrstuvwxyz01234';
  await sendViaUi(a, text31);
  await waitForRowText(b, text31);
  const root = await rowIdOf(a, text31);
  await rowAction(a, root, 'thread');
  await waitShown(a, 'thread-sidebar-panel');
  const cardText = (p) => p.evaluate((id) => {
    const c = document.querySelector(`[id="msg-${id}"] .message-thread-card`);
    return c ? c.textContent : null;
  }, root);
  for (const p of [a, b]) await waitFor(p, (id) => !!document.querySelector(`[id="msg-${id}"] .message-thread-card`), root);
  for (const p of [a, b]) assert.equal(await cardText(p), `🧵 ${text31.slice(0, 30)}... • 0 replies View Thread ›`);
  await waitFor(a, (t) => document.getElementById('thread-panel-name').textContent === t, `${text31.slice(0, 30)}...`);
  assert.equal(await a.textContent('#thread-panel-sub'), `Started by @ann${n}`);
  assert.match(await a.textContent('#thread-pinned-starter-card'), new RegExp(`📌 PINNED THREAD STARTER.*ann${n}.*${text31}`, 's'));
  assert.equal(await isShown(a, 'delete-thread-btn'), true);

  // Bob opens it from the card and replies; Alice's open panel shows the reply.
  await b.click(`[id="msg-${root}"] .message-thread-card`);
  await waitShown(b, 'thread-sidebar-panel');
  await waitFor(b, (t) => document.getElementById('thread-panel-name').textContent === t, `${text31.slice(0, 30)}...`);
  assert.equal(await isShown(b, 'delete-thread-btn'), false, 'neither author nor staff');
  assert.equal(await b.getAttribute('#thread-chat-input', 'placeholder'), 'Send a message in thread...');
  await b.fill('#thread-chat-input', 'first reply');
  await b.press('#thread-chat-input', 'Enter');
  for (const p of [a, b]) {
    await waitFor(p, () => [...document.querySelectorAll('#thread-messages-list .thread-reply-row')].map((r) => r.querySelector('.message-content')?.textContent).join('|') === 'first reply');
    await waitFor(p, (id) => /• 1 reply View/.test(document.querySelector(`[id="msg-${id}"] .message-thread-card`)?.textContent), root);
  }
  assert.equal(await b.inputValue('#thread-chat-input'), '');
  assert.match(await a.textContent('#thread-messages-list .thread-reply-row .message-author'), new RegExp(`ben${n}`));

  // The channel's thread list.
  await b.click('#toggle-threads-btn');
  await waitShown(b, 'threads-list-popover');
  const entry = await b.evaluate(() => [...document.querySelectorAll('#channel-threads-list .thread-list-card')].map((c) => ({
    name: c.querySelector('.thread-list-name').textContent,
    count: c.querySelector('.thread-list-count').textContent,
    root: c.querySelector('.thread-list-root').textContent,
    by: c.querySelector('.thread-list-by').textContent,
    buttons: [...c.querySelectorAll('button')].map((x) => x.textContent),
  })));
  assert.deepEqual(entry, [{ name: `🧵 ${text31.slice(0, 30)}...`, count: '1 reply', root: text31, by: `Started by @ann${n}`, buttons: ['Open Thread'] }]);
  await b.click('#channel-threads-list [data-thread-action="open"]');
  assert.equal(await isShown(b, 'threads-list-popover'), false);
  await waitShown(b, 'thread-sidebar-panel');
  await a.click('#toggle-threads-btn');
  await waitFor(a, () => [...document.querySelectorAll('#channel-threads-list button')].map((x) => x.textContent).join() === 'Open Thread,Delete');
  await a.click('#close-threads-list-btn');

  // The same channel again keeps the panel; another channel closes it.
  await a.click(`.channel-item[data-channel-id="${general}"]`);
  assert.equal(await isShown(a, 'thread-sidebar-panel'), true);
  await a.click(`.channel-item[data-channel-id="${random}"]`);
  assert.equal(await isShown(a, 'thread-sidebar-panel'), false);
  await a.click(`.channel-item[data-channel-id="${general}"]`);

  // The view mode survives a reload.
  await a.click(`[id="msg-${root}"] .message-thread-card`);
  await waitShown(a, 'thread-sidebar-panel');
  assert.equal(await a.getAttribute('#toggle-thread-view-mode-btn', 'title'), 'Expand Thread (Fullscreen View)');
  await a.click('#toggle-thread-view-mode-btn');
  assert.equal(await a.evaluate(() => document.getElementById('thread-sidebar-panel').classList.contains('fullscreen-mode')), true);
  assert.deepEqual([await a.textContent('#toggle-thread-view-mode-btn'), await a.getAttribute('#toggle-thread-view-mode-btn', 'title')], ['⧉', 'Dock Thread (Side-by-side View)']);
  await a.reload();
  await waitShown(a, 'app-container');
  await waitFor(a, (id) => !!document.querySelector(`[id="msg-${id}"] .message-thread-card`), root);
  await a.click(`[id="msg-${root}"] .message-thread-card`);
  await waitShown(a, 'thread-sidebar-panel');
  assert.equal(await a.evaluate(() => document.getElementById('thread-sidebar-panel').classList.contains('fullscreen-mode')), true);
  await a.click('#toggle-thread-view-mode-btn');
  assert.equal(await a.evaluate(() => localStorage.getItem('chorvia_thread_mode')), 'docked');

  // Alice deletes it: Bob's open panel closes with the toast, the cards go.
  await waitShown(b, 'thread-sidebar-panel');
  await a.click('#delete-thread-btn');
  await waitShown(a, 'confirm-warning-modal');
  assert.deepEqual([await a.textContent('#confirm-modal-title'), await a.textContent('#confirm-modal-action-btn')], ['Delete Thread', 'Delete Thread']);
  await a.click('#confirm-modal-action-btn');
  for (const p of [a, b]) {
    await waitToast(p, 'info', /^Thread was deleted\. 🗑️$/);
    await waitFor(p, () => getComputedStyle(document.getElementById('thread-sidebar-panel')).display === 'none');
    await waitFor(p, (id) => !document.querySelector(`[id="msg-${id}"] .message-thread-card`), root);
  }
  noErrors();
});

test('a slow answer for the thread left behind does not overwrite the open one; thread mode opens the panel', async () => {
  const { a, b, aId } = await pair();
  await sendViaUi(a, '/thread [First] one');
  await sendViaUi(a, '/thread [Second] two');
  await waitFor(a, () => document.querySelectorAll('#messages-list .message-thread-card').length === 2);
  // The thread-starter's own sends opened the panel and asked for its data;
  // Alice's next message comes back behind those answers.
  await sendViaUi(a, 'before the race');
  await waitForRowText(a, 'before the race');
  await a.click('#close-thread-panel-btn');
  const [first, second] = await a.$$eval('#messages-list .message-row', (rows) => rows.filter((r) => r.querySelector('.message-thread-card')).map((r) => r.dataset.msgId));
  const hold = server.controls.holdNextEvent(aId, 'thread-data');
  await a.click(`[id="msg-${first}"] .message-thread-card`);
  await hold.held;
  await a.click(`[id="msg-${second}"] .message-thread-card`);
  await waitFor(a, () => document.getElementById('thread-panel-name').textContent === 'Second' && document.getElementById('thread-starter-body').textContent.includes('two'));
  hold.release();
  // A message sent after the release reaches Alice behind the slow answer.
  await sendViaUi(b, 'after the slow answer');
  await waitForRowText(a, 'after the slow answer');
  assert.equal(await a.textContent('#thread-panel-name'), 'Second');
  assert.match(await a.textContent('#thread-starter-body'), /two/);
  assert.doesNotMatch(await a.textContent('#thread-starter-body'), /one/);

  // Composer thread mode: the banner, the title, and the panel for the sender only.
  await a.click('#close-thread-panel-btn');
  await b.click('#close-thread-panel-btn').catch(() => {});
  await a.click('#toggle-thread-draft-btn');
  await waitShown(a, 'thread-draft-banner');
  assert.equal(await a.evaluate(() => document.activeElement.id), 'thread-draft-name-input');
  assert.equal(await a.evaluate(() => document.getElementById('toggle-thread-draft-btn').classList.contains('thread-active')), true);
  assert.deepEqual([await a.getAttribute('#thread-draft-name-input', 'placeholder'), await a.getAttribute('#thread-draft-name-input', 'maxlength')], ['Thread Title (Optional)', '50']);
  await a.fill('#thread-draft-name-input', 'Plan');
  await sendViaUi(a, 'what do we do');
  await waitShown(a, 'thread-sidebar-panel');
  await waitFor(a, () => document.getElementById('thread-panel-name').textContent === 'Plan');
  assert.equal(await isShown(a, 'thread-draft-banner'), false);
  assert.equal(await a.evaluate(() => document.getElementById('toggle-thread-draft-btn').classList.contains('thread-active')), false);
  await waitForRowText(b, 'what do we do');
  assert.equal(await isShown(b, 'thread-sidebar-panel'), false);
  // The banner's cancel leaves thread mode.
  await a.click('#toggle-thread-draft-btn');
  await a.fill('#thread-draft-name-input', 'dropped');
  await a.click('#cancel-thread-draft-btn');
  assert.equal(await isShown(a, 'thread-draft-banner'), false);
  assert.equal(await a.inputValue('#thread-draft-name-input'), '');
  noErrors();
});

test('a long thread: the newest replies drawn at once, older ones as they come into view', async () => {
  const { a, serverId, general } = await pair();
  const root = server.controls.injectMessage(serverId, general, { id: `long_${n}`, senderId: 'usr_ghost', username: 'ghost', text: 'long thread', hasThread: true, threadName: 'Long' });
  const replies = Array.from({ length: 150 }, (_, i) => ({ id: `lr_${n}_${i}`, senderId: 'usr_ghost', username: 'ghost', text: `reply **${i}**`, timestamp: 1700000000000 + i }));
  server.controls.injectThread(serverId, general, root.id, { threadMeta: { name: 'Long', creatorUsername: 'ghost' }, replies });
  await waitFor(a, (id) => !!document.querySelector(`[id="msg-${id}"] .message-thread-card`), root.id);
  await a.click(`[id="msg-${root.id}"] .message-thread-card`);
  await waitFor(a, () => document.querySelectorAll('#thread-messages-list .thread-reply-row').length === 150);
  const state = () => a.evaluate(() => {
    const area = document.getElementById('thread-messages-scroll-area').getBoundingClientRect();
    const rows = [...document.querySelectorAll('#thread-messages-list .thread-reply-row')];
    const inView = rows.filter((r) => {
      const b = r.getBoundingClientRect();
      return b.bottom > area.top && b.top < area.bottom;
    });
    return { inView: inView.length, blank: inView.filter((r) => r.classList.contains('reply-shell')).length, first: rows[0].textContent, last: rows.at(-1).textContent };
  });
  await waitFor(a, () => {
    const area = document.getElementById('thread-messages-scroll-area');
    return area.scrollTop > 0 && Math.abs(area.scrollTop + area.clientHeight - area.scrollHeight) < 2;
  });
  let v = await state();
  assert.ok(v.inView > 0 && v.blank === 0, JSON.stringify(v));
  assert.match(v.last, /reply 149/);
  assert.equal(v.first, '', 'the oldest reply waits');
  await a.evaluate(() => {
    document.getElementById('thread-messages-scroll-area').scrollTop = 0;
  });
  await waitFor(a, () => !document.querySelector('#thread-messages-list .thread-reply-row').classList.contains('reply-shell'));
  v = await state();
  assert.equal(v.blank, 0);
  assert.match(v.first, /ghost.*reply 0$/s);
  assert.equal(await a.evaluate(() => document.querySelector('#thread-messages-list .thread-reply-row strong').textContent), '0');
  noErrors();
});

// A stand-in for the encryption feature: "E2EEv1:<mode>:<iv>:<base64 text>"
// decrypts to the text, except a payload of "LOCKED", which never does.
const FAKE_CRYPTO = () => {
  const hooks = window.__chorviaTestHooks;
  window.__edits = [];
  hooks.provideFeature('decryptMessageDOMAsync', (id, text) => {
    const body = String(text).split(':')[3] || '';
    if (body === 'TE9DS0VE') return;
    const plain = decodeURIComponent(escape(atob(body)));
    const el = document.getElementById(`msg-content-${id}`);
    if (el) el.textContent = plain;
    hooks.callFeature('setDecryptedRowText', id, plain);
  });
  hooks.provideFeature('encryptEditForMessage', (text, ctx) => {
    window.__edits.push(ctx);
    return Promise.resolve(`E2EEv1:${ctx.mode}:aXY=:${btoa(unescape(encodeURIComponent(text)))}`);
  });
  hooks.provideFeature('encryptOutgoingMessageIfEnabled', (text) => Promise.resolve(`E2EEv1:auto:aXY=:${btoa(unescape(encodeURIComponent(text)))}`));
};
const sealed = (text, mode = 'auto') => `E2EEv1:${mode}:aXY=:${Buffer.from(text).toString('base64')}`;

test('encrypted rows: edits start from the decrypted text and leave encrypted; ciphertext is never shown', async () => {
  const { a, b, serverId, general, aId } = await pair();
  await a.evaluate(FAKE_CRYPTO);
  const open = server.controls.injectMessage(serverId, general, { id: `enc_${n}`, senderId: aId, username: `ann${n}`, text: sealed('secret **plan**', 'custom') });
  const locked = server.controls.injectMessage(serverId, general, { id: `lock_${n}`, senderId: aId, username: `ann${n}`, text: 'E2EEv1:auto:aXY=:TE9DS0VE' });
  await waitFor(a, (id) => document.getElementById(`msg-content-${id}`)?.textContent === 'secret **plan**', open.id);
  await rowAction(a, locked.id, 'edit');
  await waitToast(a, 'info', /cannot be edited until it has been decrypted/);
  assert.equal(await a.locator(`#msg-content-${locked.id} textarea`).count(), 0);

  await rowAction(a, open.id, 'edit');
  assert.equal(await a.inputValue(`#msg-content-${open.id} textarea`), 'secret **plan**');
  await a.fill(`#msg-content-${open.id} textarea`, 'new plan');
  await a.press(`#msg-content-${open.id} textarea`, 'Enter');
  await waitFor(a, (id) => document.getElementById(`msg-content-${id}`)?.textContent === 'new plan', open.id);
  const stored = server.controls.messages(serverId, general).find((m) => m.id === open.id).text;
  assert.equal(stored, sealed('new plan', 'custom'), 'the server holds the edit encrypted in the message mode');
  assert.deepEqual(await a.evaluate(() => window.__edits.map((e) => [e.mode, e.serverId, e.isDm])), [['custom', serverId, false]]);

  // Reply bar, reply quote, pinned card, thread name and list never show the payload.
  await rowAction(b, open.id, 'reply');
  assert.equal(await b.textContent('#reply-preview-text'), '🔒 Encrypted message');
  await sendViaUi(b, 'replying to a secret');
  await waitForRowText(a, 'replying to a secret');
  await rowAction(a, open.id, 'pin');
  await rowAction(a, open.id, 'thread');
  for (const p of [a, b]) {
    await waitFor(p, (id) => /🔒 Encrypted thread/.test((document.querySelector(`[id="msg-${id}"] .message-thread-card`) || {}).textContent || ''), open.id);
    await p.click('#toggle-pins-btn');
    await waitFor(p, () => document.querySelector('#pinned-messages-list .pinned-card-text') && document.querySelector('#pinned-messages-list .pinned-card-text').textContent === '🔒 Encrypted message');
    await p.click('#toggle-threads-btn');
    await waitFor(p, () => document.querySelector('#channel-threads-list .thread-list-root') && document.querySelector('#channel-threads-list .thread-list-root').textContent === '🔒 Encrypted message');
    await p.click(`[id="msg-${open.id}"] .message-thread-card`);
    await waitFor(p, () => document.getElementById('thread-starter-body').textContent.includes('🔒 Encrypted message'));
    assert.doesNotMatch(await p.evaluate(() => document.body.innerText), /E2EEv1/);
  }
  // The composer names a thread it sends encrypted without its words.
  await a.click('#toggle-thread-draft-btn');
  await sendViaUi(a, 'our secret thread');
  await waitFor(a, () => window.__sent.some((s) => s.event === 'send-message' && s.payload.isThreadStarter));
  const starter = (await sentOf(a, 'send-message')).find((p) => p.isThreadStarter);
  assert.deepEqual([starter.threadName, starter.text.startsWith('E2EEv1:')], ['🔒 Encrypted thread', true]);
  noErrors();
});

test('hostile pins, polls, reactions and threads execute nothing and leave no trace', async () => {
  const { a, b, serverId, general, bId } = await pair();
  const X = (k) => `<img src=x onerror="window.__pwned=${k}">`;
  const js = (k) => `javascript:window.__pwned=${k}`;
  const evilColor = 'red;background:url(javascript:window.__pwned=1)';
  const cipher = 'E2EEv1:auto:"><img src=x onerror=window.__pwned=2>:Y2lwaGVy';
  const fixtures = [
    { id: `hp_${n}`, senderId: 'usr_ghost', username: X(3), avatarUrl: js(4), color: evilColor, text: X(5), isPinned: true, pinnedAt: 1 },
    { id: `hc_${n}`, senderId: 'usr_ghost', username: X(6), avatarUrl: 'data:text/html,<script>window.__pwned=7</script>', color: 'expression(alert(1))', text: cipher, isPinned: true, hasThread: true, threadName: X(8), threadRepliesCount: 1 },
    { id: `hq_${n}`, senderId: 'usr_ghost', username: 'g', text: '', poll: { question: X(9), options: [{ id: '"><b onclick=x>', text: X(10), votes: [bId, '"><b>'] }, { id: X(11), text: X(12), votes: [] }] } },
    { id: `hr_${n}`, senderId: 'usr_ghost', username: 'g', text: 'r', reactions: { [X(13)]: [bId], '"><b onclick=x>': ['x'] } },
    { id: `ht_${n}`, senderId: 'usr_ghost', username: 'g', text: X(14), hasThread: true, threadName: '"><svg onload=window.__pwned=15>' },
  ];
  for (const f of fixtures) server.controls.injectMessage(serverId, general, f);
  server.controls.injectThread(serverId, general, `hc_${n}`, {
    threadMeta: { name: X(16), creatorId: 'usr_ghost', creatorUsername: X(17) },
    replies: [
      { id: '"><b>', senderId: 'usr_ghost', username: X(18), avatarUrl: js(19), color: evilColor, text: X(20), attachment: { name: X(21), type: 'image/png', dataUrl: js(22) } },
      { id: 'r2', senderId: 'usr_ghost', username: 'g', text: cipher, attachment: { name: 'x', type: 'image/svg+xml', dataUrl: 'data:image/svg+xml,<svg onload="window.__pwned=23"></svg>' } },
    ],
  });
  server.controls.injectThread(serverId, general, `ht_${n}`, { threadMeta: { name: X(24), creatorUsername: X(25) }, replies: [] });
  for (const p of [a, b]) await waitFor(p, (k) => document.querySelectorAll('#messages-list .message-row').length === k, fixtures.length);
  // Use everything: lists, panels, votes, chips, the reply bar.
  for (const p of [a, b]) {
    await p.click('#toggle-pins-btn');
    await waitFor(p, () => document.querySelectorAll('#pinned-messages-list .pinned-message-card').length === 2);
    assert.deepEqual(await p.$$eval('#pinned-messages-list .pinned-message-card', (cs) => cs.map((c) => c.getAttribute('style')).filter(Boolean)), []);
    assert.deepEqual(await p.$$eval('#pinned-messages-list img', (is) => is.map((i) => i.getAttribute('src'))), []);
    await p.click('#toggle-threads-btn');
    await waitFor(p, () => document.querySelectorAll('#channel-threads-list .thread-list-card').length === 2);
    for (const id of [`hc_${n}`, `ht_${n}`]) {
      await p.click(`[id="msg-${id}"] .message-thread-card`);
      await waitFor(p, (t) => document.getElementById('thread-panel-name').textContent === t, id === `hc_${n}` ? X(16) : X(24));
    }
    await p.click(`[id="msg-hc_${n}"] .message-thread-card`);
    await waitFor(p, () => document.querySelectorAll('#thread-messages-list .thread-reply-row').length === 2);
    assert.equal(await p.textContent('#thread-panel-sub'), `Started by @${X(17)}`);
    assert.deepEqual(await p.$$eval('#thread-sidebar-panel img', (is) => is.map((i) => i.getAttribute('src'))), []);
    // Every option and chip pressed before any answer redraws them.
    await p.evaluate(() => document.querySelectorAll('#messages-list .poll-option-btn, #messages-list .reaction-chip').forEach((el) => el.click()));
    await rowAction(p, `hc_${n}`, 'reply');
    assert.equal(await p.textContent('#reply-preview-text'), '🔒 Encrypted message');
    await p.click('#cancel-reply-btn');
  }
  // The odd option id and emoji went to the server as data.
  const votes = await sentOf(b, 'vote-poll');
  assert.deepEqual(votes.map((v) => v.optionId), ['"><b onclick=x>', X(11)]);
  assert.deepEqual((await sentOf(b, 'toggle-reaction')).map((r) => r.emoji), [X(13), '"><b onclick=x>']);
  for (const p of [a, b]) {
    assert.deepEqual(await domTraces(p), { found: [], pwned: undefined });
    const text = await p.evaluate(() => document.body.innerText);
    assert.doesNotMatch(text, /E2EEv1/);
    for (const k of [9, 10, 12, 16, 18, 20]) assert.ok(text.includes(X(k)), `text of ${k} shown`);
  }
  noErrors();
});
