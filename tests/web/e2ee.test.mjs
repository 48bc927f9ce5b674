// Conversation encryption without a page, under node's Web Crypto: known
// answers, wrong keys and contexts, damaged and malformed payloads, the
// candidate order, the derivation cache and the labels per mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import {
  createE2eeCore, parseE2eePayload, contextIdForDestination, activeContextId, candidateContexts, badgeFor,
  indicatorFor, lockedNoticeFor, decryptedFace, base64ToBytes, bytesToBase64, sealedPollParts, openedPollOf,
  sealableName,
} from '../../web/src/messaging/e2ee-logic.js';

const fixedIv = () => Uint8Array.from({ length: 12 }, (_, i) => i);
const core = () => createE2eeCore({ subtle: webcrypto.subtle, randomBytes: fixedIv });

const VECTORS = [
  { mode: 'auto', ctx: 'ch:srv_1:chan_1', text: 'hello', out: 'E2EEv1:auto:AAECAwQFBgcICQoL:RQQcyOHgOmgD109EysF1t6OJ69d5' },
  { mode: 'auto', ctx: 'dm:usr_a::usr_b', text: 'héllo 👋', out: 'E2EEv1:auto:AAECAwQFBgcICQoL:VyyB7TAwJYKYRDzJk8krRfRLU/mG8e5dpwdF' },
  { mode: 'custom', pass: 'correct horse', ctx: 'dm:group_grp_1', text: 'secret', out: 'E2EEv1:custom:AAECAwQFBgcICQoL:gMfwbzK7pdl03zbsvS30470fKN1uxQ==' },
];

const keyOf = (c, v, ctx = v.ctx, pass = v.pass) => (v.mode === 'custom' ? c.customKey(pass, ctx) : c.autoKey(ctx));

test('known answers seal, open back, and fail under another context or passphrase', async () => {
  const c = core();
  for (const v of VECTORS) {
    const sealed = await c.seal(v.text, await keyOf(c, v), v.mode);
    assert.equal(sealed, v.out, v.ctx);
    const payload = parseE2eePayload(v.out);
    assert.equal(payload.mode, v.mode);
    assert.equal(await c.open(payload, await keyOf(c, v)), v.text);
    await assert.rejects(c.open(payload, await keyOf(c, v, `${v.ctx}x`)), `other context ${v.ctx}`);
    if (v.mode === 'custom') await assert.rejects(c.open(payload, await keyOf(c, v, v.ctx, 'wrong horse')), 'wrong passphrase');
  }
});

test('tampered payloads are refused; malformed ones are not payloads at all', async () => {
  const c = core();
  const v = VECTORS[0];
  const key = await c.autoKey(v.ctx);
  const [, mode, iv, ct] = v.out.split(':');
  const flip = (b64, at) => {
    const bytes = base64ToBytes(b64);
    bytes[at] ^= 1;
    return bytesToBase64(bytes);
  };
  for (const bad of [
    `E2EEv1:${mode}:${flip(iv, 0)}:${ct}`,
    `E2EEv1:${mode}:${iv}:${flip(ct, 0)}`,
    `E2EEv1:${mode}:${iv}:${flip(ct, base64ToBytes(ct).length - 1)}`, // the tag
    `E2EEv1:${mode}:${iv}:${bytesToBase64(base64ToBytes(ct).subarray(0, 10))}`,
  ]) {
    await assert.rejects(c.open(parseE2eePayload(bad), key), bad);
  }
  for (const malformed of [
    null, undefined, 42, {}, '', 'hello', 'E2EEv1:', 'E2EEv1:auto', 'E2EEv1:auto:AAEC', 'e2eev1:auto:AAECAwQFBgcICQoL:RQQc',
    'E2EEv1:auto:not base64!:RQQcyOHg', 'E2EEv1:auto:AAECAwQFBgcICQoL:RQQ', 'E2EEv1:auto:AAECAwQFBgcICQoL:RQQc=x',
  ]) {
    assert.equal(parseE2eePayload(malformed), null, String(malformed));
  }
  // Pieces 4 onward are joined with ":", which base64 never holds.
  assert.deepEqual(parseE2eePayload('E2EEv1:auto:AAAA:AAAA:BBBB'), null);
});

test('only texts are sealed, and every send draws a fresh vector', async () => {
  const c = core();
  const key = await c.autoKey('global');
  for (const bad of [null, undefined, 5, { text: 'x' }, ['x']]) await assert.rejects(c.seal(bad, key, 'auto'), String(bad));
  await assert.rejects(c.seal('x', key, 'other'));
  const bad = createE2eeCore({ subtle: webcrypto.subtle, randomBytes: () => new Uint8Array(4) });
  await assert.rejects(bad.seal('x', await bad.autoKey('global'), 'auto'), 'short vector');
  const live = createE2eeCore({ subtle: webcrypto.subtle, randomBytes: (n) => webcrypto.getRandomValues(new Uint8Array(n)) });
  const k = await live.autoKey('global');
  const [one, two] = [await live.seal('same', k, 'auto'), await live.seal('same', k, 'auto')];
  assert.notEqual(one, two);
  assert.equal(await live.open(parseE2eePayload(two), k), 'same');
});

test('twenty concurrent derivations derive once; a failed one leaves the cache', async () => {
  let derivations = 0;
  let failNext = false;
  const subtle = {
    importKey: (...a) => webcrypto.subtle.importKey(...a),
    deriveKey: (...a) => {
      derivations++;
      if (failNext) {
        failNext = false;
        return Promise.reject(new Error('derivation failed'));
      }
      return webcrypto.subtle.deriveKey(...a);
    },
    encrypt: (...a) => webcrypto.subtle.encrypt(...a),
    decrypt: (...a) => webcrypto.subtle.decrypt(...a),
  };
  const c = createE2eeCore({ subtle, randomBytes: fixedIv });
  const keys = await Promise.all(Array.from({ length: 20 }, () => c.autoKey('ch:s:c')));
  assert.equal(derivations, 1);
  assert.ok(keys.every((k) => k === keys[0]));
  failNext = true;
  await assert.rejects(c.autoKey('ch:s:other'));
  assert.equal(c.e2eeDerivedKeyCache.size, 1, 'the failure is gone from the cache');
  await c.autoKey('ch:s:other');
  assert.equal(derivations, 3);
  // Custom keys never enter the password-keyed cache.
  await c.customKey('correct horse', 'dm:x');
  assert.ok(![...c.e2eeDerivedKeyCache.keys()].some((k) => k.includes('correct horse')));
});

test('context ids of destinations and of the open view; the row channel comes first', () => {
  const cases = [
    [{ view: 'server', serverId: 'srv_1', channelId: 'chan_1' }, 'usr_a', 'ch:srv_1:chan_1'],
    [{ view: 'dms', targetId: 'usr_b', isGroup: false }, 'usr_a', 'dm:usr_a::usr_b'],
    [{ view: 'dms', targetId: 'usr_a', isGroup: false }, 'usr_b', 'dm:usr_a::usr_b'],
    [{ view: 'dms', targetId: 'grp_1', isGroup: true }, 'usr_a', 'dm:group_grp_1'],
    [{ view: 'dms', targetId: 'usr_b' }, '', 'dm:usr_b'],
    [{ view: 'server', serverId: 'srv_1' }, 'usr_a', 'global'],
    [null, 'usr_a', 'global'],
  ];
  for (const [dest, self, want] of cases) assert.equal(contextIdForDestination(dest, self), want, JSON.stringify(dest));
  assert.equal(activeContextId({ currentView: 'dms', activeDmKey: 'group_grp_1' }), 'dm:group_grp_1');
  assert.equal(activeContextId({ currentView: 'dms', activeDmPeerId: 'usr_b' }), 'dm:usr_b');
  assert.equal(activeContextId({ currentView: 'server', currentServerId: 's', activeTextChannel: 'c' }), 'ch:s:c');
  assert.equal(activeContextId({ currentView: 'server', currentServerId: 's' }), 'global');
  assert.deepEqual(candidateContexts('s', 'c', 'dm:a::b'), ['ch:s:c', 'dm:a::b']);
  assert.deepEqual(candidateContexts('s', 'c', 'ch:s:c'), ['ch:s:c']);
  assert.deepEqual(candidateContexts('', 'c', 'dm:a::b'), ['dm:a::b']);
});

test('labels per mode never call the automatic mode end to end', () => {
  assert.equal(badgeFor('hello'), null);
  assert.equal(badgeFor(''), null);
  assert.deepEqual(badgeFor(VECTORS[2].out), { text: '🔐 E2EE', title: 'End-to-end encrypted with a custom passphrase (AES-256-GCM)', custom: true });
  assert.deepEqual(badgeFor(VECTORS[0].out), { text: '🔒', title: 'Encrypted with the service-wide key (not end-to-end)', custom: false });
  assert.equal(indicatorFor(false).title, 'Automatic encryption (service-wide key, not end-to-end)');
  assert.equal(indicatorFor(true).title, 'Custom passphrase active (AES-256-GCM, end-to-end)');
  assert.deepEqual([indicatorFor(false).icon, indicatorFor(true).icon], ['🔒', '🔐']);
  assert.equal(lockedNoticeFor('custom'), '🔐 Encrypted with Custom Passphrase (AES-256-GCM) — Click to Unlock');
  assert.equal(lockedNoticeFor('auto'), '🔐 Encrypted Message (Passphrase Mismatch) — Click to Enter Key');
  assert.equal(decryptedFace('/shrug'), '¯\\_(ツ)_/¯');
  assert.equal(decryptedFace('/shrug '), '/shrug ');
});

test('sealed polls: placeholders in option order, opened only with the same option count; sealed names fit', async () => {
  const parts = sealedPollParts({ question: 'Où? "x"', options: ['a|b', '🍕', '{"poll":1}'] });
  assert.deepEqual(parts.poll, { question: '🔐 Encrypted poll', options: ['🔐 1', '🔐 2', '🔐 3'] });
  assert.deepEqual(openedPollOf(parts.plain, 3), { question: 'Où? "x"', options: ['a|b', '🍕', '{"poll":1}'] });
  for (const [text, count] of [
    [parts.plain, 2], // the server kept another number of options
    ['not json', 3],
    ['{"poll":{"question":1,"options":["a","b"]}}', 2],
    ['{"poll":{"question":"q","options":["a",2]}}', 2],
    ['{"question":"q","options":["a","b"]}', 2],
    ['null', 0],
  ]) assert.equal(openedPollOf(text, count), null, text);

  // A name's sealed form stays within the 255 characters names are kept in.
  const c = core();
  const key = await c.customKey('pass', 'ch:s:c');
  for (const name of ['short.txt', `${'n'.repeat(300)}.tar.gz`, `${'ü'.repeat(200)}.pdf`, '😀'.repeat(100), 'x'.repeat(141)]) {
    const fit = sealableName(name);
    assert.ok(new TextEncoder().encode(fit).length <= 140, name.slice(0, 20));
    if (name.length <= 140 && new TextEncoder().encode(name).length <= 140) assert.equal(fit, name);
    else assert.match(fit, /…/);
    const ext = /\.(gz|pdf)$/.exec(name);
    if (ext) assert.ok(fit.endsWith(ext[0]), fit.slice(-8));
    assert.ok((await c.seal(fit, key, 'custom')).length <= 255, fit.slice(0, 20));
  }
});
