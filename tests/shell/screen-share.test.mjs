// Screen sharing from the real shell: ann in the shell picks a solid-colour
// fixture window and goes live; the shell captures, encodes and streams it
// with the null sink's sound into the test server's ingest and relay; ben in
// Chromium sees that colour and hears the tone. The shell's own card shows
// the shell's preview frames once its copy from the relay has shown, and that
// copy is then no longer decoded. cat, joining later, gets a picture through
// the relay's key-frame request. Stopping, a close from the server's side,
// and the shared window closing end the share on both sides (the last with
// the reason on the sharer's page).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, readlinkSync } from 'node:fs';
import { networkInterfaces } from 'node:os';
import { launchShell, waitFor, shown, XWIN_BIN } from './harness.mjs';
import { start } from '../server/index.mjs';
import { callWebDir, openMediaBrowser, signedInPage, seedVoiceServer, toneFile, waitForTone } from '../browser/call-helpers.mjs';
import { waitHeroColor, waitNoHero, near, HERO_COLOR } from '../browser/screen-helpers.mjs';

let server;
let portBusy = false;
const spawned = [];
let micModule = null;
let dropAddress = null;

const routable = () => Object.values(networkInterfaces()).flat().some((i) => !i.internal && i.family === 'IPv4');

// Whether this process runs in a network namespace made beneath one of its
// own ancestors (as the test runner's private namespaces are), not in the
// machine's or a container's own.
function inRunNamespace() {
  const own = readlinkSync('/proc/self/ns/net');
  let pid = process.pid;
  for (let hops = 0; pid > 1 && hops < 64; hops++) {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    pid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    try {
      if (readlinkSync(`/proc/${pid}/ns/net`) !== own) return true;
    } catch {
      return false; // an ancestor that cannot be read: assume the machine's own
    }
  }
  return false;
}

// The shell's engine offers no loopback ICE candidates, so it reaches the
// relay only from a non-loopback address. In a private namespace of the run
// that has loopback alone, a veth pair gives it one; elsewhere nothing is
// touched. Answers the undoing, or null.
function addPrivateAddress() {
  if (routable()) return null;
  try {
    if (!inRunNamespace()) return null;
    execFileSync('ip', ['link', 'add', 'chorvia-t0', 'type', 'veth', 'peer', 'name', 'chorvia-t1'], { stdio: 'ignore' });
  } catch {
    return null; // not permitted here: the test says what it leaves unchecked
  }
  const drop = () => execFileSync('ip', ['link', 'del', 'chorvia-t0'], { stdio: 'ignore' });
  try {
    execFileSync('ip', ['addr', 'add', '10.99.0.1/24', 'dev', 'chorvia-t0'], { stdio: 'ignore' });
    execFileSync('ip', ['link', 'set', 'chorvia-t1', 'up'], { stdio: 'ignore' });
    execFileSync('ip', ['link', 'set', 'chorvia-t0', 'up'], { stdio: 'ignore' });
  } catch {
    drop();
    return null;
  }
  return drop;
}

before(async () => {
  dropAddress = addPrivateAddress();
  try {
    // The shell finds the local server on port 3000; dual-stack, as "localhost" may be either family.
    server = await start({ port: 3000, host: '::', webDir: callWebDir(), recordEvents: true });
  } catch (err) {
    if (err && err.code === 'EADDRINUSE') portBusy = true;
    else throw err;
  }
});
after(async () => {
  if (micModule) execFileSync('pactl', ['unload-module', micModule]);
  for (const p of spawned) p.kill();
  if (server) await server.close();
  if (dropAddress) dropAddress();
});

const FIXTURE_TITLE = 'Chorvia Fixture Green';
const GREEN = [0x20, 0xc0, 0x40];

function run(cmd, args) {
  const p = spawn(cmd, args, { stdio: 'ignore' });
  p.on('error', () => {});
  spawned.push(p);
  return p;
}

const loginScript = (username, password = 'secret12') => `(() => {
  document.getElementById('tab-login-btn').click();
  document.getElementById('login-username').value = ${JSON.stringify(username)};
  document.getElementById('login-password').value = ${JSON.stringify(password)};
  document.getElementById('login-form').requestSubmit();
  return true;
})()`;

// What the shell page's peer connections receive of video: the frames they
// decoded of it and the video transceivers that receive (negotiated to, not
// the relay's bandwidth probe; ben sends none: only the shell's own share
// comes back to it). The connections are
// found through the engine's heap, as the page keeps them to itself.
async function inboundVideo(page) {
  const proto = await page.send('Runtime.evaluate', { expression: 'RTCPeerConnection.prototype' });
  const list = await page.send('Runtime.queryObjects', { prototypeObjectId: proto.result.objectId });
  try {
    const r = await page.send('Runtime.callFunctionOn', {
      objectId: list.objects.objectId,
      awaitPromise: true,
      returnByValue: true,
      functionDeclaration: `async function () {
        let decoded = 0;
        let receiving = 0;
        for (const pc of this) {
          if (pc.connectionState === 'closed') continue;
          for (const t of pc.getTransceivers()) {
            if (t.receiver.track.kind === 'video' && t.mid !== 'probator' && /recv/.test(t.currentDirection || '')) receiving += 1;
          }
          (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') decoded += s.framesDecoded || 0; });
        }
        return { decoded, receiving };
      }`,
    });
    return r.result.value;
  } finally {
    await page.send('Runtime.releaseObject', { objectId: list.objects.objectId });
    await page.send('Runtime.releaseObject', { objectId: proto.result.objectId });
  }
}

const click = (selector) => `(() => { const el = document.querySelector(${JSON.stringify(selector)}); if (!el) return false; el.click(); return true; })()`;

test('the shell shares a window through its H.264 road: ben sees and hears it; stop, a server-side close and the window closing end it', { timeout: 600000 }, async (t) => {
  if (portBusy) {
    t.skip('port 3000 is in use by another process');
    return;
  }
  const { users: [ann], voice } = await seedVoiceServer(server, ['ann', 'ben', 'cat']);
  const fixtureWindow = run(XWIN_BIN, ['solid', FIXTURE_TITLE, '20c040', '1280', '720']);
  // The engine lists no monitor source as a microphone: a silent one joins the call.
  micModule = execFileSync('pactl', ['load-module', 'module-null-source', 'source_name=chorvia_test_mic']).toString().trim();
  const shell = await launchShell();
  let ben = null;
  try {
    const page = await shell.page();
    await waitFor(async () => page.evaluate(shown('auth-modal')), { timeout: 60000, what: 'sign-in dialog' });
    await waitFor(async () => (await page.evaluate(`document.getElementById('auth-server-host-val').textContent`)) === 'http://localhost:3000', {
      timeout: 60000, what: 'the local server',
    });
    await page.evaluate(loginScript('ann'));
    await waitFor(async () => page.evaluate(shown('app-container')), { timeout: 60000, what: 'signed in' });
    assert.deepEqual(await page.evaluate(`(() => {
      const caps = (k) => k.getCapabilities('video').codecs.some((c) => /H264/i.test(c.mimeType));
      return [caps(RTCRtpSender), caps(RTCRtpReceiver)];
    })()`), [true, true], 'the engine sends and receives H.264');

    // ben's browser reaches the same server on 127.0.0.1 (never "localhost", which counts as the shell).
    const viaLoopback = { ...server, url: `http://127.0.0.1:${server.port}` };
    const browser = await openMediaBrowser(viaLoopback, { tone: 660 });
    ben = browser;
    const b = await signedInPage(browser, viaLoopback, 'ben');

    const channel = `[data-channel-id="${voice.id}"]`;
    await waitFor(async () => page.evaluate(click(channel)), { timeout: 60000, what: 'the voice channel in the shell' });
    await waitFor(async () => page.evaluate(shown('call-stage-screen')), { timeout: 60000, what: 'the shell in the call' }).catch(async (e) => {
      throw new Error(`${e.message}; toasts: ${await page.evaluate('JSON.stringify([...document.querySelectorAll(".toast-text")].map((t) => t.textContent))')}`);
    });
    await b.click(channel);
    await b.waitForFunction(() => getComputedStyle(document.getElementById('call-stage-screen')).display !== 'none');

    // Waits until the shell's own card shows the shell's preview frames (at
    // most 640 wide, where the relay's copy of the 1280 x 720 window is
    // wider; the card moves to them only once that copy has shown a frame)
    // and its page receives no video any more; answers the frames it decoded.
    async function waitCopySetAside() {
      await waitFor(async () => (await page.evaluate(`document.querySelector('#screen-card-${ann.id} video')?.videoWidth`)) === 640, {
        timeout: 120000, what: 'the shell\'s own card on its preview frames',
      });
      await waitFor(async () => (await inboundVideo(page)).receiving === 0, { timeout: 60000, what: 'the relay copy no longer received' }).catch(async (e) => {
        throw new Error(`${e.message}; ${JSON.stringify(await inboundVideo(page))}`);
      });
      return (await inboundVideo(page)).decoded;
    }

    async function goLive() {
      await page.evaluate(click('#stage-toggle-screen-btn'));
      await waitFor(async () => page.evaluate(shown('screenshare-modal')), { what: 'the share dialog' });
      await page.evaluate(click('#tab-shell-apps'));
      const tile = await waitFor(async () => page.evaluate(`(() => {
        const t = [...document.querySelectorAll('.shell-source-tile')].find((x) => x.querySelector('.source-tile-title').textContent === ${JSON.stringify(FIXTURE_TITLE)});
        if (!t) { document.getElementById('tab-shell-apps').click(); return null; }
        t.click();
        return t.dataset.sourceId;
      })()`), { timeout: 60000, what: 'the fixture window in the picker' });
      assert.match(tile, /^window:\d+$/);
      await page.evaluate(click('#btn-start-stream'));
    }

    await goLive();
    await waitFor(async () => server.controls.ingestCount() === 2, { timeout: 60000, what: 'video and audio ingest' });
    assert.deepEqual(server.controls.ingestStreams().map((s) => s.type).sort(), ['screen', 'screen-audio']);
    assert.equal(await page.evaluate('window.chorviaLastScreenMode'), 'hw-h264-opus');
    await waitHeroColor(b, GREEN, 120000);

    // The shell's own card shows the native road's badge; the shell decodes
    // its own stream back from the relay where its engine can reach it (the
    // engine offers no loopback candidates, so a machine with loopback alone
    // keeps the card on its starting placeholder).
    await waitFor(async () => (await page.evaluate(`document.querySelector('#screen-card-${ann.id} .screen-mode-badge')?.textContent || ''`)) === '⚡ H.264+Opus', {
      timeout: 60000, what: 'the shell\'s own screen card',
    });
    if (routable()) {
      await waitFor(async () => page.evaluate(`(() => {
        const v = document.querySelector('#screen-card-${ann.id} video');
        return !!v && v.videoWidth > 0;
      })()`), { timeout: 120000, what: 'the shell\'s own preview' }).catch(async (e) => {
        throw new Error(`${e.message}; relay ${JSON.stringify(await server.controls.relayStats(voice.id))}`);
      });
      // Once the relay's copy has shown, the card moves to the shell's own
      // preview frames: still the window's green, while the page decodes no
      // more of its copy from the relay.
      const decoded = await waitCopySetAside();
      const shownFrames = () => page.evaluate(`document.querySelector('#screen-card-${ann.id} video').getVideoPlaybackQuality().totalVideoFrames`);
      const shownBefore = await shownFrames();
      await waitFor(async () => (await shownFrames()) > shownBefore + 2, { timeout: 60000, what: 'the own card showing the shell\'s frames' });
      await waitFor(async () => near(await page.evaluate(HERO_COLOR), GREEN), { timeout: 60000, what: 'the shell\'s own hero in green' });
      // (A receive transport renewed to drop the copy takes its count along.)
      const after = await inboundVideo(page);
      assert.ok(after.receiving === 0 && after.decoded <= decoded, `no frame of the own share decoded from the relay: ${JSON.stringify({ decoded, after })}`);
    } else {
      t.diagnostic('loopback only: the shell\'s own decoded preview is not checked');
    }

    // Sound played into the default sink reaches ben.
    run('paplay', [toneFile(1000)]);
    await waitForTone(b, 1000, { userId: ann.id, path: 'relay', timeout: 120000 });

    // cat joins once the stream has long made its start-up key frames: the
    // stream makes none on a schedule, so the relay's request for cat's
    // first picture is what brings one.
    const requestsBefore = server.controls.ingestStreams().find((s) => s.type === 'screen').keyframeRequests;
    const catBrowser = await openMediaBrowser(viaLoopback);
    try {
      const c = await signedInPage(catBrowser, viaLoopback, 'cat');
      await c.click(channel);
      await waitHeroColor(c, GREEN, 120000);
    } finally {
      await catBrowser.close();
    }
    assert.ok(server.controls.ingestStreams().find((s) => s.type === 'screen').keyframeRequests > requestsBefore, 'the relay asked the shell for a key frame for cat');

    // Stop from the dialog: both ingest sockets close, ben's hero leaves.
    await page.evaluate(click('#stage-toggle-screen-btn'));
    await waitFor(async () => page.evaluate(shown('confirm-warning-modal')), { what: 'the stop confirmation' });
    await page.evaluate(click('#confirm-modal-action-btn'));
    await waitFor(async () => server.controls.ingestCount() === 0, { timeout: 60000, what: 'ingest closed' });
    await waitNoHero(b);

    // Again, and the server ends it (after the own card's switch, where it is made).
    await goLive();
    await waitFor(async () => server.controls.ingestCount() === 2, { timeout: 60000, what: 'ingest again' });
    await waitHeroColor(b, GREEN, 120000);
    if (routable()) await waitCopySetAside();
    server.controls.closeIngest(ann.id, 'screen');
    await waitFor(async () => (await page.evaluate('document.getElementById("stage-toggle-screen-btn").classList.contains("active")')) === false, {
      timeout: 60000, what: 'the shell\'s share ended',
    });
    await waitNoHero(b);
    await waitFor(async () => server.controls.ingestCount() === 0, { timeout: 60000, what: 'the audio stream closed too' });

    // Again, and the shared window goes (its program ends): the capture
    // ends the share where both sides see it, and the sharer's page says why.
    await goLive();
    await waitFor(async () => server.controls.ingestCount() === 2, { timeout: 60000, what: 'ingest once more' });
    await waitHeroColor(b, GREEN, 120000);
    // Toasts leave after a few seconds: every one shown from here on is kept.
    await page.evaluate(`(() => {
      window.__seenToasts = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) {
          const text = n.querySelector && n.querySelector('.toast-text');
          if (text) window.__seenToasts.push(text.textContent);
        }
      }).observe(document.body, { childList: true, subtree: true });
      return true;
    })()`);
    fixtureWindow.kill();
    await waitFor(async () => server.controls.ingestCount() === 0, { timeout: 60000, what: 'both ingest sockets closed by the shell' });
    await waitFor(async () => (await page.evaluate('window.__seenToasts')).includes('Screen share ended: the shared window was closed.'), {
      timeout: 60000, what: 'the reason on the sharer\'s page',
    }).catch(async (e) => {
      throw new Error(`${e.message}; toasts: ${JSON.stringify(await page.evaluate('window.__seenToasts'))}`);
    });
    assert.equal(await page.evaluate('document.getElementById("stage-toggle-screen-btn").classList.contains("active")'), false);
    await waitNoHero(b);
  } finally {
    if (ben) await ben.close();
    await shell.close();
  }
});
