// The soundboard's synthesis rendered offline in Chromium, and the music
// sign-in's page side with stand-ins for the desktop shell's bridge and the
// mobile shell's bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { build } from 'esbuild';
import { openBrowser, startServer, shellBridgeScript } from './helpers.mjs';

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.close();
});

async function soundsScript() {
  const out = await build({
    entryPoints: ['web/src/activities/sounds.js'],
    bundle: true,
    format: 'iife',
    globalName: 'Sounds',
    write: false,
    logLevel: 'warning',
  });
  return out.outputFiles[0].text;
}

test('each sound renders non-silent for its length into an OfflineAudioContext; an unknown id is silent; the coin is 988 then 1319 Hz', async () => {
  const b = await openBrowser(server);
  try {
    const page = await b.page('/tos.html');
    await page.evaluate(() => document.body.replaceChildren());
    await page.addScriptTag({ content: await soundsScript() });
    const report = await page.evaluate(async () => {
      const rate = 44100;
      const render = async (id, seconds) => {
        const ctx = new OfflineAudioContext(1, Math.ceil(rate * seconds), rate);
        const scheduled = Sounds.synthesizeSound(ctx, id);
        return { scheduled, data: (await ctx.startRendering()).getChannelData(0) };
      };
      const peak = (d, from, to) => {
        let m = 0;
        for (let i = Math.floor(from * rate); i < Math.min(d.length, Math.floor(to * rate)); i++) m = Math.max(m, Math.abs(d[i]));
        return m;
      };
      // Frequency by rising zero crossings within a window.
      const freq = (d, from, to) => {
        let n = 0;
        let first = -1;
        let last = -1;
        for (let i = Math.floor(from * rate) + 1; i < Math.floor(to * rate); i++) {
          if (d[i - 1] < 0 && d[i] >= 0) {
            if (first < 0) first = i;
            last = i;
            n++;
          }
        }
        return n > 1 ? ((n - 1) * rate) / (last - first) : 0;
      };
      const out = {};
      for (const s of Sounds.SOUNDS) {
        const len = Sounds.SOUND_LENGTHS[s.id];
        const { scheduled, data } = await render(s.id, len + 0.3);
        // Non-silent across its length: loud at first, still sounding in its last tenth.
        const quarters = [0, 1, 2, 3].map((q) => peak(data, (q * len) / 4, ((q + 1) * len) / 4));
        out[s.id] = { scheduled, quarters, after: peak(data, len + 0.02, len + 0.3) };
      }
      const unknown = await render('nuke', 1);
      out.unknown = { scheduled: unknown.scheduled, peak: peak(unknown.data, 0, 1) };
      const coin = await render('coin', 0.5);
      out.coinHz = [freq(coin.data, 0.005, 0.075), freq(coin.data, 0.09, 0.3)];
      return out;
    });
    for (const [id, r] of Object.entries(report)) {
      if (id === 'unknown' || id === 'coinHz') continue;
      assert.equal(r.scheduled, true, id);
      assert.ok(r.quarters[0] > 0.02, `${id} starts loud: ${r.quarters}`);
      assert.ok(r.quarters.filter((q) => q > 0.0005).length >= 3, `${id} sounds across its length: ${r.quarters}`);
      assert.ok(r.after < 0.002, `${id} ends with its table: ${r.after}`);
    }
    assert.deepEqual(report.unknown, { scheduled: false, peak: 0 });
    assert.ok(Math.abs(report.coinHz[0] - 988) < 15, `coin first ${report.coinHz[0]}`);
    assert.ok(Math.abs(report.coinHz[1] - 1319) < 15, `coin then ${report.coinHz[1]}`);
  } finally {
    await b.close();
  }
});

// Hint bars and frames as the message embeds draw them, plus a frame of
// another origin and a lazy placeholder, which a refresh leaves alone.
const EMBEDS = `(() => {
  const box = document.createElement('div');
  box.id = 'test-embeds';
  box.innerHTML = '<div class="spotify-login-hint-bar"><span class="spotify-hint-text">old</span><button data-action="spotify-connect">🔑 Connect Spotify</button></div>'
    + '<iframe class="chorvia-spotify-iframe" id="f1" src="https://open.spotify.com/embed/track/4uLU6hMCjMI75M1A2tKUQC?utm_source=generator&theme=0"></iframe>'
    + '<iframe class="chorvia-spotify-iframe" id="f2" src="https://evil.example/embed/x"></iframe>'
    + '<div class="chorvia-spotify-iframe lazy-media" id="f3" data-lazy-kind="spotify"></div>';
  document.body.appendChild(box);
})()`;
const stored = (page) => page.evaluate(() => localStorage.getItem('chorvia_spotify_connected'));
const toastTexts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast-text')].map((t) => t.textContent));
// The boot loader adds the application's script after the socket client has
// loaded, which can be after the page's load event: wait for its globals.
const appLoaded = (page) => page.waitForFunction(() => typeof window.pasteSpotifyCookiePrompt === 'function');

test('music sign-in in the desktop shell: start-up check, Connect, a rejection as text, and the refresh after a sign-in', async () => {
  for (const [answer, want] of [[true, '1'], [false, '0']]) {
    const b = await openBrowser(server, { initScripts: [shellBridgeScript({ check_spotify_cookie: answer })] });
    try {
      const page = await b.page('/');
      await page.waitForFunction((w) => localStorage.getItem('chorvia_spotify_connected') === w, want);
      assert.deepEqual(await page.evaluate(() => window.__bridgeCalls.filter((c) => c.name === 'check_spotify_cookie').length), 1);
      if (answer) continue;
      // Connect: the bridge rejects with a plain text, shown as it is.
      await page.evaluate(() => window.connectSpotifyInApp());
      await page.waitForFunction(() => [...document.querySelectorAll('.toast-text')].some((t) => t.textContent.startsWith('Could not open Spotify login: ')));
      const shown = (await toastTexts(page)).find((t) => t.startsWith('Could not open Spotify login: '));
      assert.equal(shown, 'Could not open Spotify login: Unknown command: open_spotify_login');
      // The paste prompt asks for no secret here: it opens the shell's sign-in.
      let prompted = 0;
      page.on('dialog', (d) => {
        prompted++;
        d.dismiss();
      });
      await page.evaluate(() => window.pasteSpotifyCookiePrompt());
      await page.waitForFunction(() => window.__bridgeCalls.filter((c) => c.name === 'open_spotify_login').length === 2);
      assert.equal(prompted, 0);
      assert.equal(await stored(page), '0');

      // The shell's call after a sign-in: bars green, embed frames reloaded with _t.
      await page.evaluate(EMBEDS);
      const before = Date.now();
      await page.evaluate(() => window.refreshAllSpotifyEmbeds());
      assert.equal(await stored(page), '1');
      const after = await page.evaluate(() => ({
        text: document.querySelector('#test-embeds .spotify-hint-text').textContent,
        btn: document.querySelector('#test-embeds [data-action="spotify-connect"]').textContent,
        f1: document.getElementById('f1').getAttribute('src'),
        f2: document.getElementById('f2').getAttribute('src'),
        f3: document.getElementById('f3').outerHTML,
      }));
      assert.equal(after.text, '🟢 Spotify Account Connected — Full-length tracks enabled');
      assert.equal(after.btn, '🔄 Reconnect / Refresh');
      const f1 = new URL(after.f1);
      assert.equal(f1.origin + f1.pathname, 'https://open.spotify.com/embed/track/4uLU6hMCjMI75M1A2tKUQC');
      assert.ok(Number(f1.searchParams.get('_t')) >= before - 60000);
      assert.equal(f1.searchParams.get('theme'), '0');
      assert.equal(after.f2, 'https://evil.example/embed/x');
      assert.ok(!after.f3.includes('src='));
      assert.ok((await toastTexts(page)).includes('🟢 Spotify Account Connected! Full songs are now unlocked in Spotify embeds.'));
    } finally {
      await b.close();
    }
  }
  // Inside the shell, Connect calls the shell's sign-in.
  const b = await openBrowser(server, { initScripts: [shellBridgeScript({ check_spotify_cookie: false, open_spotify_login: null })] });
  try {
    const page = await b.page('/');
    await appLoaded(page);
    await page.evaluate(() => window.connectSpotifyInApp());
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === 'Opening Spotify Login inside Chorvia WebView2...'));
    assert.ok(await page.evaluate(() => window.__bridgeCalls.some((c) => c.name === 'open_spotify_login')));
  } finally {
    await b.close();
  }
});

test('the cookie prompt: nothing outside the mobile shell; the mobile shell gets the value without "sp_dc="', async () => {
  const plain = await openBrowser(server);
  try {
    const page = await plain.page('/');
    await appLoaded(page);
    let prompted = 0;
    page.on('dialog', (d) => {
      prompted++;
      d.dismiss();
    });
    await page.evaluate(() => window.pasteSpotifyCookiePrompt());
    await page.waitForFunction(() => document.querySelectorAll('.toast-text').length > 0);
    assert.equal(prompted, 0);
    assert.equal(await stored(page), null, 'nothing is marked connected');
  } finally {
    await plain.close();
  }
  const MOBILE = `window.AndroidNative = {
    saveSpotifyCookie(v) { window.__saved = (window.__saved || []).concat([v]); if (v === 'fail') throw new Error('x'); },
  };`;
  const mobile = await openBrowser(server, { initScripts: [MOBILE] });
  try {
    const page = await mobile.page('/');
    await appLoaded(page);
    const consoleLines = [];
    page.on('console', (m) => consoleLines.push(m.text()));
    let next = ' sp_dc=AQD-secret-value ';
    page.on('dialog', (d) => d.accept(next));
    await page.evaluate(() => window.pasteSpotifyCookiePrompt());
    assert.deepEqual(await page.evaluate(() => window.__saved), ['AQD-secret-value']);
    assert.equal(await stored(page), '1');
    // A failing hand-over marks nothing and says so.
    await page.evaluate(() => localStorage.setItem('chorvia_spotify_connected', '0'));
    next = 'fail';
    await page.evaluate(() => window.pasteSpotifyCookiePrompt());
    assert.equal(await stored(page), '0');
    assert.ok((await toastTexts(page)).includes('Could not save the Spotify cookie.'));
    assert.ok(!consoleLines.some((l) => l.includes('AQD-secret-value')), 'the value is never logged');
    assert.ok(!(await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }))).includes('AQD-secret'));
  } finally {
    await mobile.close();
  }
});
