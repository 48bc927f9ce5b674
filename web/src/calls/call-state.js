// What every part of the call engine shares: the calls' own bookkeeping
// beside the shared call state, the hooks into sibling modules, and the
// small helpers for the signed-in user, the current call and the socket.
import { state } from '../core/state.js';
import { STUN_SERVERS } from '../core/config.js';
import { $id } from '../core/dom.js';
import { isSignedIn } from '../core/events.js';
import { stageAllowsMedia } from './rules.js';

// The calls' own bookkeeping beside the shared call state.
export const call = {
  acquiring: null, // the running media acquisition
  mediaEpoch: 0, // moves on whenever the call's own media are released
  pendingJoin: null, // { channelId, serverId, timer } from a join until voice-channel-joined
  abandonedJoin: null, // the channel of the last join given up on
  detector: null,
  detectionTimer: null,
  callPeerId: null, // a direct call's other party, remembered when the call was entered
  reconnectingPeers: new Set(), // peers whose connection dropped while their seat waits for them
  dropTimer: null, // ends a conversation call whose connection stays down past the seat's grace
  acceptedRing: null, // { callChannelId, callerId, seated } of the ring this user accepted
  streamRoles: new Map(), // peer id -> Map(stream id -> 'camera' | 'screen')
  speakingPeers: new Set(), // peers whose last status said they speak
  signalQueues: new Map(), // peer id -> the tail of that peer's offers and answers being applied
  keepaliveTimer: null,
  screenRes: 1080,
  screenFps: 30,
};

state.rtcConfig = { iceServers: STUN_SERVERS.length ? STUN_SERVERS.map((urls) => ({ urls })) : [] };

export const str = (v) => (v === undefined || v === null ? '' : String(v));
export const selfId = () => (state.currentUser ? str(state.currentUser.id) : '');
export const inCall = () => !!state.currentVoiceChannel;
// Whether `userId` may send camera and screen in the current call (on a stage: a speaker).
export const maySendVideo = (userId) =>
  stageAllowsMedia({ channelType: state.currentVoiceChannelType, stageState: state.currentStageState, userId });
export const LISTENER_VIDEO_TEXT = 'Only speakers can share their camera or screen on a stage.';
// A call's events go out only on a signed-in connection. While the connection
// is down they are not kept: the server holds the seat through a short drop
// and the rejoin after the sign-in brings the call up to date; sent ahead of
// the sign-in they would only be turned away.
export const emit = (event, payload) => {
  if (isSignedIn()) state.socket.emit(event, payload);
};
export const log = (...args) => console.warn('[calls]', ...args);

// The call the page is in now: the answer tells, later, whether the page is
// still in that same call (not left meanwhile, not in another one).
export function callTicket() {
  const channel = state.currentVoiceChannel;
  const epoch = call.mediaEpoch;
  return () => !!channel && state.currentVoiceChannel === channel && call.mediaEpoch === epoch;
}

// Calls into sibling modules registered at start (the relay client, the call view, DM calls).
export const hooks = {
  initSfuClient: async () => false,
  closeSfuClient: () => {},
  activateSfuRelayFallback: async () => false,
  closeRelayConsumersOf: () => {},
  syncSfuProducers: async () => {},
  stopPublishingIfUnneeded: () => false,
  updateCallGridScaling: () => {},
  updateVoiceUI: () => {},
  openCallStageView: () => {},
  hideCallStage: () => {},
  updateStageControlsUI: () => {},
  checkActiveCallForCurrentChat: () => {},
  updateMicUI: () => {},
  updateEncryptionBadge: () => {},
  adoptScreenPreview: () => false,
  onScreenPreviewClosed: () => {},
  setAsideOwnScreenCopy: () => false,
};

export function setButtonsClass(ids, cls, on) {
  for (const id of ids) {
    const el = $id(id);
    if (el) el.classList.toggle(cls, on);
  }
}
export const CAMERA_BUTTONS = ['toggle-video-btn', 'stage-toggle-video-btn'];
