// Resident memory of the real shell over a storm of preview captures: the
// page starts a capture of the screen (30 fps, 720), waits for its first
// JPEG and stops it, again and again. Prints the shell process's resident
// size and thread count before and after (target: within 10% of the start).
// Usage (under tests/with-env, after a build):
//   node bench/capture_storm.mjs [cycles]
import { readFileSync } from 'node:fs';
import { launchShell } from '../tests/shell/harness.mjs';

const cycles = Number(process.argv[2]) || 300;

function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)[1]);
  return { rssMb: field('VmRSS') / 1024, threads: field('Threads') };
}

// The storm, run inside the page so that no DevTools round trip paces it.
const storm = (n) => `(async () => {
  const call = (name, args) => window.__CHORVIA__.core.invoke(name, args);
  let frames = 0;
  for (let i = 0; i < ${n}; i++) {
    await call('start_desktop_capture', { sourceId: 'monitor:0', fps: 30, res: 720, captureAudio: false });
    for (let t = 0; t < 2000; t++) {
      const jpeg = await call('get_latest_desktop_frame');
      if (jpeg && jpeg.byteLength > 0) { frames++; break; }
      await new Promise((r) => setTimeout(r, 5));
    }
    await call('stop_desktop_capture');
  }
  return frames;
})()`;

// Waits until the thread count has held still for a second (the last
// session's threads ending), bounded.
async function settle(pid) {
  let last = -1;
  for (let still = 0, i = 0; still < 10 && i < 300; i++) {
    await new Promise((r) => setTimeout(r, 100));
    const { threads } = status(pid);
    still = threads === last ? still + 1 : 0;
    last = threads;
  }
  return status(pid);
}

const shell = await launchShell();
try {
  const page = await shell.page();
  await page.evaluate(storm(3));
  const before = await settle(shell.proc.pid);
  const started = Date.now();
  const frames = await page.evaluate(storm(cycles));
  const took = (Date.now() - started) / 1000;
  const after = await settle(shell.proc.pid);
  console.log(`shell preview storm: ${cycles} start/stop cycles of the screen at 720, ${frames} first frames, ${took.toFixed(1)} s`);
  console.log(`  threads:  ${before.threads} -> ${after.threads}`);
  console.log(`  resident: ${before.rssMb.toFixed(1)} MB -> ${after.rssMb.toFixed(1)} MB   ratio ${(after.rssMb / before.rssMb).toFixed(3)} (target <= 1.10)`);
} finally {
  await shell.close();
}
