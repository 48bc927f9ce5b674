// Sign-in with the outside identity service. Its script is loaded only when
// the user opens this dialog; without a configured client id it is never loaded.
import { state } from './state.js';
import { GOOGLE_CLIENT_ID, GOOGLE_IDENTITY_SCRIPT } from './config.js';
import { $id } from './dom.js';
import { openModal, closeModal } from './ui.js';
import { loadScriptOnce } from './lazy.js';

function setStatus(text) {
  const el = $id('google-auth-status');
  if (el) el.textContent = text;
}

// The claims of an identity token (read only to fill name, email and picture;
// the server verifies the token itself).
function decodeClaims(jwt) {
  try {
    const part = String(jwt).split('.')[1];
    const json = atob(part.replace(/-/g, '+').replace(/_/g, '/'));
    const bytes = Uint8Array.from(json, (c) => c.charCodeAt(0));
    return JSON.parse(new TextDecoder().decode(bytes));
  } catch {
    return {};
  }
}

/**
 * The sign-in with the outside identity service. Its token goes out as
 * `auth-google` (purpose "sign-in") or, for a signed-in user linking the
 * account, as `link-google-account` (purpose "link"). Without a configured
 * client id nothing is loaded or sent and the status says so; answers false then.
 */
export async function startGoogleSignIn(purpose = 'sign-in', onStatus = setStatus) {
  const link = purpose === 'link';
  if (!GOOGLE_CLIENT_ID) {
    if (!link) openModal('google-auth-modal');
    onStatus('Google sign-in is not available for this server.');
    return false;
  }
  openModal('google-auth-modal');
  const target = $id('google-auth-button-host');
  if (target) target.replaceChildren();
  setStatus('Loading Google sign-in…');
  try {
    await loadScriptOnce(GOOGLE_IDENTITY_SCRIPT);
  } catch {
    setStatus('Could not reach Google sign-in. Check your connection and try again.');
    return false;
  }
  const gid = window.google && window.google.accounts && window.google.accounts.id;
  if (!gid) {
    setStatus('Google sign-in is not available right now.');
    return false;
  }
  setStatus('');
  gid.initialize({
    client_id: GOOGLE_CLIENT_ID,
    callback: (response) => {
      const idToken = response && response.credential;
      if (!idToken || !state.socket) return;
      const claims = decodeClaims(idToken);
      closeModal('google-auth-modal');
      if (link) {
        state.socket.emit('link-google-account', { googleEmail: claims.email || '', idToken });
        return;
      }
      state.socket.emit('auth-google', {
        name: claims.name || '',
        email: claims.email || '',
        avatarUrl: claims.picture || '',
        idToken,
      });
    },
  });
  if (target) gid.renderButton(target, { theme: 'outline', size: 'large', width: 280 });
  return true;
}

export function wireGoogleSignIn() {
  const btn = $id('btn-google-login');
  if (btn) {
    btn.addEventListener('click', (e) => {
      e.preventDefault();
      startGoogleSignIn();
    });
  }
}
