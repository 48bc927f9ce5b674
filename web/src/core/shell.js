// The page's two entry points into the desktop shell: whether it runs inside
// the shell, and the call of a native command by name.
import { SHELL_SCHEME } from './config.js';
import { mobileBridge, mobileShellVersion } from './mobile.js';

const g = () => (typeof window !== 'undefined' ? window : globalThis);

// The shell's injected bridge object (window.__CHORVIA__ with core.invoke).
export function injectedBridge(win = g()) {
  const b = win && win.__CHORVIA__;
  return b && typeof b === 'object' ? b : null;
}

// The web-view framework's own transport underneath the bridge.
export function internalBridge(win = g()) {
  if (!win) return null;
  if (win.__CHORVIA_INTERNALS__ && typeof win.__CHORVIA_INTERNALS__ === 'object') return win.__CHORVIA_INTERNALS__;
  const qt = win.qt;
  return qt && typeof qt === 'object' && qt.webChannelTransport ? qt.webChannelTransport : null;
}

// A page served by the shell itself: the shell's own scheme (its host name
// "app" alone proves nothing: any web host may carry that name).
export function isShellPageLocation(loc) {
  return !!loc && loc.protocol === SHELL_SCHEME;
}

export function isShellDesktop(win = g()) {
  if (!win) return false;
  if (injectedBridge(win) || internalBridge(win)) return true;
  const loc = win.location || {};
  if (isShellPageLocation(loc)) return true;
  if (loc.hostname === 'localhost' && String(loc.port) !== '3000' && !win.AndroidNative) return true;
  return false;
}

export function shellInvoke(command, args = {}, win = g()) {
  const injected = injectedBridge(win);
  const internal = internalBridge(win);
  let fn = null;
  if (injected && injected.core && typeof injected.core.invoke === 'function') {
    fn = (c, a) => injected.core.invoke(c, a);
  } else if (injected && typeof injected.invoke === 'function') {
    fn = (c, a) => injected.invoke(c, a);
  } else if (internal && typeof internal.invoke === 'function') {
    fn = (c, a) => internal.invoke(c, a);
  }
  if (!fn) {
    return Promise.reject(new Error('The desktop shell command bridge is not available in this environment.'));
  }
  try {
    return Promise.resolve(fn(command, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// The native shell's version: the desktop shell's answer (1 when the command
// fails or answers nothing numeric), the mobile shell's, or infinity in a
// plain browser.
export async function getLocalNativeShellVersion(win = g()) {
  if (isShellDesktop(win)) {
    try {
      const v = await shellInvoke('get_native_shell_version', {}, win);
      return typeof v === 'number' && Number.isFinite(v) ? v : 1;
    } catch {
      return 1;
    }
  }
  if (mobileBridge(win)) return mobileShellVersion(win);
  return Infinity;
}
