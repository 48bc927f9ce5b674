// The co-browse bridge script in Chromium, run as the shell runs it: in an
// isolated script world of every document of the fixture site, posting
// through a recording transport.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser } from './helpers.mjs';
import { startFixtureServer, openBridgePage } from './cobrowse-helpers.mjs';

let site;
const browsers = [];

before(async () => {
  site = await startFixtureServer();
});
after(async () => {
  await site?.close();
});
afterEach(async () => {
  for (const b of browsers.splice(0)) await b.close();
});

async function bridgePage(path, viewport = { width: 900, height: 700 }) {
  const b = await openBrowser(site, { viewport, args: ['--autoplay-policy=no-user-gesture-required'] });
  browsers.push(b);
  return openBridgePage(b, `${site.url}/${path}`);
}

const ofType = (list, type) => list.filter((m) => m.type === type);

test('address changes: one message per new address, never the one the document loaded with', async () => {
  const { page, sent, waitSent } = await bridgePage('search.html');
  // The site's own history calls happen in its world: the poll finds them.
  await page.evaluate(() => history.pushState({}, '', '?p=2'));
  await waitSent((m) => m.type === 'url' && m.url.endsWith('?p=2'));
  await page.evaluate(() => { location.hash = 'part'; });
  await waitSent((m) => m.type === 'url' && m.url.endsWith('#part'));
  // Sign-in results, in the query, the fragment or a hash route, under every key of the page's list.
  for (const secret of ['?code=abc&state=xyz', '?code=abc', '#/callback?code=abc', '#/auth?access_token=t', '?refresh_token=r', '?oauth_token=t', '?ticket=ST-1']) {
    await page.evaluate((s) => history.pushState({}, '', s), secret);
  }
  await page.evaluate(() => history.pushState({}, '', '?p=3'));
  await waitSent((m) => m.type === 'url' && m.url.endsWith('?p=3'));
  const urls = ofType(await sent(), 'url').map((m) => new URL(m.url).search + new URL(m.url).hash);
  assert.deepEqual(urls, ['?p=2', '?p=2#part', '?p=3'], 'the sign-in result was not shared');
  assert.equal(ofType(await sent(), 'url')[0].title, 'Fixture Search');
});

test('scrolling: throttled messages with anchors, a trailing one, and no echo of an applied scroll', async () => {
  const { page, bridge, sent, waitSent } = await bridgePage('site.html');
  // One second of steady scrolling with the wheel.
  await page.mouse.move(450, 350);
  for (const end = Date.now() + 1000; Date.now() < end;) {
    await page.mouse.wheel(0, 40);
    await page.waitForTimeout(16);
  }
  // Settled: the same position two frames apart.
  let stoppedAt = -1;
  for (;;) {
    const y = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(window.scrollY)))));
    if (y === stoppedAt) break;
    stoppedAt = y;
  }
  const max = await page.evaluate(() => document.scrollingElement.scrollHeight - innerHeight);
  // The trailing message carries the final position.
  await waitSent((m) => m.type === 'scroll' && Math.abs(m.ry - stoppedAt / max) < 0.002);
  // The leading message of a throttle window may carry the final position
  // before its trailing one goes out: count once the bridge has gone quiet.
  let scrolls = ofType(await sent(), 'scroll');
  for (;;) {
    await page.waitForTimeout(300);
    const now = ofType(await sent(), 'scroll');
    if (now.length === scrolls.length) break;
    scrolls = now;
  }
  assert.ok(scrolls.length >= 5 && scrolls.length <= 20, `${scrolls.length} scroll messages in a second`);
  assert.ok(scrolls.some((m) => m.anchor && (m.anchor.thing || m.anchor.txt)), JSON.stringify(scrolls.slice(-3)));

  // Applying a remote position: the anchored comment lands at relTop; nothing is echoed.
  const before = scrolls.length;
  const scrolled = page.evaluate(() => new Promise((r) => addEventListener('scroll', r, { once: true })));
  await bridge(`__chorviaApplyScroll(0.9, { tag: 'shreddit-comment', thing: 't1_c20', relTop: 0.25 })`);
  await scrolled;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 150)));
  const top = await page.evaluate(() => document.querySelector('[thing-id="t1_c20"]').getBoundingClientRect().top / innerHeight);
  assert.ok(Math.abs(top - 0.25) < 0.02, `comment at ${top}`);
  assert.equal(ofType(await sent(), 'scroll').length, before, 'an applied scroll is not reported back');
  // Without an anchor that resolves, ry is used; an element already in place does not move.
  await bridge(`__chorviaApplyScroll(0, { tag: 'p', txt: 'no such text anywhere on the page' })`);
  await page.waitForFunction(() => window.scrollY === 0);
  const headTop = await page.evaluate(() => document.getElementById('top-heading').getBoundingClientRect().top / innerHeight);
  await bridge(`__chorviaApplyScroll(0, { tag: 'h1', id: 'top-heading', relTop: ${headTop + 0.003} })`);
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  // Anchors inside shadow roots and by text resolve too.
  await bridge(`__chorviaApplyScroll(0, { tag: 'p', txt: 'Shadow paragraph 7 lives inside an open', relTop: 0.1 })`);
  await page.waitForFunction(() => window.scrollY > 0);
});

test('cursors: anchored above or below the view clamp with an arrow; the page\'s own layer is not ours', async () => {
  const { page, bridge, waitSent } = await bridgePage('site.html');
  await page.mouse.move(100, 40);
  await page.mouse.move(120, 60);
  const cursor = await waitSent((m) => m.type === 'cursor');
  assert.ok(cursor.rx > 0 && cursor.rx < 1 && cursor.ry > 0 && cursor.ry < 1);

  const node = () => page.evaluate(() => {
    const layers = document.querySelectorAll('#__chorvia_cb_cursors');
    const layer = layers[layers.length - 1];
    const n = layer && layer.firstElementChild;
    return n ? { layers: layers.length, last: layer === document.documentElement.lastElementChild, tag: n.lastElementChild.textContent, transform: n.style.transform, fill: n.querySelector('path').getAttribute('fill') } : null;
  });
  const h = await page.evaluate(() => innerHeight);
  await page.evaluate(() => window.scrollTo(0, 2000));
  await bridge(`__chorviaRenderCursor('u1', '<b>Ann</b>', 'red;background:url(x)', 0.5, 0.5, { tag: 'h1', id: 'top-heading', elRx: 0.5, elRy: 0.5 })`);
  let n = await node();
  assert.equal(n.tag, '\u2191 <b>Ann</b>');
  assert.match(n.transform, /, 6px,/);
  assert.equal(n.fill, '#5865F2', 'an unsafe colour falls back');
  await page.evaluate(() => window.scrollTo(0, 0));
  await bridge(`__chorviaRenderCursor('u1', 'Ann', '#00ff00', 0.5, 0.5, { tag: 'shreddit-comment', thing: 't1_c40', elRy: 0.5 })`);
  n = await node();
  assert.equal(n.tag, '\u2193 Ann');
  assert.match(n.transform, new RegExp(`, ${h - 28}px,`));
  await bridge(`__chorviaRenderCursor('u1', '', '#00ff00', 1.7, -1, null)`);
  n = await node();
  assert.equal(n.tag, 'Peer');
  assert.match(n.transform, /translate3d\(900px, 0px/);
  await bridge('__chorviaClearCursors()');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#__chorvia_cb_cursors').length), 0);
});

// Each case: what the page does after lookups of every kind have been made,
// the anchor that only then names something, and (in the page's own world)
// the element it must find.
const PAGE_CHANGES = [
  ['a comment added', `(() => {
    const c = document.createElement('shreddit-comment');
    c.className = 'post';
    c.setAttribute('thing-id', 't1_new');
    c.textContent = 'A comment added after the first lookups';
    document.getElementById('comments').prepend(c);
  })()`, { tag: 'shreddit-comment', thing: 't1_new' }, `document.querySelector('[thing-id="t1_new"]')`],
  ['a comment given another value', `document.querySelector('[thing-id="t1_c5"]').setAttribute('thing-id', 't1_renamed')`,
    { tag: 'shreddit-comment', thing: 't1_renamed' }, `document.querySelector('[thing-id="t1_renamed"]')`],
  ['a link pointed elsewhere', `document.querySelector('a[href="site.html?c=7"]').setAttribute('href', 'site.html?c=moved')`,
    { tag: 'a', href: '/site.html?c=moved' }, `document.querySelector('a[href="site.html?c=moved"]')`],
  ['a paragraph rewritten', `document.querySelector('[thing-id="t1_c9"] p').textContent = 'Rewritten after the first lookups, long enough'`,
    { tag: 'p', txt: 'Rewritten after the first lookups' }, `document.querySelector('[thing-id="t1_c9"] p')`],
  ['a paragraph added inside a shadow root', `(() => {
    const p = document.createElement('p');
    p.style.cssText = 'padding:20px 8px;margin:0';
    p.textContent = 'Added inside the shadow root after the first lookups';
    document.getElementById('shadow-list').shadowRoot.appendChild(p);
  })()`, { tag: 'p', txt: 'Added inside the shadow root after' }, `document.getElementById('shadow-list').shadowRoot.lastElementChild`],
  // Attaching a shadow root changes no node the page can watch: it is found
  // when the shadow roots are next looked for, within about a second.
  ['a shadow root attached to a comment already there', `(() => {
    const root = document.querySelector('[thing-id="t1_c12"]').attachShadow({ mode: 'open' });
    root.innerHTML = '<p style="padding:20px 8px;margin:0">Inside a shadow root attached after the first lookups</p>';
  })()`, { tag: 'p', txt: 'Inside a shadow root attached after' }, `document.querySelector('[thing-id="t1_c12"]').shadowRoot.firstElementChild`],
];

test('remote anchors are found after the page changes', async () => {
  const { page, bridge } = await bridgePage('site.html');
  const h = await page.evaluate(() => innerHeight);
  // The element's top, as a share of the view, after the bridge was asked
  // to bring the anchor to a quarter of the view.
  const topAfterScroll = async (anchor, element) => {
    await bridge(`__chorviaApplyScroll(0, ${JSON.stringify({ ...anchor, relTop: 0.25 })})`);
    return page.evaluate(`(${element}).getBoundingClientRect().top / innerHeight`);
  };
  const lands = (top) => Math.abs(top - 0.25) < 4 / h + 0.002;
  for (const [name, change, anchor, element] of PAGE_CHANGES) {
    // Lookups of every kind first, so that whatever they gather exists
    // before the page changes.
    for (const [a, el] of [
      [{ tag: 'shreddit-comment', thing: 't1_c1' }, `document.querySelector('[thing-id="t1_c1"]')`],
      [{ tag: 'a', href: '/site.html?c=2' }, `document.querySelector('a[href="site.html?c=2"]')`],
      [{ tag: 'p', txt: 'Shadow paragraph 3 lives inside' }, `document.getElementById('shadow-list').shadowRoot.children[2]`],
    ]) {
      assert.ok(lands(await topAfterScroll(a, el)), `${name}: ${JSON.stringify(a)} before the change`);
    }
    await page.evaluate(change);
    const deadline = Date.now() + 15000;
    let top = await topAfterScroll(anchor, element);
    while (!lands(top) && Date.now() < deadline) {
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      top = await topAfterScroll(anchor, element);
    }
    assert.ok(lands(top), `${name}: the element is at ${top} of the view, not at 0.25`);
  }
});

test('typing: only search boxes are shared; sensitive fields and comments never', async () => {
  const { page, sent, waitSent } = await bridgePage('form.html');
  // Typed key by key, as the user types.
  for (const id of ['user', 'pass', 'otp', 'cc', 'comment']) await page.locator(`#${id}`).pressSequentially(`secret-${id}`);
  await page.locator('#site-q').pressSequentially('kittens');
  const msg = await waitSent((m) => m.type === 'input' && m.value === 'kittens');
  assert.deepEqual(msg, {
    type: 'input', value: 'kittens', submit: false,
    anchor: { id: 'site-q', name: 'q', inputType: 'text', placeholder: 'Search this site', ariaLabel: '', isSearch: true, ce: false },
  });
  await page.evaluate(() => document.getElementById('site-search').addEventListener('submit', (e) => e.preventDefault()));
  await page.press('#comment', 'Enter');
  await page.fill('#site-q', '');
  await page.locator('#site-q').pressSequentially('puppies');
  await page.press('#site-q', 'Enter');
  await waitSent((m) => m.type === 'input' && m.submit === true);
  const inputs = ofType(await sent(), 'input');
  assert.ok(inputs.every((m) => !String(m.value).startsWith('secret-')), JSON.stringify(inputs));
  assert.deepEqual(inputs[inputs.length - 1].value, 'puppies');
});

test('applied typing: needs a matching search box; submits that field only', async () => {
  const { page, bridge, goto } = await bridgePage('form.html');
  // No anchor, or one naming a field that is not a search box: nothing is written.
  await bridge(`__chorviaApplyInput('hello', true, null)`);
  await bridge(`__chorviaApplyInput('hello', true, { id: 'comment', name: 'comment', isSearch: false })`);
  const values = () => page.evaluate(() => [...document.querySelectorAll('input,textarea')].map((e) => e.value));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 60)));
  assert.deepEqual(await values(), ['', '', '', '', '', '']);
  assert.equal(await page.evaluate(() => window.__submitted || 0), 0);
  // A search anchor naming a sensitive field still only ever reaches a search
  // box: written there, and that box's own form submitted.
  await bridge(`__chorviaApplyInput('remote query', true, { id: 'pass', name: 'pass', isSearch: true })`);
  await page.waitForURL(/search\.html\?q=remote\+query/);
  await page.waitForFunction(() => document.getElementById('results-title')?.textContent === 'Results for: remote query');
  assert.equal(await page.evaluate(() => window.__submitted || 0), 0, 'the login form was not submitted');
  await goto(`${site.url}/search.html`);
});

test('events the site makes up itself are never shared', async () => {
  // [page, what the site does with made-up events]
  const forgeries = [
    ['form.html', () => {
      const q = document.getElementById('site-q');
      q.focus();
      q.value = 'forged search';
      q.dispatchEvent(new Event('input', { bubbles: true }));
      q.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    }],
    ['site.html', () => {
      window.dispatchEvent(new MouseEvent('mousemove', { clientX: 7, clientY: 9, bubbles: true }));
      document.body.dispatchEvent(new MouseEvent('mousemove', { clientX: 7, clientY: 9, bubbles: true }));
      window.dispatchEvent(new Event('scroll'));
      document.dispatchEvent(new Event('scroll'));
      const v = document.getElementById('main-video');
      for (const name of ['play', 'pause', 'seeked', 'ratechange']) v.dispatchEvent(new Event(name));
    }],
  ];
  for (const [path, forge] of forgeries) {
    const { page, sent, waitSent } = await bridgePage(path);
    await page.evaluate(forge);
    // Whatever the bridge posts for such events it posts at once, inside the dispatch.
    const shared = (await sent()).filter((m) => m.type !== 'url');
    assert.deepEqual(shared, [], path);
    // What the user does is still shared.
    if (path === 'form.html') {
      await page.evaluate(() => document.getElementById('site-search').addEventListener('submit', (e) => e.preventDefault()));
      await page.fill('#site-q', 'typed');
      await page.press('#site-q', 'Enter');
      await waitSent((m) => m.type === 'input' && m.value === 'typed' && m.submit === true);
    } else {
      await page.mouse.move(300, 200);
      await waitSent((m) => m.type === 'cursor');
    }
    assert.ok(!(await sent()).some((m) => m.value === 'forged search' || (m.type === 'cursor' && m.rx < 0.05)), path);
  }
});

test('what a site\'s own script does is not the user\'s: a self-scrolling page, script typing and playback', async () => {
  const { page, sent, waitSent, goto } = await bridgePage('site.html');
  await page.waitForFunction(() => document.getElementById('main-video').readyState >= 1);
  // A carousel scrolling the page by itself, twelve times in 1.2 s, and the
  // site playing, seeking and speeding up its video: the browser trusts all
  // of these events.
  await page.evaluate(() => new Promise((resolve) => {
    const v = document.getElementById('main-video');
    const seen = { scroll: 0, play: 0, seeked: 0, ratechange: 0 };
    addEventListener('scroll', () => { seen.scroll++; }, true);
    for (const name of ['play', 'seeked', 'ratechange']) v.addEventListener(name, () => { seen[name]++; });
    v.muted = true;
    v.play().catch(() => {});
    v.currentTime = 1;
    v.playbackRate = 1.5;
    let n = 0;
    const timer = setInterval(() => {
      window.scrollBy({ top: 150, behavior: 'instant' });
      if (++n === 12) clearInterval(timer);
    }, 100);
    const done = () => (n === 12 && seen.scroll >= 12 && seen.play && seen.seeked && seen.ratechange ? resolve(seen) : setTimeout(done, 20));
    done();
  }));
  // Posts for trusted events happen within 75 ms of them (the trailing scroll).
  await page.waitForTimeout(150);
  assert.deepEqual((await sent()).filter((m) => ['scroll', 'media', 'input'].includes(m.type)), []);
  // The user's own wheel is shared.
  await page.mouse.move(400, 300);
  await page.mouse.wheel(0, 200);
  await waitSent((m) => m.type === 'scroll');

  // A site typing into its search box by itself.
  await goto(`${site.url}/form.html`);
  await page.evaluate(() => {
    const q = document.getElementById('site-q');
    q.focus();
    document.execCommand('insertText', false, 'planted words');
  });
  assert.equal(await page.evaluate(() => document.getElementById('site-q').value), 'planted words');
  await page.waitForTimeout(150);
  assert.deepEqual((await sent()).filter((m) => m.type === 'input'), []);
  await page.locator('#site-q').pressSequentially('!');
  await waitSent((m) => m.type === 'input' && m.value === 'planted words!');
});

test('video: the main video only, duplicates dropped; applied state seeks only when far off', async () => {
  const { page, bridge, sent, waitSent } = await bridgePage('site.html');
  await page.waitForFunction(() => [...document.querySelectorAll('video')].every((v) => v.readyState >= 1));
  await page.evaluate(() => document.getElementById('preview').play());
  await page.evaluate(() => document.getElementById('preview').pause());
  // The user presses a key the site plays the video on.
  await page.keyboard.press('k');
  await page.evaluate(() => document.getElementById('main-video').play());
  const play = await waitSent((m) => m.type === 'media' && m.action === 'play');
  assert.equal(play.paused, false);
  assert.equal(play.rate, 1);
  assert.equal(ofType(await sent(), 'media').length, 1, 'the preview video was not reported');

  await page.evaluate(() => document.getElementById('main-video').pause());
  await page.evaluate(() => { document.getElementById('main-video').currentTime = 2; });
  await bridge(`__chorviaApplyMedia('pause', 2.5, true, 1)`);
  assert.equal(await page.evaluate(() => document.getElementById('main-video').currentTime), 2, '0.5 s away: no seek');
  await bridge(`__chorviaApplyMedia('seeked', 2.8, true, 1.5)`);
  await page.waitForFunction(() => Math.abs(document.getElementById('main-video').currentTime - 2.8) < 0.05);
  assert.equal(await page.evaluate(() => document.getElementById('main-video').playbackRate), 1.5);
  const before = ofType(await sent(), 'media').filter((m) => m.action !== 'pause').length;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.equal(ofType(await sent(), 'media').filter((m) => m.action !== 'pause').length, before, 'applied changes are not echoed');
});

test('a hostile page: its guard, functions and forged messages change nothing', async () => {
  const { page, bridge, sent, waitSent } = await bridgePage('hostile.html');
  assert.equal(await bridge('typeof __chorviaApplyScroll'), 'function', 'the page cannot pre-empt the bridge');
  const traces = await page.evaluate(() => window.__forge());
  assert.ok(Array.isArray(traces));
  await page.evaluate(() => { window.__pageCalled = undefined; });
  await page.evaluate(() => history.pushState({}, '', '?after-forge'));
  await waitSent((m) => m.type === 'url');
  const all = await sent();
  assert.deepEqual(all.map((m) => m.type), ['url']);
  assert.ok(all[0].url.endsWith('?after-forge'));
  assert.equal(all[0].title, '<img src=x onerror=alert(1)> Hostile');
  await bridge(`__chorviaApplyScroll(0.5, { tag: 'h1', id: '123' })`);
  assert.equal(await page.evaluate(() => window.__pageCalled), undefined);
  await bridge(`__chorviaRenderCursor('x', 'y', '#fff', 0.1, 0.1, null)`);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#__chorvia_cb_cursors').length), 2);
  assert.equal(await page.evaluate(() => document.body.querySelector('#__chorvia_cb_cursors').textContent), "The page's own cursor layer");
});
