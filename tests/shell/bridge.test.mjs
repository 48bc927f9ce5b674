// The command bridge of the real shell against hostile input and against
// documents other than its own page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchShell, fakeUrlOpener, serveSite, waitFor, invoke } from './harness.mjs';


// Pages of another origin: a frame that tries the shell's channel, a pop-up
// that moves its opener, and the page it moves it to.
let site;
let siteUrl;
before(async () => {
  site = await serveSite((path) => {
    if (path.startsWith('/frame')) {
      return `<!doctype html><p>frame</p><script>
        const channel = typeof qt === 'object' && qt && qt.webChannelTransport;
        parent.postMessage({ frame: channel ? 'has a channel' : 'no channel' }, '*');
      </script>`;
    }
    if (path.startsWith('/opener')) {
      return `<!doctype html><title>Opener mover</title><script>
        window.opener.location = ${JSON.stringify(`${siteUrl}/moved-opener`)};
      </script>`;
    }
    return `<!doctype html><title>Elsewhere</title><p>elsewhere</p>`;
  });
  siteUrl = site.url;
});
after(() => site.close());

test('argument texts nested too deep or too long are refused, and the shell keeps running', async () => {
  const shell = await launchShell();
  try {
    const page = await shell.page();
    // Straight through the page's own channel, as a hostile script would:
    // the page's wrapper would fail on such values before sending them.
    const answers = await page.evaluate(`new Promise((resolve) => {
      const head = '{"sourceId":"monitor:0","fps":';
      const texts = [
        head + '['.repeat(100000) + ']'.repeat(100000) + ',"res":720}',
        head + '{"a":'.repeat(100000) + '1' + '}'.repeat(100000) + ',"res":720}',
        JSON.stringify({ sourceId: 'x'.repeat(50 * 1024 * 1024), fps: 30, res: 720, captureAudio: false }),
      ];
      new QWebChannel(qt.webChannelTransport, (channel) => {
        const bridge = channel.objects.chorviaBridge;
        const got = [];
        bridge.answered.connect((nonce, id, ok, kind, payload) => {
          if (nonce !== 'hostile') return;
          got[id] = [ok, payload];
          if (got.filter(Boolean).length === texts.length) resolve(got);
        });
        texts.forEach((text, i) => bridge.invoke('hostile', i, 'start_desktop_capture', text));
      });
    })`);
    const refused = 'invalid arguments for command `start_desktop_capture`: ';
    assert.deepEqual(answers, [
      [false, `${refused}the argument value is nested deeper than 32 levels`],
      [false, `${refused}the argument value is nested deeper than 32 levels`],
      [false, `${refused}the argument text is longer than 1048576 bytes`],
    ]);
    assert.equal(shell.proc.exitCode, null);

    // A new document gets a working bridge (the test's own channel took this
    // document's transport over).
    await page.evaluate('location.reload(), true');
    await waitFor(async () => (await page.evaluate(`document.readyState === 'complete' && typeof window.__CHORVIA__`)) === 'object', {
      what: 'reload',
    });
    assert.equal(await page.evaluate(invoke('get_native_shell_version')), 9);
  } finally {
    await shell.close();
  }
});

test('only the own page reaches the bridge: addresses elsewhere go to the browser, frames get no channel', async () => {
  const opener = fakeUrlOpener();
  const shell = await launchShell({ env: opener.env });
  try {
    const page = await shell.page();
    const handedTo = (url) => waitFor(() => opener.opened().includes(url), { what: `hand-off of ${url}` });
    const stillHome = async () => {
      assert.equal(await page.evaluate('location.href'), 'chorvia://app/index.html');
      assert.equal(await page.evaluate(invoke('get_native_shell_version')), 9);
    };

    // The page itself follows a link away, with a command still running: the
    // page stays, and the command's answer still reaches it.
    await page.evaluate(`window.__inFlight = ${invoke('install_native_desktop_update', {
      installerUrl: 'https://example.invalid/held-opener',
    })}, true`);
    await handedTo('https://example.invalid/held-opener');
    await page.evaluate(`location.href = ${JSON.stringify(`${siteUrl}/away?x=1`)}, true`);
    await handedTo(`${siteUrl}/away?x=1`);
    await stillHome();
    opener.release();
    assert.equal(await page.evaluate('window.__inFlight'), null);

    // A pop-up of another origin moves its opener, the main page.
    await page.evaluate(`window.open(${JSON.stringify(`${siteUrl}/opener`)}), true`);
    await handedTo(`${siteUrl}/moved-opener`);
    await stillHome();
    const targets = await shell.targets();
    assert.ok(!targets.some((t) => t.url.startsWith(`${siteUrl}/moved-opener`)), JSON.stringify(targets.map((t) => t.url)));

    // A frame of another origin inside the page has no channel at all.
    const fromFrame = await page.evaluate(`new Promise((resolve) => {
      window.addEventListener('message', (e) => {
        if (e.origin === ${JSON.stringify(siteUrl)} && e.data && e.data.frame) resolve(e.data.frame);
      });
      const f = document.createElement('iframe');
      f.src = ${JSON.stringify(`${siteUrl}/frame`)};
      document.body.appendChild(f);
    })`);
    assert.equal(fromFrame, 'no channel');

    // The browser does not inherit the engine settings of the shell.
    const env = opener.environment();
    assert.match(env, /^PATH=/m);
    assert.doesNotMatch(env, /^QTWEBENGINE_/m);
  } finally {
    await shell.close();
    opener.remove();
  }
});
