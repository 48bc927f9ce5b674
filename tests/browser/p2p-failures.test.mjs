// Peer-to-peer transfers that break: each is reported, the card returns to
// its download button, no temporary file is left and every connection
// closes. A scripted sender with its own socket and data channel breaks the
// protocol in each way the receiver must refuse; signals of a user who
// cannot see the offer are never relayed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitToast } from './chat-helpers.mjs';
import { pollUntil } from './helpers.mjs';
import {
  p2pSuite, offerFile, scriptedSender, stopScriptedSender, tmpFiles, cardReset, connectionsClosed, waitFor, MiB, WAIT,
  expectedHash, fileHash,
} from './p2p-helpers.mjs';

const suite = p2pSuite('Broken P2P');

test('a reloaded sender, a sender gone mid-way, a failed write, an offline sender and an unanswered offer', async () => {
  const { a, b, serverId, general } = await suite.trio();
  const { n } = suite;

  // An offline sender without a socket id is not even asked.
  await b.evaluate(() => window.__chorviaTestHooks.callFeature('startP2PDownload', 'p2p_1_abcdefg', 'usr_nobody', null, 'x.zip', 1, ''));
  await waitToast(b, 'warning', /^The host is currently offline\. P2P transfers require the sender to be online\.$/);

  // The sender's tab goes away once part of the file has arrived: its reads
  // stall after three chunks, then the tab reloads.
  const gone = await offerFile(a, [b], `gone${n}.zip`, 10);
  const cut = await offerFile(a, [b], `cut${n}.zip`, MiB);
  await a.evaluate(() => {
    const real = Blob.prototype.arrayBuffer;
    let reads = 0;
    Blob.prototype.arrayBuffer = function stalled() {
      reads += 1;
      return reads > 3 ? new Promise(() => {}) : real.call(this);
    };
  });
  await b.click(`#p2p-btn-${cut}`);
  await waitFor(b, (tid) => /^\d+% • /.test(document.getElementById(`p2p-prog-text-${tid}`)?.textContent || ''), cut);
  await a.reload();
  await waitToast(b, 'error', /^P2P transfer interrupted\.$/, WAIT);
  await cardReset(b, cut);
  assert.deepEqual(await tmpFiles(b), []);
  await connectionsClosed(b);

  // A file offered before the reload is no longer there.
  await waitFor(a, (ch) => document.querySelector(`.channel-item.active[data-channel-id="${ch}"]`) !== null, general);
  await b.click(`#p2p-btn-${gone}`);
  await waitToast(b, 'warning', /^This file is no longer available in the sender session\.$/, WAIT);
  await cardReset(b, gone);
  assert.deepEqual(await tmpFiles(b), []);
  await connectionsClosed(b);

  // The second write to disk fails: the transfer stops and its file goes.
  await b.evaluate(() => {
    const real = FileSystemFileHandle.prototype.createWritable;
    FileSystemFileHandle.prototype.createWritable = async function failing(...args) {
      const stream = await real.apply(this, args);
      const write = stream.write.bind(stream);
      let writes = 0;
      stream.write = (d) => {
        writes += 1;
        return writes === 2 ? Promise.reject(new DOMException('No space left', 'QuotaExceededError')) : write(d);
      };
      return stream;
    };
  });
  const failing = await offerFile(a, [b], `full${n}.zip`, 256 * 1024);
  await b.click(`#p2p-btn-${failing}`);
  await waitToast(b, 'error', /^P2P transfer failed: the file could not be written\.$/, WAIT);
  await cardReset(b, failing);
  await waitFor(b, async () => {
    const root = await navigator.storage.getDirectory();
    for await (const [name] of root.entries()) if (/^p2p_.*\.tmp$/.test(name)) return false;
    return true;
  });
  await connectionsClosed(b);
  await connectionsClosed(a);

  // An offer nobody answers is given up after the (shortened) limit.
  const [silent] = await scriptedSender(a, serverId, general, [{ name: `silent${n}.zip`, size: 10, script: 'silent' }]);
  await waitFor(b, (tid) => !!document.getElementById(`p2p-btn-${tid}`), silent);
  await b.evaluate(() => window.__chorviaTestHooks.callFeature('setP2PNegotiationTimeout', 1500));
  await b.click(`#p2p-btn-${silent}`);
  await waitToast(b, 'warning', /^The sender did not answer; the P2P transfer was stopped\.$/, WAIT);
  await cardReset(b, silent);
  await connectionsClosed(b);
  await stopScriptedSender(a);
  assert.deepEqual(suite.errors(), []);
});

test('a scripted sender breaking the protocol is refused each time; a third user\'s forged signals are not relayed', async () => {
  const { a, b, c, serverId, general, aId, bId, cId } = await suite.trio();
  const { n } = suite;
  const H = (size) => ({ type: 'header', name: 'ignored.zip', size, mime: 'application/zip' });
  const C = { type: 'complete' };
  const cases = [
    [`wrong${n}.zip`, [H(11), 10, C], 'error', /^P2P transfer refused: the sender announced a different file size\.$/],
    [`short${n}.zip`, [H(10), 6, C], 'error', /^P2P transfer failed: the file arrived incomplete\.$/],
    [`extra${n}.zip`, [H(10), 6, 5, C], 'error', /^P2P transfer refused: the sender sent more bytes than the file holds\.$/],
    [`early${n}.zip`, [10, H(10), C], 'error', /^P2P transfer refused: the sender sent data before describing the file\.$/],
  ];
  await b.evaluate(() => Object.defineProperty(navigator.storage, 'getDirectory', { value: undefined, configurable: true }));
  const files = [...cases.map(([name, script]) => ({ name, size: 10, script })), { name: `fine${n}.zip`, size: 10, script: [H(10), 6, 4, C] }];
  const ids = await scriptedSender(a, serverId, general, files);
  for (const id of ids) await waitFor(b, (tid) => !!document.getElementById(`p2p-btn-${tid}`), id);
  for (const [i, [name, , kind, text]] of cases.entries()) {
    await b.click(`#p2p-btn-${ids[i]}`);
    await waitToast(b, kind, text, WAIT);
    await cardReset(b, ids[i]);
    assert.notEqual(await b.evaluate((tid) => document.getElementById(`p2p-btn-${tid}`)?.textContent, ids[i]), '✅ Saved', name);
  }
  // The same sender playing by the rules is saved, under the card's name.
  const seen = b.waitForEvent('download', { timeout: WAIT });
  await b.click(`#p2p-btn-${ids[4]}`);
  assert.equal((await seen).suggestedFilename(), `fine${n}.zip`);
  await connectionsClosed(b);
  await stopScriptedSender(a);

  // Carol cannot see the server: nothing she sends reaches Alice or Bob.
  const listen = (p) => p.evaluate(() => {
    window.__p2pFrom = [];
    window.__chorviaTestHooks.state.socket.on('p2p-file-signal', (s) => window.__p2pFrom.push(s.senderId));
  });
  await listen(a);
  await listen(b);
  const offered = await offerFile(a, [b], `real${n}.zip`, 1024);
  for (const type of ['offer', 'ice', 'answer', 'error']) {
    for (const target of [aId, bId]) {
      await c.evaluate(([to, tid, kind]) => {
        window.__chorviaTestHooks.state.socket.emit('p2p-file-signal', { targetId: to, targetSocketId: null, transferId: tid, type: kind, data: kind === 'error' ? 'forged' : { type: 'offer', sdp: 'v=0' } });
      }, [target, offered, type]);
    }
  }
  await b.evaluate(() => Object.defineProperty(navigator.storage, 'getDirectory', { value: undefined, configurable: true }));
  const done = b.waitForEvent('download', { timeout: WAIT });
  await b.click(`#p2p-btn-${offered}`);
  await done;
  const fromA = await a.evaluate(() => window.__p2pFrom);
  const fromB = await b.evaluate(() => window.__p2pFrom);
  assert.ok(fromA.includes(bId) && fromB.includes(aId), 'the real parties signalled each other');
  assert.ok(!fromA.includes(cId) && !fromB.includes(cId), 'nothing of Carol was relayed');
  for (const p of [a, b]) await connectionsClosed(p);
  assert.deepEqual(suite.errors(), []);
});

// A slow link in the sender's page: what its transfer channels send is held
// and passed on at `rate` bytes every 20 ms (none while `stalled`); the held
// bytes count in the channel's bufferedAmount, and its low-buffer event fires
// when they drain. Records the most ever queued; `failAt` makes that send
// (counted from the start) throw, as a full send queue does.
const SLOW_LINK = `(() => {
  const link = { rate: 4096, stalled: false, failAt: -1, sends: 0, maxBuffered: 0 };
  window.__link = link;
  const proto = RTCDataChannel.prototype;
  const realSend = proto.send;
  const realBuffered = Object.getOwnPropertyDescriptor(proto, 'bufferedAmount').get;
  const heldOf = (ch) => ch.__held || (ch.__held = { queue: [], bytes: 0 });
  Object.defineProperty(proto, 'bufferedAmount', {
    configurable: true,
    get() { return realBuffered.call(this) + (this.__held ? this.__held.bytes : 0); },
  });
  const size = (d) => (typeof d === 'string' ? d.length : d.byteLength);
  proto.send = function (data) {
    if (!this.label.startsWith('p2p_') || (typeof data === 'string' && !this.__held)) return realSend.call(this, data);
    link.sends += 1;
    if (link.sends === link.failAt) throw new DOMException('The send queue is full.', 'OperationError');
    const held = heldOf(this);
    held.queue.push(data);
    held.bytes += size(data);
    link.maxBuffered = Math.max(link.maxBuffered, this.bufferedAmount);
    if (held.timer) return undefined;
    held.timer = setInterval(() => {
      if (this.readyState !== 'open') {
        clearInterval(held.timer);
        held.queue = [];
        held.bytes = 0;
        return;
      }
      if (link.stalled) return;
      const wasAbove = this.bufferedAmount > this.bufferedAmountLowThreshold;
      let budget = link.rate;
      while (held.queue.length && budget > 0) {
        const d = held.queue[0];
        if (typeof d !== 'string' && d.byteLength > budget) {
          held.queue[0] = d.slice(budget);
          held.bytes -= budget;
          realSend.call(this, d.slice(0, budget));
          budget = 0;
          break;
        }
        held.queue.shift();
        held.bytes -= size(d);
        budget -= size(d);
        realSend.call(this, d);
      }
      if (wasAbove && this.bufferedAmount <= this.bufferedAmountLowThreshold) this.dispatchEvent(new Event('bufferedamountlow'));
    }, 20);
    return undefined;
  };
})();`;

test('a slow link: the sender queues a bounded amount, a failed send ends both sides, a stalled transfer gives up', async () => {
  const { a, b } = await suite.trio();
  const { n } = suite;
  await a.evaluate(SLOW_LINK);

  // Every byte arrives while no more than the high-water mark and one slice wait in the queue.
  const slow = await offerFile(a, [b], `slow${n}.zip`, MiB);
  const seen = b.waitForEvent('download', { timeout: WAIT });
  await b.click(`#p2p-btn-${slow}`);
  const download = await seen;
  assert.equal(fileHash(await download.path()), expectedHash(MiB));
  const queued = await a.evaluate(() => window.__link.maxBuffered);
  assert.ok(queued <= 524288 + 32768, `at most 544 KiB queued, saw ${queued}`);
  for (const p of [a, b]) await connectionsClosed(p);

  // A send that throws ends the transfer: Bob hears of it and his card resets.
  const failing = await offerFile(a, [b], `failing${n}.zip`, MiB);
  await a.evaluate(() => { window.__link.failAt = window.__link.sends + 6; });
  await b.click(`#p2p-btn-${failing}`);
  await waitToast(b, 'error', /^P2P transfer interrupted\.$/, WAIT);
  await cardReset(b, failing);
  // (the finished download's file stays a while for the browser to save)
  assert.deepEqual((await tmpFiles(b)).filter((nm) => nm.includes(failing)), []);
  for (const p of [a, b]) await connectionsClosed(p);

  // A link that stalls after the header: Bob gives up after his bound.
  await b.evaluate(() => window.__chorviaTestHooks.callFeature('setP2PStallTimeout', 2000));
  const stalled = await offerFile(a, [b], `stalled${n}.zip`, MiB);
  await a.evaluate(() => { window.__link.stalled = true; });
  await b.click(`#p2p-btn-${stalled}`);
  await waitToast(b, 'error', /^P2P transfer interrupted\.$/, WAIT);
  await cardReset(b, stalled);
  assert.deepEqual((await tmpFiles(b)).filter((nm) => nm.includes(stalled)), []);
  for (const p of [a, b]) await connectionsClosed(p);
  assert.deepEqual(suite.errors(), []);
});

test('temporary transfer files a closed tab left behind are swept at start; one another tab still writes is kept', async () => {
  const { b } = await suite.trio();
  const [stale, busy] = ['p2p_p2p_1_stalefi.tmp', 'p2p_p2p_2_busyfil.tmp'];
  // Another tab of the same origin holds the busy file's transfer.
  const other = await b.context().newPage();
  await other.goto(b.url());
  await other.evaluate(() => new Promise((granted) => {
    navigator.locks.request('chorvia-p2p-tmp-p2p_2_busyfil', () => {
      granted();
      return new Promise(() => {});
    });
  }));
  await b.evaluate(async (names) => {
    const root = await navigator.storage.getDirectory();
    for (const nm of names) await root.getFileHandle(nm, { create: true });
  }, [stale, busy]);
  await b.reload();
  await pollUntil(async () => !(await tmpFiles(b)).includes(stale), { what: 'the stale file swept' });
  // (files of the earlier tests' transfers in this browser are not looked at)
  assert.ok((await tmpFiles(b)).includes(busy), 'the busy file kept');
  await other.close();
});
