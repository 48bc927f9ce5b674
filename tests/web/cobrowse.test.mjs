// Browse Together, page-free rules: typed text to URLs, redirect unwrapping,
// canonical forms, the display modes and the scripts built
// for the native view from hostile values.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { WRAPPERS, wrappedForms } from './cobrowse-wrappers.mjs';
import { readFileSync } from 'node:fs';
import { isPublicWebUrl, isInternalIp } from '../../web/src/activities/cobrowse-address.js';
import {
  normalizeCoBrowseInputToUrl, unwrapClientRedirectUrl, canonicalizeCoBrowseUrl, sameCoBrowsePage, carriesSignInSecret,
  shareableCoBrowseUrl, peerCoBrowseUrl, isOriginOf,
} from '../../web/src/activities/cobrowse-url.js';
import {
  applyScrollScript, renderCursorScript, applyInputScript, applyMediaScript, cleanAnchor, cleanInputAnchor,
  chooseCoBrowseMode, nextCoBrowseMode, shortTitle, safeCursorColor,
} from '../../web/src/activities/cobrowse-rules.js';

const b64url = (s) => Buffer.from(s, 'utf8').toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

test('typed text becomes an address or a web search', () => {
  const search = (q) => {
    const u = new URL('https://www.google.com/search');
    u.searchParams.set('q', q);
    return u.href;
  };
  const cases = [
    ['', ''],
    ['   ', ''],
    ['https://example.com/a?b=1', 'https://example.com/a?b=1'],
    ['  HTTP://Example.com  ', 'HTTP://Example.com'],
    ['example.com', 'https://example.com'],
    ['en.wikipedia.org/wiki/Cat', 'https://en.wikipedia.org/wiki/Cat'],
    ['sub.example.co.uk/path with space', search('sub.example.co.uk/path with space')],
    ['cute cats', search('cute cats')],
    ['localhost', search('localhost')],
    ['hello world.com', search('hello world.com')],
    ['javascript:alert(1)', search('javascript:alert(1)')],
    ['file:///etc/passwd', search('file:///etc/passwd')],
    ['chorvia://app/', search('chorvia://app/')],
    ['data:text/html,<script>x</script>', search('data:text/html,<script>x</script>')],
    [`https://www.google.com/url?q=${encodeURIComponent('https://target.example/x?y=1')}&sa=D`, 'https://target.example/x?y=1'],
  ];
  for (const [input, want] of cases) assert.equal(normalizeCoBrowseInputToUrl(input), want, input);
});

test('search-engine redirects unwrap to http(s) targets only', () => {
  const target = 'https://dest.example/päge?q=1';
  const cases = [
    [`https://www.bing.com/ck/a?!&&p=abc&u=a1${b64url(target)}&ntb=1`, target],
    [`https://bing.com/ck/a?u=a1${b64url('javascript:alert(1)')}`, null],
    ['https://www.bing.com/ck/a?u=a1%%%notbase64', null],
    [`https://www.bing.com/ck/a?u=b1${b64url(target)}`, null],
    [`https://google.com/url?url=${encodeURIComponent(target)}`, target],
    [`https://www.google.com/url?q=${encodeURIComponent('javascript:alert(1)')}`, null],
    [`https://duckduckgo.com/l/?uddg=${encodeURIComponent(target)}`, target],
    [`https://html.duckduckgo.com/l/?uddg=${encodeURIComponent(target)}`, target],
    [`https://notduckduckgo.com/l/?uddg=${encodeURIComponent(target)}`, null],
    [`https://www.google.com/search?q=${encodeURIComponent(target)}`, null],
    ['not a url', null],
  ];
  for (const [input, want] of cases) assert.equal(unwrapClientRedirectUrl(input), want === null ? input : want, input);
});

test('canonical forms: same page across hosts, parameters and slashes; not across schemes', () => {
  const same = [
    ['https://m.youtube.com/watch?v=abc&feature=share', 'https://www.youtube.com/watch?v=abc'],
    ['https://youtu.be/abc?si=xyz', 'https://www.youtube.com/watch?v=abc'],
    ['https://music.youtube.com/watch?v=abc', 'https://www.youtube.com/watch?v=abc'],
    ['https://old.reddit.com/r/x/', 'https://www.reddit.com/r/x'],
    ['https://reddit.com/r/x?utm_source=a&rdt=1', 'https://www.reddit.com/r/x'],
    ['https://en.m.wikipedia.org/wiki/Cat', 'https://en.wikipedia.org/wiki/Cat'],
    ['https://example.com/a/?b=2&a=1', 'https://example.com/a?a=1&b=2'],
    ['https://EXAMPLE.com:443/a#frag', 'https://example.com/a'],
    ['https://user@example.com/', 'https://example.com'],
  ];
  for (const [a, b] of same) assert.ok(sameCoBrowsePage(a, b), `${a} ~ ${b}`);
  const different = [
    ['http://example.com/a', 'https://example.com/a'],
    ['https://example.com/a', 'https://example.com/b'],
    ['https://example.com/a?x=1', 'https://example.com/a?x=2'],
  ];
  for (const [a, b] of different) assert.ok(!sameCoBrowsePage(a, b), `${a} != ${b}`);
  assert.equal(canonicalizeCoBrowseUrl(''), '');
  assert.equal(canonicalizeCoBrowseUrl('  no url  '), 'no url');
  assert.equal(canonicalizeCoBrowseUrl('https://youtu.be/'), 'https://youtu.be/');
});

test('received addresses: http(s) only, never one that carries a sign-in result', () => {
  const cases = [
    ['https://example.com/x', 'https://example.com/x'],
    ['javascript:alert(1)', ''],
    ['JaVaScRiPt:alert(1)', ''],
    [' javascript:alert(1)', ''],
    ['file:///etc/passwd', ''],
    ['chorvia://app/index.html', ''],
    ['data:text/html,x', ''],
    ['blob:https://example.com/1', ''],
    ['about:blank', ''],
    ['https://idp.example/cb#access_token=abc', ''],
    ['https://idp.example/cb?id_token=abc', ''],
    ['https://idp.example/cb?code=1&state=2', ''],
    [`https://www.google.com/url?q=${encodeURIComponent('https://t.example/')}`, 'https://t.example/'],
    [42, ''],
    [null, ''],
  ];
  for (const [input, want] of cases) assert.equal(shareableCoBrowseUrl(input), want, String(input));
  assert.ok(carriesSignInSecret('https://a.example/#CODE=1&State=2'));
  // Every key that carries a sign-in result, in the query and in the fragment.
  const signIn = [
    ['https://idp.example/cb?token=abc', true],
    ['https://idp.example/cb#token=abc', true],
    ['https://idp.example/cb?oauth_token=r&oauth_verifier=v', true],
    ['https://idp.example/cb#oauth_verifier=v', true],
    ['https://idp.example/cb?id_token=abc', true],
    ['https://idp.example/cb#id_token=abc&x=1', true],
    ['https://idp.example/cb?access_token=abc', true],
    ['https://idp.example/cb#Access_Token=abc', true],
    ['https://idp.example/cb?code=1', true],
    ['https://idp.example/cb#code=1', true],
    ['https://idp.example/cb?code=1&state=2', true],
    ['https://idp.example/cb?x=1#y=2&code=3', true],
    ['https://example.com/search?q=token', false],
    ['https://example.com/?codes=1&tokens=2&state=3', false],
    ['https://example.com/#section', false],
    // Keys of the one list, and sign-in results inside a hash route.
    ['https://idp.example/cb?refresh_token=r', true],
    ['https://idp.example/cb?oauth_token=r', true],
    ['https://cas.example/login?ticket=ST-1', true],
    ['https://app.example/#/callback?code=abc&state=x', true],
    ['https://app.example/#/auth?access_token=abc', true],
    ['https://app.example/#!/cb?Refresh_Token=abc', true],
    ['https://app.example/#/search?q=code', false],
    ['https://app.example/#/callback?codes=1', false],
  ];
  for (const [url, want] of signIn) {
    assert.equal(carriesSignInSecret(url), want, url);
    assert.equal(shareableCoBrowseUrl(url), want ? '' : url, url);
  }
  assert.ok(isOriginOf('http://127.0.0.1:3000/api/cobrowse-proxy?url=x', ['http://127.0.0.1:3000']));
  assert.ok(!isOriginOf('http://127.0.0.1:3001/', ['http://127.0.0.1:3000', '']));
});

test('addresses from peers: public http(s) only; typed ones may go anywhere http(s)', () => {
  const table = JSON.parse(readFileSync(new URL('../fixtures/cobrowse-addresses.json', import.meta.url), 'utf8')).peer;
  assert.ok(table.length > 40);
  for (const [url, ok] of table) {
    assert.equal(isPublicWebUrl(url), ok, url);
    assert.equal(peerCoBrowseUrl(url), ok ? new URL(url).href : '', url);
    const http = /^https?:/i.test(url);
    assert.equal(shareableCoBrowseUrl(url), http ? new URL(url).href : '', `typed: ${url}`);
  }
  // The classifier behind it, on bare addresses.
  const ips = [
    ['127.0.0.1', true], ['0177.0.0.01', true], ['0x7f.1', true], ['2130706433', true], ['10.1', true], ['::ffff:127.0.0.1', true],
    ['[::ffff:7f00:1]', true], ['::ffff:0:7f00:1', true], ['64:ff9b::a9fe:a9fe', true], ['fe80::1%eth0', null], ['8.8.8.8', false],
    ['::ffff:8.8.8.8', false], ['2001:4860:4860::8888', false], ['2001:db8::1', true], ['1.2.3.4.5', null], ['256.1.1.1', null],
    ['0x100000000', null], ['example.com', null], ['::1::', null], ['1:2:3:4:5:6:7:8:9', null],
  ];
  for (const [ip, want] of ips) assert.equal(isInternalIp(ip), want, ip);
});

const ADDRESS_TABLE = JSON.parse(readFileSync(new URL('../fixtures/cobrowse-addresses.json', import.meta.url), 'utf8')).peer;

test('redirects: the address checked is the one that loads, however deeply wrapped', () => {
  const internal = ADDRESS_TABLE.filter(([url, ok]) => !ok && /^https?:/.test(url)).map(([url]) => url);
  assert.ok(internal.length > 40);
  for (const url of internal) {
    for (const w of wrappedForms(url)) {
      assert.equal(peerCoBrowseUrl(w), '', w);
      // Typed by the user it opens where it leads, unwrapped once and for all.
      assert.equal(shareableCoBrowseUrl(w), new URL(url).href, w);
      assert.equal(normalizeCoBrowseInputToUrl(w), url, w);
    }
  }
  for (const [url] of ADDRESS_TABLE.filter(([u, ok]) => ok)) {
    for (const w of wrappedForms(url)) assert.equal(peerCoBrowseUrl(w), new URL(url).href, w);
  }
  // Nested deeper than any honest link: refused, typed or not.
  let deep = 'https://example.com/';
  for (let i = 0; i < 12; i++) deep = WRAPPERS.googleQ(deep);
  assert.equal(peerCoBrowseUrl(deep), '');
  assert.equal(shareableCoBrowseUrl(deep), '');
});

test('display modes: choice and the mode button cycle', () => {
  const choose = [
    [{ override: null, nativeSupported: true, useProxy: true }, 'native'],
    [{ override: null, nativeSupported: false, useProxy: true }, 'proxy'],
    [{ override: null, nativeSupported: false, useProxy: false }, 'direct'],
    [{ override: 'native', nativeSupported: false, useProxy: true }, 'proxy'],
    [{ override: 'native', nativeSupported: false, useProxy: false }, 'direct'],
    [{ override: 'direct', nativeSupported: true, useProxy: true }, 'direct'],
    [{ override: 'proxy', nativeSupported: true, useProxy: false }, 'proxy'],
  ];
  for (const [args, want] of choose) assert.equal(chooseCoBrowseMode(args), want, JSON.stringify(args));
  const cycle = (start, supported, n) => {
    const out = [];
    let m = start;
    for (let i = 0; i < n; i++) out.push((m = nextCoBrowseMode(m, supported)));
    return out;
  };
  assert.deepEqual(cycle('native', true, 3), ['proxy', 'direct', 'native']);
  assert.deepEqual(cycle('proxy', false, 3), ['direct', 'proxy', 'direct']);
  assert.equal(nextCoBrowseMode('native', false), 'proxy');
  assert.equal(nextCoBrowseMode('bogus', true), 'native');
});

// Runs a built script against recording stand-ins of the bridge functions;
// answers the calls made and whether anything else ran.
function runScript(script) {
  const calls = [];
  const sandbox = { window: {}, canary: false };
  for (const fn of ['__chorviaApplyScroll', '__chorviaRenderCursor', '__chorviaApplyInput', '__chorviaApplyMedia']) {
    sandbox.window[fn] = (...args) => calls.push([fn, ...args]);
  }
  sandbox.alert = () => {
    sandbox.canary = true;
  };
  vm.runInNewContext(script, sandbox);
  // Plain values of this realm, for deep comparison.
  return { calls: JSON.parse(JSON.stringify(calls)), canary: sandbox.canary };
}

test('scripts for the native view carry checked values as JSON only', () => {
  const hostileAnchor = {
    tag: 'div"><img src=x onerror=alert(1)>',
    id: '</script><script>alert(1)</script>',
    txt: 'x'.repeat(500),
    relTop: '1);alert(1)//',
    elRx: Infinity,
    occ: 1e9,
    extra: { deep: 'ignored' },
    href: 17,
  };
  const cases = [
    [applyScrollScript('1);alert(1)//', hostileAnchor), (c) => {
      assert.equal(c[0], '__chorviaApplyScroll');
      assert.equal(c[1], 0);
      assert.deepEqual(Object.keys(c[2]).sort(), ['id', 'occ', 'tag', 'txt']);
      assert.equal(c[2].tag, '');
      assert.equal(c[2].txt.length, 56);
      assert.equal(c[2].occ, 50);
    }],
    [applyScrollScript(NaN, null), (c) => assert.deepEqual(c, ['__chorviaApplyScroll', 0, null])],
    [applyScrollScript(7, { tag: 'p' }), (c) => assert.deepEqual(c, ['__chorviaApplyScroll', 1, null])],
    [renderCursorScript({ userId: 'u"1', username: '<b>x</b>', color: 'red;background:url(x)', rx: 1.7, ry: -3, anchor: 'str' }), (c) => {
      assert.deepEqual(c, ['__chorviaRenderCursor', 'u"1', '<b>x</b>', '#5865F2', 1, 0, null]);
    }],
    [renderCursorScript({}), (c) => assert.deepEqual(c, ['__chorviaRenderCursor', 'peer', 'Peer', '#5865F2', 0, 0, null])],
    [renderCursorScript({ userId: 'a', username: 'b', color: '#abc', rx: 0.5, ry: 0.25 }), (c) => {
      assert.deepEqual(c, ['__chorviaRenderCursor', 'a', 'b', '#abc', 0.5, 0.25, null]);
    }],
    [applyInputScript({ value: '\u2028"); alert(1); //'.padEnd(400, 'y'), submit: 'yes', anchor: { id: 1, isSearch: 'true', name: 'q' } }), (c) => {
      assert.equal(c[1].length, 300);
      assert.equal(c[2], false);
      assert.deepEqual(c[3], { id: '', name: 'q', inputType: '', placeholder: '', ariaLabel: '', isSearch: false, ce: false });
    }],
    [applyInputScript({ value: 5, submit: true, anchor: null }), (c) => assert.deepEqual(c, ['__chorviaApplyInput', '', true, null])],
    [applyMediaScript({ action: 'play();alert(1)', time: '3', paused: 1, rate: -2 }), (c) => {
      assert.deepEqual(c, ['__chorviaApplyMedia', 'sync', 0, false, 1]);
    }],
    [applyMediaScript({ action: 'seeked', time: 12.5, paused: true, rate: 1.5 }), (c) => {
      assert.deepEqual(c, ['__chorviaApplyMedia', 'seeked', 12.5, true, 1.5]);
    }],
  ];
  for (const [script, check] of cases) {
    assert.ok(!/<\/script/i.test(script), script);
    assert.ok(!/[\u2028\u2029]/.test(script), 'line separators escaped');
    const { calls, canary } = runScript(script);
    assert.equal(canary, false, script);
    assert.equal(calls.length, 1, script);
    check(calls[0]);
  }
  // Without the bridge in the page nothing is called and nothing fails.
  assert.doesNotThrow(() => vm.runInNewContext(applyScrollScript(0.5, null), { window: {} }));
});

test('anchors keep known fields with their caps; the rest is dropped', () => {
  assert.equal(cleanAnchor(null), null);
  assert.equal(cleanAnchor([{ id: 'x' }]), null);
  assert.equal(cleanAnchor({ tag: 'div', relTop: 0.3 }), null, 'nothing identifies an element');
  assert.deepEqual(cleanAnchor({ tag: 'shreddit-comment', thing: 't1_abc', relTop: -0.25, elRx: 2, elRy: 0.5, occ: 2 }),
    { tag: 'shreddit-comment', thing: 't1_abc', relTop: -0.25, elRx: 1, elRy: 0.5, occ: 2 });
  assert.equal(cleanAnchor({ href: '/x'.repeat(100) }).href.length, 120);
  assert.deepEqual(cleanInputAnchor({ id: 'q', name: 'n'.repeat(90), placeholder: 5, isSearch: true, ce: 'no' }),
    { id: 'q', name: 'n'.repeat(80), inputType: '', placeholder: '', ariaLabel: '', isSearch: true, ce: false });
  assert.equal(safeCursorColor('#A1B2C3'), '#A1B2C3');
  for (const c of ['red', '#12345', 'rgb(1,2,3)', '#abcd', 'red;background:url(x)', 5]) assert.equal(safeCursorColor(c), '#5865F2', String(c));
});

test('driver label titles', () => {
  assert.equal(shortTitle('Short title'), 'Short title');
  assert.equal(shortTitle('x'.repeat(20)), 'x'.repeat(20));
  assert.equal(shortTitle('abcdefghijklmnopqrstu'), 'abcdefghijklmnopqr…');
  assert.equal(shortTitle(undefined), '');
});
