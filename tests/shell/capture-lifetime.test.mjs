// Captures belong to the page's document: when it goes (a reload, a
// navigation, its render process ended) the shell ends the screen capture and
// the system-audio recording it started. And a share on a machine without the
// H.264 encoder library is refused at its start, so the page can take its
// JPEG road, whose capture of a window that closes ends and says why.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { promisify } from 'node:util';
import { launchShell, waitFor, invoke, XWIN_BIN } from './harness.mjs';

const run = promisify(execFile);

// Names of the shell process's threads.
function threadNames(pid) {
  const names = [];
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      names.push(readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim());
    } catch {
      /* the thread ended meanwhile */
    }
  }
  return names;
}

// Recording streams the sound server holds for the process `pid`.
async function recordingsOf(pid) {
  const { stdout } = await run('pactl', ['list', 'source-outputs']);
  return stdout.split(/^Source Output #/m).filter((block) => block.includes(`application.process.id = "${pid}"`)).length;
}

const capturing = (pid) => threadNames(pid).includes('x11-capture');

// Another program playing a tone into the default sink (the shell records
// other programs' streams, one recording each), until stopped.
function playTone() {
  const p = spawn('sh', ['-c', 'sox -n -r 48000 -c 2 -t raw -e float -b 32 - synth 300 sine 440 vol 0.2 | ' +
    'pacat --playback --raw --format=float32le --rate=48000 --channels=2 --client-name=chorvia-test-tone'], {
    stdio: 'ignore', detached: true,
  });
  p.on('error', () => {});
  return () => {
    try {
      process.kill(-p.pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
  };
}

const cases = [
  ['a reload', (page) => page.evaluate('location.reload(), true')],
  ['a navigation to another address of the page', (page) => page.evaluate(`location.href = 'chorvia://app/?next=1', true`)],
  // The crashing target never answers the command: not waited for.
  ['the end of its render process', (page) => void page.send('Page.crash').catch(() => {})],
];

for (const [what, leave] of cases) {
  test(`${what} ends the page's screen capture and system-audio recording`, { timeout: 120000 }, async () => {
    const stopTone = playTone();
    const shell = await launchShell();
    try {
      const page = await shell.page();
      const pid = shell.proc.pid;
      const started = await page.evaluate(
        invoke('start_desktop_capture', { sourceId: 'monitor:0', fps: 10, res: 720, captureAudio: true }),
      );
      assert.equal(started, 8766);
      await waitFor(() => capturing(pid), { timeout: 30000, what: 'the capture thread' });
      await waitFor(async () => (await recordingsOf(pid)) >= 1, { timeout: 30000, what: 'the recording stream' });

      await leave(page);
      await waitFor(() => !capturing(pid), { timeout: 30000, what: 'the capture to end' });
      await waitFor(async () => (await recordingsOf(pid)) === 0, { timeout: 30000, what: 'the recording to end' });
      assert.equal(shell.proc.exitCode, null, 'the shell runs on');
    } finally {
      await shell.close();
      stopTone();
    }
  });
}

// A window of one colour shown by the xwin helper: { id, close }.
async function solidWindow(title) {
  const p = spawn(XWIN_BIN, ['solid', title, '3060a0', '320', '200'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const id = await new Promise((resolve, reject) => {
    let out = '';
    p.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    p.on('error', reject);
    p.on('exit', () => reject(new Error('xwin ended early')));
  });
  return { id, close: () => p.kill() };
}

test('without the encoder library an H.264 share is refused at its start and the preview road still works', { timeout: 120000 }, async () => {
  const shell = await launchShell({ env: { CHORVIA_TEST_AVCODEC_LIBRARY: '/nonexistent/chorvia-test/libavcodec.so' } });
  const win = await solidWindow('Chorvia Fixture Closing');
  try {
    const page = await shell.page();
    const pid = shell.proc.pid;
    const refused = await page.evaluate(
      `${invoke('start_desktop_h264_capture', {
        sourceId: 'monitor:0', fps: 30, res: 720, captureAudio: true, ingestUrl: 'ws://127.0.0.1:9/ws/h264-ingest',
        audioIngestUrl: 'ws://127.0.0.1:9/ws/h264-ingest?kind=audio',
      })}.then((v) => 'resolved ' + JSON.stringify(v), (e) => String(e))`,
    );
    assert.match(refused, /The H\.264 encoder library could not be loaded/);
    assert.ok(!capturing(pid), 'nothing was started');
    assert.equal(await recordingsOf(pid), 0);

    // The page's fallback: the preview road needs no encoder.
    assert.equal(await page.evaluate(invoke('start_desktop_capture', { sourceId: 'monitor:0', fps: 10, res: 720, captureAudio: false })), 8766);
    await waitFor(() => capturing(pid), { timeout: 30000, what: 'the preview capture' });
    assert.equal(await page.evaluate(invoke('stop_desktop_capture')), null);

    // The preview road's window closes: the capture ends and the frame poll says why.
    assert.equal(await page.evaluate(invoke('start_desktop_capture', { sourceId: `window:${win.id}`, fps: 10, res: 720, captureAudio: false })), 8766);
    await waitFor(() => capturing(pid), { timeout: 30000, what: 'the window capture' });
    win.close();
    const poll = `${invoke('get_latest_desktop_frame')}.then(() => '', (e) => String(e))`;
    await waitFor(async () => (await page.evaluate(poll)) === 'Screen capture ended: the shared window was closed', {
      timeout: 30000, what: 'the frame poll\'s reason',
    });
    assert.ok(!capturing(pid), 'the capture has ended');
    assert.equal(await page.evaluate(invoke('stop_desktop_capture')), null);
    assert.equal(await page.evaluate(poll), '', 'after the stop the poll is quiet again');
  } finally {
    win.close();
    await shell.close();
  }
});
