// Wires the shared activities of a call into the page: their cards in the
// launcher, their socket listeners, the features other modules reach, and the
// names the shell and the player API call on `window`.
import { provideFeature, extendFeature } from '../core/hooks.js';
import { addCoreListeners } from '../core/events.js';
import { $id, setShown } from '../core/dom.js';
import { addActivityCard } from './launcher.js';
import { hideCallGrid } from './common.js';
import * as login from './music-login.js';
import * as listen from './listen-together.js';
import * as watch from './watch-party.js';
import * as arcade from './games.js';
import * as soundboard from './soundboard.js';

// A party that the arcade hid comes back when the arcade closes.
function reshowActivityStages() {
  if (watch.wp.currentWatchParty) setShown($id('watch-party-stage'), true, 'flex');
  else if (listen.lt.spotifyPartyActive) setShown($id('spotify-party-stage'), true, 'flex');
  else return;
  hideCallGrid();
}

const FEATURES = {
  connectSpotifyInApp: login.connectSpotifyInApp,
  pasteSpotifyCookiePrompt: login.pasteSpotifyCookiePrompt,
  refreshAllSpotifyEmbeds: login.refreshAllSpotifyEmbeds,
  startSpotifyListenTogether: listen.startSpotifyListenTogether,
  handleSpotifyPartyStarted: listen.handleSpotifyPartyStarted,
  closeSpotifyPartyLocalUI: listen.closeSpotifyPartyLocalUI,
  handleWatchPartyStarted: watch.handleWatchPartyStarted,
  handleWatchPartyStopped: watch.handleWatchPartyStopped,
  openStageGamesArcade: arcade.openStageGamesArcade,
  closeStageGamesArcade: arcade.closeStageGamesArcade,
  hideSoundboardPopover: soundboard.hideSoundboardPopover,
  onSoundboardPlayed: soundboard.onSoundboardPlayed,
  reshowActivityStages,
  ...listen.socketHandlers,
  ...arcade.socketHandlers,
};
for (const [name, fn] of Object.entries(FEATURES)) provideFeature(name, fn);
// The page-start hook of the later features, shared with the webhook form.
extendFeature('initPhase3And4UI', () => {
  soundboard.initSoundboardUI();
  arcade.initStageGamesUI();
});

Object.assign(window, {
  refreshAllSpotifyEmbeds: login.refreshAllSpotifyEmbeds,
  connectSpotifyInApp: login.connectSpotifyInApp,
  pasteSpotifyCookiePrompt: login.pasteSpotifyCookiePrompt,
  startSpotifyListenTogether: listen.startSpotifyListenTogether,
  onYouTubeIframeAPIReady: watch.onYouTubeIframeAPIReady,
});

addCoreListeners((socket) => {
  for (const [event, fn] of Object.entries(watch.socketHandlers)) socket.on(event, fn);
});

login.scheduleSpotifyStartupCheck();

let wired = false;
export function initActivitiesAndSpotifyPartyUI() {
  if (wired) return;
  wired = true;
  addActivityCard({
    id: 'stage-watch-party-btn', icon: '📺', title: 'Watch Together', description: 'Watch YouTube in sync', order: 20,
    onOpen: watch.onWatchPartyCardClick, isActive: () => !!watch.wp.currentWatchParty,
  });
  addActivityCard({
    id: 'stage-spotify-party-btn', icon: '🎧', title: 'Listen Together', description: 'Spotify in sync with the call', order: 30,
    onOpen: listen.onSpotifyPartyCardClick, isActive: () => listen.lt.spotifyPartyActive,
  });
  addActivityCard({
    id: 'stage-games-btn', icon: '🕹️', title: 'Stage Arcade', description: 'Five party games with a scoreboard', order: 40,
    onOpen: arcade.onGamesCardClick,
  });
  listen.initListenTogetherStage();
  watch.initWatchPartyUI();
}
provideFeature('initActivitiesAndSpotifyPartyUI', initActivitiesAndSpotifyPartyUI);
