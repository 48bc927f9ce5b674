// Rules of the self-update, free of the page: whether the server's build is
// newer than what runs, whether a downloaded bundle may replace it, which
// shell version the server wants and what the settings' version line says.

export const AUTO_OTA_KEY = 'chorvia_auto_ota';
export const BAKED_VERIFIED_HASH_KEY = 'chorvia_baked_verified_hash';
export const OTA_APPLIED_PREFIX = 'chorvia_ota_applied_';
export const CACHE_NAME = 'chorvia-cache-v5.4';

// A server build this close to the baked build time is taken to be the build
// compiled into this client.
export const BAKED_MATCH_WINDOW_MS = 120000;

const isTime = (v) => typeof v === 'number' && Number.isFinite(v);

/**
 * Whether the server's build is an update for this client.
 *   info: the server's build info
 *   ctx:  { embedded, runningHash, runningTime, bakedTime, verifiedHash, bootHash }
 * Answers { available, verifiedHash?, bootHash? }: the last two, when present,
 * are to be stored (the hash accepted as the baked build; the browser's first hash).
 */
export function updateDecision(info, ctx) {
  if (!info || typeof info !== 'object' || typeof info.buildHash !== 'string' || !info.buildHash) {
    return { available: false };
  }
  const hash = info.buildHash;
  const time = info.buildTime;
  if (!ctx.embedded) {
    if (!ctx.bootHash) return { available: false, bootHash: hash };
    return { available: hash !== ctx.bootHash };
  }
  // A stored bundle runs: only a different, later build is an update.
  if (ctx.runningHash) {
    return { available: hash !== ctx.runningHash && isTime(time) && isTime(ctx.runningTime) && time > ctx.runningTime };
  }
  const baked = ctx.bakedTime;
  if (!ctx.verifiedHash && isTime(baked) && isTime(time) && Math.abs(time - baked) <= BAKED_MATCH_WINDOW_MS) {
    return { available: false, verifiedHash: hash };
  }
  if (hash === ctx.verifiedHash) return { available: false };
  // Never offer a build that is not later than the compiled-in one.
  return { available: isTime(baked) && isTime(time) && time > baked };
}

/**
 * Whether a downloaded bundle, published at `buildTime`, may replace what
 * runs: it must be later than the compiled-in build and than a running stored bundle.
 */
export function bundleTimeAccepted(buildTime, { bakedTime, runningTime, otaActive }) {
  if (!Number.isSafeInteger(buildTime)) return false;
  if (!(buildTime > bakedTime)) return false;
  return !otaActive || !isTime(runningTime) || buildTime > runningTime;
}

// A shell version out of a native or bridge answer; 1 when it holds none.
export function shellVersionOf(answer) {
  if (typeof answer === 'number') return Number.isFinite(answer) && answer > 0 ? answer : 1;
  if (typeof answer === 'string' && answer.trim() !== '') {
    const n = Number(answer);
    return Number.isFinite(n) && n > 0 ? n : 1;
  }
  return 1;
}

// The shell version the server publishes for this kind of shell.
export function serverShellVersion(info, desktop) {
  const usable = (v) => typeof v === 'number' && Number.isFinite(v) && v !== 0;
  if (desktop && info && usable(info.desktopNativeVersion)) return info.desktopNativeVersion;
  if (info && usable(info.nativeVersion)) return info.nativeVersion;
  return 1;
}

export const shellUpdateNeeded = (local, server) => Number.isFinite(local) && local < server;

/**
 * The version line of the settings dialog.
 *   { info, otaActive, runningHash, bootHash, activeHash, embedded }
 */
export function versionLabelText({ info, otaActive, runningHash, bootHash, activeHash, embedded }) {
  const text = (v) => (typeof v === 'string' && v ? v : '');
  const version = text(info && info.version) || '1.1.0';
  const hash = text(runningHash) || text(bootHash) || text(info && info.buildHash) || text(activeHash) || 'dev';
  let mode = 'Web App';
  if (otaActive) mode = 'OTA Hot-Updated';
  else if (embedded) mode = 'Native Shell';
  return `v${version} • Build ${hash} (${mode})`;
}
