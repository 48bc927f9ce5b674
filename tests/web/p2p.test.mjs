// Peer-to-peer transfer without a page: the emoji table, transfer ids, chunk
// offsets, progress texts and the receiver's sequences.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  getP2PFileEmoji, isTransferId, newP2PTransferId, chunkOffsets, progressOf, createReceiver, ABORT_TEXTS,
} from '../../web/src/messaging/p2p-logic.js';

test('file-kind emoji: first matching group by the text after the last dot', () => {
  const cases = [
    ['', '📦'], [undefined, '📦'], ['movie.MKV', '🎬'], ['song.flac', '🎵'], ['a.tar.gz', '📦'], ['disk.iso', '📦'],
    ['setup.AppImage', '💻'], ['x.deb', '💻'], ['pic.jpeg', '🖼️'], ['doc.xlsx', '📄'], ['main.rs', '💻'], ['data.json', '💻'],
    ['noext', '📁'], ['weird.', '📁'], ['archive.7zip', '📦'],
  ];
  for (const [name, want] of cases) assert.equal(getP2PFileEmoji(name), want, String(name));
});

test('transfer ids: drawn in the fixed format; only that format is accepted', () => {
  for (let i = 0; i < 50; i++) assert.ok(isTransferId(newP2PTransferId()));
  assert.equal(newP2PTransferId(1700000000000, () => 0), 'p2p_1700000000000_0000000');
  for (const bad of [
    '', null, 42, 'p2p_1_abc', 'p2p_1_abcdefgh', 'p2p__abcdefg', 'p2p_12345678901234567_abcdefg', 'p2p_1_ABCDEFG',
    'p2p_1_abc"def', 'p2p_1_abcdefg ', 'x_p2p_1_abcdefg', 'p2p_1_abcdefg\n',
  ]) {
    assert.equal(isTransferId(bad), false, JSON.stringify(bad));
  }
});

test('chunk offsets and progress', () => {
  const cases = [
    [0, []],
    [1, [[0, 1]]],
    [32768, [[0, 32768]]],
    [32769, [[0, 32768], [32768, 32769]]],
    [65537, [[0, 32768], [32768, 65536], [65536, 65537]]],
  ];
  for (const [size, want] of cases) assert.deepEqual(chunkOffsets(size), want, String(size));
  assert.deepEqual(progressOf(0, 0, 0), { percent: 100, text: '100% • 0 Bytes / 0 Bytes', speed: '0 Bytes/s' });
  assert.equal(progressOf(1, 3, 0.05).percent, 33);
  assert.equal(progressOf(5, 3, 1).percent, 100);
  assert.equal(progressOf(2048, 4096, 2).speed, '1 KB/s');
});

// Runs a sequence of events and answers the steps' verbs and the end state.
function run(size, events) {
  const r = createReceiver(size);
  const verbs = events.map((e) => {
    if (e === 'close') return r.onClose().do;
    if (e === 'write-failed') return r.onWriteFailed().do;
    if (typeof e === 'number') return r.onChunk(e).do;
    return r.onText(e).do;
  });
  return { verbs, state: r.state, reason: r.reason, received: r.received };
}

test('receiver sequences end saved or aborted with their reason', () => {
  const H = (size) => ({ type: 'header', name: 'x', size, mime: 'application/zip' });
  const C = { type: 'complete' };
  const cases = [
    ['whole file', 65537, [H(65537), 32768, 32768, 1, C], 'saved', null],
    ['empty file', 0, [H(0), C], 'saved', null],
    ['close after saving is ignored', 1, [H(1), 1, C, 'close'], 'saved', null],
    ['wrong size', 10, [H(11)], 'aborted', 'size-mismatch'],
    ['size not a number', 10, [{ type: 'header', size: '10x' }], 'aborted', 'size-mismatch'],
    ['data before header', 10, [10], 'aborted', 'data-before-header'],
    ['complete before header', 0, [C], 'aborted', 'data-before-header'],
    ['bytes past the size', 10, [H(10), 6, 5], 'aborted', 'past-size'],
    ['short completion', 10, [H(10), 6, C], 'aborted', 'short'],
    ['second header', 10, [H(10), H(10)], 'aborted', 'bad-message'],
    ['garbage', 10, [null], 'aborted', 'bad-message'],
    ['closed mid-way', 10, [H(10), 4, 'close'], 'aborted', 'interrupted'],
    ['closed before anything', 10, ['close'], 'aborted', 'interrupted'],
    ['write failure', 10, [H(10), 4, 'write-failed'], 'aborted', 'write-failed'],
  ];
  for (const [name, size, events, state, reason] of cases) {
    const out = run(size, events);
    assert.deepEqual([out.state, out.reason], [state, reason], name);
    if (reason) assert.ok(ABORT_TEXTS[reason], `${name}: a text`);
  }
  assert.deepEqual(run(10, [H(10), 11, 5]).verbs, ['start', 'abort', 'ignore'], 'nothing counts after the abort');
  assert.equal(ABORT_TEXTS.interrupted, 'P2P transfer interrupted.');
});
