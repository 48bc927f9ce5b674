// The call engine's membership: joining and leaving server channels, the
// server's arrivals, departures and media flags, the keepalive, and the
// rebuild after a silent reconnect. Local media live in media.js, the
// connections in peers.js; this module also answers for both to the rest of
// the page.
import { state } from '../core/state.js';
import { $id } from '../core/dom.js';
import { showToast, showDesktopNotification, playChime } from '../core/ui.js';
import { callFeature } from '../core/hooks.js';
import { whenSignedIn } from '../core/events.js';
import { shouldOffer, isDmCallChannel, isOneToOneCall, seatEndedText } from './rules.js';
import {
  call, hooks, str, selfId, inCall, emit, log, callTicket,
} from './call-state.js';
import { ensureLocalMediaStream, releaseLocalMedia, updatePeerSpeakingVisual } from './media.js';
import {
  usable, initiatePeerCall, renegotiatePeer, restartAndRenegotiate, closePeerConnection, clearLinkTimers,
  refreshRemoteAudioMuting,
} from './peers.js';

export * from './call-state.js';
export * from './media.js';
export * from './peers.js';

export const PENDING_JOIN_MS = 10000;

// How long a join waits for the server; a test may shorten it
// (window.__chorviaTestHooks.pendingJoinMs) so it need not sit out the real bound.
export function pendingJoinMs() {
  const testHooks = typeof window !== 'undefined' ? window.__chorviaTestHooks : undefined;
  const ms = testHooks && Number(testHooks.pendingJoinMs);
  return ms > 0 ? ms : PENDING_JOIN_MS;
}

// Waits, within the bound of a call request, for a signed-in connection
// (socket.io's own buffer would send the request ahead of the sign-in, where
// the server drops it); answers false with `offlineText` when none came.
export async function signedInOrWarn(offlineText) {
  if (await whenSignedIn(pendingJoinMs())) return true;
  showToast(offlineText, 'warning');
  return false;
}

export const CALL_OFFLINE_TEXT = 'You are offline. Try again once the connection is back.';

// Sends a request of the current call once signed in, within the bound.
// Answers whether it went out: not when the sign-in did not come (a message
// then) or the page left that call meanwhile.
export async function sendInCall(event, payload) {
  const channel = state.currentVoiceChannel;
  if (!channel || !(await signedInOrWarn(CALL_OFFLINE_TEXT))) return false;
  if (state.currentVoiceChannel !== channel) return false;
  emit(event, payload);
  return true;
}

// How long the server keeps the seat of a dropped connection; a test may
// shorten it here (window.__chorviaTestHooks.dropGraceMs) with the server's.
export const DROP_GRACE_MS = 20000;
export function dropGraceMs() {
  const testHooks = typeof window !== 'undefined' ? window.__chorviaTestHooks : undefined;
  const ms = testHooks && Number(testHooks.dropGraceMs);
  return ms > 0 ? ms : DROP_GRACE_MS;
}

export const KEEPALIVE_MS = 15000;

// ------------------------------------------------------------ membership

export function storeAccount(account) {
  if (!account || typeof account !== 'object' || account.id === undefined || account.id === null) return null;
  const id = str(account.id);
  state.accountsMap.set(id, account);
  return id;
}

export function storeMemberState(account) {
  const id = storeAccount(account);
  if (!id || id === selfId()) return null;
  state.peerMediaStates.set(id, {
    isVideoOn: !!account.isVideoOn,
    isScreenSharing: !!account.isScreenSharing,
    isMuted: !!account.isMuted,
    isDeafened: !!account.isDeafened,
  });
  return id;
}


// Offers to every listed member this user must offer to, one after the other.
// A connection already under way (its arrival was heard while this user's own
// join was pending) is kept: a second offer would replace it mid-negotiation.
export async function offerToMembers(members) {
  for (const m of members || []) {
    const id = m && m.id !== undefined ? str(m.id) : '';
    if (!id || id === selfId()) continue;
    if (shouldOffer(selfId(), id) && !usable(state.peerConnections.get(id))) await initiatePeerCall(id);
  }
}

function clearPendingJoin() {
  if (call.pendingJoin) clearTimeout(call.pendingJoin.timer);
  call.pendingJoin = null;
}

// A join the server did not take: the microphone goes and the label clears.
export function abandonPendingJoin() {
  const pending = call.pendingJoin;
  if (!pending) return;
  clearPendingJoin();
  if (state.currentVoiceChannel !== pending.channelId) return;
  call.abandonedJoin = pending.channelId;
  emit('leave-voice');
  state.currentVoiceChannel = null;
  releaseLocalMedia();
  const label = $id('current-voice-channel-label');
  if (label) label.textContent = '';
  hooks.updateVoiceUI();
}

export async function joinVoiceChannel(channelId, channelName, channelType = 'voice') {
  const id = str(channelId);
  if (!id) return;
  state.currentVoiceChannelType = channelType || 'voice';
  if (state.currentVoiceChannel === id) {
    hooks.openCallStageView();
    return;
  }
  if (!(await ensureLocalMediaStream(false))) return;
  if (state.currentVoiceChannel) {
    leaveVoiceChannel(false);
    state.currentVoiceChannelType = channelType || 'voice';
    if (!(await ensureLocalMediaStream(false))) return;
  }
  state.currentVoiceChannel = id;
  const label = $id('current-voice-channel-label');
  if (label) label.textContent = str(channelName);
  clearPendingJoin();
  call.abandonedJoin = null;
  // Made while the connection is down, the join goes out once signed in
  // again (resumePendingJoin); the bound runs from now either way.
  const timer = setTimeout(() => abandonPendingJoin(), pendingJoinMs());
  call.pendingJoin = { channelId: id, serverId: state.currentServerId, timer };
  emit('join-voice', { serverId: call.pendingJoin.serverId, channelId: id });
}

// After a sign-in on a new connection: a join still waiting for its answer
// is sent (again) on it, with a fresh bound. Answers whether there was one,
// or an accepted ring still waiting for its seat (its accept, bounded on its
// own, goes out on this session: there is no seat to take up again).
export function resumePendingJoin() {
  const ring = call.acceptedRing;
  if (ring && !ring.seated && ring.callChannelId === state.currentVoiceChannel) return true;
  const pending = call.pendingJoin;
  if (!pending || state.currentVoiceChannel !== pending.channelId) return false;
  clearTimeout(pending.timer);
  pending.timer = setTimeout(() => abandonPendingJoin(), pendingJoinMs());
  emit('join-voice', { serverId: pending.serverId, channelId: pending.channelId });
  return true;
}

// The audience is muted: flag set and microphone tracks off.
export function muteForAudience() {
  state.isMuted = true;
  if (state.localAudioStream) for (const t of state.localAudioStream.getAudioTracks()) t.enabled = false;
  hooks.updateMicUI();
}

export async function onVoiceChannelJoined(payload) {
  if (!payload || typeof payload !== 'object' || typeof payload.channelId !== 'string') return;
  const id = payload.channelId;
  const pending = call.pendingJoin && call.pendingJoin.channelId === id;
  if (!pending && state.currentVoiceChannel !== id) {
    // The server took a join this page had given up on: it holds a seat
    // nobody sits in, which the others would see and call.
    if (call.abandonedJoin === id && !inCall() && !call.pendingJoin) emit('leave-voice');
    if (call.abandonedJoin === id) call.abandonedJoin = null;
    return;
  }
  clearPendingJoin();
  state.currentVoiceChannel = id;
  state.currentVoiceChannelType = payload.channelType || (id.startsWith('dm_') ? 'dm' : 'voice');
  state.currentStageState = payload.stageState && typeof payload.stageState === 'object' ? payload.stageState : null;
  call.callPeerId = null;
  hooks.updateVoiceUI();
  playChime('join');
  hooks.openCallStageView();
  const stage = state.currentStageState;
  if (state.currentVoiceChannelType === 'stage' && stage) {
    const speakers = Array.isArray(stage.speakers) ? stage.speakers.map(str) : [];
    if (!speakers.includes(selfId())) muteForAudience();
  }
  hooks.updateStageControlsUI();
  if (payload.watchParty) callFeature('handleWatchPartyStarted', payload.watchParty);
  if (payload.spotifyParty) callFeature('handleSpotifyPartyStarted', payload.spotifyParty);
  const members = Array.isArray(payload.members) ? payload.members : [];
  for (const m of members) storeMemberState(m);
  await offerToMembers(members);
  if (state.currentVoiceChannel !== id) return;
  hooks.initSfuClient(id).catch((err) => log('relay', err));
  hooks.updateCallGridScaling();
}

function renderTrees() {
  callFeature('renderCategoriesAndChannels');
  hooks.checkActiveCallForCurrentChat();
}

export function onUserJoinedVoice(payload) {
  if (!payload || typeof payload !== 'object') return;
  const channelId = str(payload.channelId);
  const current = str(state.currentVoiceChannel);
  if (payload.stageState && current && str(payload.stageState.channelId || channelId) === current && channelId === current) {
    state.currentStageState = payload.stageState;
    hooks.updateStageControlsUI();
    refreshRemoteAudioMuting();
  }
  const user = payload.user;
  if (current && channelId === current && user && user.id !== undefined && str(user.id) !== selfId()) {
    const id = storeMemberState(user);
    playChime('join');
    const name = str(user.username);
    showToast(`@${name} joined the call! 🎧`, 'info');
    showDesktopNotification('Call Update 🎧', `@${name} joined your voice call.`);
    // A connection already under way (a direct call's acceptance) is not started again.
    if (shouldOffer(selfId(), id) && !usable(state.peerConnections.get(id))) initiatePeerCall(id);
    if (state.isScreenSharing || state.isVideoOn) {
      emit('media-state-change', {
        isVideoOn: !!state.isVideoOn, isScreenSharing: !!state.isScreenSharing, isMuted: !!state.isMuted, isDeafened: !!state.isDeafened,
      });
      setTimeout(() => renegotiatePeer(id), 300);
    }
    hooks.updateCallGridScaling();
  }
  renderTrees();
}

// The server ended this user's own seat (access lost, the seat taken by
// another page of the account, a sign-out): a page still in that call, and
// not joining it afresh, leaves it here, without a word to the server.
function onOwnSeatEnded(payload) {
  const current = str(state.currentVoiceChannel);
  if (!current || str(payload.channelId) !== current) return;
  if (call.pendingJoin && call.pendingJoin.channelId === current) return;
  endCallSeat(payload.reason);
}

// Leaves the call whose seat the server no longer holds, saying why.
export function endCallSeat(reason) {
  if (!inCall()) return;
  leaveVoiceChannel({ silent: true, local: true });
  showToast(seatEndedText(reason), 'warning');
}

export function onUserLeftVoice(payload) {
  if (!payload || typeof payload !== 'object' || payload.userId === undefined) return;
  const id = str(payload.userId);
  if (id === selfId()) {
    onOwnSeatEnded(payload);
    return;
  }
  const name = (state.accountsMap.get(id) && state.accountsMap.get(id).username) || 'A user';
  const current = str(state.currentVoiceChannel);
  const forCurrent = !!current && str(payload.channelId) === current;
  const lost = call.reconnectingPeers.delete(id);
  closePeerConnection(id);
  hooks.closeRelayConsumersOf(id, { all: true });
  if (forCurrent) {
    playChime('leave');
    if (lost) showToast(`@${name} could not reconnect. The call ended.`, 'warning');
    else showToast(`@${name} left the call.`, 'info');
    showDesktopNotification('Call Update 🎧', `@${name} left the voice call.`);
    if (isOneToOneCall(current)) {
      leaveVoiceChannel(false);
      return;
    }
    hooks.updateCallGridScaling();
  }
  renderTrees();
}

// The peer of a one-to-one call whose connection dropped: the call waits for
// it (its card says it is reconnecting) while the server holds its seat.
// Answers whether the drop was this call's to wait out.
export function onCallPeerDisconnected(userId) {
  const id = str(userId);
  if (!id || !isOneToOneCall(str(state.currentVoiceChannel)) || id !== str(call.callPeerId)) return false;
  if (!call.reconnectingPeers.has(id)) {
    call.reconnectingPeers.add(id);
    const name = (state.accountsMap.get(id) && state.accountsMap.get(id).username) || 'The other side';
    showToast(`@${name} lost the connection. Waiting for them to reconnect…`, 'warning');
  }
  hooks.updateCallGridScaling();
  return true;
}

export function onPeerReconnectedVoice(payload) {
  if (!inCall() || !payload || payload.userId === undefined || payload.userId === null) return;
  const id = str(payload.userId);
  const offers = shouldOffer(selfId(), id);
  // The returning side calls anew: a link kept through its drop would take
  // that offer for a change of a session it no longer has.
  if (!offers && state.peerConnections.has(id)) closePeerConnection(id);
  if (payload.user) storeMemberState(payload.user);
  else if (!state.peerMediaStates.has(id)) state.peerMediaStates.set(id, { isVideoOn: false, isScreenSharing: false, isMuted: false, isDeafened: false });
  if (call.reconnectingPeers.delete(id)) hooks.updateCallGridScaling();
  if (!offers) return;
  const pc = state.peerConnections.get(id);
  if (pc && pc.connectionState === 'disconnected') restartAndRenegotiate(id, pc);
  else if (!pc || ['closed', 'failed'].includes(pc.connectionState)) initiatePeerCall(id);
}

export function onPeerMediaState(payload) {
  if (!payload || payload.userId === undefined) return;
  const id = str(payload.userId);
  const s = state.peerMediaStates.get(id) || { isVideoOn: false, isScreenSharing: false, isMuted: false, isDeafened: false };
  for (const f of ['isVideoOn', 'isScreenSharing', 'isMuted', 'isDeafened']) if (typeof payload[f] === 'boolean') s[f] = payload[f];
  state.peerMediaStates.set(id, s);
  if (payload.isVideoOn === false) {
    const cam = state.remoteStreams.get(id);
    if (cam) for (const t of cam.getVideoTracks()) t.stop();
    state.remoteStreams.delete(id);
  }
  if (payload.isScreenSharing === false) {
    const scr = state.remoteScreenStreams.get(id);
    if (scr) for (const t of scr.getTracks()) t.stop();
    state.remoteScreenStreams.delete(id);
  }
  callFeature('renderCategoriesAndChannels');
  hooks.updateCallGridScaling();
}

export function onPeerStatusUpdate(payload) {
  if (!payload || payload.userId === undefined) return;
  updatePeerSpeakingVisual(payload.userId, !!payload.isSpeaking);
}

// A conversation call whose own connection stays down past the seat's grace
// is over (the server ends it then, and refuses to take it up again): it ends
// here too, with a message, rather than holding the microphone until the
// connection returns. A server channel's seat is taken afresh on return.
export function onSignInChanged(signedIn) {
  clearTimeout(call.dropTimer);
  call.dropTimer = null;
  if (signedIn || !isDmCallChannel(str(state.currentVoiceChannel))) return;
  const stillInCall = callTicket();
  call.dropTimer = setTimeout(() => {
    call.dropTimer = null;
    if (!stillInCall()) return;
    showToast('The connection was lost. The call ended.', 'warning');
    leaveVoiceChannel({ silent: true });
  }, dropGraceMs());
}

// --------------------------------------------------------------- leaving

// `opts`: false or { silent } without the leave chime; { local } when the
// server holds no seat of this page any more (nothing is sent).
export function leaveVoiceChannel(opts = true) {
  const playAudio = typeof opts === 'object' && opts !== null ? !opts.silent : opts !== false;
  const tellServer = !(typeof opts === 'object' && opts !== null && opts.local);
  if (!inCall()) {
    abandonPendingJoin();
    return;
  }
  const channel = str(state.currentVoiceChannel);
  clearPendingJoin();
  clearTimeout(call.dropTimer);
  call.dropTimer = null;
  // 1
  if (playAudio) playChime('leave');
  callFeature('closeCoBrowseLocalUI');
  callFeature('closeSpotifyPartyLocalUI');
  callFeature('closeStageGamesArcade', false);
  callFeature('hideSoundboardPopover');
  // 2
  state.currentStageState = null;
  state.currentVoiceChannelType = 'voice';
  hooks.updateStageControlsUI();
  // 3
  if (tellServer && isDmCallChannel(channel)) emit('end-dm-call', { targetId: call.callPeerId, callChannelId: channel });
  else if (tellServer) emit('leave-voice');
  // 4, 5 (and any device request still waiting for an answer)
  releaseLocalMedia();
  // 6
  if (state.isScreenSharing || state.localScreenStream) {
    if (!callFeature('stopScreenShare')) {
      if (state.localScreenStream) for (const t of state.localScreenStream.getTracks()) t.stop();
      state.localScreenStream = null;
      state.isScreenSharing = false;
    }
  }
  // 7
  try {
    hooks.closeSfuClient();
  } catch (err) {
    log('relay close', err);
  }
  // 8
  for (const pc of state.peerConnections.values()) {
    clearLinkTimers(pc);
    try {
      pc.close();
    } catch {
      /* closed */
    }
  }
  state.peerConnections.clear();
  state.pendingIceCandidates.clear();
  for (const el of state.remoteAudios.values()) {
    el.srcObject = null;
    el.remove();
  }
  state.remoteAudios.clear();
  state.remoteStreams.clear();
  state.remoteScreenStreams.clear();
  call.streamRoles.clear();
  call.speakingPeers.clear();
  call.reconnectingPeers.clear();
  // 9
  state.currentVoiceChannel = null;
  state.peerMediaStates.clear();
  const grid = $id('call-video-grid');
  if (grid) grid.replaceChildren();
  state.isCallStageActive = false;
  callFeature('handleWatchPartyStopped', true);
  // 10
  if (call.acceptedRing && call.acceptedRing.callChannelId === channel) call.acceptedRing = null;
  if (state.incomingDmCallData && state.incomingDmCallData.callChannelId === channel) state.incomingDmCallData = null;
  call.callPeerId = null;
  hooks.updateVoiceUI();
  hooks.hideCallStage();
  callFeature('updateActivitiesButtonState');
  callFeature('renderCategoriesAndChannels');
  hooks.checkActiveCallForCurrentChat();
}

// ---------------------------------------------------- keepalive and rejoin

export function startKeepalive() {
  if (call.keepaliveTimer) return;
  call.keepaliveTimer = setInterval(() => {
    if (inCall() && state.socket && state.socket.connected) emit('voice-keepalive', { channelId: state.currentVoiceChannel });
  }, KEEPALIVE_MS);
}

// The server's answer to rejoin-voice for `channelId`. A refusal (the call
// ended while the connection was down, or the seat is gone) ends the call
// here too, with the server's reason: nothing would carry it any more.
export async function onVoiceRejoined(answer, channelId = state.currentVoiceChannel) {
  if (!inCall() || str(state.currentVoiceChannel) !== str(channelId)) return;
  if (!answer || !answer.success) {
    const reason = answer && typeof answer.error === 'string' && answer.error ? answer.error : 'The call could not be rejoined.';
    showToast(reason, 'warning');
    leaveVoiceChannel({ silent: true });
    return;
  }
  const channel = state.currentVoiceChannel;
  try {
    hooks.closeSfuClient();
  } catch {
    /* ignored */
  }
  hooks.initSfuClient(channel).catch(() => {});
  const members = Array.isArray(answer.members) ? answer.members : [];
  for (const m of members) {
    const id = storeMemberState(m);
    if (!id) continue;
    const pc = state.peerConnections.get(id);
    if (shouldOffer(selfId(), id)) {
      // Everyone closed their side of this user's links when its socket
      // dropped, so a link kept here leads nowhere, and a restart offer made
      // while the socket was down never arrived: the offering side calls anew.
      await initiatePeerCall(id);
    } else if (usable(pc) && pc.connectionState !== 'connected') {
      restartAndRenegotiate(id, pc);
    }
  }
  if (answer.watchParty) callFeature('handleWatchPartyStarted', answer.watchParty);
  if (answer.spotifyParty) callFeature('handleSpotifyPartyStarted', answer.spotifyParty);
  hooks.updateCallGridScaling();
}

// A refusal while a join is pending ends that join.
export function onErrorMessage() {
  if (call.pendingJoin) abandonPendingJoin();
}