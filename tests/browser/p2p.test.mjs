// Peer-to-peer file transfer between real Chromium pages over loopback data
// channels: files saved byte for byte through each sink (origin-private file
// system, a save dialog the test stands in for, memory, the mobile bridge),
// several receivers at once, and every connection closed afterwards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitToast, sentOf } from './chat-helpers.mjs';
import {
  p2pSuite, offerFile, expectedHash, fileHash, buttonText, connectionsClosed, waitFor, MiB, WAIT,
} from './p2p-helpers.mjs';

const suite = p2pSuite('P2P');

// A stand-in save dialog in the page: "cancel" rejects as the user's cancel
// does; "accept" hands out a writable stream that keeps the bytes and, once
// closed, their SHA-256. Records whether the call came inside the click.
const standInDialog = (page, how) => page.evaluate((mode) => {
  window.__dialog = { calls: [], hash: null, closed: false };
  window.showSaveFilePicker = (opts) => {
    window.__dialog.calls.push({ opts, gesture: navigator.userActivation.isActive });
    if (mode === 'cancel') return Promise.reject(new DOMException('The user aborted a request.', 'AbortError'));
    const parts = [];
    return Promise.resolve({
      createWritable: async () => ({
        write: async (d) => { parts.push(new Uint8Array(d.slice(0))); },
        close: async () => {
          const all = new Uint8Array(parts.reduce((s, p) => s + p.length, 0));
          let at = 0;
          for (const p of parts) { all.set(p, at); at += p.length; }
          window.__dialog.hash = [...new Uint8Array(await crypto.subtle.digest('SHA-256', all))].map((v) => v.toString(16).padStart(2, '0')).join('');
          window.__dialog.closed = true;
        },
        abort: async () => {},
      }),
    });
  };
}, how);

test('disk sinks: an archive through the origin-private file system, a save dialog (and its cancel), an empty file', async () => {
  const { a, b } = await suite.trio();
  const { n } = suite;

  // Through the origin-private file system, 65,537 bytes in three chunks.
  const small = await offerFile(a, [b], `small${n}.zip`, 65537);
  assert.equal(await buttonText(a, small), '📡 Seeding');
  await a.evaluate((tid) => window.__chorviaTestHooks.callFeature('requestP2PDownload', { transferId: tid, senderId: 'x', name: 'x', size: 1 }), small);
  await waitToast(a, 'info', /^This browser window is actively hosting this file\.$/);
  let seen = b.waitForEvent('download', { timeout: WAIT });
  await b.click(`#p2p-btn-${small}`);
  await waitToast(a, 'info', new RegExp(`^⚡ Direct P2P streaming "small${n}\\.zip" to peer!$`), WAIT);
  let download = await seen;
  assert.equal(download.suggestedFilename(), `small${n}.zip`);
  assert.equal(fileHash(await download.path()), expectedHash(65537));
  await waitToast(b, 'success', new RegExp(`^File "small${n}\\.zip" saved successfully to disk! 🚀$`), WAIT);
  assert.equal(await buttonText(b, small), '✅ Saved');
  assert.equal(await b.textContent(`#p2p-prog-text-${small}`), '100% • Saved directly to disk! 🎉');
  await connectionsClosed(b);
  await connectionsClosed(a);

  // A cancelled save dialog changes nothing and nothing is signalled.
  const viaDialog = await offerFile(a, [b], `dialog${n}.zip`, 65537);
  const signalsBefore = (await sentOf(b, 'p2p-file-signal')).length;
  await standInDialog(b, 'cancel');
  await b.click(`#p2p-btn-${viaDialog}`);
  await waitFor(b, () => window.__dialog.calls.length === 1);
  assert.equal(await buttonText(b, viaDialog), '⬇️ Download');
  assert.equal(await b.evaluate((tid) => document.getElementById(`p2p-tray-${tid}`).style.display, viaDialog), 'none');
  assert.equal((await sentOf(b, 'p2p-file-signal')).length, signalsBefore);
  // An accepted one is asked inside the click and gets every byte.
  await standInDialog(b, 'accept');
  await b.click(`#p2p-btn-${viaDialog}`);
  await waitToast(b, 'success', new RegExp(`^File "dialog${n}\\.zip" saved successfully to disk! 🚀$`), WAIT);
  const dialog = await b.evaluate(() => window.__dialog);
  assert.deepEqual(dialog.calls, [{ opts: { suggestedName: `dialog${n}.zip` }, gesture: true }]);
  assert.equal(dialog.hash, expectedHash(65537));
  await b.evaluate(() => { window.showSaveFilePicker = undefined; });

  // An empty file completes at 0 bytes.
  const empty = await offerFile(a, [b], `empty${n}.zip`, 0);
  seen = b.waitForEvent('download', { timeout: WAIT });
  await b.click(`#p2p-btn-${empty}`);
  download = await seen;
  assert.equal(fileHash(await download.path()), expectedHash(0));
  await waitToast(b, 'success', new RegExp(`^File "empty${n}\\.zip" saved successfully to disk! 🚀$`), WAIT);
  await connectionsClosed(b);
  await connectionsClosed(a);
  assert.deepEqual(suite.errors(), []);
});

test('memory and bridge sinks: 9 MiB in memory, saved again; the bridge gets 32,768, 32,768 and 1 bytes; two receivers at once', async () => {
  const { a, b, c } = await suite.trio({ carolJoins: true });
  const { n } = suite;
  const noDisk = () => Object.defineProperty(navigator.storage, 'getDirectory', { value: undefined, configurable: true });

  // Memory: Bob's page has neither a dialog nor the origin-private file system.
  await b.evaluate(noDisk);
  const big = await offerFile(a, [b], `mem${n}.zip`, 9 * MiB);
  let seen = b.waitForEvent('download', { timeout: WAIT });
  await b.click(`#p2p-btn-${big}`);
  const first = await seen;
  assert.equal(first.suggestedFilename(), `mem${n}.zip`);
  assert.equal(fileHash(await first.path()), expectedHash(9 * MiB));
  await waitToast(b, 'success', new RegExp(`^P2P file transfer completed: mem${n}\\.zip! 🚀$`), WAIT);
  assert.equal(await buttonText(b, big), '💾 Save Again');
  seen = b.waitForEvent('download', { timeout: WAIT });
  await b.click(`#p2p-btn-${big}`);
  assert.equal(fileHash(await (await seen).path()), expectedHash(9 * MiB));

  // The mobile bridge, when the page has one, takes the file in base64 chunks.
  await c.evaluate(() => {
    const got = { start: null, chunks: [], complete: 0 };
    window.__bridge = got;
    window.AndroidNative = {
      saveFileChunkStart: (id, name, mime) => { got.start = [id, name, mime]; return true; },
      saveFileChunkWrite: (id, b64) => { got.chunks.push(atob(b64).length); },
      saveFileChunkComplete: () => { got.complete += 1; },
    };
  });
  const bridged = await offerFile(a, [b, c], `phone${n}.zip`, 65537);
  await c.click(`#p2p-btn-${bridged}`);
  await waitToast(c, 'success', new RegExp(`^File "phone${n}\\.zip" saved directly to your phone Downloads! 🚀$`), WAIT);
  assert.deepEqual(await c.evaluate(() => window.__bridge), { start: [bridged, `phone${n}.zip`, 'application/zip'], chunks: [32768, 32768, 1], complete: 1 });
  assert.equal(await buttonText(c, bridged), '✅ Saved');
  await c.evaluate(() => { delete window.AndroidNative; });

  // Two receivers of one file at once: Bob in memory, Carol on disk.
  const both = await offerFile(a, [b, c], `both${n}.zip`, 3 * MiB + 5);
  const seenB = b.waitForEvent('download', { timeout: WAIT });
  const seenC = c.waitForEvent('download', { timeout: WAIT });
  await Promise.all([b.click(`#p2p-btn-${both}`), c.click(`#p2p-btn-${both}`)]);
  const [gotB, gotC] = await Promise.all([seenB, seenC]);
  for (const d of [gotB, gotC]) assert.equal(fileHash(await d.path()), expectedHash(3 * MiB + 5));
  for (const p of [a, b, c]) await connectionsClosed(p);
  assert.deepEqual(suite.errors(), []);
});

test('a file offered by a thread\'s root: one card per id, downloaded from the thread panel', async () => {
  const { a, b } = await suite.trio();
  const { n } = suite;
  const id = await offerFile(a, [b], `threaded${n}.zip`, 65537);
  const root = await b.evaluate((tid) => document.getElementById(`p2p-card-${tid}`).closest('.message-row').dataset.msgId, id);
  await b.evaluate((mid) => window.__chorviaTestHooks.callFeature('openOrCreateThreadForMessage', mid), root);
  await waitFor(b, () => !!document.querySelector('#thread-starter-body .p2p-file-card'));
  const ids = await b.evaluate(() => [...document.querySelectorAll('[id]')].map((e) => e.id));
  assert.deepEqual(ids.filter((x, i) => ids.indexOf(x) !== i), [], 'every element id once');

  const seen = b.waitForEvent('download', { timeout: WAIT });
  await b.click('#thread-starter-body .p2p-download-btn');
  const download = await seen;
  assert.equal(download.suggestedFilename(), `threaded${n}.zip`);
  assert.equal(fileHash(await download.path()), expectedHash(65537));
  // Both of the file's cards show the outcome.
  await waitFor(b, (tid) => [document.getElementById(`p2p-card-${tid}`), document.querySelector('#thread-starter-body .p2p-file-card')]
    .every((c) => c.querySelector('.p2p-download-btn').textContent === '✅ Saved'
      && c.querySelector('.p2p-prog-text').textContent === '100% • Saved directly to disk! 🎉'), id);
  await connectionsClosed(b);
  await connectionsClosed(a);
  assert.deepEqual(suite.errors(), []);
});
