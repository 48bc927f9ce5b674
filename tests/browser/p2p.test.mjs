// Peer-to-peer file transfer between real Chromium pages over loopback data
// channels (no ICE servers reachable, host candidates only): large files
// saved byte for byte, the sinks, a broken transfer reported with nothing
// left behind, and signals from outsiders refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { startServer, openBrowser, waitShown } from './helpers.mjs';
import { freshUser, createServerViaUi, joinViaUi, waitToast, EMIT_SPY_SCRIPT } from './chat-helpers.mjs';

const WAIT = 120000;
const waitFor = (page, fn, arg, timeout = WAIT) => page.waitForFunction(fn, arg, { timeout });
const ARGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'];
const TEST_HOOKS = 'window.__chorviaTestHooks = {};';
// Headless Chromium has a save dialog that never answers: these pages have
// none, so downloads go through the origin-private file system.
const NO_SAVE_DIALOG = 'window.showSaveFilePicker = undefined;';
const MiB = 1024 * 1024;

let server;
let A;
let B;
let C;
let n = 0;

before(async () => {
  server = await startServer();
  A = await openBrowser(server, { initScripts: [TEST_HOOKS, NO_SAVE_DIALOG, EMIT_SPY_SCRIPT], args: ARGS });
  B = await openBrowser(server, { initScripts: [TEST_HOOKS, NO_SAVE_DIALOG, EMIT_SPY_SCRIPT], args: ARGS });
  C = await openBrowser(server, { initScripts: [TEST_HOOKS, NO_SAVE_DIALOG, EMIT_SPY_SCRIPT], args: ARGS });
  for (const x of [A, B, C]) x.serverUrl = server.url;
});

after(async () => {
  for (const x of [A, B, C]) await x.close();
  await server.close();
});

// Alice owns a server; Bob is a member; Carol is signed in elsewhere.
async function trio() {
  n += 1;
  const a = await freshUser(A, `pam${n}`);
  const serverId = await createServerViaUi(a, `P2P ${n}`);
  const b = await freshUser(B, `pete${n}`);
  await joinViaUi(b, server.controls.server(serverId).inviteCode);
  await waitFor(b, (name) => document.getElementById('sidebar-title').textContent === name, `P2P ${n}`);
  const c = await freshUser(C, `cleo${n}`);
  return { a, b, c, serverId, aId: server.controls.accountByName(`pam${n}`).id };
}

// Alice offers a generated file of `size` bytes (a seeded pattern) in the
// open channel; answers the transfer id once Bob's card shows it.
async function offerFile(a, b, name, size) {
  await a.evaluate(([fileName, bytes]) => {
    const data = new Uint8Array(bytes);
    let x = 2463534242;
    for (let i = 0; i < bytes; i++) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      data[i] = x & 0xff;
    }
    const file = new File([data], fileName, { type: 'application/zip' });
    const dt = new DataTransfer();
    dt.items.add(file);
    const input = document.getElementById('file-input');
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, [name, size]);
  await waitFor(a, () => document.getElementById('attachment-preview-bar').classList.contains('is-p2p-file'));
  await a.press('#chat-input', 'Enter');
  const id = await waitFor(b, (nm) => {
    const card = [...document.querySelectorAll('#messages-list .p2p-file-card')].find((c) => c.querySelector('.p2p-file-name')?.textContent === nm);
    return card && card.id ? card.id.slice('p2p-card-'.length) : false;
  }, name).then((h) => h.jsonValue());
  return id;
}

const expectedHash = (a, size) => a.evaluate(async (bytes) => {
  const data = new Uint8Array(bytes);
  let x = 2463534242;
  for (let i = 0; i < bytes; i++) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    data[i] = x & 0xff;
  }
  return [...new Uint8Array(await crypto.subtle.digest('SHA-256', data))].map((v) => v.toString(16).padStart(2, '0')).join('');
}, size);

const tmpFiles = (page) => page.evaluate(async () => {
  const root = await navigator.storage.getDirectory();
  const names = [];
  for await (const [name] of root.entries()) names.push(name);
  return names.filter((nm) => /^p2p_.*\.tmp$/.test(nm));
});

const openConnections = (page) => page.evaluate(() => window.__pcOpen || 0);
const PC_COUNTER = `(() => {
  const Real = window.RTCPeerConnection;
  window.__pcOpen = 0;
  window.RTCPeerConnection = class extends Real {
    constructor(...a) { super(...a); window.__pcOpen++; let closed = false;
      const done = () => { if (!closed) { closed = true; window.__pcOpen--; } };
      const close = this.close.bind(this); this.close = () => { done(); close(); }; }
  };
})();`;

test('a 33 MiB archive arrives through the origin-private file system with an equal SHA-256', async () => {
  for (const x of [A, B]) await x.context.addInitScript(PC_COUNTER);
  const { a, b } = await trio();
  const size = 33 * MiB + 7;
  const name = `big${n}.zip`;
  const id = await offerFile(a, b, name, size);
  assert.equal(await a.textContent(`#p2p-btn-${id}`), '📡 Seeding');
  await a.evaluate((tid) => window.__chorviaTestHooks.callFeature('requestP2PDownload', { transferId: tid, senderId: 'x', name: 'x', size: 1 }), id);
  await waitToast(a, 'info', /^This browser window is actively hosting this file\.$/);

  const downloadSeen = b.waitForEvent('download', { timeout: WAIT });
  await b.click(`#p2p-btn-${id}`);
  await waitToast(a, 'info', new RegExp(`Direct P2P streaming "${name}" to peer!`), WAIT);
  const download = await downloadSeen;
  assert.equal(download.suggestedFilename(), name);
  const path = await download.path();
  const got = createHash('sha256').update(readFileSync(path)).digest('hex');
  assert.equal(got, await expectedHash(a, size));
  await waitToast(b, 'success', new RegExp(`File "${name}" saved successfully to disk!`), WAIT);
  assert.equal(await b.textContent(`#p2p-btn-${id}`), '✅ Saved');
  // Every connection is closed once the transfer is over.
  await waitFor(b, () => window.__pcOpen === 0);
  await waitFor(a, () => window.__pcOpen === 0);
  assert.equal(await openConnections(b), 0);
});

test('a sender closing mid-way is reported as interrupted and leaves no temporary file', async () => {
  const { a, b } = await trio();
  const size = 48 * MiB;
  const name = `cut${n}.zip`;
  const id = await offerFile(a, b, name, size);
  await b.click(`#p2p-btn-${id}`);
  // Once a part has arrived, the sender's tab goes away.
  await waitFor(b, (tid) => /^([1-9]|[1-8]\d)% •/.test(document.getElementById(`p2p-prog-text-${tid}`)?.textContent || ''), id);
  await a.close();
  await waitToast(b, 'error', /^P2P transfer interrupted\.$/, WAIT);
  await waitFor(b, () => window.__pcOpen === 0);
  assert.deepEqual(await tmpFiles(b), []);
  assert.equal(await b.textContent(`#p2p-btn-${id}`), '⬇️ Download');
  assert.equal(await b.evaluate((tid) => getComputedStyle(document.getElementById(`p2p-tray-${tid}`)).display, id), 'none');
});

test('a small archive arrives equal; a third user\'s forged signals are not relayed; a file no longer held answers the error', async () => {
  const { a, b, c, aId } = await trio();
  const cId = server.controls.accountByName(`cleo${n}`).id;
  await a.evaluate(() => {
    window.__p2pFrom = [];
    window.__chorviaTestHooks.state.socket.on('p2p-file-signal', (p) => window.__p2pFrom.push(p.senderId));
  });
  const first = await offerFile(a, b, `small${n}.zip`, 65537);
  const second = await offerFile(a, b, `gone${n}.zip`, 10);
  // Carol sees nothing of that server: her signals to Alice are dropped.
  for (const type of ['offer', 'ice', 'answer', 'error']) {
    await c.evaluate(([target, tid, kind]) => {
      window.__chorviaTestHooks.state.socket.emit('p2p-file-signal', { targetId: target, targetSocketId: null, transferId: tid, type: kind, data: { type: 'offer', sdp: 'v=0' } });
    }, [aId, first, type]);
  }
  const downloadSeen = b.waitForEvent('download', { timeout: WAIT });
  await b.click(`#p2p-btn-${first}`);
  const download = await downloadSeen;
  assert.equal(createHash('sha256').update(readFileSync(await download.path())).digest('hex'), await expectedHash(a, 65537));
  const from = await a.evaluate(() => window.__p2pFrom);
  assert.ok(from.length > 0);
  assert.ok(!from.includes(cId), 'nothing of Carol reached Alice');

  // After Alice reloads, the file she offered is gone.
  await a.reload();
  await waitShown(a, 'app-container');
  await b.click(`#p2p-btn-${second}`);
  await waitToast(b, 'warning', /^This file is no longer available in the sender session\.$/, WAIT);
  await waitFor(b, (tid) => document.getElementById(`p2p-btn-${tid}`)?.textContent === '⬇️ Download', second);
  assert.deepEqual(await tmpFiles(b), []);
});
