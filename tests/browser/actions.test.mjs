// Two users acting on messages: quick reactions and chips, replies that jump
// to the original, inline edits, deletions, pins and the pinned list, polls
// made in the dialog and voted live; encrypted rows are edited only from
// their decrypted text and never shown as ciphertext.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, isShown } from './helpers.mjs';
import { sendViaUi, waitForRowText, sentOf, waitToast } from './chat-helpers.mjs';
import { twoUserSuite, waitFor, rowIdOf, rowAction, barTitles } from './action-helpers.mjs';

const suite = twoUserSuite('Acts');

const chips = (page, msgId) =>
  page.$$eval(`[id="reactions-${msgId}"] .reaction-chip`, (cs) => cs.map((c) => [c.textContent.trim(), c.classList.contains('active')]));

test('reactions through the picker and chips; a reply quote goes to its original', async () => {
  const { a, b, serverId, general, n } = await suite.pair();
  const { server } = suite;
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
  assert.deepEqual([await b.textContent('#reply-preview-author'), await b.textContent('#reply-preview-text')], [`@ann${n}`, '🔒 Encrypted message'], 'an encrypted text is never quoted in clear');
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
  suite.noErrors();
});


test('inline edits start from the text as written and arrive for both', async () => {
  const { a, b } = await suite.pair();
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
  const edits = (await sentOf(a, 'edit-message')).map((p) => p.newText);
  assert.equal(edits.length, 1);
  assert.match(edits[0], /^E2EEv1:auto:/, 'the edit of an encrypted message leaves encrypted');
  // Escape on an edited message keeps its tag.
  const edited = await content(a);
  await rowAction(a, id, 'edit');
  assert.equal(await a.inputValue(`#msg-content-${id} textarea`), 'now *better*');
  await a.press(`#msg-content-${id} textarea`, 'Escape');
  assert.equal(await content(a), edited);
  assert.equal(await a.textContent(`#msg-content-${id} .message-edited-tag`), '(edited)');
  suite.noErrors();
});


test('deletion with its preview; pins with tag, toast, badge and list; jumping to a row not drawn yet', async () => {
  const { a, b, serverId, general, random, n } = await suite.pair();
  const { server } = suite;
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
    assert.deepEqual(await p.$$eval('#pinned-messages-list .pinned-message-card .pinned-card-text', (els) => els.map((e) => e.textContent)), ['🔒 Encrypted message']);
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

  // 300 messages in #general, the oldest pinned: opened from the list while not drawn.
  for (let i = 0; i < 300; i++) {
    server.controls.injectMessage(serverId, general, { id: `h${n}_${i}`, senderId: 'usr_ghost', username: 'ghost', text: `history ${i}`, isPinned: i === 0, pinnedAt: i === 0 ? 1 : null });
  }
  await a.click(`.channel-item[data-channel-id="${general}"]`);
  await waitFor(a, () => Number(document.getElementById('messages-list').dataset.messageCount) >= 300);
  assert.equal(await a.evaluate((id) => document.getElementById(`msg-${id}`), `h${n}_0`), null);
  await a.click('#toggle-pins-btn');
  await waitFor(a, () => document.querySelectorAll('#pinned-messages-list .pinned-message-card').length === 1);
  await a.click('#pinned-messages-list [data-pin-action="jump"]');
  assert.equal(await isShown(a, 'pinned-messages-popover'), false);
  await waitFor(a, (id) => {
    const row = document.getElementById(`msg-${id}`);
    if (!row) return false;
    const box = document.getElementById('messages-container').getBoundingClientRect();
    const r = row.getBoundingClientRect();
    return row.classList.contains('flash-highlight') && r.top >= box.top && r.bottom <= box.bottom;
  }, `h${n}_0`);
  assert.equal(await a.textContent(`#msg-content-h${n}_0`), 'history 0');
  assert.equal(await a.evaluate(() => [...document.querySelectorAll('.toast-item')].some((t) => /further up/.test(t.textContent))), false);
  await waitFor(a, (id) => !document.getElementById(`msg-${id}`)?.classList.contains('flash-highlight'), `h${n}_0`);
  suite.noErrors();
});


test('a poll made in the dialog is voted by both and updated live', async () => {
  const { a, b, serverId, general } = await suite.pair();
  const { server } = suite;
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
  suite.noErrors();
});


// A stand-in for the encryption feature: "E2EEv1:<mode>:<iv>:<base64 text>"
// decrypts to the text, except a payload of "LOCKED", which never does.
const FAKE_CRYPTO = () => {
  const hooks = window.__chorviaTestHooks;
  window.__edits = [];
  hooks.provideFeature('decryptMessageDOMAsync', (id, text) => {
    const body = String(text).split(':')[3] || '';
    if (body === 'TE9DS0VE') return;
    let plain;
    try {
      plain = decodeURIComponent(escape(atob(body)));
    } catch {
      return; // a real ciphertext (from the other page) is not the stand-in's
    }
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
  const { a, b, serverId, general, aId, n } = await suite.pair();
  const { server } = suite;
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
  // Bob's page encrypts for real; the stand-in on Alice's cannot read it.
  await waitFor(a, () => document.querySelectorAll('#messages-list .message-row .message-reply-preview').length === 1);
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
  suite.noErrors();
});
