// The co-browse view in the real shell: a second page over the main window,
// its reports reaching the main page, the bridge script reachable only
// through cobrowse_eval, and the addresses it refuses. Pages come from the
// fixture site on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchShell, listWindows, waitFor, invoke, CdpSession } from './harness.mjs';
import { startFixtureServer, FIXTURE_NAME } from '../browser/cobrowse-helpers.mjs';

let site;
before(async () => {
  site = await startFixtureServer();
});
after(() => site.close());

// Replaces the page's receiver by a recorder of what the view reports.
const RECORD = `window.__cbEvents = []; window.__onNativeCoBrowseEvent = (e) => window.__cbEvents.push(e); true`;
const events = (page) => page.evaluate('window.__cbEvents');

async function waitEvent(page, pred, what) {
  return waitFor(async () => (await events(page)).find(pred), { timeout: 30000, what });
}

const viewTargets = async (shell) => (await shell.targets()).filter((t) => t.type === 'page' && t.url.startsWith(site.url));

test('the view shows a page over the main window and reports to the main page only', async () => {
  const shell = await launchShell();
  try {
    const page = await shell.page();
    await page.evaluate(RECORD);
    const windowsBefore = (await listWindows()).length;
    const start = `${site.url}/search.html`;
    assert.equal(await page.evaluate(invoke('cobrowse_open', { url: `  ${start.toUpperCase().replace('/SEARCH.HTML', '/search.html')}  `, x: 10, y: 120, width: 700, height: 450 })), null);
    await waitEvent(page, (e) => e.type === 'url' && e.url === start, '"url" report');
    const loaded = await waitEvent(page, (e) => e.type === 'loaded' && e.url === start, '"loaded" report');
    assert.equal(loaded.title, 'Fixture Search');
    assert.equal((await listWindows()).length, windowsBefore, 'no new top-level window');
    const [target] = await viewTargets(shell);
    const view = await CdpSession.connect(target.webSocketDebuggerUrl);
    try {
      // Nothing of the shell is in the site's own world.
      assert.deepEqual(await view.evaluate('[typeof window.__CHORVIA__, typeof window.qt, typeof window.__chorviaApplyScroll, typeof window.__chorviaCbTransport]'),
        ['undefined', 'undefined', 'undefined', 'undefined']);

      // The user scrolls: the bridge reports it with an anchor.
      await view.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: 200, y: 200, deltaX: 0, deltaY: 900 });
      const scroll = await waitEvent(page, (e) => e.type === 'scroll' && e.ry > 0, 'scroll report');
      assert.ok(scroll.anchor && (scroll.anchor.id || scroll.anchor.txt), JSON.stringify(scroll));

      // cobrowse_eval reaches the bridge's functions.
      assert.equal(await page.evaluate(invoke('cobrowse_eval', { js: "if (typeof window.__chorviaApplyScroll === 'function') window.__chorviaApplyScroll(0, null);" })), null);
      await waitFor(async () => (await view.evaluate('window.scrollY')) === 0, { what: 'applied scroll' });

      // The site's forgeries through any transport it can see change nothing.
      await view.evaluate(`(() => {
        try { window.chrome.webview.postMessage('{"type":"url","url":"https://forged.example/"}'); } catch (e) {}
        try { window.qt.webChannelTransport.send('{}'); } catch (e) {}
        history.pushState({}, '', '?after=1');
        return true;
      })()`);
      await waitEvent(page, (e) => e.type === 'url' && e.url === `${start}?after=1`, 'pushState report');
      assert.ok(!(await events(page)).some((e) => JSON.stringify(e).includes('forged')));

      // New windows: a refused scheme changes nothing; a page opens in the view itself.
      const committed = [];
      view.on('Page.frameNavigated', ({ frame }) => {
        if (!frame.parentId) committed.push(frame.url);
      });
      await view.send('Page.enable');
      const refused = ['javascript:window.__pwned=1', 'file:///etc/passwd', 'data:text/html,<p>x</p>', 'chorvia://app/index.html', 'about:blank', 'blob:null/1'];
      for (const [i, url] of refused.entries()) {
        await view.evaluate(`window.open(${JSON.stringify(url)}), true`);
        // Requests are handled in order: a refused one that went through would land before this page.
        const after = `${site.url}/search.html?after=${i}`;
        await view.evaluate(`window.open(${JSON.stringify(after)}), true`);
        await waitEvent(page, (e) => e.type === 'loaded' && e.url === after, `page opened after ${url}`);
        assert.equal(await view.evaluate('location.href'), after, url);
        assert.equal(await view.evaluate('typeof window.__pwned'), 'undefined', url);
      }
      assert.deepEqual(committed, refused.map((_, i) => `${site.url}/search.html?after=${i}`));
      assert.equal((await listWindows()).length, windowsBefore, 'still no new window');
      assert.equal((await viewTargets(shell)).length, 1);
      assert.ok(!(await events(page)).some((e) => /^(javascript|file|data|chorvia|about|blob):/.test(String(e.url))));

      // The shell's own scheme is never loaded by a site: not as a frame, an image or a fetch.
      const failed = new Map();
      view.on('Network.loadingFailed', ({ requestId, errorText }) => failed.set(requestId, errorText));
      const asked = new Map();
      view.on('Network.requestWillBeSent', ({ requestId, request }) => {
        if (request.url.startsWith('chorvia:')) asked.set(requestId, request.url);
      });
      await view.send('Network.enable');
      const own = ['chorvia://app/index.html', 'chorvia://app/app.js', 'chorvia://app/?fetch'];
      await view.evaluate(`(() => {
        const f = document.createElement('iframe'); f.src = ${JSON.stringify(own[0])}; document.body.appendChild(f);
        const s = document.createElement('script'); s.src = ${JSON.stringify(own[1])}; document.body.appendChild(s);
        fetch(${JSON.stringify(own[2])}).then(() => { window.__ownFetch = 'loaded'; }, () => { window.__ownFetch = 'refused'; });
        return true;
      })()`);
      await waitFor(async () => (await view.evaluate('window.__ownFetch')) === 'refused', { what: 'own-scheme fetch refused' });
      await waitFor(async () => own.slice(0, 2).every((u) => [...asked].some(([id, url]) => url === u && failed.has(id))),
        { what: 'own-scheme frame and script refused' });
      for (const [id, url] of asked) assert.match(failed.get(id) || 'not failed', /ERR_BLOCKED_BY_CLIENT|ERR_UNKNOWN_URL_SCHEME|ERR_ABORTED/, url);
      assert.equal(await view.evaluate('typeof window.__CHORVIA__'), 'undefined');

      // Placement and visibility follow the page (the main page's zoom is 1 here: CSS pixels are widget pixels).
      const size = () => view.evaluate('[innerWidth, innerHeight].join("x")');
      await waitFor(async () => (await size()) === '700x450', { what: 'opened size' });
      const placements = [[{ x: 0, y: 60, width: 520, height: 310 }, '520x310'], [{ x: 30.4, y: 100, width: 0.4, height: 200.6 }, '1x201']];
      for (const [rect, want] of placements) {
        assert.equal(await page.evaluate(invoke('cobrowse_set_bounds', rect)), null);
        await waitFor(async () => (await size()) === want, { what: `size ${want}` });
      }
      assert.equal(await page.evaluate(invoke('cobrowse_set_bounds', { x: 10, y: 120, width: 700, height: 450 })), null);
      for (const [visible, state] of [[false, 'hidden'], [true, 'visible']]) {
        assert.equal(await page.evaluate(invoke('cobrowse_set_visible', { visible })), null);
        await waitFor(async () => (await view.evaluate('document.visibilityState')) === state, { what: `view ${state}` });
      }
    } finally {
      view.close();
    }

    // The view's main frame never leaves http(s), whatever asks it to.
    const rejected = await page.evaluate(`${invoke('cobrowse_navigate', { url: 'javascript:alert(1)' })}.then(() => 'resolved', (e) => String(e))`);
    assert.equal(rejected, 'Unsupported URL scheme: javascript');
    const relative = await page.evaluate(`${invoke('cobrowse_open', { url: 'example.com', x: 0, y: 0, width: 10, height: 10 })}.then(() => 'resolved', (e) => String(e))`);
    assert.equal(relative, 'Invalid URL: relative URL without a base');

    // Close then open at once: exactly one view, the second.
    await page.evaluate(`Promise.all([${invoke('cobrowse_close')}, ${invoke('cobrowse_open', { url: `${site.url}/site.html`, x: 0, y: 100, width: 500, height: 300 })}]).then(() => true)`);
    await waitEvent(page, (e) => e.type === 'loaded' && e.url === `${site.url}/site.html`, 'reopened view');
    await waitFor(async () => {
      const t = await viewTargets(shell);
      return t.length === 1 && t[0].url === `${site.url}/site.html`;
    }, { what: 'one view' });
    assert.equal(await page.evaluate(invoke('cobrowse_close')), null);
    await waitFor(async () => (await viewTargets(shell)).length === 0, { what: 'view closed' });
    // Without a view the commands answer null and change nothing.
    for (const [name, args] of [['cobrowse_navigate', { url: start }], ['cobrowse_set_bounds', { x: 1, y: 2, width: 3, height: 4 }], ['cobrowse_set_visible', { visible: true }], ['cobrowse_eval', { js: '1' }], ['cobrowse_close', undefined]]) {
      assert.equal(await page.evaluate(invoke(name, args)), null, name);
    }
    assert.equal((await viewTargets(shell)).length, 0);
  } finally {
    await shell.close();
  }
});

test('a peer\'s address: every main-frame hop to an internal address is refused and reported, and nothing internal loads inside it', async () => {
  // The fixture site under a public-looking name the shell resolves to loopback.
  const shell = await launchShell({ hosts: { [FIXTURE_NAME]: '127.0.0.1' } });
  try {
    const page = await shell.page();
    await page.evaluate(RECORD);
    const named = site.named.url;
    const admin = (tag) => `${site.url}/admin?${tag}`;
    const redirect = (to) => `${named}/redirect?to=${encodeURIComponent(to)}`;
    const refusedEvent = (url) => waitEvent(page, (e) => e.type === 'refused' && e.url === url, `refusal of ${url}`);

    // A public address answering 302 to an internal one, and one redirecting through a second public hop.
    await page.evaluate(invoke('cobrowse_open', { url: redirect(admin('302')), x: 0, y: 100, width: 600, height: 400 }));
    await refusedEvent(admin('302'));
    await page.evaluate(invoke('cobrowse_navigate', { url: redirect(redirect(admin('twice'))) }));
    await refusedEvent(admin('twice'));

    // The page a peer opened navigating, or opening a window, by itself.
    await page.evaluate(invoke('cobrowse_navigate', { url: `${named}/search.html` }));
    await waitEvent(page, (e) => e.type === 'loaded' && e.url === `${named}/search.html`, 'public page');
    const [target] = (await shell.targets()).filter((t) => t.type === 'page' && t.url.startsWith(named));
    const view = await CdpSession.connect(target.webSocketDebuggerUrl);
    try {
      await view.evaluate(`location.href = ${JSON.stringify(admin('script'))}, true`);
      await refusedEvent(admin('script'));
      await view.evaluate(`window.open(${JSON.stringify(admin('window'))}), true`);
      await refusedEvent(admin('window'));
      // Nor does it reach one through a frame, an image or a fetch of its own.
      await view.evaluate(`new Promise((done) => {
        let left = 3;
        const one = () => { if (--left === 0) done(true); };
        const frame = Object.assign(document.createElement('iframe'), { src: ${JSON.stringify(admin('frame'))}, onload: one });
        const image = Object.assign(new Image(), { onload: one, onerror: one, src: ${JSON.stringify(admin('image'))} });
        document.body.append(frame, image);
        fetch(${JSON.stringify(admin('fetch'))}, { mode: 'no-cors' }).then(one, one);
      })`);
    } finally {
      view.close();
    }
    assert.deepEqual(site.requests.filter((r) => r.includes('/admin')), [], 'no internal hop was requested');
    assert.ok(!(await events(page)).some((e) => e.type !== 'refused' && String(e.url).includes('/admin')));

    // An address the page names as the user's own (internal, so typed) may lead anywhere.
    await page.evaluate(invoke('cobrowse_navigate', { url: `${site.url}/redirect?to=${encodeURIComponent(admin('typed'))}` }));
    await waitFor(() => site.requests.some((r) => r.includes('/admin?typed')), { what: 'typed address followed' });
    await page.evaluate(invoke('cobrowse_close'));
  } finally {
    await shell.close();
  }
});
