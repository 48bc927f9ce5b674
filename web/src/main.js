// Entry of the web client: loads every module, wires the page, and boots.
import { state } from './core/state.js';
import { lookupHandles } from './core/dom.js';
import {
  openModal, closeModal, showConfirmDialog, showToast, openImageLightbox, closeLightboxModal,
  toggleCodeFilePreview, openTosModal, switchTosModalTab, wireConfirmDialog, wireLightbox,
  wireMobileDrawer, wireTosModal, wireCloseButtons,
} from './core/ui.js';
import { provideFeature, callFeature } from './core/hooks.js';
import {
  bindPhase3And4SocketListeners, bindCoBrowseSocketListeners, bindSpotifyPartySocketListeners,
} from './core/events.js';
import { runAllChorviaBootHooks } from './core/boot.js';
import { wireGoogleSignIn } from './core/google-auth.js';
import { wireNavigation } from './community/servers.js';
import { wireMembersSidebar } from './community/members.js';
import { wireChannelSettings } from './community/channel-settings.js';
import { wireMemberMenu } from './community/member-menu.js';
import { wireServerSettings } from './community/server-settings.js';
import './community/invites.js';
import './community/discovery.js';
import './community/leaderboard.js';
import './community/webhooks.js';
import './messaging/messages.js';
import { wireMessageActions } from './messaging/row-actions.js';
import { wireComposer } from './messaging/composer.js';
import { wireMessageActionsMenu } from './messaging/actions.js';
import { wirePins } from './messaging/pins.js';
import { wirePolls } from './messaging/polls.js';
import { wireThreads } from './messaging/threads.js';
import './messaging/e2ee.js';
import './messaging/p2p.js';
import { wireCalls } from './calls/index.js';
import { wireConversations } from './conversations/index.js';
import { wireUpdates } from './core/update.js';
import { setUpServiceWorker, wireInstallOffer } from './core/pwa.js';
import { wireActivities } from './activities/index.js';

// Functions that markup and other scripts of the page call by name.
Object.assign(window, {
  openModal,
  closeModal,
  showConfirmDialog,
  showToast,
  openImageLightbox,
  closeLightboxModal,
  toggleCodeFilePreview,
  openTosModal,
  switchTosModalTab,
});

provideFeature('showToast', showToast);

// Test seam: an automated test that defines window.__chorviaTestHooks before
// the page loads may stand in for features this build does not contain yet,
// and read the page's state.
if (window.__chorviaTestHooks && typeof window.__chorviaTestHooks === 'object') {
  window.__chorviaTestHooks.provideFeature = provideFeature;
  window.__chorviaTestHooks.callFeature = callFeature;
  window.__chorviaTestHooks.state = state;
}

function wirePage() {
  lookupHandles();
  wireConfirmDialog();
  wireLightbox();
  wireMobileDrawer();
  wireTosModal();
  wireCloseButtons();
  wireGoogleSignIn();
  wireNavigation();
  wireMembersSidebar();
  wireChannelSettings();
  wireMemberMenu();
  wireServerSettings();
  wireMessageActions();
  wireComposer();
  wireMessageActionsMenu();
  wirePins();
  wirePolls();
  wireThreads();
  wireCalls();
  wireConversations();
  wireUpdates();
  wireInstallOffer();
  wireActivities();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wirePage, { once: true });
else wirePage();

runAllChorviaBootHooks();
setUpServiceWorker();

// The feature binders run at start and on their timers, which also covers a
// socket created late; each binds at most once per socket.
function runFeatureBinders() {
  bindPhase3And4SocketListeners(state.socket);
  bindCoBrowseSocketListeners(state.socket);
  bindSpotifyPartySocketListeners(state.socket);
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', runFeatureBinders, { once: true });
else runFeatureBinders();
setInterval(() => bindPhase3And4SocketListeners(state.socket), 1000);
setInterval(() => bindSpotifyPartySocketListeners(state.socket), 1500);
