// Shared activities of a call: the launcher and each activity's page side.
import { provideFeature } from '../core/hooks.js';
import * as launcher from './launcher.js';
import * as cobrowse from './cobrowse.js';

const FEATURES = {
  updateActivitiesButtonState: launcher.updateActivitiesButtonState,
  closeActivitiesPopover: launcher.closeActivitiesPopover,
  initCoBrowseUI: cobrowse.initCoBrowseUI,
  closeCoBrowseLocalUI: cobrowse.closeCoBrowseLocalUI,
  renderCoBrowseUrlInViewport: cobrowse.renderCoBrowseUrlInViewport,
  navigateCoBrowseShared: cobrowse.navigateCoBrowseShared,
  syncNativeCoBrowseOverlay: cobrowse.syncNativeCoBrowseOverlay,
  ...cobrowse.coBrowseHandlers,
};
for (const [name, fn] of Object.entries(FEATURES)) provideFeature(name, fn);

// The native co-browse view answers through this page function.
window.__onNativeCoBrowseEvent = (evt) => cobrowse.onNativeCoBrowseEvent(evt);

export function wireActivities() {
  launcher.addActivityCard({
    id: 'stage-cobrowse-btn',
    icon: '🌐',
    title: 'Browse Together',
    description: 'Open a web page for everyone in the call',
    order: 10,
    onOpen: () => cobrowse.openFromCard(),
    isActive: () => cobrowse.isCoBrowseActive(),
  });
  launcher.wireActivitiesLauncher();
  cobrowse.initCoBrowseUI();
}
