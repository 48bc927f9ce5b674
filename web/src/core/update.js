// Self-update of the client: the periodic build check, the update banner, the
// download of a signed web bundle for the boot loader, the shell installer
// hand-off and the version line of the user settings.
import { state } from './state.js';
import { $id } from './dom.js';
import { showToast } from './ui.js';
import { getItem, setItem } from './storage.js';
import { getAppServerBaseUrl, computeEnvironmentFlags } from './env.js';
import { isShellDesktop, shellInvoke } from './shell.js';
import { mobileBridge, hasMobileFunction, callMobile, mobileShellVersion } from './mobile.js';
import { INSTALLER_PATH } from './config.js';
import { provideFeature } from './hooks.js';
import {
  BAKED_BUILD_TIME, ACTIVE_BUILD_HASH_KEY, OTA_PUBLIC_KEY, bundleProblem, verifyBundle, writeStoredBundle,
} from './ota-bundle.js';
import {
  AUTO_OTA_KEY, BAKED_VERIFIED_HASH_KEY, OTA_APPLIED_PREFIX, updateDecision, bundleTimeAccepted,
  shellVersionOf, serverShellVersion, shellUpdateNeeded, versionLabelText,
} from './update-rules.js';

export const MOBILE_PACKAGE_PATH = '/downloads/Chorvia.apk';
export const DOWNLOAD_PAGE_PATH = '/download';
export const RELOAD_DELAY_MS = 300;

// The last build info the server published, or null.
export let currentAppBuildInfo = null;

const win = () => window;
const errorText = (err) => (err && typeof err.message === 'string' ? err.message : String(err));

function isEmbedded() {
  const f = computeEnvironmentFlags(win());
  return !!(f.isStandaloneApp || f.isShellApp || f.isNativeAndroid);
}

function runningBuild() {
  const w = win();
  const active = w.__CHORVIA_OTA_ACTIVE__ === true;
  const time = Number(w.__CHORVIA_RUNNING_TIME__);
  return {
    otaActive: active,
    runningHash: active && typeof w.__CHORVIA_RUNNING_HASH__ === 'string' ? w.__CHORVIA_RUNNING_HASH__ : null,
    runningTime: Number.isFinite(time) ? time : BAKED_BUILD_TIME,
  };
}

// Whether a newer web build can be taken here: a plain browser reloads into
// it; an embedded client stores the signed bundle, which needs the bundle
// key this build was made with. Without one no bundle is ever offered.
const bundlesApply = () => !isEmbedded() || !!OTA_PUBLIC_KEY;
const NO_BUNDLE_KEY = 'A newer web build exists, but this build cannot verify web bundles: it comes with the next installer.';

export function isUpdateAvailableForBuild(info) {
  const w = win();
  const run = runningBuild();
  const decision = updateDecision(info, {
    embedded: isEmbedded(),
    runningHash: run.runningHash,
    runningTime: run.runningTime,
    bakedTime: BAKED_BUILD_TIME,
    verifiedHash: getItem(BAKED_VERIFIED_HASH_KEY),
    bootHash: typeof w.__CHORVIA_WEB_BOOT_HASH__ === 'string' ? w.__CHORVIA_WEB_BOOT_HASH__ : null,
  });
  if (decision.verifiedHash) setItem(BAKED_VERIFIED_HASH_KEY, decision.verifiedHash);
  if (decision.bootHash) w.__CHORVIA_WEB_BOOT_HASH__ = decision.bootHash;
  return decision.available;
}

// The native shell's version: the desktop command, the mobile bridge, or
// infinity in a plain browser (which never needs a shell update).
export async function getLocalNativeShellVersion(w = win()) {
  if (isShellDesktop(w)) {
    try {
      return shellVersionOf(await shellInvoke('get_native_shell_version', {}, w));
    } catch {
      return 1;
    }
  }
  if (mobileBridge(w)) return mobileShellVersion(w);
  return Infinity;
}

export function updateSettingsVersionLabel(info) {
  const label = $id('settings-app-version-label');
  if (!label) return;
  const run = runningBuild();
  const w = win();
  label.textContent = versionLabelText({
    info: info || currentAppBuildInfo,
    otaActive: run.otaActive,
    runningHash: run.runningHash,
    bootHash: typeof w.__CHORVIA_WEB_BOOT_HASH__ === 'string' ? w.__CHORVIA_WEB_BOOT_HASH__ : '',
    activeHash: getItem(ACTIVE_BUILD_HASH_KEY),
    embedded: isEmbedded(),
  });
}

// The banner: the web-bundle kind (apply the update) or the engine kind
// (download the shell installer).
export function showAppUpdateBanner(info, engine = false) {
  const banner = $id('app-update-banner');
  if (!banner) return;
  const pill = $id('update-pill');
  const text = $id('update-banner-text');
  const action = $id('btn-update-apply');
  const kind = engine ? 'engine' : 'bundle';
  if (engine) {
    const v = serverShellVersion(info, isShellDesktop());
    if (pill) pill.textContent = 'ENGINE UPDATE';
    if (text) {
      text.textContent = `Native engine v${v > 1 ? v : 'latest'} ready (Native WebView Co-Browser + H.264). Click to download installer.`;
    }
    if (action) action.textContent = 'Download Installer';
  } else {
    const changelog = info && typeof info.changelog === 'string' && info.changelog ? info.changelog : '';
    if (pill) pill.textContent = 'UPDATE';
    if (text) text.textContent = changelog || 'New modifications available without running installer!';
    if (action) action.textContent = 'Update Now';
  }
  if (action) {
    action.disabled = false;
    action.dataset.kind = kind;
  }
  banner.style.display = '';
}

export function dismissAppUpdateBanner() {
  const banner = $id('app-update-banner');
  if (banner) banner.style.display = 'none';
}

async function clearCaches() {
  try {
    const c = win().caches;
    if (!c) return;
    const names = await c.keys();
    await Promise.all(names.map((n) => c.delete(n).catch(() => false)));
  } catch {
    /* no cache storage */
  }
}

// Downloads, checks and stores the server's bundle: 'stored', or 'older' when
// it would roll back what runs. Throws on any other failure.
async function downloadBundle() {
  const res = await fetch(`${getAppServerBaseUrl()}/api/ota-bundle?t=${Date.now()}`, { cache: 'no-store' });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  const bundle = await res.json();
  const problem = bundleProblem(bundle);
  if (problem) throw new Error(`Unusable bundle: ${problem}`);
  if (!(await verifyBundle(bundle))) throw new Error('The bundle signature does not verify');
  const run = runningBuild();
  if (!bundleTimeAccepted(bundle.buildTime, { bakedTime: BAKED_BUILD_TIME, ...run })) return 'older';
  const idb = win().indexedDB;
  if (!idb) throw new Error('No IndexedDB');
  await writeStoredBundle(idb, bundle);
  setItem(ACTIVE_BUILD_HASH_KEY, bundle.buildHash);
  return 'stored';
}

/**
 * Applies a web-bundle update: embedded, the signed bundle is stored for the
 * boot loader; in a plain browser a reload fetches the new files. The caches
 * go either way. `automatic` keeps a refused rollback silent.
 * Resolves true when the page is about to reload.
 */
export async function applyInstantAppUpdate({ automatic = false } = {}) {
  if (!bundlesApply()) {
    showToast(NO_BUNDLE_KEY, 'warning');
    return false;
  }
  const action = $id('btn-update-apply');
  if (action) {
    action.disabled = true;
    action.textContent = 'Updating...';
  }
  showToast('Applying over-the-air update in place...', 'info');
  let outcome;
  try {
    outcome = isEmbedded() ? await downloadBundle() : 'stored';
  } catch (err) {
    console.warn('OTA update failed:', errorText(err));
    outcome = 'failed';
  }
  await clearCaches();
  if (outcome === 'stored') {
    showToast('Update installed over-the-air! Reloading...', 'success');
    setTimeout(() => win().location.reload(), RELOAD_DELAY_MS);
    return true;
  }
  if (action) {
    action.disabled = false;
    action.textContent = 'Update Now';
  }
  if (outcome === 'older') {
    if (!automatic) showToast('This update is older than the version you are running.', 'warning');
  } else {
    showToast('Could not save OTA bundle. Check server connection and try again.', 'warning');
  }
  return false;
}

// Hands the user to the newer shell: the desktop installer, the mobile
// package, or the download page.
export async function triggerNativeShellUpdate() {
  const base = getAppServerBaseUrl();
  if (isShellDesktop()) {
    showToast('Opening Chorvia Setup download in your browser — run it to update!', 'info');
    try {
      await shellInvoke('install_native_desktop_update', { installerUrl: `${base}${INSTALLER_PATH}` });
    } catch (err) {
      showToast(`Could not open installer download: ${errorText(err)}`, 'error');
    }
    return;
  }
  if (hasMobileFunction('openNativeApkUpdate')) {
    showToast('Opening Chorvia APK download...', 'info');
    callMobile('openNativeApkUpdate', [`${base}${MOBILE_PACKAGE_PATH}`]);
    return;
  }
  win().open(`${base}${DOWNLOAD_PAGE_PATH}`, '_blank', 'noopener');
}

const autoUpdatesOn = () => getItem(AUTO_OTA_KEY) !== '0';
const inCall = () => !!state.currentVoiceChannel;

// The update check; `manual` (the settings' check button) reports its outcome.
export async function checkAppUpdates(manual = false) {
  const isManual = manual === true;
  try {
    const res = await fetch(`${getAppServerBaseUrl()}/api/app-version?t=${Date.now()}`, { cache: 'no-store' });
    if (!res.ok) return;
    const info = await res.json();
    if (!info || typeof info !== 'object' || typeof info.buildHash !== 'string' || !info.buildHash) return;
    currentAppBuildInfo = info;
    updateSettingsVersionLabel(info);

    const serverShell = serverShellVersion(info, isShellDesktop());
    const needShell = shellUpdateNeeded(await getLocalNativeShellVersion(), serverShell);
    const shellBtn = $id('btn-native-shell-update');
    if (shellBtn) {
      if (needShell) {
        shellBtn.style.display = 'inline-block';
        shellBtn.textContent = `⚡ Install Engine v${serverShell}`;
      } else {
        shellBtn.textContent = '⚡ Update Native Shell';
      }
    }

    const newer = isUpdateAvailableForBuild(info);
    if (newer && bundlesApply()) {
      const triedKey = `${OTA_APPLIED_PREFIX}${info.buildHash}`;
      if (isEmbedded() && autoUpdatesOn() && !inCall() && getItem(triedKey, 'sessionStorage') !== '1' && !isManual) {
        setItem(triedKey, '1', 'sessionStorage');
        await applyInstantAppUpdate({ automatic: true });
        return;
      }
      if (!needShell) {
        showAppUpdateBanner(info, false);
        if (isManual) showToast('New OTA update available! Click "Update Now" to apply.', 'info');
        return;
      }
    }
    if (needShell) {
      showAppUpdateBanner(info, true);
      if (isManual) await triggerNativeShellUpdate();
      return;
    }
    if (newer) {
      if (isManual) showToast(NO_BUNDLE_KEY, 'info');
      return;
    }
    setItem(ACTIVE_BUILD_HASH_KEY, info.buildHash);
    if (isManual) {
      showToast(`✨ Chorvia is up to date! (Build: ${runningBuild().runningHash || info.buildHash})`, 'success');
    }
  } catch (err) {
    if (isManual) showToast(`Could not reach update server: ${errorText(err)}`, 'error');
  }
}

// `app-update-available` from the server.
export function onAppUpdateAvailable(info) {
  if (!info || typeof info !== 'object') return;
  currentAppBuildInfo = info;
  updateSettingsVersionLabel(info);
  if (bundlesApply() && isUpdateAvailableForBuild(info)) showAppUpdateBanner(info, false);
}

export function wireUpdates() {
  const action = $id('btn-update-apply');
  if (action) {
    action.addEventListener('click', () => {
      if (action.disabled) return;
      if (action.dataset.kind === 'engine') triggerNativeShellUpdate();
      else applyInstantAppUpdate();
    });
  }
  const dismiss = $id('btn-update-dismiss');
  if (dismiss) dismiss.addEventListener('click', dismissAppUpdateBanner);
  const shellBtn = $id('btn-native-shell-update');
  if (shellBtn) shellBtn.addEventListener('click', () => triggerNativeShellUpdate());
  const check = $id('btn-check-app-update');
  if (check) check.addEventListener('click', () => checkAppUpdates(true));
  updateSettingsVersionLabel(null);
}

provideFeature('checkAppUpdates', checkAppUpdates);
provideFeature('onAppUpdateAvailable', onAppUpdateAvailable);
provideFeature('updateSettingsVersionLabel', updateSettingsVersionLabel);
provideFeature('showAppUpdateBanner', showAppUpdateBanner);
provideFeature('dismissAppUpdateBanner', dismissAppUpdateBanner);
provideFeature('applyInstantAppUpdate', applyInstantAppUpdate);
provideFeature('triggerNativeShellUpdate', triggerNativeShellUpdate);
