// Calls: wires the mesh, the relay client, conversation calls, the call view,
// stages and server events into the page, and binds their socket listeners
// with the core set.
import { addCoreListeners, watchSignIn } from '../core/events.js';
import { provideFeature } from '../core/hooks.js';
import * as mesh from './mesh.js';
import * as relay from './relay.js';
import * as view from './view.js';
import * as stage from './stage.js';
import * as dmcalls from './dmcalls.js';
import * as screenShare from './screen-share.js';
import * as screenSharePicker from './screen-share-picker.js';

Object.assign(mesh.hooks, {
  initSfuClient: relay.initSfuClient,
  closeSfuClient: relay.closeSfuClient,
  activateSfuRelayFallback: relay.activateSfuRelayFallback,
  closeRelayConsumersOf: relay.closeRelayConsumersOf,
  syncSfuProducers: relay.syncSfuProducers,
  stopPublishingIfUnneeded: relay.stopPublishingIfUnneeded,
  updateCallGridScaling: view.updateCallGridScaling,
  updateVoiceUI: view.updateVoiceUI,
  openCallStageView: view.openCallStageView,
  hideCallStage: view.hideCallStage,
  updateStageControlsUI: stage.updateStageControlsUI,
  updateMicUI: view.updateMicUI,
  updateEncryptionBadge: view.updateEncryptionBadge,
  checkActiveCallForCurrentChat: dmcalls.checkActiveCallForCurrentChat,
  adoptScreenPreview: screenShare.adoptScreenPreview,
  onScreenPreviewClosed: screenShare.onScreenPreviewClosed,
  setAsideOwnScreenCopy: relay.setAsideOwnScreenCopy,
});

const FEATURES = {
  ensureLocalMediaStream: mesh.ensureLocalMediaStream,
  joinVoiceChannel: mesh.joinVoiceChannel,
  leaveVoiceChannel: mesh.leaveVoiceChannel,
  endCallSeat: mesh.endCallSeat,
  closePeerConnection: mesh.closePeerConnection,
  onVoiceRejoined: mesh.onVoiceRejoined,
  resumePendingJoin: mesh.resumePendingJoin,
  onCallPeerDisconnected: mesh.onCallPeerDisconnected,
  initiatePeerCall: mesh.initiatePeerCall,
  renegotiatePeer: mesh.renegotiatePeer,
  optimizeScreenSender: mesh.optimizeScreenSender,
  initSfuClient: relay.initSfuClient,
  syncSfuProducers: relay.syncSfuProducers,
  closeSfuClient: relay.closeSfuClient,
  activateSfuRelayFallback: relay.activateSfuRelayFallback,
  updateCallGridScaling: view.updateCallGridScaling,
  updateVoiceUI: view.updateVoiceUI,
  openCallStageView: view.openCallStageView,
  getCallUserMeta: view.getCallUserMeta,
  updateStageControlsUI: stage.updateStageControlsUI,
  isStageHost: stage.isStageHost,
  openStageRequestsModal: stage.openStageRequestsModal,
  openServerEventsModal: stage.openServerEventsModal,
  openCreateEventModal: stage.openCreateEventModal,
  start1on1DmCall: dmcalls.start1on1DmCall,
  startGroupDmCall: dmcalls.startGroupDmCall,
  checkActiveCallForCurrentChat: dmcalls.checkActiveCallForCurrentChat,
  joinActiveCall: dmcalls.joinActiveCall,
  getCallPeerId: dmcalls.getCallPeerId,
  handleScreenShareToggle: screenSharePicker.handleScreenShareToggle,
  openScreenShareSetupModal: screenSharePicker.openScreenShareSetupModal,
  startDirectScreenShare: screenShare.startDirectScreenShare,
  stopScreenShare: screenShare.stopScreenShare,
  startShellDesktopScreenCapture: screenShare.startShellDesktopScreenCapture,
};
for (const [name, fn] of Object.entries(FEATURES)) provideFeature(name, fn);

// The relay fallback is also a page-global function.
window.activateSfuRelayFallback = relay.activateSfuRelayFallback;
// The desktop shell's word on a capture stream it ended.
window.__onNativeCaptureEvent = (evt) => screenShare.onNativeCaptureEvent(evt);

// A conversation call ends when its own connection stays down past the seat's grace.
watchSignIn((signedIn) => mesh.onSignInChanged(signedIn));

addCoreListeners((socket) => {
  socket.on('voice-channel-joined', (p) => mesh.onVoiceChannelJoined(p));
  socket.on('user-joined-voice', (p) => mesh.onUserJoinedVoice(p));
  socket.on('user-left-voice', (p) => mesh.onUserLeftVoice(p));
  socket.on('peer-reconnected-voice', (p) => mesh.onPeerReconnectedVoice(p));
  socket.on('peer-media-state', (p) => mesh.onPeerMediaState(p));
  socket.on('peer-status-update', (p) => mesh.onPeerStatusUpdate(p));
  socket.on('signal-offer', (p) => mesh.onSignalOffer(p));
  socket.on('signal-answer', (p) => mesh.onSignalAnswer(p));
  socket.on('signal-ice', (p) => mesh.onSignalIce(p));
  socket.on('error-msg', () => mesh.onErrorMessage());
  socket.on('sfu-new-producer', (p) => relay.onSfuNewProducer(p));
  socket.on('sfu-producer-closed', (p) => relay.handleSfuProducerClosed(p));
  stage.bindStageListeners(socket);
  dmcalls.bindDmCallListeners(socket);
});

export function wireCalls() {
  view.wireCallView();
  stage.initStageChannelAndEventsUI();
  dmcalls.wireDmCalls();
  screenShare.wireScreenShare();
  screenSharePicker.wirePicker();
  mesh.startKeepalive();
}
