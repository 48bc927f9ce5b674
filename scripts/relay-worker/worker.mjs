// The media relay's worker binary (mediasoup's C++ worker) for the test
// server. The npm package would download a prebuilt binary or build one with
// downloaded subprojects; neither is reachable here, so the worker is built
// from the package's own source against Debian's libraries (see patch.mjs),
// once, into a cache outside the work tree keyed by the package version and
// the hash of this build recipe.
//   node scripts/relay-worker/worker.mjs path    prints where the binary is (or will be)
//   node scripts/relay-worker/worker.mjs build   builds it when missing, prints the path
// MEDIASOUP_WORKER_BIN, when set, names a binary to use instead.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, copyFileSync, chmodSync, statSync } from 'node:fs';
import { homedir, tmpdir, cpus } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { patchWorkerSource } from './patch.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..');
const RECIPE_FILES = ['patch.mjs', 'srtp_compat.h', 'worker.mjs'];

// The relay package as package-lock.json pins it.
export function relayPackage(lockFile = join(root, 'package-lock.json')) {
  const lock = JSON.parse(readFileSync(lockFile, 'utf8'));
  const entry = lock.packages && lock.packages['node_modules/mediasoup'];
  if (!entry || !entry.version || !entry.integrity) throw new Error('package-lock.json does not pin mediasoup');
  return { version: entry.version, integrity: entry.integrity };
}

export function recipeHash() {
  const h = createHash('sha256');
  for (const f of RECIPE_FILES) h.update(f).update('\0').update(readFileSync(join(here, f))).update('\0');
  return h.digest('hex').slice(0, 16);
}

export function cacheRoot() {
  const base = process.env.CHORVIA_CACHE_DIR || join(process.env.XDG_CACHE_HOME || join(homedir(), '.cache'), 'chorvia');
  return join(base, 'mediasoup-worker');
}

export function workerBinPath() {
  if (process.env.MEDIASOUP_WORKER_BIN) return process.env.MEDIASOUP_WORKER_BIN;
  const { version } = relayPackage();
  return join(cacheRoot(), `${version}-${recipeHash()}`, 'mediasoup-worker');
}

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { stdio: ['ignore', 'inherit', 'inherit'], ...opts });

// Fetches the package tarball through npm and checks it against the lock file's integrity.
function fetchPackage(version, integrity, dir) {
  const out = execFileSync('npm', ['pack', `mediasoup@${version}`, '--json', '--silent'], { cwd: dir, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  const info = JSON.parse(out)[0];
  const tarball = join(dir, info.filename);
  const [algo, want] = integrity.split('-');
  const got = createHash(algo).update(readFileSync(tarball)).digest('base64');
  if (got !== want) throw new Error(`mediasoup ${version}: tarball does not match package-lock.json's integrity`);
  return tarball;
}

export function buildWorker(dest) {
  const { version, integrity } = relayPackage();
  const work = mkdtempSync(join(tmpdir(), 'chorvia-relay-worker-'));
  try {
    console.error(`Building the relay worker (mediasoup ${version}) from source; this takes a few minutes once.`);
    const tarball = fetchPackage(version, integrity, work);
    run('tar', ['xzf', tarball, '-C', work]);
    const src = join(work, 'package', 'worker');
    patchWorkerSource(src);
    run('meson', ['setup', '--buildtype', 'release', '-Db_ndebug=true', '-Dms_disable_liburing=true', '--wrap-mode=nodownload', 'out'], { cwd: src });
    const jobs = String(Math.max(1, cpus().length));
    run('ninja', ['-C', 'out', '-j', jobs, 'fbs/FBS'], { cwd: src });
    run('ninja', ['-C', 'out', '-j', jobs, 'mediasoup-worker'], { cwd: src });
    const built = join(src, 'out', 'mediasoup-worker');
    run('strip', [built]);
    mkdirSync(dirname(dest), { recursive: true });
    const partial = `${dest}.partial-${process.pid}`;
    copyFileSync(built, partial);
    chmodSync(partial, 0o755);
    renameSync(partial, dest);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

// Builds when missing; one build at a time per cache (a lock directory).
export function ensureWorker() {
  const dest = workerBinPath();
  if (existsSync(dest)) return dest;
  mkdirSync(dirname(dest), { recursive: true });
  const lock = `${dest}.lock`;
  for (;;) {
    try {
      mkdirSync(lock);
      break;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
      // Another build holds the lock; a lock older than an hour is a dead build's.
      const age = Date.now() - (statMtime(lock) || Date.now());
      if (age > 3600_000) rmSync(lock, { recursive: true, force: true });
      else execFileSync('sleep', ['2']);
      if (existsSync(dest)) return dest;
    }
  }
  try {
    if (!existsSync(dest)) buildWorker(dest);
  } finally {
    rmSync(lock, { recursive: true, force: true });
  }
  return dest;
}

function statMtime(p) {
  try {
    return statSync(p).mtimeMs;
  } catch {
    return 0;
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === resolve(process.argv[1])) {
  const cmd = process.argv[2];
  if (cmd === 'path') console.log(workerBinPath());
  else if (cmd === 'build') console.log(ensureWorker());
  else {
    console.error('usage: node scripts/relay-worker/worker.mjs path|build');
    process.exit(2);
  }
}
