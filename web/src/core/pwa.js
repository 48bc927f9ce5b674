// The browser version as an installable app: the service worker (never inside
// the desktop shell, which keeps no worker of an earlier visit either) and the
// browser's install offer.
import { $id } from './dom.js';
import { isShellDesktop } from './shell.js';

export const SERVICE_WORKER_URL = '/sw.js';

// Removes every registration inside the desktop shell; elsewhere registers
// the worker once the window has loaded. Failures are ignored: the shell's
// engine may have no workers at all, or reject every call.
export async function setUpServiceWorker(win = window) {
  let container;
  try {
    container = win.navigator && win.navigator.serviceWorker;
  } catch {
    return;
  }
  if (!container) return;
  if (isShellDesktop(win)) {
    try {
      const regs = await container.getRegistrations();
      await Promise.all(regs.map((r) => Promise.resolve(r.unregister()).catch(() => false)));
    } catch {
      /* no registrations to remove */
    }
    return;
  }
  const register = () => {
    Promise.resolve()
      .then(() => container.register(SERVICE_WORKER_URL))
      .catch(() => {});
  };
  if (win.document.readyState === 'complete') register();
  else win.addEventListener('load', register, { once: true });
}

let deferredInstallPrompt = null;

// Shows the browser's install offer; the button hides once the user accepts.
export async function installPwaApp() {
  const offer = deferredInstallPrompt;
  if (!offer) return false;
  deferredInstallPrompt = null;
  const btn = $id('btn-pwa-install');
  try {
    await offer.prompt();
    const choice = await offer.userChoice;
    const accepted = !!choice && choice.outcome === 'accepted';
    if (btn && accepted) btn.style.display = 'none';
    return accepted;
  } catch {
    return false;
  }
}

export function wireInstallOffer(win = window) {
  win.addEventListener('beforeinstallprompt', (e) => {
    e.preventDefault();
    deferredInstallPrompt = e;
    const btn = $id('btn-pwa-install');
    if (btn) btn.style.display = '';
  });
  const btn = $id('btn-pwa-install');
  if (btn) btn.addEventListener('click', () => installPwaApp());
}
