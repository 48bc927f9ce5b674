// System audio from the real shell: what other programs play is in the
// share's sound, what the shell's own page plays (a call's voices) is not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { promisify } from 'node:util';
import { launchShell, waitFor, invoke } from './harness.mjs';

const run = promisify(execFile);
const OTHER_HZ = 440;
const PAGE_HZ = 1320;

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

function descendsFrom(pid, root) {
  for (let hops = 0; pid > 1 && hops < 256; hops++, pid = parentOf(pid)) if (pid === root) return true;
  return false;
}

// The sound server's playback streams: the process id each reports and the
// shell's mark, if it carries one.
async function playbackStreams() {
  const { stdout } = await run('pactl', ['list', 'sink-inputs']);
  return stdout.split(/^Sink Input #/m).slice(1).map((block) => ({
    pid: Number((block.match(/application\.process\.id = "(\d+)"/) || [])[1] || 0),
    mark: (block.match(/application\.chorvia\.tree = "([0-9a-f]+)"/) || [])[1] || null,
  }));
}

// Relative power of `hz` in mono samples at 48 kHz.
function goertzel(x, hz) {
  const coeff = 2 * Math.cos((2 * Math.PI * hz) / 48000);
  let s1 = 0;
  let s2 = 0;
  for (const v of x) {
    const s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (x.length * x.length);
}

test('the shell records other programs\' sound and leaves its own page\'s sound out', { timeout: 180000 }, async () => {
  const other = spawn('sh', ['-c', `sox -n -r 48000 -c 2 -t raw -e float -b 32 - synth 300 sine ${OTHER_HZ} vol 0.3 | ` +
    'pacat --playback --raw --format=float32le --rate=48000 --channels=2 --client-name=chorvia-test-tone'], {
    stdio: 'ignore', detached: true,
  });
  other.on('error', () => {});
  const shell = await launchShell();
  try {
    const page = await shell.page();
    const pid = shell.proc.pid;
    // The page plays its own tone, as a call's audio would.
    assert.equal(await page.evaluate(`(async () => {
      const ctx = new AudioContext({ sampleRate: 48000 });
      const osc = ctx.createOscillator();
      osc.frequency.value = ${PAGE_HZ};
      const gain = ctx.createGain();
      gain.gain.value = 0.3;
      osc.connect(gain).connect(ctx.destination);
      osc.start();
      await ctx.resume();
      window.__tone = ctx;
      return ctx.state;
    })()`), 'running');
    const own = await waitFor(async () => (await playbackStreams()).find((st) => descendsFrom(st.pid, pid)), {
      timeout: 60000, what: 'the page\'s tone on the sound server',
    });
    // The engine's audio client carries the shell's mark, which is what
    // leaves it out (a process id can collide); the other program's does not.
    assert.match(own.mark || '', /^[0-9a-f]{32}$/, 'the page\'s stream carries no mark');
    assert.ok((await playbackStreams()).every((st) => descendsFrom(st.pid, pid) || st.mark === null), 'another program carries the mark');

    assert.equal(await page.evaluate(invoke('start_desktop_capture', { sourceId: 'monitor:0', fps: 10, res: 720, captureAudio: true })), 8766);
    // The newest second of what the shell collected, once the other tone is in it.
    let left = [];
    const heard = await waitFor(async () => {
      const chunk = await page.evaluate(invoke('get_desktop_audio_chunk'));
      if (typeof chunk === 'string') {
        const bytes = Buffer.from(chunk, 'base64');
        const f = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
        for (let i = 0; i + 1 < f.length; i += 2) left.push(f[i]);
        if (left.length > 48000) left = left.slice(left.length - 48000);
      }
      return left.length === 48000 && goertzel(left, OTHER_HZ) > 0.005 ? left : null;
    }, { timeout: 60000, interval: 50, what: 'the other program\'s tone in the shell\'s system audio' });
    const pOther = goertzel(heard, OTHER_HZ);
    const pPage = goertzel(heard, PAGE_HZ);
    assert.ok(pOther > 1000 * pPage, `other ${pOther}, own page ${pPage}`);
    assert.equal(await page.evaluate(invoke('stop_desktop_capture')), null);
  } finally {
    await shell.close();
    try {
      process.kill(-other.pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
  }
});
