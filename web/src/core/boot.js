// The boot of the web client: environment, server origin, socket, sign-in.
import { state } from './state.js';
import { PUBLIC_ORIGIN, LOCAL_DEV_ORIGIN, LAN_PRESET_ORIGIN, LOCAL_PROBE_DELAY_MS } from './config.js';
import { getItem, setItem, KEYS } from './storage.js';
import {
  computeEnvironmentFlags, cleanStoredOrigin, cleanOrigin, isPublicDomainOrigin, normaliseServerAddress,
} from './env.js';
import { $id } from './dom.js';
import { openModal, closeModal, showToast } from './ui.js';
import { callFeature } from './hooks.js';
import {
  session, setServerHost, openSocket, switchSocketHost, startSignIn, wireAuthForms,
} from './session.js';

const PUBLIC = () => cleanOrigin(PUBLIC_ORIGIN);

function markMobileBody(flags) {
  const body = document.body;
  if (!body) return;
  if (flags.isNativeAndroid) {
    body.classList.add('is-native-android-app');
    body.classList.remove('is-mobile-web');
  } else if (state.isMobileClient || window.innerWidth <= 768) {
    body.classList.add('is-mobile-web');
  }
  if (state.isMobileClient) body.classList.add('is-mobile');
}

// The origin the boot starts with: the stored one (cleaned), else the default.
export function chooseServerHost(flags) {
  const fallback = flags.isShellApp || flags.isStandaloneApp ? PUBLIC() : '';
  const stored = getItem(KEYS.serverUrl);
  if (!stored) return fallback;
  const { origin, changed } = cleanStoredOrigin(stored);
  if (changed) setItem(KEYS.serverUrl, origin);
  return origin || fallback;
}

function wireServerSwitcher() {
  const input = $id('server-switcher-input');
  const open = $id('btn-change-server-url');
  if (open) {
    open.addEventListener('click', (e) => {
      e.preventDefault();
      if (input) input.value = getItem(KEYS.serverUrl) || session.serverHost || PUBLIC();
      openModal('server-switcher-modal');
      setTimeout(() => input && input.focus(), 50);
    });
  }
  const presets = {
    'preset-btn-domain': PUBLIC(),
    'preset-btn-wifi': LAN_PRESET_ORIGIN,
    'preset-btn-local': LOCAL_DEV_ORIGIN,
  };
  for (const [id, origin] of Object.entries(presets)) {
    const btn = $id(id);
    if (btn) {
      btn.addEventListener('click', (e) => {
        e.preventDefault();
        if (input) input.value = origin;
      });
    }
  }
  const form = $id('server-switcher-form');
  if (form) {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const result = normaliseServerAddress(input ? input.value : '');
      if (result.error) {
        showToast(result.error, 'error');
        return;
      }
      setItem(KEYS.serverUrl, result.origin);
      closeModal('server-switcher-modal');
      location.reload();
    });
  }
}

// Whether the automatic switch may still happen: never after a switch, and
// never once this page has been connected.
const mayStillSwitch = () => !session.fallbackAttempted && !session.everConnected && !(state.socket && state.socket.connected);

// The one-time probe for a local development server when the public origin is unreachable.
function scheduleLocalProbe() {
  setTimeout(async () => {
    if (!mayStillSwitch()) return;
    try {
      const res = await fetch(`${cleanOrigin(LOCAL_DEV_ORIGIN)}/manifest.json`, { cache: 'no-store' });
      if (res.ok && mayStillSwitch()) {
        switchSocketHost(cleanOrigin(LOCAL_DEV_ORIGIN));
      }
    } catch {
      /* no local server */
    }
  }, LOCAL_PROBE_DELAY_MS);
}

export function initChorviaAppBoot() {
  if (window._chorviaBooted) return;
  window._chorviaBooted = true;

  const flags = computeEnvironmentFlags(window);
  session.flags = flags;
  markMobileBody(flags);

  const host = chooseServerHost(flags);
  setServerHost(host);
  window.isStandaloneApp = flags.isStandaloneApp;
  window.isShellApp = flags.isShellApp;
  window.isNativeAndroid = flags.isNativeAndroid;

  const plainBrowser = !flags.isShellApp && !flags.isStandaloneApp;
  if (plainBrowser && location.protocol === 'http:') {
    const publicHost = new URL(PUBLIC()).hostname;
    if (location.hostname === publicHost || location.hostname === `www.${publicHost}`) {
      location.replace(`https://${location.host}${location.pathname}${location.search}${location.hash}`);
      return;
    }
  }

  const hostLabel = $id('auth-server-host-val');
  if (hostLabel) hostLabel.textContent = host || location.origin;
  try {
    if (typeof Notification !== 'undefined' && Notification.permission === 'default') {
      const p = Notification.requestPermission();
      if (p && typeof p.catch === 'function') p.catch(() => {});
    }
  } catch {
    /* ignore */
  }

  wireServerSwitcher();
  wireAuthForms();

  let socket;
  try {
    socket = openSocket(host);
  } catch (err) {
    showToast('Could not start the connection to the server.', 'error');
    startSignIn({ emit() {} });
    return;
  }

  if (flags.isShellApp && isPublicDomainOrigin(host)) scheduleLocalProbe();
  startSignIn(socket);
}

window._chorviaGetInitialAuth = () => session.hasCompletedInitialAuth;
window._chorviaSetInitialAuth = (value) => {
  session.hasCompletedInitialAuth = !!value;
};

// Runs the boot hooks of every feature in order, then schedules the update check.
export function runAllChorviaBootHooks() {
  const run = () => {
    initChorviaAppBoot();
    for (const hook of ['initPhase2UI', 'initPhase3And4UI', 'initE2eeUI', 'initCoBrowseUI']) {
      try {
        callFeature(hook);
      } catch (err) {
        console.error(`${hook} failed`, err);
      }
    }
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run, { once: true });
  else run();
  setTimeout(() => callFeature('checkAppUpdates'), 2500);
  setInterval(() => callFeature('checkAppUpdates'), 180000);
}
