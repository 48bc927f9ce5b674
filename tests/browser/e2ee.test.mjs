// Two users and conversation encryption with the real Web Crypto: what the
// server stores, locked notices and the passphrase dialog, failures that
// must not send plain text, the key store (migration, a slow or failing
// IndexedDB), late decryptions and hostile decrypted texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitShown, isShown, pollUntil } from './helpers.mjs';
import { sendViaUi, waitForRowText, sentOf, waitToast, chooseFileInPage } from './chat-helpers.mjs';
import { twoUserSuite, waitFor, rowIdOf, rowAction } from './action-helpers.mjs';

// Fake microphone and camera: a voice note is recorded for real.
const suite = twoUserSuite('Encryption', { args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'] });

// Switches of the page's IndexedDB and Web Crypto, set through local storage
// before a reload: "__e2eeIdb" = "fail" refuses to open the key store,
// "delay" holds its opening until window.__releaseKeyStore() runs.
const STUBS = `(() => {
  const idb = localStorage.getItem('__e2eeIdb');
  if (idb === 'fail' || idb === 'delay') {
    const realOpen = IDBFactory.prototype.open;
    IDBFactory.prototype.open = function (name, version) {
      if (name !== 'chorvia-e2ee') return realOpen.call(this, name, version);
      const fake = { onsuccess: null, onerror: null, onupgradeneeded: null, onblocked: null, result: null, error: null };
      if (idb === 'fail') {
        setTimeout(() => { fake.error = new DOMException('denied', 'UnknownError'); if (fake.onerror) fake.onerror(); }, 0);
        return fake;
      }
      const real = realOpen.call(this, name, version);
      const gate = new Promise((r) => { window.__releaseKeyStore = r; });
      Object.defineProperty(fake, 'result', { get: () => real.result });
      real.onupgradeneeded = (e) => fake.onupgradeneeded && fake.onupgradeneeded(e);
      real.onsuccess = (e) => gate.then(() => fake.onsuccess && fake.onsuccess(e));
      real.onerror = (e) => gate.then(() => fake.onerror && fake.onerror(e));
      return fake;
    };
  }
  // Held decryptions: while window.__holdDecrypt is set, each decryption
  // waits in window.__held until released by its index.
  const subtle = crypto.subtle;
  const realDecrypt = subtle.decrypt.bind(subtle);
  window.__held = [];
  subtle.decrypt = (...args) => {
    if (!window.__holdDecrypt) return realDecrypt(...args);
    return new Promise((resolve, reject) => window.__held.push(() => realDecrypt(...args).then(resolve, reject)));
  };
  const realEncrypt = subtle.encrypt.bind(subtle);
  subtle.encrypt = (...args) => (window.__failEncrypt ? Promise.reject(new Error('stubbed failure')) : realEncrypt(...args));
})();`;

let stubbed = false;
// A fresh pair on pages that carry the switches.
async function pair() {
  if (!stubbed) {
    stubbed = true;
    await suite.A.context.addInitScript(STUBS);
    await suite.B.context.addInitScript(STUBS);
  }
  return suite.pair();
}

const stored = (serverId, channelId) => suite.server.controls.messages(serverId, channelId);
const rowContent = (page, id) => page.evaluate((i) => document.getElementById(`msg-content-${i}`)?.textContent ?? null, id);
const lastStoredId = (serverId, channelId) => stored(serverId, channelId).at(-1).id;

async function applyPassphrase(page, passphrase) {
  await page.click('#toggle-e2ee-btn');
  await waitShown(page, 'e2ee-security-modal');
  await page.fill('#e2ee-passphrase-input', passphrase);
  await page.click('#e2ee-apply-key-btn');
  await waitFor(page, () => getComputedStyle(document.getElementById('e2ee-security-modal')).display === 'none');
}

async function reloadSignedIn(page) {
  await page.reload();
  await waitShown(page, 'app-container');
}

test('automatic mode: the server stores payloads, the other member reads the text, labels do not overclaim', async () => {
  const { a, b, serverId, general } = await pair();
  await sendViaUi(a, 'hello <b>there</b> <img src=x onerror="window.__pwned=1">');
  await waitForRowText(a, '<img src=x');
  await sendViaUi(a, 'hello <b>there</b> <img src=x onerror="window.__pwned=1">');
  await waitFor(b, () => [...document.querySelectorAll('#messages-list .message-content')].filter((c) => c.textContent.includes('<img src=x')).length === 2);
  const texts = stored(serverId, general).map((m) => m.text);
  assert.equal(texts.length, 2);
  for (const t of texts) assert.match(t, /^E2EEv1:auto:[A-Za-z0-9+/]{16}:[A-Za-z0-9+/=]+$/);
  assert.notEqual(texts[0], texts[1], 'a fresh vector per send');
  for (const p of [a, b]) {
    assert.equal(await p.evaluate(() => document.querySelectorAll('#messages-list .message-content img, #messages-list .message-content b').length), 0, 'decrypted markup renders as text');
    assert.equal(await p.evaluate(() => window.__pwned), undefined);
    const badges = await p.$$eval('#messages-list .message-e2ee-badge', (bs) => bs.map((x) => [x.textContent, x.title]));
    assert.deepEqual(badges, Array(2).fill(['🔒', 'Encrypted with the service-wide key (not end-to-end)']));
    assert.equal(await p.getAttribute('#toggle-e2ee-btn', 'title'), 'Automatic encryption (service-wide key, not end-to-end)');
    assert.equal(await p.textContent('#e2ee-header-icon'), '🔒');
  }
  // The dialog: transport of this http origin, no at-rest claim.
  await b.click('#toggle-e2ee-btn');
  await waitShown(b, 'e2ee-security-modal');
  const dialog = await b.textContent('#e2ee-security-modal');
  assert.match(dialog, /HTTP \/ WS \(not encrypted\)/);
  assert.doesNotMatch(dialog, /At-Rest|Vault|TLS 1\.3/);
  assert.equal(await b.textContent('#e2ee-key-status-badge'), '🟢 Automatic encryption active (service-wide key, not end-to-end)');
  assert.equal(await b.inputValue('#e2ee-passphrase-input'), '');
  await b.click('#e2ee-security-modal .btn-cancel');

  // A thread started without a title is not named by its words.
  await a.click('#toggle-thread-draft-btn');
  await sendViaUi(a, 'words of a hidden thread');
  await waitFor(a, () => window.__sent.some((s) => s.event === 'send-message' && s.payload.isThreadStarter));
  const starter = stored(serverId, general).at(-1);
  assert.equal(starter.threadName, '🔒 Encrypted thread');
  assert.doesNotMatch(JSON.stringify(stored(serverId, general)), /hidden thread/);
  suite.noErrors();
});

test('custom passphrase: locked for the other member until applied, locked again after reset; kept across reloads', async () => {
  const { a, b, serverId, general } = await pair();
  await applyPassphrase(a, 'correct horse');
  await waitToast(a, 'success', /Custom E2EE Passphrase set/);
  assert.equal(await a.evaluate(() => document.getElementById('toggle-e2ee-btn').classList.contains('custom-locked')), true);
  assert.equal(await a.getAttribute('#toggle-e2ee-btn', 'title'), 'Custom passphrase active (AES-256-GCM, end-to-end)');
  await sendViaUi(a, 'the custom secret');
  await waitForRowText(a, 'the custom secret');
  const id = lastStoredId(serverId, general);
  assert.match(stored(serverId, general).at(-1).text, /^E2EEv1:custom:/);
  assert.equal(await a.textContent(`[id="msg-${id}"] .message-e2ee-badge`), '🔐 E2EE');
  // Nothing of the passphrase is in local storage.
  assert.doesNotMatch(await a.evaluate(() => JSON.stringify({ ...localStorage })), /correct horse/);

  await waitFor(b, (i) => !!document.querySelector(`#msg-content-${CSS.escape(i)} .e2ee-locked-card`), id);
  assert.equal(await rowContent(b, id), '🔐 Encrypted with Custom Passphrase (AES-256-GCM) — Click to Unlock');
  await b.click(`#msg-content-${id} .e2ee-locked-card`);
  await waitShown(b, 'e2ee-security-modal');
  await b.fill('#e2ee-passphrase-input', 'wrong horse');
  await b.click('#e2ee-apply-key-btn');
  await waitToast(b, 'success', /Custom E2EE Passphrase set/);
  await waitFor(b, (i) => !!document.querySelector(`#msg-content-${CSS.escape(i)} .e2ee-locked-card`), id);
  await applyPassphrase(b, 'correct horse');
  await waitFor(b, (i) => document.getElementById(`msg-content-${i}`)?.textContent === 'the custom secret', id);

  await b.click('#toggle-e2ee-btn');
  await waitShown(b, 'e2ee-security-modal');
  assert.equal(await b.textContent('#e2ee-key-status-badge'), '🔐 Custom passphrase active (AES-256-GCM, end-to-end)');
  await b.click('#e2ee-clear-key-btn');
  await waitToast(b, 'info', /^🔒 Reset to automatic encryption/);
  await waitFor(b, (i) => !!document.querySelector(`#msg-content-${CSS.escape(i)} .e2ee-locked-card`), id);
  assert.equal(await b.evaluate(() => document.getElementById('toggle-e2ee-btn').classList.contains('custom-locked')), false);

  // After a reload the key comes back from the key store, even when that is
  // slow: the first send waits for it and goes out custom.
  await a.evaluate(() => localStorage.setItem('__e2eeIdb', 'delay'));
  await reloadSignedIn(a);
  await a.click(`.channel-item[data-channel-id="${general}"]`);
  const before = (await sentOf(a, 'send-message')).length;
  await sendViaUi(a, 'sent while the key store is slow');
  assert.equal((await sentOf(a, 'send-message')).length, before, 'nothing goes out before the keys are known');
  await a.evaluate(() => window.__releaseKeyStore());
  await waitFor(a, (n) => window.__sent.filter((s) => s.event === 'send-message').length > n, before);
  assert.match((await sentOf(a, 'send-message')).at(-1).text, /^E2EEv1:custom:/);
  await waitForRowText(a, 'sent while the key store is slow');
  await a.evaluate(() => localStorage.removeItem('__e2eeIdb'));
  suite.noErrors();
});

test('failed encryption: custom mode sends nothing and keeps the composer; automatic mode sends plain text without a badge', async () => {
  const { a, serverId, general } = await pair();
  await applyPassphrase(a, 'locked tight');
  await a.evaluate(() => {
    window.__failEncrypt = true;
  });
  const before = (await sentOf(a, 'send-message')).length;
  await sendViaUi(a, 'must never leave in clear');
  await waitToast(a, 'error', /^Not sent: this conversation is locked with a passphrase and the message could not be encrypted\.$/);
  assert.equal((await sentOf(a, 'send-message')).length, before);
  assert.equal(await a.inputValue('#chat-input'), 'must never leave in clear');
  assert.equal(stored(serverId, general).length, 0);

  await a.click('#toggle-e2ee-btn');
  await waitShown(a, 'e2ee-security-modal');
  await a.click('#e2ee-clear-key-btn');
  await sendViaUi(a, 'plain after reset');
  await waitForRowText(a, 'plain after reset');
  assert.equal(stored(serverId, general).at(-1).text, 'plain after reset');
  assert.equal(await a.locator('#messages-list .message-e2ee-badge').count(), 0);
  await a.evaluate(() => {
    window.__failEncrypt = false;
  });
  suite.noErrors();
});

test('a passphrase left in local storage moves to the key store, and stays while the key store fails', async () => {
  const { a, b, serverId, general } = await pair();
  await applyPassphrase(a, 'old habit');
  await sendViaUi(a, 'written under the old habit');
  await waitForRowText(a, 'written under the old habit');
  const id = lastStoredId(serverId, general);
  const entry = `chorvia_e2ee_key_ch:${serverId}:${general}`;

  // The key store refuses: the passphrase works for this page and stays put.
  await b.evaluate(([k]) => {
    localStorage.setItem(k, 'old habit');
    localStorage.setItem('__e2eeIdb', 'fail');
  }, [entry]);
  await reloadSignedIn(b);
  await b.click(`.channel-item[data-channel-id="${general}"]`);
  await waitFor(b, (i) => document.getElementById(`msg-content-${i}`)?.textContent === 'written under the old habit', id);
  assert.equal(await b.evaluate((k) => localStorage.getItem(k), entry), 'old habit');
  await b.click('#toggle-e2ee-btn');
  await waitShown(b, 'e2ee-security-modal');
  await waitFor(b, () => getComputedStyle(document.getElementById('e2ee-page-only-note')).display !== 'none');
  await b.click('#e2ee-security-modal .btn-cancel');

  // With a working key store the entry is moved and removed.
  await b.evaluate(() => localStorage.removeItem('__e2eeIdb'));
  await reloadSignedIn(b);
  await b.click(`.channel-item[data-channel-id="${general}"]`);
  await waitFor(b, (i) => document.getElementById(`msg-content-${i}`)?.textContent === 'written under the old habit', id);
  assert.equal(await b.evaluate((k) => localStorage.getItem(k), entry), null);
  await reloadSignedIn(b);
  await b.click(`.channel-item[data-channel-id="${general}"]`);
  await waitFor(b, (i) => document.getElementById(`msg-content-${i}`)?.textContent === 'written under the old habit', id);
  assert.equal(await isShown(b, 'e2ee-security-modal'), false);
  suite.noErrors();
});

test('a decryption that finishes after an edit never overwrites it; edits leave encrypted', async () => {
  const { a, b, serverId, general } = await pair();
  await b.evaluate(() => {
    window.__holdDecrypt = true;
  });
  await sendViaUi(a, 'first words');
  await waitForRowText(a, 'first words');
  const id = lastStoredId(serverId, general);
  await waitFor(b, () => window.__held.length === 1);
  await rowAction(a, id, 'edit');
  await a.fill(`#msg-content-${id} textarea`, 'second words');
  await a.press(`#msg-content-${id} textarea`, 'Enter');
  await waitFor(a, (i) => document.getElementById(`msg-content-${i}`)?.textContent.startsWith('second words'), id);
  assert.match(stored(serverId, general).at(-1).text, /^E2EEv1:auto:/);
  assert.doesNotMatch(JSON.stringify(stored(serverId, general)), /second words/);
  await waitFor(b, () => window.__held.length === 2);
  await b.evaluate(() => {
    window.__holdDecrypt = false;
    window.__held[1]();
  });
  await waitFor(b, (i) => document.getElementById(`msg-content-${i}`)?.textContent === 'second words (edited)', id);
  await b.evaluate(() => window.__held[0]());
  // Let everything the late decryption queued run out.
  await b.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await rowContent(b, id), 'second words (edited)');
  suite.noErrors();
});

test('a conversation locked with a passphrase sends no text in the clear: slash texts, /code, /thread, thread replies, edits', async () => {
  const { a, b, serverId, general } = await pair();
  const { server } = suite;
  await sendViaUi(a, 'written before the lock');
  const early = await rowIdOf(a, 'written before the lock');
  await sendViaUi(a, '/plain before the lock');
  const earlyPlain = await rowIdOf(a, '/plain before the lock');
  await applyPassphrase(a, 'only we know');
  const since = Date.now();
  const send = async (text) => {
    const before = stored(serverId, general).length;
    await sendViaUi(a, text);
    await waitFor(a, () => document.getElementById('chat-input').value === '');
    return before;
  };
  const cases = [
    '/notacommand secret-one',
    '/code js const secretTwo = 2;',
    '/thread secret-three starts here',
  ];
  for (const text of cases) {
    const before = await send(text);
    await pollUntil(() => stored(serverId, general).length > before, { what: `${text} stored` });
  }
  // A thread title would travel unencrypted: refused, the text stays.
  await sendViaUi(a, '/thread [secret-four] body');
  await waitToast(a, 'error', /^Not sent: a thread title cannot be encrypted/);
  assert.equal(await a.inputValue('#chat-input'), '/thread [secret-four] body');
  await a.fill('#chat-input', '');
  // The thread the lock's /thread made: a reply, drawn decrypted in the panel.
  const root = stored(serverId, general).at(-1);
  await a.evaluate((id) => window.__chorviaTestHooks.callFeature('openThreadPanel', id), root.id);
  await waitShown(a, 'thread-sidebar-panel');
  await a.fill('#thread-chat-input', 'secret-five in reply');
  await a.press('#thread-chat-input', 'Enter');
  await waitFor(a, () => [...document.querySelectorAll('#thread-messages-list .thread-reply-row .message-content')].some((c) => c.textContent === 'secret-five in reply'));
  // Edits of messages written before the lock, encrypted and plain.
  for (const [id, text] of [[early, 'secret-six edited'], [earlyPlain, 'secret-seven edited']]) {
    await rowAction(a, id, 'edit');
    await a.fill(`[id="msg-content-${id}"] textarea`, text);
    await a.press(`[id="msg-content-${id}"] textarea`, 'Enter');
    await waitFor(a, ([i, t]) => document.getElementById(`msg-content-${i}`).textContent.includes(t), [id, text]);
  }

  const emitted = server.controls.emitted().filter((e) => e.at >= since);
  const sent = JSON.stringify(emitted);
  for (const word of ['secret-one', 'secretTwo', 'secret-three', 'secret-four', 'secret-five', 'secret-six', 'secret-seven']) {
    assert.equal(sent.includes(word), false, `${word} left the page in the clear`);
  }
  const payloads = emitted.map((e) => e.args[0]).filter((p) => p && typeof p === 'object');
  for (const p of payloads) {
    for (const field of ['text', 'newText']) {
      if (typeof p[field] === 'string' && p[field]) assert.match(p[field], /^E2EEv1:custom:/, `${field} of ${JSON.stringify(p).slice(0, 80)}`);
    }
  }
  // Ben, without the passphrase, sees locked notices.
  await waitFor(b, () => document.querySelectorAll('#messages-list .e2ee-locked-card').length >= 3);
  suite.noErrors();
});

test('a conversation locked with a passphrase seals its polls and sends no file, voice note or GIF in the clear', async () => {
  const { a, b, serverId, general } = await pair();
  const { server } = suite;
  // A file chosen before the lock is an upload: the send is refused, nothing lost.
  await chooseFileInPage(a, '#file-input', { name: 'secret-file-one.txt', type: 'text/plain', size: 12, fill: 65 });
  await waitFor(a, () => !!window.__chorviaTestHooks.state.pendingAttachment);
  await applyPassphrase(a, 'poll people');
  const since = Date.now();
  await a.fill('#chat-input', 'secret-caption');
  await a.click('#chat-send-btn');
  await waitToast(a, 'error', /^Not sent: a file cannot be encrypted/);
  assert.equal(await a.inputValue('#chat-input'), 'secret-caption');
  assert.equal(await a.evaluate(() => window.__chorviaTestHooks.state.pendingAttachment.name), 'secret-file-one.txt');
  await a.click('#remove-attachment-btn');
  await a.fill('#chat-input', '');
  // A file chosen now is offered peer to peer, under its sealed name.
  await chooseFileInPage(a, '#file-input', { name: 'secret-name.txt', type: 'text/plain', size: 12, fill: 66 });
  await waitToast(a, 'info', /locked with a passphrase: the file .* P2P/);
  assert.equal(await a.evaluate(() => !!window.__chorviaTestHooks.state.pendingP2PFile && !window.__chorviaTestHooks.state.pendingAttachment), true);
  const beforeFile = stored(serverId, general).length;
  await a.click('#chat-send-btn');
  await pollUntil(() => stored(serverId, general).length > beforeFile, { what: 'the file message stored' });
  const fileMsg = stored(serverId, general).at(-1);
  assert.match(fileMsg.p2pFile.name, /^E2EEv1:custom:/);
  const cardName = (page) => page.evaluate((t) => document.querySelector(`#messages-list .p2p-file-card[data-p2p-id="${t}"] .p2p-file-name`)?.textContent, fileMsg.p2pFile.transferId);
  await waitFor(a, (t) => document.querySelector(`#messages-list .p2p-file-card[data-p2p-id="${t}"] .p2p-file-name`)?.textContent === 'secret-name.txt', fileMsg.p2pFile.transferId);
  await waitFor(b, (t) => !!document.querySelector(`#messages-list .p2p-file-card[data-p2p-id="${t}"]`), fileMsg.p2pFile.transferId);
  // A GIF: refused.
  await a.evaluate(() => window.__chorviaTestHooks.callFeature('sendGifMessage', 'https://media.example/secret-gif.gif', 'secret-gif'));
  await waitToast(a, 'error', /^Not sent: a GIF cannot be encrypted/);
  // A voice note, recorded for real: refused, and kept for review.
  await a.click('#record-voice-btn');
  await waitShown(a, 'voice-recording-banner');
  await waitFor(a, () => document.getElementById('recording-timer').textContent === '00:01');
  await a.click('#stop-voice-btn');
  await waitShown(a, 'voice-preview-banner');
  await a.click('#confirm-send-voice-btn');
  await waitToast(a, 'error', /^Not sent: a voice note cannot be encrypted/);
  assert.equal(await isShown(a, 'voice-preview-banner'), true);
  await a.click('#discard-voice-btn');

  // Polls by /poll and by the dialog go out sealed.
  const before = stored(serverId, general).length;
  await sendViaUi(a, '/poll secret-q1 | secret-o1 | secret-o2');
  await a.click('#create-poll-btn');
  await waitShown(a, 'create-poll-modal');
  await a.fill('#poll-question-input', 'secret-q2');
  await a.fill('#poll-option-1', 'secret-o3');
  await a.fill('#poll-option-2', 'secret-o4');
  await a.fill('#poll-option-3', 'secret-o5');
  await a.click('#create-poll-form button[type=submit]');
  await waitFor(a, () => getComputedStyle(document.getElementById('create-poll-modal')).display === 'none');
  await pollUntil(() => stored(serverId, general).length === before + 2, { what: 'both polls stored' });
  const polls = stored(serverId, general).slice(before);
  for (const m of polls) {
    assert.match(m.text, /^E2EEv1:custom:/);
    assert.equal(m.poll.question, '🔐 Encrypted poll');
  }
  assert.deepEqual(polls.map((m) => m.poll.options.map((o) => o.text)), [['🔐 1', '🔐 2'], ['🔐 1', '🔐 2', '🔐 3']]);

  const card = (page, id) => page.evaluate((i) => {
    const c = document.getElementById(`poll-card-${i}`);
    return c && {
      q: c.querySelector('.poll-question').textContent,
      options: [...c.querySelectorAll('.poll-option-btn')].map((o) => [o.querySelector('.poll-option-label').textContent, o.querySelector('.poll-option-share').textContent, o.disabled]),
    };
  }, id);
  const [p1, p2] = polls.map((m) => m.id);
  // The author reads them and votes.
  await waitFor(a, (i) => document.getElementById(`poll-card-${i}`)?.querySelector('.poll-question').textContent === '📊 secret-q2', p2);
  assert.deepEqual(await card(a, p1), { q: '📊 secret-q1', options: [['secret-o1', '0% (0)', false], ['secret-o2', '0% (0)', false]] });
  assert.equal(await rowContent(a, p1), '');
  await a.click(`[id="poll-card-${p1}"] .poll-option-btn >> nth=0`);
  await waitFor(a, (i) => document.querySelector(`[id="poll-card-${i}"] .poll-option-share`)?.textContent === '100% (1)', p1);
  assert.deepEqual((await card(a, p1)).options[0], ['✅ secret-o1', '100% (1)', false]);

  // Ben, without the passphrase, reads neither and cannot vote.
  await waitFor(b, (i) => !!document.getElementById(`poll-card-${i}`) && document.querySelectorAll('#messages-list .e2ee-locked-card').length >= 2, p2);
  await waitFor(b, (i) => document.querySelector(`[id="poll-card-${i}"] .poll-option-share`)?.textContent === '100% (1)', p1);
  assert.deepEqual(await card(b, p1), { q: '📊 🔐 Encrypted poll', options: [['🔐 1', '100% (1)', true], ['🔐 2', '0% (0)', true]] });
  const votesBefore = (await sentOf(b, 'vote-poll')).length;
  await b.click(`[id="poll-card-${p1}"] .poll-option-btn >> nth=1`, { force: true });
  assert.equal((await sentOf(b, 'vote-poll')).length, votesBefore);
  assert.equal((await b.textContent('#messages-list')).includes('secret-'), false);

  const sent = JSON.stringify(server.controls.emitted().filter((e) => e.at >= since));
  assert.ok(sent.includes('🔐 Encrypted poll'), 'the sealed polls are among what the server got');
  for (const word of ['secret-caption', 'secret-file-one', 'secret-name', 'secret-gif', 'secret-q', 'secret-o']) {
    assert.equal(sent.includes(word), false, `${word} left the page in the clear`);
  }
  assert.equal(/"voiceNote"|"attachment":\{/.test(sent), false, 'no voice note or upload left the page');

  assert.equal(await cardName(b), '🔐 Encrypted file name');

  // With the passphrase Ben reads both polls and the file's name, and votes.
  await applyPassphrase(b, 'poll people');
  await waitFor(b, (t) => document.querySelector(`#messages-list .p2p-file-card[data-p2p-id="${t}"] .p2p-file-name`)?.textContent === 'secret-name.txt', fileMsg.p2pFile.transferId);
  await waitFor(b, (i) => document.getElementById(`poll-card-${i}`)?.querySelector('.poll-question').textContent === '📊 secret-q1', p1);
  await b.click(`[id="poll-card-${p1}"] .poll-option-btn >> nth=1`);
  for (const p of [a, b]) {
    await waitFor(p, (i) => document.querySelector(`[id="poll-card-${i}"] .poll-footer`)?.textContent.startsWith('2 total votes'), p1);
  }
  assert.deepEqual((await card(b, p1)).options, [['secret-o1', '50% (1)', false], ['✅ secret-o2', '50% (1)', false]]);
  assert.deepEqual((await card(b, p2)).options.map((o) => o[0]), ['secret-o3', 'secret-o4', 'secret-o5']);

  // A poll that cannot be sealed is not sent; the dialog keeps it.
  await a.evaluate(() => { window.__failEncrypt = true; });
  await a.click('#create-poll-btn');
  await a.fill('#poll-question-input', 'secret-q3');
  await a.fill('#poll-option-1', 'x');
  await a.fill('#poll-option-2', 'y');
  await a.click('#create-poll-form button[type=submit]');
  await waitToast(a, 'error', /^Not sent: this conversation is locked/);
  assert.equal(await isShown(a, 'create-poll-modal'), true);
  assert.equal(await a.inputValue('#poll-question-input'), 'secret-q3');
  await a.evaluate(() => { window.__failEncrypt = false; });
  await a.click('#create-poll-modal .btn-cancel');
  assert.equal(JSON.stringify(server.controls.emitted().filter((e) => e.at >= since)).includes('secret-q3'), false);
  suite.noErrors();
});

// Another tab's write to the key store while this page reads it: on the
// first read of the store after the flag is set, a record goes in under a
// context that sorts before every other.
const KEY_STORE_WRITER = `(() => {
  if (localStorage.getItem('test-write-during-key-read') !== '1') return;
  localStorage.removeItem('test-write-during-key-read');
  for (const method of ['getAllKeys', 'getAll', 'openCursor', 'get']) {
    const real = IDBObjectStore.prototype[method];
    IDBObjectStore.prototype[method] = function (...args) {
      const req = real.apply(this, args);
      if (this.name === 'custom-keys' && !window.__wroteDuringRead) {
        window.__wroteDuringRead = true;
        const db = this.transaction.db;
        req.addEventListener('success', () => db.transaction('custom-keys', 'readwrite').objectStore('custom-keys').put('not a key', 'ch:0'));
      }
      return req;
    };
  }
})();`;

test('stored passphrase keys are read with their contexts, whatever another tab writes meanwhile', async () => {
  const { a } = await pair();
  await a.context().addInitScript(KEY_STORE_WRITER);
  await applyPassphrase(a, 'paired with its context');
  await sendViaUi(a, 'opened after the reload');
  await waitForRowText(a, 'opened after the reload');
  await a.evaluate(() => localStorage.setItem('test-write-during-key-read', '1'));
  await reloadSignedIn(a);
  await waitFor(a, () => window.__wroteDuringRead === true);
  await waitForRowText(a, 'opened after the reload');
  assert.equal(await a.locator('#messages-list .e2ee-locked-card').count(), 0);
  suite.noErrors();
});
