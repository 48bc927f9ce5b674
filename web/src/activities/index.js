// Shared activities of a call: the launcher and each activity's page side.
import { provideFeature } from '../core/hooks.js';
import * as launcher from './launcher.js';
import { initActivitiesAndSpotifyPartyUI } from './shared.js';

const FEATURES = {
  updateActivitiesButtonState: launcher.updateActivitiesButtonState,
  closeActivitiesPopover: launcher.closeActivitiesPopover,
};
for (const [name, fn] of Object.entries(FEATURES)) provideFeature(name, fn);

export function wireActivities() {
  launcher.wireActivitiesLauncher();
  initActivitiesAndSpotifyPartyUI();
}
