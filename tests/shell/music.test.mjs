// The music-service sign-in window and the session-cookie check, in the real
// shell. The service's sign-in page is stood in for by a local fixture,
// served to the sign-in window through the DevTools protocol.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchShell, listWindows, closeWindow, serveSite, waitFor, invoke } from './harness.mjs';

const LOGIN_TITLE = 'Connect Spotify Account — Chorvia';
const LOGIN_ORIGIN = 'https://accounts.spotify.com';

// A sign-in page in the manner of the service's: its "continue with ..."
// buttons open the provider in a pop-up.
const SIGN_IN_FIXTURE = `<!doctype html><html><head><title>Sign in fixture</title></head><body>
  <button id="provider">Continue with a provider</button>
  <script>document.getElementById('provider').onclick = () => { window.__popup = window.open(PROVIDER_URL, 'provider', 'width=480,height=600'); };</script>
</body></html>`;

let site;
let siteUrl;
before(async () => {
  site = await serveSite(() => '<!doctype html><title>Provider page</title><p>provider</p>');
  siteUrl = site.url;
});
after(() => site.close());

test('the sign-in window opens its pop-ups and asks before granting a permission', async () => {
  const shell = await launchShell();
  try {
    const page = await shell.page();
    assert.equal(await page.evaluate(invoke('open_spotify_login')), null);
    const login = await shell.attach((url) => url.startsWith(LOGIN_ORIGIN), 'sign-in window');

    // From now on the sign-in window gets the fixture for the service's pages.
    const body = Buffer.from(SIGN_IN_FIXTURE.replace('PROVIDER_URL', JSON.stringify(`${siteUrl}/provider`))).toString('base64');
    login.on('Fetch.requestPaused', ({ requestId }) =>
      login
        .send('Fetch.fulfillRequest', {
          requestId,
          responseCode: 200,
          responseHeaders: [{ name: 'content-type', value: 'text/html; charset=utf-8' }],
          body,
        })
        .catch(() => {}),
    );
    await login.send('Fetch.enable', { patterns: [{ urlPattern: `${LOGIN_ORIGIN}/*`, requestStage: 'Request' }] });
    // Asked again, the shell loads its sign-in page once more.
    assert.equal(await page.evaluate(invoke('open_spotify_login')), null);
    await waitFor(async () => (await login.evaluate('document.readyState === "complete" && document.title')) === 'Sign in fixture', {
      what: 'the sign-in fixture',
    });

    // "Continue with ...": the provider opens in a pop-up window.
    await login.evaluate(`document.getElementById('provider').click(), true`);
    await waitFor(async () => (await shell.targets()).some((t) => t.url === `${siteUrl}/provider`), { what: 'provider pop-up' });
    await waitFor(async () => (await listWindows()).some((w) => w.title === 'Provider page'), { what: 'provider window' });
    assert.equal(await login.evaluate('window.__popup !== null'), true);

    // A permission request from the sign-in page is asked, and dismissing
    // the prompt denies it.
    await login.evaluate(`window.__asked = Notification.requestPermission(), true`);
    await waitFor(async () => (await listWindows()).some((w) => w.title === 'Permission request — Chorvia'), {
      what: 'permission prompt',
    });
    await closeWindow('Permission request — Chorvia');
    assert.equal(await login.evaluate('window.__asked'), 'denied');
    assert.equal((await listWindows()).filter((w) => w.title === LOGIN_TITLE).length, 1);
  } finally {
    await shell.close();
  }
});

test('check_spotify_cookie answers from the session cookies and re-stores the service cookies for embeds', async () => {
  const shell = await launchShell();
  try {
    const page = await shell.page();
    const expires = Math.floor(Date.now() / 1000) + 3600;
    const plant = (cookie) => page.send('Network.setCookie', { path: '/', expires, ...cookie });
    const serviceCookies = async () =>
      (await page.send('Network.getCookies', { urls: ['https://open.spotify.com/', `${LOGIN_ORIGIN}/`] })).cookies;

    assert.equal(await page.evaluate(invoke('check_spotify_cookie')), false);

    // Not a session cookie: the name differs in case; nor is a cookie of
    // another site.
    await plant({ name: 'SP_DC', value: 'upper', domain: '.spotify.com', secure: true, sameSite: 'Lax' });
    await plant({ name: 'sp_dc', value: 'elsewhere', domain: '.example.com', secure: true });
    assert.equal(await page.evaluate(invoke('check_spotify_cookie')), false);

    // A host-only session cookie of the web player, without SameSite and not
    // secure, and a domain cookie of the service.
    await plant({ name: 'sp_key', value: 'key-1', url: 'https://open.spotify.com/', secure: false, httpOnly: true });
    await plant({ name: 'sp_t', value: 't-1', domain: '.spotify.com', secure: false, sameSite: 'Strict' });
    assert.equal(await page.evaluate(invoke('check_spotify_cookie')), true);

    // Every cookie of the service's origins is stored again as SameSite=None;
    // Secure, with its host-only or domain scope, value and flags kept.
    const cookies = await waitFor(
      async () => {
        const all = await serviceCookies();
        return all.length === 3 && all.every((c) => c.sameSite === 'None' && c.secure) ? all : undefined;
      },
      { what: 're-stored cookies' },
    );
    const byName = Object.fromEntries(cookies.map((c) => [c.name, c]));
    assert.deepEqual(
      Object.keys(byName).sort(),
      ['SP_DC', 'sp_key', 'sp_t'],
      JSON.stringify(cookies),
    );
    assert.equal(byName.sp_key.domain, 'open.spotify.com', 'a host-only cookie stays host-only');
    assert.equal(byName.sp_key.value, 'key-1');
    assert.equal(byName.sp_key.httpOnly, true);
    assert.equal(byName.sp_t.domain, '.spotify.com');
    assert.equal(byName.SP_DC.value, 'upper');
    const elsewhere = (await page.send('Network.getCookies', { urls: ['https://www.example.com/'] })).cookies;
    assert.equal(elsewhere.length, 1);
    assert.notEqual(elsewhere[0].sameSite, 'None', 'cookies of other sites are left alone');
  } finally {
    await shell.close();
  }
});

// Hint bars as the message embeds draw them, put into the shell's main page.
const HINT_BARS = `(() => {
  const bar = document.createElement('div');
  bar.className = 'spotify-login-hint-bar';
  bar.id = 'test-hint-bar';
  bar.innerHTML = '<span class="spotify-hint-text">old</span><button data-action="spotify-connect">🔑 Connect Spotify</button>';
  document.body.appendChild(bar);
  return true;
})()`;

test('a sign-in completed in the window closes it and turns the main page connected; a restart without it reads "0"', async () => {
  const profileDir = mkdtempSync(join(tmpdir(), 'chorvia-music-'));
  try {
    let shell = await launchShell({ profileDir });
    try {
      const page = await shell.page();
      await waitFor(async () => (await page.evaluate(`localStorage.getItem('chorvia_spotify_connected')`)) === '0', {
        what: 'the start-up check without a session',
      });
      await page.evaluate(HINT_BARS);
      assert.equal(await page.evaluate(invoke('open_spotify_login')), null);
      await waitFor(async () => (await listWindows()).some((w) => w.title === LOGIN_TITLE), { what: 'sign-in window' });
      // The service sets its session cookie as a sign-in would.
      await page.send('Network.setCookie', {
        name: 'sp_dc', value: 'session-1', domain: '.spotify.com', path: '/', secure: true, expires: Math.floor(Date.now() / 1000) + 3600,
      });
      const set = Date.now();
      // The watcher looks once a second; the window goes within two looks.
      await waitFor(async () => !(await listWindows()).some((w) => w.title === LOGIN_TITLE), { timeout: 3000, interval: 50, what: 'sign-in window closed' });
      assert.ok(Date.now() - set < 3000);
      await waitFor(
        async () => (await page.evaluate(`document.querySelector('#test-hint-bar .spotify-hint-text').textContent`)) === '🟢 Spotify Account Connected — Full-length tracks enabled',
        { what: 'hint bar green' },
      );
      assert.equal(await page.evaluate(`localStorage.getItem('chorvia_spotify_connected')`), '1');
      // Signed out again before the restart.
      for (const url of ['https://open.spotify.com/', 'https://accounts.spotify.com/']) {
        await page.send('Network.deleteCookies', { name: 'sp_dc', url });
        await page.send('Network.deleteCookies', { name: 'sp_dc', domain: '.spotify.com', path: '/' });
      }
    } finally {
      await shell.close();
    }
    // The same profile without the session cookie: the start-up check writes "0".
    shell = await launchShell({ profileDir });
    try {
      const page = await shell.page();
      await waitFor(async () => (await page.evaluate(`localStorage.getItem('chorvia_spotify_connected')`)) === '0', {
        what: 'the start-up check after the restart',
      });
    } finally {
      await shell.close();
    }
  } finally {
    rmSync(profileDir, { recursive: true, force: true });
  }
});
