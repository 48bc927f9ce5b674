// The mobile shell's bridge object (AndroidNative). The desktop shell never
// provides it; every call tests that the object and the function exist, so
// without it each mobile road is skipped.

export const MOBILE_BRIDGE_FUNCTIONS = Object.freeze([
  'getNativeShellVersion', 'openNativeApkUpdate',
  'saveFileChunkStart', 'saveFileChunkWrite', 'saveFileChunkComplete',
  'isNativeApp', 'startScreenCaptureWithIngest', 'startScreenCapture', 'isScreenCapturing',
  'stopScreenCapture', 'getLatestFrame', 'getDebugStatus',
  'openNativeCoBrowse', 'navigateNativeCoBrowse', 'updateNativeCoBrowseBounds', 'showNativeCoBrowse',
  'evalNativeCoBrowse', 'closeNativeCoBrowse',
  'openSpotifyLogin', 'hasSpotifyCookie', 'saveSpotifyCookie',
]);

const g = () => (typeof window !== 'undefined' ? window : globalThis);

export function mobileBridge(win = g()) {
  const b = win && win.AndroidNative;
  return b && (typeof b === 'object' || typeof b === 'function') ? b : null;
}

export function hasMobileFunction(name, win = g()) {
  const b = mobileBridge(win);
  return !!b && MOBILE_BRIDGE_FUNCTIONS.includes(name) && typeof b[name] === 'function';
}

/**
 * Calls a function of the bridge when it exists.
 * Returns { called: false } without it, { called: true, value } after the call,
 * and { called: true, error } when the call threw.
 */
export function callMobile(name, args = [], win = g()) {
  if (!hasMobileFunction(name, win)) return { called: false };
  try {
    return { called: true, value: mobileBridge(win)[name](...args) };
  } catch (error) {
    return { called: true, error };
  }
}

// The mobile shell's version; a missing function, a falsy answer or a failure counts as 1.
export function mobileShellVersion(win = g()) {
  const r = callMobile('getNativeShellVersion', [], win);
  if (!r.called || r.error) return 1;
  const n = Number(r.value);
  return r.value && Number.isFinite(n) ? n : 1;
}

// Whether the page runs in the mobile shell as that shell reports it.
export function isMobileNativeApp(win = g()) {
  const r = callMobile('isNativeApp', [], win);
  return r.called && !r.error && r.value === true;
}
