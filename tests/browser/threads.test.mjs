// Two users and threads: cards on the root, replies live in the open panel,
// the channel's thread list, the view mode, deletion, a slow answer for a
// thread left behind, composer thread mode and long threads; and hostile
// pins, polls, reactions and threads that leave nothing behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, isShown } from './helpers.mjs';
import { sendViaUi, waitForRowText, domTraces, sentOf, waitToast } from './chat-helpers.mjs';
import { twoUserSuite, waitFor, rowIdOf, rowAction } from './action-helpers.mjs';

const suite = twoUserSuite('Threads');

test('a thread: cards, replies live in the open panel, the list, view mode and deletion', async () => {
  const { a, b, general, random, n } = await suite.pair();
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
  // The text went out encrypted, so the thread is not named by its words.
  for (const p of [a, b]) assert.equal(await cardText(p), '🧵 🔒 Encrypted thread • 0 replies View Thread ›');
  await waitFor(a, (t) => document.getElementById('thread-panel-name').textContent === t, '🔒 Encrypted thread');
  assert.equal(await a.textContent('#thread-panel-sub'), `Started by @ann${n}`);
  assert.match(await a.textContent('#thread-pinned-starter-card'), new RegExp(`📌 PINNED THREAD STARTER.*ann${n}.*🔒 Encrypted message`, 's'));
  assert.equal(await isShown(a, 'delete-thread-btn'), true);

  // Bob opens it from the card and replies; Alice's open panel shows the reply.
  await b.click(`[id="msg-${root}"] .message-thread-card`);
  await waitShown(b, 'thread-sidebar-panel');
  await waitFor(b, (t) => document.getElementById('thread-panel-name').textContent === t, '🔒 Encrypted thread');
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
  assert.deepEqual(entry, [{ name: '🧵 🔒 Encrypted thread', count: '1 reply', root: '🔒 Encrypted message', by: `Started by @ann${n}`, buttons: ['Open Thread'] }]);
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
  suite.noErrors();
});


test('a slow answer for the thread left behind does not overwrite the open one; thread mode opens the panel', async () => {
  const { a, b, aId } = await suite.pair();
  const { server } = suite;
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
  suite.noErrors();
});


test('a long thread: the newest replies drawn at once, older ones as they come into view', async () => {
  const { a, serverId, general, n } = await suite.pair();
  const { server } = suite;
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
  suite.noErrors();
});


test('hostile pins, polls, reactions and threads execute nothing and leave no trace', async () => {
  const { a, b, serverId, general, bId, n } = await suite.pair();
  const { server } = suite;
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
  suite.noErrors();
});

test('threads stay in server channels: leaving the server closes the panel, conversations have no thread mode', async () => {
  const { a, bId, serverId } = await suite.pair();
  await sendViaUi(a, 'a root to thread');
  const root = await rowIdOf(a, 'a root to thread');
  await rowAction(a, root, 'thread');
  await waitShown(a, 'thread-sidebar-panel');
  await a.click('#toggle-thread-draft-btn');
  await waitShown(a, 'thread-draft-banner');
  const from = await a.evaluate(() => window.__sent.length);

  // Into a conversation with Ben: the panel and thread mode stay behind.
  await a.evaluate((id) => window.__chorviaTestHooks.callFeature('openDmWithUser', { id, username: 'ben' }), bId);
  await waitFor(a, (id) => window.__chorviaTestHooks.state.currentView === 'dms' && window.__chorviaTestHooks.state.activeDmPeerId === id, bId);
  assert.equal(await isShown(a, 'thread-sidebar-panel'), false);
  assert.equal(await isShown(a, 'thread-draft-banner'), false);
  assert.equal(await isShown(a, 'toggle-thread-draft-btn'), false);
  await sendViaUi(a, 'plain conversation text');
  await waitFor(a, (f) => window.__sent.slice(f).some((x) => x.event === 'send-dm'), from);
  const [dm] = await sentOf(a, 'send-dm', from);
  assert.equal(!!dm.isThreadStarter, false);
  assert.equal(dm.threadName, undefined);
  // Thread events never went out without their server.
  for (const e of ['send-thread-message', 'get-thread-data', 'delete-thread']) {
    for (const p of await sentOf(a, e)) assert.equal(p.serverId, serverId, e);
  }

  // Back in the server the button is there again.
  await a.click(`.server-icon[data-server-id="${serverId}"]`);
  await waitFor(a, () => window.__chorviaTestHooks.state.currentView === 'server');
  await waitShown(a, 'toggle-thread-draft-btn');
  suite.noErrors();
});

test('after a rename the thread panel and the thread list show the author\'s current name', async () => {
  const { a, bId, serverId, general, n } = await suite.pair();
  const { server } = suite;
  // Records keep the name their author had when they were written.
  const root = server.controls.injectMessage(serverId, general, { id: `renamed_${n}`, senderId: bId, username: 'old-name', text: 'named thread', hasThread: true, threadName: 'Names' });
  server.controls.injectThread(serverId, general, root.id, {
    threadMeta: { name: 'Names', creatorId: bId, creatorUsername: 'old-name' },
    replies: [{ id: `renamed_r_${n}`, senderId: bId, username: 'old-name', text: 'a reply', timestamp: Date.now() }],
  });
  await waitFor(a, (id) => !!document.querySelector(`[id="msg-${id}"] .message-thread-card`), root.id);
  await a.click(`[id="msg-${root.id}"] .message-thread-card`);
  await waitFor(a, () => document.querySelectorAll('#thread-messages-list .thread-reply-row').length === 1);
  const shown = () => a.evaluate(() => ({
    sub: document.getElementById('thread-panel-sub').textContent,
    starter: document.querySelector('#thread-pinned-starter-card .message-author')?.textContent,
    reply: document.querySelector('#thread-messages-list .thread-reply-row .message-author').textContent,
    letter: document.querySelector('#thread-messages-list .thread-reply-avatar').textContent,
  }));
  assert.deepEqual(await shown(), { sub: `Started by @ben${n}`, starter: `ben${n}`, reply: `ben${n}`, letter: 'B' });
  await a.click('#toggle-threads-btn');
  await waitShown(a, 'threads-list-popover');
  await waitFor(a, () => !!document.querySelector('#channel-threads-list .thread-list-by'));
  assert.equal(await a.textContent('#channel-threads-list .thread-list-by'), `Started by @ben${n}`);
  suite.noErrors();
});
