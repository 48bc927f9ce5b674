// Browse Together: the native view's driver. The six co-browse commands of
// the desktop shell (or the mobile shell's calls), the view's visibility and
// placement as last sent, and the interval that keeps them in step (stopped
// by a close).
import { isShellDesktop, shellInvoke, getLocalNativeShellVersion } from '../core/shell.js';
import { callMobile, hasMobileFunction } from '../core/mobile.js';

let nativeCoBrowseSupportedCache = null;
let nativeCoBrowseSyncTimer = null;
let nativeCoBrowseLastBoundsKey = '';
let nativeCoBrowseIsVisible = false;
let nativeCoBrowseInitialized = false;
// Counts the native view's opens and closes: an open that completes after a
// later open or close changes nothing.
let nativeGeneration = 0;

export function detectNativeCoBrowseSupport() {
  if (!nativeCoBrowseSupportedCache) {
    nativeCoBrowseSupportedCache = (async () => {
      if (isShellDesktop()) {
        try {
          return (await getLocalNativeShellVersion()) >= 4;
        } catch {
          return false;
        }
      }
      return hasMobileFunction('openNativeCoBrowse');
    })();
  }
  return nativeCoBrowseSupportedCache;
}

function mobile(name, args) {
  const r = callMobile(name, args);
  if (r.error) throw r.error;
  return r;
}

export async function nativeCoBrowseOpen(url, rect) {
  const generation = ++nativeGeneration;
  if (isShellDesktop()) {
    await shellInvoke('cobrowse_open', { url, x: rect.x, y: rect.y, width: rect.width, height: rect.height });
  } else {
    const r = mobile('openNativeCoBrowse', [url, rect.x, rect.y, rect.width, rect.height]);
    if (!r.called) throw new Error('Native co-browsing is not available');
  }
  if (generation !== nativeGeneration) return;
  nativeCoBrowseInitialized = true;
  // An open shows the view: the next hide must be sent.
  nativeCoBrowseIsVisible = true;
}

export async function nativeCoBrowseNavigate(url, rect) {
  if (!nativeCoBrowseInitialized) return nativeCoBrowseOpen(url, rect);
  if (isShellDesktop()) return shellInvoke('cobrowse_navigate', { url });
  const r = hasMobileFunction('navigateNativeCoBrowse')
    ? mobile('navigateNativeCoBrowse', [url])
    : mobile('openNativeCoBrowse', [url, rect.x, rect.y, rect.width, rect.height]);
  return r.value;
}

export function nativeCoBrowseSetBounds(rect) {
  if (isShellDesktop()) {
    shellInvoke('cobrowse_set_bounds', { x: rect.x, y: rect.y, width: rect.width, height: rect.height }).catch(() => {});
  } else {
    callMobile('updateNativeCoBrowseBounds', [rect.x, rect.y, rect.width, rect.height]);
  }
}

export function nativeCoBrowseSetVisible(visible) {
  const v = !!visible;
  if (v === nativeCoBrowseIsVisible) return;
  nativeCoBrowseIsVisible = v;
  if (isShellDesktop()) shellInvoke('cobrowse_set_visible', { visible: v }).catch(() => {});
  else callMobile('showNativeCoBrowse', [v]);
}

export function nativeCoBrowseEval(js) {
  if (isShellDesktop()) shellInvoke('cobrowse_eval', { js }).catch(() => {});
  else callMobile('evalNativeCoBrowse', [js]);
}

export function nativeCoBrowseClose() {
  nativeGeneration++;
  nativeCoBrowseIsVisible = false;
  nativeCoBrowseInitialized = false;
  nativeCoBrowseLastBoundsKey = '';
  if (nativeCoBrowseSyncTimer) clearInterval(nativeCoBrowseSyncTimer);
  nativeCoBrowseSyncTimer = null;
  if (isShellDesktop()) shellInvoke('cobrowse_close', {}).catch(() => {});
  else callMobile('closeNativeCoBrowse', []);
}

// Sends the view's rectangle when it differs from the last one sent.
export function nativeCoBrowseSetBoundsIfChanged(rect) {
  const key = [rect.x, rect.y, rect.width, rect.height].join(',');
  if (key === nativeCoBrowseLastBoundsKey) return;
  nativeCoBrowseLastBoundsKey = key;
  nativeCoBrowseSetBounds(rect);
}

// Runs `sync` every `ms` until the next close (once: a running timer stays).
export function startNativeSyncTimer(sync, ms) {
  if (!nativeCoBrowseSyncTimer) nativeCoBrowseSyncTimer = setInterval(sync, ms);
}
