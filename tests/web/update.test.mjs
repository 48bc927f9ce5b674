import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import {
  bundleProblem, verifyBundle, signedBundleText, hasShellMarkers, utf8Bytes, BAKED_BUILD_TIME,
} from '../../web/src/core/ota-bundle.js';
import {
  updateDecision, bundleTimeAccepted, shellVersionOf, serverShellVersion, shellUpdateNeeded, versionLabelText,
} from '../../web/src/core/update-rules.js';
import { getLocalNativeShellVersion } from '../../web/src/core/update.js';
import { computeEnvironmentFlags } from '../../web/src/core/env.js';
import { signBundle, bodyRootMarkup } from '../../tools/sign-ota-bundle.mjs';
import { webDir } from '../browser/helpers.mjs';

const fixture = (name) => readFileSync(new URL(`../fixtures/ota/${name}`, import.meta.url), 'utf8');
const PUBLIC_KEY = fixture('public-key.b64').trim();
const PRIVATE_KEY = fixture('private-key.pem');
const BAKED = BAKED_BUILD_TIME;

test('isUpdateAvailableForBuild: every branch', () => {
  const embedded = { embedded: true, runningHash: null, runningTime: BAKED, bakedTime: BAKED, verifiedHash: null, bootHash: null };
  const browser = { ...embedded, embedded: false };
  const info = (buildHash, buildTime) => ({ buildHash, buildTime });
  const cases = [
    ['no record', null, embedded, { available: false }],
    ['no hash', { buildTime: BAKED + 1e6 }, embedded, { available: false }],
    ['running bundle, other later hash', info('b', BAKED + 5e6), { ...embedded, runningHash: 'a', runningTime: BAKED + 1e6 }, { available: true }],
    ['running bundle, same hash', info('a', BAKED + 5e6), { ...embedded, runningHash: 'a', runningTime: BAKED + 1e6 }, { available: false }],
    ['running bundle, other hash not later', info('b', BAKED + 1e6), { ...embedded, runningHash: 'a', runningTime: BAKED + 1e6 }, { available: false }],
    ['running bundle, other hash earlier', info('b', BAKED + 10), { ...embedded, runningHash: 'a', runningTime: BAKED + 1e6 }, { available: false }],
    ['first run, 120 s later', info('x', BAKED + 120000), embedded, { available: false, verifiedHash: 'x' }],
    ['first run, 120 s earlier', info('x', BAKED - 120000), embedded, { available: false, verifiedHash: 'x' }],
    ['first run, just past 120 s', info('x', BAKED + 120001), embedded, { available: true }],
    ['verified baked hash', info('v', BAKED + 9e6), { ...embedded, verifiedHash: 'v' }, { available: false }],
    ['within 120 s, other hash, verified stored', info('w', BAKED + 1000), { ...embedded, verifiedHash: 'v' }, { available: true }],
    ['later', info('n', BAKED + 9e6), { ...embedded, verifiedHash: 'v' }, { available: true }],
    ['earlier, with verified hash', info('o', BAKED - 9e6), { ...embedded, verifiedHash: 'v' }, { available: false }],
    ['earlier, without verified hash', info('o', BAKED - 9e6), embedded, { available: false }],
    ['no build time', info('o', undefined), embedded, { available: false }],
    ['browser, first hash', info('h1', BAKED + 9e6), browser, { available: false, bootHash: 'h1' }],
    ['browser, same hash', info('h1', BAKED + 9e6), { ...browser, bootHash: 'h1' }, { available: false }],
    ['browser, later hash', info('h2', BAKED - 9e6), { ...browser, bootHash: 'h1' }, { available: true }],
  ];
  for (const [name, i, ctx, want] of cases) assert.deepEqual(updateDecision(i, ctx), want, name);
});

test('a bundle is accepted only when later than the compiled-in build and a running bundle', () => {
  const baked = { bakedTime: BAKED, runningTime: BAKED, otaActive: false };
  const running = { bakedTime: BAKED, runningTime: BAKED + 1000, otaActive: true };
  const cases = [
    [BAKED + 1, baked, true],
    [BAKED, baked, false],
    [BAKED - 5000, baked, false],
    [BAKED + 1001, running, true],
    [BAKED + 1000, running, false],
    [BAKED + 500, running, false],
    [BAKED + 0.5, baked, false],
    ['1797189091506', baked, false],
  ];
  for (const [time, ctx, want] of cases) assert.equal(bundleTimeAccepted(time, ctx), want, `${time} ${ctx.otaActive}`);
});

test('the local shell version', async () => {
  const desktop = (answer) => ({
    __CHORVIA__: { core: { invoke: (name) => (name === 'get_native_shell_version' ? answer() : Promise.reject(new Error('no'))) } },
    location: { protocol: 'chorvia:', hostname: 'app' },
  });
  const cases = [
    ['shell answers 9', desktop(() => Promise.resolve(9)), 9],
    ['shell rejects', desktop(() => Promise.reject(new Error('Unknown command'))), 1],
    ['invoke throws', desktop(() => { throw new Error('gone'); }), 1],
    ['non-number', desktop(() => Promise.resolve({ v: 9 })), 1],
    ['nothing', desktop(() => Promise.resolve(null)), 1],
    ['mobile bridge', { AndroidNative: { getNativeShellVersion: () => 7 }, location: { protocol: 'https:' } }, 7],
    ['mobile bridge without the function', { AndroidNative: {}, location: { protocol: 'https:' } }, 1],
    ['plain browser', { location: { protocol: 'https:', hostname: 'chorvia.app' } }, Infinity],
  ];
  for (const [name, w, want] of cases) assert.equal(await getLocalNativeShellVersion(w), want, name);
  assert.deepEqual([shellVersionOf('4'), shellVersionOf('x'), shellVersionOf(0), shellVersionOf(NaN)], [4, 1, 1, 1]);
  assert.equal(serverShellVersion({ desktopNativeVersion: 4, nativeVersion: 2 }, true), 4);
  assert.equal(serverShellVersion({ desktopNativeVersion: 0, nativeVersion: 2 }, true), 2);
  assert.equal(serverShellVersion({ desktopNativeVersion: 4, nativeVersion: 2 }, false), 2);
  assert.equal(serverShellVersion({ desktopNativeVersion: '4' }, true), 1);
  assert.equal(shellUpdateNeeded(1, 4), true);
  assert.equal(shellUpdateNeeded(9, 4), false);
  assert.equal(shellUpdateNeeded(Infinity, 4), false, 'a plain browser never needs a shell update');
});

test('the version label', () => {
  const cases = [
    [{ info: { version: '2.0.1', buildHash: 'srv' }, embedded: true }, 'v2.0.1 • Build srv (Native Shell)'],
    [{ info: { version: '2.0.1', buildHash: 'srv' }, otaActive: true, runningHash: 'ota', embedded: true }, 'v2.0.1 • Build ota (OTA Hot-Updated)'],
    [{ info: { buildHash: 'srv' }, bootHash: 'boot' }, 'v1.1.0 • Build boot (Web App)'],
    [{ info: null, activeHash: 'act' }, 'v1.1.0 • Build act (Web App)'],
    [{ info: { version: 3, buildHash: 7 } }, 'v1.1.0 • Build dev (Web App)'],
  ];
  for (const [input, want] of cases) assert.equal(versionLabelText(input), want);
});

const PARTS = { buildHash: 'build-2', buildTime: BAKED + 3600000, appJs: 'window.x = 1;', sfuClientJs: 'window.y = 2;', styleCss: 'body{}', bodyHtml: '<p>hi</p>' };

test('bundle signatures', async () => {
  const good = signBundle(PARTS, PRIVATE_KEY);
  assert.equal(await verifyBundle(good, PUBLIC_KEY), true, 'valid');
  for (const field of ['buildHash', 'appJs', 'sfuClientJs', 'styleCss', 'bodyHtml']) {
    assert.equal(await verifyBundle({ ...good, [field]: `${good[field]}!` }, PUBLIC_KEY), false, `${field} altered`);
  }
  assert.equal(await verifyBundle({ ...good, buildTime: good.buildTime + 1 }, PUBLIC_KEY), false, 'buildTime raised');
  const { bodyHtml, ...noBody } = PARTS;
  const signedWithout = signBundle(noBody, PRIVATE_KEY);
  assert.equal(await verifyBundle({ ...signedWithout, bodyHtml: null }, PUBLIC_KEY), true, 'missing field = null');
  assert.equal(signedBundleText(signedWithout), signedBundleText({ ...signedWithout, bodyHtml: null }));
  assert.equal(await verifyBundle({ ...signedWithout, bodyHtml: '' }, PUBLIC_KEY), false, 'empty is not absent');
  const { signature, ...unsigned } = good;
  assert.equal(await verifyBundle(unsigned, PUBLIC_KEY), false, 'no signature');
  assert.equal(await verifyBundle({ ...good, signature: '!!notbase64!!' }, PUBLIC_KEY), false, 'bad base64');
  const sig = Buffer.from(good.signature, 'base64');
  assert.equal(await verifyBundle({ ...good, signature: sig.subarray(0, 63).toString('base64') }, PUBLIC_KEY), false, '63 bytes');
  assert.equal(await verifyBundle(good, ''), false, 'no key');
  assert.equal(await verifyBundle(good, 'AAAA'), false, 'not a key');
  assert.equal(await verifyBundle(good), false, 'the default build carries no key');
  const other = signBundle(PARTS, PRIVATE_KEY);
  assert.equal(await verifyBundle({ ...good, signature: other.signature }, PUBLIC_KEY), true, 'ECDSA signatures differ each time');
  // Texts beyond ASCII are signed and checked as the same UTF-8.
  const wide = signBundle({ ...PARTS, appJs: 'toast("✨ Prêt — 📲");\n"\\u00e9"', bodyHtml: '<p>Grüße 🎉</p>' }, PRIVATE_KEY);
  assert.equal(await verifyBundle(wide, PUBLIC_KEY), true, 'non-ASCII');
  assert.equal(await verifyBundle({ ...wide, appJs: wide.appJs.replace('✨', '✩') }, PUBLIC_KEY), false, 'non-ASCII altered');
});

test('UTF-8 of texts', () => {
  for (const text of ['', 'plain', 'é', '✨ 📲', 'a\u{10FFFF}b', 'lone \ud800 surrogate']) {
    assert.deepEqual(Buffer.from(utf8Bytes(text)), Buffer.from(text, 'utf8'), JSON.stringify(text));
  }
});

test('bundle checks', () => {
  const good = signBundle(PARTS, PRIVATE_KEY);
  const cases = [
    ['well formed', good, ''],
    ['not an object', 'x', 'not a bundle'],
    ['array', [good], 'not a bundle'],
    ['empty hash', { ...good, buildHash: '' }, 'bad buildHash'],
    ['hash too long', { ...good, buildHash: 'h'.repeat(201) }, 'bad buildHash'],
    ['hash of 200', { ...good, buildHash: 'h'.repeat(200) }, ''],
    ['hash a number', { ...good, buildHash: 5 }, 'bad buildHash'],
    ['time a text', { ...good, buildTime: String(good.buildTime) }, 'bad buildTime'],
    ['time a fraction', { ...good, buildTime: 1.5 }, 'bad buildTime'],
    ['time unsafe', { ...good, buildTime: 2 ** 60 }, 'bad buildTime'],
    ['no appJs', { ...good, appJs: undefined }, 'no appJs'],
    ['empty appJs', { ...good, appJs: '' }, 'no appJs'],
    ['optional null', { ...good, styleCss: null }, ''],
    ['optional object', { ...good, bodyHtml: { a: 1 } }, 'bad bodyHtml'],
    ['signature of 65 bytes', { ...good, signature: Buffer.alloc(65).toString('base64') }, 'bad signature'],
  ];
  for (const [name, bundle, want] of cases) assert.equal(bundleProblem(bundle), want, name);
});

test('shell markers of the boot loader agree with the client', () => {
  const obj = {};
  const wins = [
    { location: { protocol: 'https:', hostname: 'chorvia.app', port: '' } },
    { location: { protocol: 'http:', hostname: 'localhost', port: '3000' } },
    { location: { protocol: 'http:', hostname: 'localhost', port: '5173' } },
    { location: { protocol: 'chorvia:', hostname: 'app', port: '' } },
    { location: { protocol: 'capacitor:', hostname: 'localhost', port: '' } },
    { __CHORVIA__: obj, location: { protocol: 'http:', hostname: '127.0.0.1', port: '9' } },
    { qt: { webChannelTransport: obj }, location: { protocol: 'http:', hostname: '127.0.0.1', port: '9' } },
    { qt: {}, location: { protocol: 'http:', hostname: '127.0.0.1', port: '9' } },
    { AndroidNative: obj, location: { protocol: 'https:', hostname: 'x', port: '' } },
    { Capacitor: obj, location: { protocol: 'https:', hostname: 'x', port: '' } },
  ];
  for (const w of wins) assert.equal(hasShellMarkers(w), computeEnvironmentFlags(w).isStandaloneApp, JSON.stringify(w));
});

test('the signing tool takes the body root of a built page', () => {
  const html = '<body>\n<!-- CHORVIA_BODY_START -->\n<div id="chorvia-dom-root">\n  <div id="a"></div>\n</div>\n<!-- CHORVIA_BODY_END -->\n<script src="boot.js"></script>';
  assert.equal(bodyRootMarkup(html), '\n  <div id="a"></div>\n');
  assert.equal(bodyRootMarkup('<body></body>'), null);
});

function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? filesUnder(full) : [full];
  });
}

test('the default build carries no fixture key', () => {
  const pem = PRIVATE_KEY.split('\n').filter((l) => l && !l.startsWith('-----'));
  const needles = [PUBLIC_KEY, PUBLIC_KEY.slice(24, 72), ...pem.map((l) => l.slice(0, 40))];
  const files = filesUnder(webDir());
  assert.ok(files.some((f) => f.endsWith('boot.js')));
  for (const file of files) {
    const text = readFileSync(file, 'latin1');
    for (const needle of needles) assert.ok(!text.includes(needle), `${file} holds the fixture key`);
  }
});
