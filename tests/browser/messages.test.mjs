// Two users exchanging messages through the composer: formatting, live
// updates, hostile records, attachments inline and peer to peer, the captured
// destination of a send, slash commands, voice notes and the restored channel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, openBrowser, waitShown, isShown } from './helpers.mjs';
import {
  freshUser, createServerViaUi, joinViaUi, sendViaUi, waitForRowText, rowCount, domTraces, chooseFileInPage,
} from './chat-helpers.mjs';
import { formatBytes } from '../../web/src/messaging/composer-logic.js';
import { sentChannelTexts } from './e2ee-helpers.mjs';

const TEST_HOOKS = 'window.__chorviaTestHooks = {};';
const FAKE_MEDIA = ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'];

let server;
let A;
let B;
before(async () => {
  server = await startServer();
  A = await openBrowser(server, { initScripts: [TEST_HOOKS], args: FAKE_MEDIA });
  B = await openBrowser(server);
  A.serverUrl = server.url;
  B.serverUrl = server.url;
  await A.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
});
after(async () => {
  await A.close();
  await B.close();
  await server.close();
});

async function waitFor(page, fn, arg, timeout = 30000) {
  await page.waitForFunction(fn, arg, { timeout });
}

let n = 0;
async function pair() {
  n += 1;
  const a = await freshUser(A, `alice${n}`);
  const serverId = await createServerViaUi(a, `Chat ${n}`);
  const srv = server.controls.server(serverId);
  const general = srv.categories[0].channels[0].id;
  srv.categories[0].channels.push({ id: `${serverId}-random`, name: 'random', type: 'text', topic: '', isPrivate: false });
  server.controls.broadcastServerUpdate(serverId);
  const b = await freshUser(B, `bob${n}`);
  await joinViaUi(b, srv.inviteCode);
  await waitFor(b, (name) => document.getElementById('sidebar-title').textContent === name, `Chat ${n}`);
  await waitFor(a, (id) => !!document.querySelector(`.channel-item[data-channel-id="${id}"]`), `${serverId}-random`);
  return {
    a, b, srv, serverId, general, random: `${serverId}-random`,
    aId: server.controls.accountByName(`alice${n}`).id, bId: server.controls.accountByName(`bob${n}`).id,
  };
}

// Removes the toasts on screen, so that a wait sees only new ones.
const dropToasts = (page) => page.evaluate(() => document.querySelectorAll('.toast-item').forEach((t) => t.remove()));

const lastRow = (page) =>
  page.evaluate(() => {
    const rows = document.querySelectorAll('#messages-list .message-row');
    const r = rows[rows.length - 1];
    return r ? { id: r.dataset.msgId, html: r.querySelector('.message-content').innerHTML, text: r.textContent } : null;
  });

test('a formatted message goes round; edits, reactions, deletions and clears arrive live', async () => {
  const { a, b, serverId, general, aId, bId } = await pair();
  await sendViaUi(a, '**bold** *it* `x<y` <b>raw</b> ```js const s = "**a**";```');
  await waitForRowText(b, 'raw');
  assert.equal(await a.inputValue('#chat-input'), '', 'the field is cleared');
  const row = await lastRow(b);
  assert.match(row.html, /<strong>bold<\/strong> <em>it<\/em> <code class="chat-inline-code">x&lt;y<\/code> &lt;b&gt;raw&lt;\/b&gt;/);
  assert.equal(await b.textContent('#messages-list .code-block-lang'), 'JS');
  assert.equal(await b.textContent('#messages-list .chat-code-block pre'), 'const s = "a";', 'the block shows the formatted text');
  await waitForRowText(a, 'raw');
  // Copy gives the source as written.
  await a.click('#messages-list .code-copy-btn');
  await waitFor(a, () => document.querySelector('#messages-list .code-copy-btn').textContent === 'Copied!');
  assert.equal(await a.evaluate(() => navigator.clipboard.readText()), 'const s = "**a**";');
  // The author may edit and delete; another member who is not staff may do neither.
  const barTitles = async (p) => {
    await p.hover('#messages-list .message-row:last-child .message-content');
    return p.$$eval('#messages-list .message-row:last-child .message-action-bar button', (bs) => bs.map((x) => x.title));
  };
  assert.deepEqual(await barTitles(a), ['Add Reaction', 'Reply', 'Pin Message', 'Create / Open Thread', 'Edit Message', 'Delete Message']);
  assert.deepEqual(await barTitles(b), ['Add Reaction', 'Reply', 'Pin Message', 'Create / Open Thread']);
  assert.equal(await b.locator('.message-action-bar').count(), 1, 'one bar, in the row under the pointer');

  const id = row.id;
  server.controls.editMessage(serverId, general, id, 'now *edited*');
  for (const p of [a, b]) {
    await waitFor(p, (mid) => /<em>edited<\/em> <span class="message-edited-tag">\(edited\)<\/span>/.test(document.getElementById(`msg-content-${mid}`).innerHTML), id);
  }
  server.controls.setReactions(serverId, general, id, { '👍': [aId, bId], '🔥': [bId], '😢': [] });
  await waitFor(a, (mid) => document.getElementById(`reactions-${mid}`).querySelectorAll('.reaction-chip').length === 2, id);
  assert.deepEqual(await a.$$eval(`#reactions-${id} .reaction-chip`, (cs) => cs.map((c) => [c.textContent, c.classList.contains('active'), c.title])),
    [['👍 2', true, '2 reactions'], ['🔥 1', false, '1 reaction']]);
  server.controls.deleteMessage(serverId, general, id);
  for (const p of [a, b]) await waitFor(p, (mid) => !document.getElementById(`msg-${mid}`), id);

  await sendViaUi(a, 'one more');
  await waitForRowText(b, 'one more');
  server.controls.clearChannel(serverId, general, { id: 'notice_1', senderId: 'chorbot', isBot: true, username: 'Chorbot', text: '"Channel cleared by staff;;"', serverId, channelId: general });
  await waitFor(b, () => document.querySelectorAll('#messages-list .message-row').length === 1);
  assert.equal(await b.textContent('#messages-list .message-content'), 'Channel cleared by staff.');
  await waitFor(b, () => [...document.querySelectorAll('.toast-item.info')].some((t) => /Chat was cleared by staff/.test(t.textContent)));
  // The cache follows: switching away and back shows the notice alone.
  await b.click('.channel-item[data-channel-id$="-random"]');
  await b.click(`.channel-item[data-channel-id="${general}"]`);
  assert.equal(await rowCount(b), 1);
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('hostile message records execute nothing and leave no handler or script URL', async () => {
  const { a, b, serverId, general, bId } = await pair();
  const X = (k) => `<img src=x onerror="window.__pwned=${k}">`;
  const js = (k) => `javascript:window.__pwned=${k}`;
  const evilColor = 'red;background:url(javascript:window.__pwned=1)';
  // An account whose own avatar is a script URL.
  const evilUser = await server.controls.createUser({ username: X(2), avatarUrl: js(3), color: evilColor });
  const fixtures = [
    { id: '"><img src=x onerror=window.__pwned=4>', senderId: evilUser.id, username: X(5), color: evilColor, text: X(6), roleBadge: X(7), roleName: X(8), senderLevel: X(9), senderXp: '"><b>', globalBadges: ['CREATOR', X(10)] },
    { id: "odd ' id ] [x=\"y\"] \\ #a.b", senderId: 'usr_ghost', username: 'ghost', avatarUrl: js(11), avatarDecoration: '"><b>x', text: 'plain' },
    { id: 'att-img', senderId: 'usr_ghost', username: 'g', text: '', attachment: { name: X(12), type: 'image/png', dataUrl: js(13) } },
    { id: 'att-img2', senderId: 'usr_ghost', username: 'g', text: '', attachment: { name: 'x.png', type: 'image/svg+xml', dataUrl: 'data:image/svg+xml,<svg onload="window.__pwned=14"></svg>' } },
    { id: 'att-file', senderId: 'usr_ghost', username: 'g', text: '', attachment: { name: `${X(15)}.zip`, type: 'application/zip', dataUrl: ' JaVa\tScRiPt:window.__pwned=16' } },
    { id: 'att-html', senderId: 'usr_ghost', username: 'g', text: '', attachment: { name: 'a.bin', type: 'application/octet-stream', dataUrl: 'data:text/html,<script>window.__pwned=17</script>' } },
    { id: 'att-video', senderId: 'usr_ghost', username: 'g', text: '', attachment: { name: 'v.mp4', type: 'video/mp4', dataUrl: js(18) } },
    { id: 'att-audio', senderId: 'usr_ghost', username: 'g', text: '', attachment: { name: 'a.mp3', type: 'audio/mpeg', dataUrl: js(19) } },
    { id: 'att-code', senderId: 'usr_ghost', username: 'g', text: '', attachment: { name: 'x.js', type: 'text/javascript', dataUrl: `data:text/javascript;base64,${Buffer.from(`</pre>${X(20)}`).toString('base64')}` } },
    { id: 'voice', senderId: 'usr_ghost', username: 'g', text: '', voiceNote: { dataUrl: js(21), duration: '"><b>' } },
    { id: 'invite', senderId: 'usr_ghost', username: 'g', text: '', serverInvite: { serverName: X(22), icon: X(23), iconUrl: js(24), inviteCode: '"><b onclick=x>', memberCount: '"><b>', isOfficial: true } },
    { id: 'reply', senderId: 'usr_ghost', username: 'g', text: 'r', replyTo: { id: '"><b>', username: X(25), text: X(26) } },
    { id: 'react', senderId: 'usr_ghost', username: 'g', text: 'r', reactions: { [X(27)]: ['a', '"><b>'] } },
    { id: 'thread', senderId: 'usr_ghost', username: 'g', text: 'r', hasThread: true, threadName: X(28), threadRepliesCount: '"><b>' },
    { id: 'p2p', senderId: 'usr_ghost', username: 'g', text: '', p2pFile: { transferId: 'p2p_1_x', name: X(29), size: '"><b>', senderName: X(30) } },
    { id: 'poll', senderId: 'usr_ghost', username: 'g', text: '', poll: { question: X(31), options: [X(32), { text: X(33), votes: ['x'] }] } },
    { id: 'links', senderId: 'usr_ghost', username: 'g', text: `https://youtu.be/"><img/src=x/onerror=window.__pwned=34> https://evil.example/x.mp4"onerror="window.__pwned=35 https://open.spotify.com/track/4uLU6hMCjMI75M1A2tKUQC"><b>` },
    { id: 'bot', senderId: 'chorbot', isBot: true, username: 'Chorbot', text: X(36) },
    { id: 'e2ee', senderId: 'usr_ghost', username: 'g', text: `E2EEv1:custom:"><img src=x onerror=window.__pwned=37>:x` },
  ];
  for (const f of fixtures) server.controls.injectMessage(serverId, general, f);
  for (const p of [a, b]) await waitFor(p, (k) => document.querySelectorAll('#messages-list .message-row').length === k, fixtures.length);
  // Odd ids still find their rows.
  server.controls.editMessage(serverId, general, fixtures[1].id, X(38));
  server.controls.setReactions(serverId, general, fixtures[1].id, { [X(39)]: [bId] });
  server.controls.deleteMessage(serverId, general, fixtures[0].id);
  await waitFor(b, () => document.querySelectorAll('#messages-list .message-row').length === 18);
  await waitFor(b, (id) => document.getElementById(`msg-content-${id}`).textContent.startsWith('<img'), fixtures[1].id);
  assert.equal(await b.evaluate((id) => document.getElementById(`reactions-${id}`).textContent.trim(), fixtures[1].id), `${X(39)} 1`);

  // Reload: the same records drawn from the history.
  await b.reload();
  await waitShown(b, 'app-container');
  await waitFor(b, () => document.querySelectorAll('#messages-list .message-row').length === 18);
  // Click everything that can be clicked in the rows (authors last: their
  // profile card then covers the rows, and forced clicks would land on it).
  for (const sel of ['.message-image-attachment', '.message-file-chip', '.voice-note-play', '.invite-join-btn', '.reaction-chip', '.message-thread-card', '.p2p-download-btn', '.message-reply-preview', '.message-e2ee-badge', '.code-file-toggle', '.message-author']) {
    for (const el of await b.$$(`#messages-list ${sel}`)) await el.click({ force: true }).catch(() => {});
  }
  // What the clicks started has run: tasks they queued, and every picture that
  // loads has loaded or failed.
  await b.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  await waitFor(b, () => [...document.images].every((i) => i.complete || i.loading === 'lazy'));
  for (const p of [a, b]) assert.deepEqual(await domTraces(p), { found: [], pwned: undefined });
  // The texts are there as text.
  const text = await b.textContent('#messages-list');
  for (const k of [12, 22, 25, 26, 28, 29, 31, 32, 33]) assert.ok(text.includes(X(k)), `text of ${k} shown: ${text}`);
  assert.ok(text.includes(`${X(36)}.`), 'the bot text cleaned and shown as text');
  // Colours that are not colours fall back; no image is loaded from a script URL.
  assert.deepEqual(await b.$$eval('#messages-list .message-author', (els) => [...new Set(els.map((e) => getComputedStyle(e).color))]), ['rgb(88, 101, 242)']);
  assert.deepEqual(await b.$$eval('#messages-list .message-row', (els) => els.map((e) => e.getAttribute('style')).filter(Boolean)), []);
  assert.deepEqual(await b.$$eval('#messages-list img', (els) => els.map((e) => e.getAttribute('src')).filter((s) => !/^https?:/.test(s))), []);
  assert.equal(await b.locator('#messages-list iframe').count(), 1, 'only the Spotify player of a checked id');
  assert.deepEqual([...A.errors, ...B.errors], []);
  // The players of checked ids may try to load; they are stopped like any outside request.
  await a.close();
  await b.close();
  for (const br of [A, B]) {
    assert.deepEqual(br.blocked.filter((u) => !/^https:\/\/(open\.spotify\.com\/embed\/|evil\.example\/)/.test(u)), []);
    br.blocked.length = 0;
  }
});

test('a 2 MB inline image arrives; a 30 MB file becomes a peer-to-peer card', async () => {
  const { a, b } = await pair();
  const pngSize = await chooseFileInPage(a, '#file-input', { name: 'photo.png', type: 'image/png', pngWidth: 840 });
  assert.ok(pngSize > 2 * 1024 * 1024, `${pngSize} bytes`);
  await waitFor(a, () => (document.getElementById('attachment-preview-img').getAttribute('src') || '').startsWith('data:image/png'));
  assert.equal(await a.textContent('#preview-filename'), 'photo.png');
  assert.equal(await a.textContent('#preview-filesize'), formatBytes(pngSize));
  await a.press('#chat-input', 'Enter');
  await waitFor(b, () => {
    const img = document.querySelector('#messages-list .message-image-attachment');
    return img && img.complete && img.naturalWidth === 840;
  }, undefined, 30000);
  assert.equal(await isShown(a, 'attachment-preview-bar'), false, 'the preview is cleared after sending');
  assert.equal(await b.getAttribute('#messages-list .message-image-attachment', 'alt'), 'photo.png');

  server.controls.clearEmitted();
  await chooseFileInPage(a, '#file-input', { name: 'dataset.bin', type: 'application/octet-stream', size: 30 * 1024 * 1024, fill: 7 });
  await waitFor(a, () => document.getElementById('attachment-preview-bar').classList.contains('is-p2p-file'));
  assert.equal(await a.textContent('#preview-p2p-pill'), '⚡ P2P Direct Link');
  await waitFor(a, () => [...document.querySelectorAll('.toast-item.info')].some((t) => t.textContent.includes('⚡ Large file (30 MB) queued for P2P direct chat transfer!')));
  await sendViaUi(a, 'the big one');
  await waitForRowText(b, 'the big one');
  assert.match(await b.textContent('#messages-list .message-row:last-child .p2p-file-card'), /dataset\.bin.*30 MB/);
  const sent = server.controls.emitted('send-message').at(-1).args[0];
  assert.equal(sent.attachment, null);
  assert.deepEqual(Object.keys(sent.p2pFile).sort(), ['name', 'senderId', 'senderName', 'senderSocketId', 'size', 'transferId', 'type']);
  assert.match(sent.p2pFile.transferId, /^p2p_\d+_[0-9a-z]{7}$/);
  assert.equal(sent.p2pFile.size, 30 * 1024 * 1024);
  assert.equal(await a.evaluate(() => document.getElementById('file-input').value), '');
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('a channel switch while a send is pending does not misroute it', async () => {
  const { a, b, general, random } = await pair();
  // A slow encryption step: the send waits on it while the user moves on.
  await a.evaluate(() => {
    window.__releaseEncryption = null;
    window.__chorviaTestHooks.provideFeature('encryptOutgoingMessageIfEnabled', (text) =>
      new Promise((resolve) => {
        window.__releaseEncryption = () => resolve(text);
      }));
  });
  await a.setInputFiles('#file-input', { name: 'first.txt', mimeType: 'text/plain', buffer: Buffer.from('first file') });
  await waitFor(a, () => document.getElementById('preview-filename').textContent === 'first.txt');
  await sendViaUi(a, 'meant for general');
  await waitFor(a, () => typeof window.__releaseEncryption === 'function');
  await a.click(`.channel-item[data-channel-id="${random}"]`);
  // A new file chosen meanwhile stays for the next message.
  await a.setInputFiles('#file-input', { name: 'second.txt', mimeType: 'text/plain', buffer: Buffer.from('second file') });
  await waitFor(a, () => document.getElementById('preview-filename').textContent === 'second.txt');
  server.controls.clearEmitted();
  await a.evaluate(() => window.__releaseEncryption());
  await b.click(`.channel-item[data-channel-id="${general}"]`);
  await waitForRowText(b, 'meant for general');
  // B's message in the channel A has open comes after anything A sent and
  // after the echo of A's message on A's own connection.
  await b.click(`.channel-item[data-channel-id="${random}"]`);
  await sendViaUi(b, 'barrier in random');
  await waitForRowText(a, 'barrier in random');
  const sent = server.controls.emitted('send-message').map((e) => e.args[0]);
  assert.deepEqual(sent.map((p) => p.channelId), [general, random]);
  assert.deepEqual(await sentChannelTexts(sent), ['meant for general', 'barrier in random']);
  assert.equal(sent[0].attachment.name, 'first.txt');
  assert.equal(await a.textContent('#preview-filename'), 'second.txt');
  assert.equal(await rowCount(a), 1, 'nothing of general drawn in the channel now open');
  await a.click(`.channel-item[data-channel-id="${general}"]`);
  await waitForRowText(a, 'meant for general');
  await a.evaluate(() => window.__chorviaTestHooks.provideFeature('encryptOutgoingMessageIfEnabled', (t) => t));
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('composer: slash commands, reply, slowmode and the GIF picker', async () => {
  const { a, b, srv, serverId, general } = await pair();
  server.controls.clearEmitted();
  await sendViaUi(a, '/code js let x = 1;');
  await waitFor(b, () => [...document.querySelectorAll('#messages-list .code-block-lang')].some((e) => e.textContent === 'JS'));
  await sendViaUi(a, '/shrug');
  await waitForRowText(b, '¯\\_(ツ)_/¯');
  await sendViaUi(a, '/roll 2d6');
  await waitForRowText(b, '/roll 2d6');
  // /poll with a question alone: the poll dialog takes the question over;
  // the poll button opens it empty.
  await sendViaUi(a, '/poll Lunch?');
  await waitShown(a, 'create-poll-modal');
  assert.equal(await a.inputValue('#poll-question-input'), 'Lunch?');
  assert.equal(await a.inputValue('#chat-input'), '');
  await a.click('#create-poll-modal .btn-cancel');
  await a.click('#create-poll-btn');
  await waitShown(a, 'create-poll-modal');
  assert.equal(await a.inputValue('#poll-question-input'), '');
  await a.click('#create-poll-modal .btn-cancel');
  await sendViaUi(a, '/poll Lunch? | Pizza');
  await waitFor(a, () => [...document.querySelectorAll('.toast-item.info')].some((t) => t.textContent.includes('Usage: /poll Question | Option 1 | Option 2 [| Option 3]')));
  assert.equal(await a.inputValue('#chat-input'), '/poll Lunch? | Pizza', 'kept for correction');
  await sendViaUi(a, '/poll Lunch? | Pizza | Soup');
  await waitFor(b, () => [...document.querySelectorAll('#messages-list .poll-card')].some((c) => /Lunch\?.*Pizza.*Soup/.test(c.textContent)));
  await sendViaUi(a, '/thread [Plans] meet at five');
  await waitFor(b, () => [...document.querySelectorAll('.message-thread-card')].some((c) => /Plans/.test(c.textContent) && /0 replies/.test(c.textContent)));
  const texts = server.controls.emitted('send-message').map((e) => e.args[0]);
  assert.deepEqual(await sentChannelTexts(texts), ['```js\nlet x = 1;\n```', '¯\\_(ツ)_/¯', '/roll 2d6', '', 'meet at five']);
  // Code, commands, polls and thread starters travel as they are; the face is encrypted like any text.
  assert.deepEqual(texts.map((p) => p.text.startsWith('E2EEv1:auto:')), [false, true, false, false, false]);
  assert.deepEqual(texts[3].poll, { question: 'Lunch?', options: ['Pizza', 'Soup'] });
  assert.deepEqual([texts[4].isThreadStarter, texts[4].threadName], [true, 'Plans']);

  // Reply: the bar fills from the row's action and the target goes with the text.
  await b.hover('#messages-list .message-row:last-child');
  await b.click('#messages-list .message-row:last-child [data-action="reply"]');
  await waitShown(b, 'reply-preview-bar');
  assert.equal(await b.textContent('#reply-preview-author'), `@alice${n}`);
  await sendViaUi(b, 'sounds good');
  await waitForRowText(a, 'sounds good');
  assert.match(await a.textContent('#messages-list .message-row:last-child .message-reply-preview'), /@alice\d+ meet at five/);
  assert.equal(await isShown(b, 'reply-preview-bar'), false);

  // Slowmode holds a member back, never the owner.
  srv.categories[0].channels[0].slowmode = 45;
  server.controls.broadcastServerUpdate(serverId);
  await b.click('.channel-item[data-channel-id$="-random"]');
  await b.click(`.channel-item[data-channel-id="${general}"]`);
  assert.equal(await b.textContent('#channel-slowmode-indicator'), '45s');
  await sendViaUi(b, 'first slow');
  await waitForRowText(a, 'first slow');
  await waitShown(b, 'slowmode-cooldown-bar');
  await sendViaUi(b, 'second slow');
  await waitFor(b, () => [...document.querySelectorAll('.toast-item.warning .toast-text')].some((t) => /^Slowmode is active\. Wait 4\ds before sending\.$/.test(t.textContent)));
  assert.equal(await b.inputValue('#chat-input'), 'second slow');
  // The wait belongs to that channel: another channel without slowmode takes messages at once.
  await b.click('.channel-item[data-channel-id$="-random"]');
  assert.equal(await isShown(b, 'slowmode-cooldown-bar'), false);
  await sendViaUi(b, 'free in random');
  await waitForRowText(b, 'free in random');
  await b.click(`.channel-item[data-channel-id="${general}"]`);
  await waitShown(b, 'slowmode-cooldown-bar');
  assert.match(await b.textContent('#slowmode-countdown-timer'), /^4\ds$/);
  await dropToasts(b);
  await sendViaUi(b, 'third slow');
  await waitFor(b, () => [...document.querySelectorAll('.toast-item.warning .toast-text')].some((t) => /^Slowmode is active/.test(t.textContent)));
  assert.equal(await b.inputValue('#chat-input'), 'third slow');
  await sendViaUi(a, 'owner is free');
  await sendViaUi(a, 'and again');
  await waitForRowText(b, 'and again');

  // GIFs: the picker opens on the trending set and a choice is sent as an image attachment.
  // The outside GIF service is played by a one-pixel picture.
  const pixel = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');
  for (const br of [A, B]) await br.context.route('https://media.giphy.com/**', (route) => route.fulfill({ body: pixel, contentType: 'image/gif' }));
  await b.fill('#chat-input', '');
  await b.click('.channel-item[data-channel-id$="-random"]');
  await b.click('#toggle-gif-btn');
  await waitShown(b, 'gif-picker-popover');
  await waitFor(b, () => document.querySelectorAll('#gif-grid-list .gif-grid-item').length > 0);
  server.controls.clearEmitted();
  await b.evaluate(() => document.querySelector('#gif-grid-list .gif-grid-item').click());
  await waitFor(b, () => [...document.querySelectorAll('.toast-item.success')].some((t) => /GIF sent! 🎬/.test(t.textContent)));
  const gif = server.controls.emitted('send-message')[0].args[0];
  assert.equal(gif.attachment.type, 'image/gif');
  assert.match(gif.attachment.name, /^[A-Za-z0-9_-]+\.gif$/);
  assert.equal(await isShown(b, 'gif-picker-popover'), false);
  await waitFor(b, (url) => [...document.querySelectorAll('#messages-list .message-image-attachment')].some((i) => i.src === url && i.naturalWidth === 1), gif.attachment.dataUrl);
  for (const br of [A, B]) await br.context.unroute('https://media.giphy.com/**');
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('files dropped on the chat area; the emoji picker', async () => {
  const { a, b } = await pair();
  const state = await a.evaluate(() => {
    const area = document.getElementById('chat-area');
    const overlay = () => getComputedStyle(document.getElementById('chat-dropzone-overlay')).display !== 'none';
    const dt = new DataTransfer();
    dt.items.add(new File(['const a = 1;\nconst b = 2;\n'], 'snippet.js', { type: 'text/javascript' }));
    dt.items.add(new File(['x'], 'second.txt', { type: 'text/plain' }));
    const fire = (type, target = area) => target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
    const seen = [];
    fire('dragenter');
    fire('dragenter', document.getElementById('messages-container'));
    seen.push(overlay());
    fire('dragleave');
    seen.push(overlay());
    fire('dragleave');
    fire('dragleave');
    seen.push(overlay());
    fire('dragenter');
    seen.push(overlay());
    fire('drop');
    seen.push(overlay());
    return seen;
  });
  assert.deepEqual(state, [true, true, false, true, false], 'shown while over the area, counted by depth, never below 0');
  await waitFor(a, () => document.getElementById('preview-filename').textContent === 'snippet.js');
  assert.equal(await a.textContent('#attachment-preview-code-badge'), 'JS');
  assert.equal(await a.textContent('#attachment-preview-code-text'), 'const a = 1;\nconst b = 2;\n');
  await a.press('#chat-input', 'Enter');
  await waitFor(b, () => !!document.querySelector('#messages-list .code-file-card'));
  await b.click('#messages-list .code-file-toggle');
  assert.equal(await b.textContent('#messages-list .code-file-preview'), 'const a = 1;\nconst b = 2;\n');

  await a.click('#toggle-emoji-btn');
  await waitShown(a, 'emoji-picker-popover');
  assert.equal(await a.locator('#emoji-grid-list .emoji-grid-item').count(), 96);
  await a.fill('#chat-input', 'hi ');
  await a.click('#emoji-grid-list .emoji-grid-item >> nth=0');
  assert.equal(await a.inputValue('#chat-input'), 'hi 😀');
  await a.click('#close-emoji-picker');
  assert.equal(await isShown(a, 'emoji-picker-popover'), false);
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('a voice note is recorded, reviewed and arrives as a card', async () => {
  const { a, b } = await pair();
  // Two presses while the microphone is being asked for open one microphone,
  // and cancelling the recording lets it go.
  await a.evaluate(() => {
    const md = navigator.mediaDevices;
    const take = md.getUserMedia.bind(md);
    window.__noteTracks = [];
    md.getUserMedia = async (c) => {
      const stream = await take(c);
      window.__noteTracks.push(...stream.getTracks());
      return stream;
    };
    const btn = document.getElementById('record-voice-btn');
    btn.click();
    btn.click();
  });
  await waitShown(a, 'voice-recording-banner');
  await a.click('#cancel-voice-btn');
  await waitFor(a, () => window.__noteTracks.length > 0 && window.__noteTracks.every((t) => t.readyState === 'ended'), null, 10000);
  assert.equal(await a.evaluate(() => window.__noteTracks.length), 1, 'one microphone request');
  const record = async () => {
    await a.click('#record-voice-btn');
    await waitShown(a, 'voice-recording-banner');
    await waitFor(a, () => document.getElementById('recording-timer').textContent === '00:01');
    await a.click('#stop-voice-btn');
    await waitShown(a, 'voice-preview-banner');
  };
  await record();
  // A new recording drops the note under review and frees its audio.
  const first = await a.getAttribute('#preview-voice-audio', 'src');
  assert.match(first, /^blob:/);
  await a.click('#record-voice-btn');
  await waitShown(a, 'voice-recording-banner');
  assert.equal(await isShown(a, 'voice-preview-banner'), false);
  assert.equal(await a.evaluate((u) => fetch(u).then(() => 'alive', () => 'revoked'), first), 'revoked');
  await a.click('#cancel-voice-btn');
  await record();
  assert.match(await a.textContent('#preview-voice-time'), /^00:0[12]$/);
  await a.click('#confirm-send-voice-btn');
  await waitFor(b, () => !!document.querySelector('#messages-list .voice-note-card'));
  assert.match(await b.textContent('#messages-list .voice-note-duration'), /^00:0[12]$/);
  // The audio element comes with the first play.
  await b.click('#messages-list .voice-note-play');
  await waitFor(b, () => !!document.querySelector('#messages-list .voice-note-audio'));
  assert.match(await b.getAttribute('#messages-list .voice-note-audio', 'src'), /^data:audio\/webm/);
  assert.match(await b.getAttribute('#messages-list .voice-note-audio', 'id'), /^audio-msg_/);
  assert.equal(await isShown(a, 'voice-preview-banner'), false);
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('a long history: rows near the view drawn, older rows as they come into view', async () => {
  const { a, b, serverId, general } = await pair();
  for (let i = 0; i < 150; i++) {
    server.controls.injectMessage(serverId, general, { id: `old_${i}`, senderId: 'usr_ghost', username: 'ghost', text: `history **${i}** https://youtu.be/dQw4w9WgXcQ`, timestamp: 1700000000000 + i * 1000 });
  }
  await b.reload();
  await waitShown(b, 'app-container');
  await waitFor(b, () => document.getElementById('messages-list').dataset.messageCount === '150');
  // Rows in view, and the part of the viewport no row covers.
  const inView = () => {
    const box = document.getElementById('messages-container');
    const view = box.getBoundingClientRect();
    const rows = [...document.querySelectorAll('#messages-list .message-row')].filter((r) => {
      const x = r.getBoundingClientRect();
      return x.bottom > view.top && x.top < view.bottom;
    });
    return { total: rows.length, drawn: document.querySelectorAll('#messages-list .message-row').length };
  };
  await waitFor(b, `(${inView})().total > 0`);
  assert.ok((await b.evaluate(`(${inView})()`)).drawn < 150, 'only rows near the view are drawn');
  assert.equal(await b.evaluate(() => document.getElementById('msg-old_0')), null, 'the oldest row waits');
  // An edit of a row not drawn yet shows once it is drawn. The message after
  // it arrives behind the edit.
  server.controls.editMessage(serverId, general, 'old_0', 'first, *edited*');
  server.controls.injectMessage(serverId, general, { id: 'after_edit', senderId: 'usr_ghost', username: 'ghost', text: 'after the edit' });
  await waitForRowText(b, 'after the edit');
  assert.equal(await b.evaluate(() => document.getElementById('msg-old_0')), null, 'still waiting');
  // Scrolled to the top a few times: the list grows upwards as older rows are drawn.
  await waitFor(b, () => {
    const box = document.getElementById('messages-container');
    box.scrollTop = 0;
    return !!document.getElementById('msg-old_0') && box.scrollTop === 0;
  });
  await waitFor(b, `(${inView})().total > 0`);
  assert.equal(await b.evaluate(() => document.getElementById('msg-content-old_0').innerHTML), 'first, <em>edited</em> <span class="message-edited-tag">(edited)</span>');
  // Players come with their rows.
  await waitFor(b, () => !!document.querySelector('#msg-old_1 iframe.youtube-embed'));
  assert.deepEqual([...A.errors, ...B.errors], []);
  // Both pages hold the players' rows; closed, neither can ask for a player later.
  await a.close();
  await b.close();
  for (const br of [A, B]) {
    assert.deepEqual(br.blocked.filter((u) => !u.startsWith('https://www.youtube.com/embed/')), []);
    br.blocked.length = 0;
  }
});

test('a read-only channel: no control sends, and a GIF the server refuses claims nothing', async () => {
  const { a, b, srv, serverId, general } = await pair();
  const SENDING = ['chat-input', 'file-input', 'create-poll-btn', 'toggle-thread-draft-btn', 'toggle-gif-btn', 'toggle-emoji-btn', 'record-voice-btn', 'chat-send-btn', 'confirm-send-voice-btn'];
  const disabled = (p) => p.evaluate((ids) => ids.filter((id) => document.getElementById(id).disabled), SENDING);
  const everyone = srv.roles.find((r) => r.isEveryone).id;
  const channel = srv.categories[0].channels[0];
  const pixel = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');
  for (const br of [A, B]) await br.context.route('https://media.giphy.com/**', (route) => route.fulfill({ body: pixel, contentType: 'image/gif' }));

  // The server turns the channel read-only before the member's page knows:
  // the GIF is refused, and the picker does not claim it was sent.
  channel.rolePermissions = { [everyone]: { canRead: true, canWrite: false } };
  await dropToasts(b);
  await b.click('#toggle-gif-btn');
  await waitFor(b, () => document.querySelectorAll('#gif-grid-list .gif-grid-item').length > 0);
  await b.evaluate(() => document.querySelector('#gif-grid-list .gif-grid-item').click());
  await waitFor(b, () => [...document.querySelectorAll('.toast-item.warning')].some((t) => t.textContent.includes('You do not have permission to send messages in this channel.')));
  assert.equal(await b.locator('.toast-item.success').count(), 0);

  // Once the record arrives every sending control is off for the member, never for the owner.
  server.controls.broadcastServerUpdate(serverId);
  await waitFor(b, () => document.getElementById('chat-input').disabled);
  assert.deepEqual(await disabled(b), SENDING);
  assert.equal(await b.getAttribute('#chat-input', 'placeholder'), '🔒 You do not have permission to send messages in this channel (Read-only).');
  assert.equal(await b.evaluate(() => document.querySelector('#chat-form .attach-btn').classList.contains('disabled')), true);
  assert.deepEqual(await disabled(a), []);
  // A submit that reaches the form anyway, and a dropped file, send nothing.
  server.controls.clearEmitted();
  await dropToasts(b);
  await b.evaluate(() => {
    document.getElementById('chat-input').value = 'sneaky';
    document.getElementById('chat-form').requestSubmit();
    const dt = new DataTransfer();
    dt.items.add(new File(['x'], 'dropped.txt', { type: 'text/plain' }));
    const area = document.getElementById('chat-area');
    for (const type of ['dragenter', 'drop']) area.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
  });
  await waitFor(b, () => [...document.querySelectorAll('.toast-item.warning')].some((t) => t.textContent.includes('You do not have permission to send messages in this channel.')));
  assert.equal(await isShown(b, 'chat-dropzone-overlay'), false);
  assert.equal(await isShown(b, 'attachment-preview-bar'), false);
  // B's next message goes out behind anything the submit could have sent.
  await b.click('.channel-item[data-channel-id$="-random"]');
  assert.deepEqual(await disabled(b), [], 'a writable channel has every control back');
  await sendViaUi(b, 'barrier');
  await waitForRowText(b, 'barrier');
  assert.deepEqual(await sentChannelTexts(server.controls.emitted('send-message').map((e) => e.args[0])), ['barrier']);

  // Lifting the rule gives the controls back in the open channel.
  await b.click(`.channel-item[data-channel-id="${general}"]`);
  assert.deepEqual(await disabled(b), SENDING);
  channel.rolePermissions = {};
  server.controls.broadcastServerUpdate(serverId);
  await waitFor(b, () => !document.getElementById('chat-input').disabled);
  assert.deepEqual(await disabled(b), []);
  assert.equal(await b.getAttribute('#chat-input', 'placeholder'), 'Message #general (use /code for code, /thread for threads)');
  // An accepted GIF says so once the server has echoed it.
  await b.click('#toggle-gif-btn');
  await waitFor(b, () => document.querySelectorAll('#gif-grid-list .gif-grid-item').length > 0);
  await b.evaluate(() => document.querySelector('#gif-grid-list .gif-grid-item').click());
  await waitFor(b, () => [...document.querySelectorAll('.toast-item.success')].some((t) => t.textContent.includes('GIF sent! 🎬')));
  assert.equal(await b.locator('#messages-list .message-image-attachment').count(), 1, 'the toast comes with the echoed row');
  await waitFor(a, () => [...document.querySelectorAll('#messages-list .message-image-attachment')].some((i) => i.complete));
  for (const br of [A, B]) await br.context.unroute('https://media.giphy.com/**');
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('rows: the encryption badge only on encrypted texts; relative file addresses link to the chat server', async () => {
  const { b, serverId, general } = await pair();
  const ghost = { senderId: 'usr_ghost', username: 'ghost' };
  for (const m of [
    { id: 'plain', text: 'nothing secret' },
    { id: 'auto', text: 'E2EEv1:auto:aXY=:Y2lwaGVy' },
    { id: 'custom', text: 'E2EEv1:custom:aXY=:Y2lwaGVy' },
    { id: 'video', text: '', attachment: { name: 'clip.mp4', type: 'video/mp4', dataUrl: '/media/clip.mp4' } },
    { id: 'audio', text: '', attachment: { name: 'song.mp3', type: 'audio/mpeg', dataUrl: 'media/song.mp3' } },
    { id: 'file', text: '', attachment: { name: 'notes.pdf', type: 'application/pdf', dataUrl: '/files/notes.pdf' } },
  ]) server.controls.injectMessage(serverId, general, { ...ghost, ...m });
  await waitFor(b, () => !!document.getElementById('msg-file'));
  const badges = () => b.evaluate(() => Object.fromEntries([...document.querySelectorAll('#messages-list .message-row')]
    .map((r) => [r.dataset.msgId, [...r.querySelectorAll('.message-e2ee-badge')].map((x) => `${x.textContent} | ${x.title}`)])));
  assert.deepEqual(await badges(), {
    plain: [],
    auto: ['🔒 | Encrypted with the service-wide key (not end-to-end)'],
    custom: ['🔐 E2EE | End-to-end encrypted with a custom passphrase (AES-256-GCM)'],
    video: [],
    audio: [],
    file: [],
  });
  // An edit that encrypts a text brings the badge; one that does not takes it away.
  server.controls.editMessage(serverId, general, 'plain', 'E2EEv1:custom:aXY=:bmV3');
  server.controls.editMessage(serverId, general, 'auto', 'plain now');
  await waitFor(b, () => document.getElementById('msg-content-auto').textContent.startsWith('plain now'));
  const after = await badges();
  assert.deepEqual([after.plain, after.auto], [['🔐 E2EE | End-to-end encrypted with a custom passphrase (AES-256-GCM)'], []]);

  const links = await b.evaluate(() => ['video', 'audio', 'file'].map((id) => {
    const a = document.querySelector(`#msg-${id} a.media-download-link, #msg-${id} a.message-file-chip`);
    return a ? a.href : null;
  }));
  assert.deepEqual(links, [`${server.url}/media/clip.mp4`, `${server.url}/media/song.mp3`, `${server.url}/files/notes.pdf`]);
  assert.deepEqual([...A.errors, ...B.errors], []);
});

test('reload restores the last channel with its history', async () => {
  const { a, b, random } = await pair();
  await b.click(`.channel-item[data-channel-id="${random}"]`);
  await sendViaUi(a, 'not here');
  await a.click(`.channel-item[data-channel-id="${random}"]`);
  await sendViaUi(a, 'kept in random');
  await waitForRowText(b, 'kept in random');
  await b.reload();
  await waitShown(b, 'app-container');
  await waitFor(b, () => document.getElementById('active-channel-name').textContent === 'random');
  await waitForRowText(b, 'kept in random');
  assert.equal(await rowCount(b), 1);
  assert.equal(await b.evaluate(() => document.querySelector('.channel-item.active').dataset.channelId), random);
  assert.deepEqual([...A.errors, ...B.errors], []);
});

after(() => {
  assert.deepEqual([...A.blocked, ...B.blocked], [], 'no request left the test server');
});
