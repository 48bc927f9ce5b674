// Calls of direct and group conversations: placing a call, the ring prompt,
// accepting and declining, the server's connected, declined, ended and failed
// events, joining a running call, and the join-call button and banner of the
// chat view. Once connected a conversation call is an ordinary call of the
// mesh and the relay, in the server's call channel.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { showToast, showDesktopNotification, playChime, openModal, closeModal } from '../core/ui.js';
import { callFeature, hasFeature } from '../core/hooks.js';
import { queryState, emitCommand, ackErrorText, isSignedIn } from '../core/events.js';
import { resolveMediaUrl } from '../core/env.js';
import { safeCssColor, safeImageUrl } from '../core/sanitize.js';
import {
  call, selfId, inCall, callTicket, ensureLocalMediaStream, leaveVoiceChannel, releaseIdleMedia, storeAccount, storeMemberState,
  offerToMembers, initiatePeerCall, usable, pendingJoinMs, signedInOrWarn as signedInWithin,
} from './mesh.js';
import { initSfuClient } from './relay.js';
import { updateVoiceUI, openCallStageView, callStageTitle, updateCallGridScaling } from './view.js';
import { activeCallTexts, ringTexts, activeVoiceChannel, isDmCallChannel, isOneToOneCall } from './rules.js';

const str = (v) => (v === undefined || v === null ? '' : String(v));
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const emit = (event, payload) => {
  if (state.socket) state.socket.emit(event, payload);
};
const log = (...args) => console.warn('[calls]', ...args);
const DEFAULT_COLOR = '#5865F2';
const PROMPT = 'incoming-dm-call-modal';

export const OFFLINE_TEXT = 'You are offline. The call can start once the connection is back.';
export const NO_ANSWER_TEXT = 'The server did not answer the call. Check your connection and try again.';
export const ACCEPT_OFFLINE_TEXT = 'You are offline. The call could not be answered.';

const dm = {
  placing: null, // the wait for the answer to a start-dm-call that is out
  abandonedStart: false, // a start given up on: a late answer gives its seat back
  accepting: null, // the wait for the answer to an accept-dm-call that is out: { callChannelId, timer }
  abandonedAccept: null, // { callChannelId, targetId } of an accept given up on: a late seat there goes back
  lastCallId: null, // the conversation call entered last
  checkSeq: 0, // the newest join-call indicator check
  joinAction: null, // what the indicators' buttons join
};

const validCallId = (v) => typeof v === 'string' && v.length <= 200 && isDmCallChannel(v);
const current = () => str(state.currentVoiceChannel);
const DEFAULT_FLAGS = () => ({ isVideoOn: false, isScreenSharing: false, isMuted: false, isDeafened: false });

// Whether a conversation id names a group.
function isGroupConversation(id) {
  const target = str(id);
  if (target.startsWith('grp_')) return true;
  if (state.currentDmGroupMeta && str(state.currentDmGroupMeta.id) === target) return true;
  if (state.activeDmIsGroup && str(state.activeDmPeerId) === target) return true;
  return state.groupMetadataCache.has(target);
}

// Enters a conversation call's channel: a different call is left first,
// without the leave chime. `peerId` is the other party (a user or a group),
// remembered for the whole call.
function enterDmCall(channelId, peerId) {
  if (inCall() && current() !== channelId) leaveVoiceChannel({ silent: true });
  state.currentVoiceChannel = channelId;
  state.currentVoiceChannelType = 'dm';
  dm.lastCallId = channelId;
  state.currentStageState = null;
  if (peerId) call.callPeerId = str(peerId);
  const label = $id('current-voice-channel-label');
  if (label) label.textContent = callStageTitle();
  updateVoiceUI();
  openCallStageView();
  hideIndicators();
}

function joinRelayRoom(channelId) {
  initSfuClient(channelId).catch((err) => log('relay', err));
}

// ------------------------------------------------------------ placing

const signedInOrWarn = () => signedInWithin(OFFLINE_TEXT);

// Whether a call request may go out now: only on a signed-in connection.
// Otherwise a message, and the media taken for it go again.
function sendableOrWarn() {
  if (isSignedIn()) return true;
  showToast(OFFLINE_TEXT, 'warning');
  releaseIdleMedia();
  return false;
}

// Sends a call request whose answer comes as an event, on a signed-in
// connection only, and bounds the wait for that answer: without one in time
// `giveUp` runs, with a message unless it answers false (a wait no longer
// current). Answers the wait (end it with stopWait once the answer is in), or
// null when nothing could be sent.
function sendCallRequest(event, payload, giveUp, fields = {}) {
  if (!sendableOrWarn()) return null;
  const wait = { ...fields, timer: null };
  wait.timer = setTimeout(() => {
    wait.timer = null;
    if (giveUp(wait) !== false) showToast(NO_ANSWER_TEXT, 'warning');
  }, pendingJoinMs());
  emit(event, payload);
  return wait;
}

const stopWait = (wait) => {
  if (wait) clearTimeout(wait.timer);
  return null;
};

function stopPlacing() {
  dm.placing = stopWait(dm.placing);
}

// Sends start-dm-call and waits, bounded, for the server's answer: without
// one the media taken for the call go again.
function sendStart(targetId, isGroup, hasVideo) {
  stopPlacing();
  dm.abandonedStart = false;
  const payload = { targetId, hasVideo: !!hasVideo };
  if (isGroup !== undefined) payload.isGroup = !!isGroup;
  dm.placing = sendCallRequest('start-dm-call', payload, (wait) => {
    if (dm.placing !== wait) return false;
    dm.placing = null;
    dm.abandonedStart = true;
    releaseIdleMedia();
    return true;
  });
}

async function placeCall(target, isGroup, hasVideo) {
  if (!target) return;
  if (!(await signedInOrWarn())) return;
  if (!(await ensureLocalMediaStream(!!hasVideo))) return;
  playChime('call-outgoing');
  sendStart(target, isGroup, hasVideo);
}

export async function start1on1DmCall(targetUserId, hasVideo = false) {
  await placeCall(str(targetUserId), undefined, hasVideo);
}

export async function startGroupDmCall(groupId, hasVideo = false) {
  await placeCall(str(groupId), true, hasVideo);
}

const openConversation = () => (state.currentView === 'dms' && state.activeDmPeerId ? str(state.activeDmPeerId) : '');

// The chat header's voice and video buttons: a running call is joined, else one is placed.
async function headerCall(hasVideo) {
  const targetId = openConversation();
  if (!targetId) return;
  if (!(await signedInOrWarn())) return;
  const isGroup = isGroupConversation(targetId);
  const running = await queryState('get-active-dm-call', { targetId, isGroup });
  if (running && running.active === true) {
    if (inCall() && running.callChannelId && current() === str(running.callChannelId)) {
      openCallStageView();
      return;
    }
    await joinActiveCall(targetId, isGroup);
    return;
  }
  if (!(await ensureLocalMediaStream(hasVideo))) return;
  sendStart(targetId, isGroup, hasVideo);
}

async function headerScreen() {
  const targetId = openConversation();
  if (!targetId) return;
  if (!inCall()) {
    if (!(await signedInOrWarn())) return;
    if (!(await ensureLocalMediaStream(false))) return;
    sendStart(targetId, isGroupConversation(targetId), false);
  }
  if (hasFeature('openScreenShareSetupModal')) callFeature('openScreenShareSetupModal');
  else showToast('Screen sharing is not available in this version.', 'warning');
}

// ------------------------------------------------------------ ringing

export async function onDmCallOutgoing(p) {
  if (!isObj(p) || !validCallId(p.callChannelId)) return;
  if (!dm.placing) {
    // The server started a call this page had given up on: its seat goes back.
    if (dm.abandonedStart && !inCall()) emit('end-dm-call', { targetId: str(p.targetId), callChannelId: p.callChannelId });
    dm.abandonedStart = false;
    return;
  }
  stopPlacing();
  const channel = p.callChannelId;
  const isGroup = !!p.isGroup || !isOneToOneCall(channel);
  playChime('call-outgoing');
  enterDmCall(channel, str(p.targetId));
  showToast(isGroup ? 'Group call started! Ringing group members... 📞' : 'Calling... Waiting for friend to answer 📞', 'info');
  const stillInCall = callTicket();
  await ensureLocalMediaStream(false);
  if (stillInCall()) updateCallGridScaling();
}

function renderPrompt(ring) {
  const caller = ring.caller;
  const texts = ringTexts({ isGroup: ring.isGroup, hasVideo: ring.hasVideo, username: caller.username, groupName: ring.groupName });
  const avatar = $id('incoming-call-avatar');
  if (avatar) {
    avatar.replaceChildren();
    const src = ring.isGroup ? '' : safeImageUrl(resolveMediaUrl(str(caller.avatarUrl)));
    if (src) {
      const img = document.createElement('img');
      img.alt = '';
      img.src = src;
      avatar.appendChild(img);
    } else {
      avatar.textContent = ring.isGroup ? '👥' : (str(caller.username)[0] || '?').toUpperCase();
    }
    avatar.style.backgroundColor = ring.isGroup ? DEFAULT_COLOR : safeCssColor(caller.color, DEFAULT_COLOR);
  }
  const title = $id('incoming-call-username');
  if (title) title.textContent = texts.title;
  const line = $id('incoming-call-type');
  if (line) line.textContent = texts.line;
  return texts;
}

export function onIncomingDmCall(p) {
  if (!isObj(p) || !validCallId(p.callChannelId) || !isObj(p.caller) || p.caller.id === undefined || p.caller.id === null) return;
  const callerId = str(p.caller.id);
  if (!callerId || callerId === selfId()) return;
  if (state.blockedUsersSet.has(callerId) || state.mutedUsersSet.has(callerId)) return;
  storeAccount(p.caller);
  const ring = {
    caller: p.caller,
    isGroup: !!p.isGroup,
    groupId: str(p.groupId),
    groupName: str(p.groupName),
    callChannelId: p.callChannelId,
    hasVideo: !!p.hasVideo,
  };
  state.incomingDmCallData = ring;
  const texts = renderPrompt(ring);
  openModal(PROMPT);
  playChime('call-incoming');
  showDesktopNotification(texts.notificationTitle, texts.notificationBody);
}

export async function acceptIncomingCall() {
  closeModal(PROMPT);
  const ring = state.incomingDmCallData;
  if (!ring) return;
  const callerId = str(ring.caller.id);
  const channel = ring.callChannelId;
  enterDmCall(channel, ring.isGroup ? ring.groupId || callerId : callerId);
  call.acceptedRing = { callChannelId: channel, callerId, seated: false };
  // Accepting goes on without media when it is refused, and ends when the
  // call ended while the media were asked for.
  const stillInCall = callTicket();
  await ensureLocalMediaStream(ring.hasVideo);
  if (!stillInCall()) return;
  updateCallGridScaling();
  // Made while the connection is down, the accept waits for the sign-in;
  // without it, or without the server's answer, the call is left and the
  // microphone goes.
  const signedIn = await signedInWithin(ACCEPT_OFFLINE_TEXT);
  if (!stillInCall()) return;
  stopAccepting();
  dm.abandonedAccept = null;
  const payload = { callerId, callChannelId: channel, isGroup: ring.isGroup, groupId: ring.groupId || null };
  dm.accepting = signedIn ? sendCallRequest('accept-dm-call', payload, (wait) => {
    if (dm.accepting !== wait) return false;
    dm.accepting = null;
    if (current() !== channel) return false;
    // The server may still seat this page late: that seat goes back.
    dm.abandonedAccept = { callChannelId: channel, targetId: call.callPeerId };
    leaveVoiceChannel({ silent: true });
    return true;
  }, { callChannelId: channel }) : null;
  // Never sent: the server has no seat of this page in the call.
  if (!dm.accepting && current() === channel) leaveVoiceChannel({ silent: true, local: true });
}

function stopAccepting() {
  dm.accepting = stopWait(dm.accepting);
}

// The server answered the accept of `channelId` (connected or refused).
// Answers false when this page gave that accept up: a seat given late goes back.
function acceptAnswered(channelId, { seated }) {
  if (dm.accepting && dm.accepting.callChannelId === channelId) stopAccepting();
  const ring = call.acceptedRing;
  if (seated && ring && ring.callChannelId === channelId) ring.seated = true;
  const given = dm.abandonedAccept;
  if (!given || given.callChannelId !== channelId) return true;
  dm.abandonedAccept = null;
  if (seated && current() !== channelId) emit('end-dm-call', { targetId: given.targetId, callChannelId: channelId });
  return current() === channelId;
}

export function declineIncomingCall() {
  closeModal(PROMPT);
  const ring = state.incomingDmCallData;
  state.incomingDmCallData = null;
  if (ring && !ring.isGroup && ring.caller) emit('decline-dm-call', { callerId: str(ring.caller.id) });
}

// ------------------------------------------------------------ connected

function knownAccountOf(record, id) {
  if (isObj(record) && str(record.id) === id) return storeMemberState(record);
  if (!state.peerMediaStates.has(id)) state.peerMediaStates.set(id, DEFAULT_FLAGS());
  return id;
}

// To the caller: the callee took the call. In a one-to-one call the caller offers.
export async function onDmCallAccepted(p) {
  if (!isObj(p) || !validCallId(p.callChannelId) || current() !== p.callChannelId) return;
  const id = str(p.receiverId);
  if (!id || id === selfId()) return;
  const channel = p.callChannelId;
  const oneToOne = isOneToOneCall(channel);
  enterDmCall(channel, oneToOne ? id : call.callPeerId);
  knownAccountOf(p.receiver, id);
  showToast('Call connected! 🎉', 'success');
  showDesktopNotification('Call Connected 📞', 'Your direct call has connected!');
  const stillInCall = callTicket();
  await ensureLocalMediaStream(false);
  if (!stillInCall()) return;
  // The arrival may have started the connection already.
  if (!usable(state.peerConnections.get(id))) await initiatePeerCall(id);
  joinRelayRoom(channel);
  updateCallGridScaling();
}

// To the callee: the call is live; the caller's offer follows.
export async function onDmCallConnected(p) {
  if (!isObj(p) || !validCallId(p.callChannelId)) return;
  if (!acceptAnswered(p.callChannelId, { seated: true }) || current() !== p.callChannelId) return;
  const id = str(p.peerId);
  if (!id || id === selfId()) return;
  const channel = p.callChannelId;
  enterDmCall(channel, isOneToOneCall(channel) ? id : call.callPeerId);
  knownAccountOf(p.peer, id);
  showToast('Call connected! 🎉', 'success');
  showDesktopNotification('Call Connected 📞', 'Your call is now live.');
  const stillInCall = callTicket();
  await ensureLocalMediaStream(false);
  if (!stillInCall()) return;
  joinRelayRoom(channel);
  updateCallGridScaling();
}

// To a group member who accepted: connect to the members present.
export async function onDmGroupCallConnected(p) {
  if (!isObj(p) || !validCallId(p.callChannelId)) return;
  if (!acceptAnswered(p.callChannelId, { seated: true })) return;
  const channel = p.callChannelId;
  const ring = call.acceptedRing;
  if (current() !== channel && !(ring && ring.callChannelId === channel)) return;
  enterDmCall(channel, str(p.groupId) || call.callPeerId);
  showToast('Joined group call! 🎉', 'success');
  const stillInCall = callTicket();
  await ensureLocalMediaStream(false);
  if (!stillInCall()) return;
  const members = Array.isArray(p.members) ? p.members : [];
  for (const m of members) storeMemberState(m);
  await offerToMembers(members);
  if (!stillInCall()) return;
  joinRelayRoom(channel);
  updateCallGridScaling();
}

// ------------------------------------------------------- declined, ended, failed

const inDmCall = () => isDmCallChannel(current());

export function onDmCallDeclined(p) {
  const name = isObj(p) ? str(p.username) : '';
  showToast(`@${name} declined the call.`, 'warning');
  const named = isObj(p) && typeof p.callChannelId === 'string' ? p.callChannelId : null;
  if (inDmCall() && (!named || named === current())) leaveVoiceChannel({ silent: true });
}

// With the id of the held ring an unanswered prompt closes; with the id of the
// current call that call ends; an end without an id ends the current call.
export function onDmCallEnded(p) {
  const named = isObj(p) && typeof p.callChannelId === 'string' ? p.callChannelId : null;
  if (named) acceptAnswered(named, { seated: false });
  let ended = false;
  const ring = state.incomingDmCallData;
  if (named && ring && ring.callChannelId === named) {
    state.incomingDmCallData = null;
    closeModal(PROMPT);
    ended = true;
  }
  if (inDmCall() && (!named || named === current())) {
    leaveVoiceChannel({ silent: true });
    ended = true;
  }
  // The other side's hang-up may have ended the call here already.
  if (named && named === dm.lastCallId) {
    dm.lastCallId = null;
    ended = true;
  }
  if (ended || !named) showToast('Call ended.', 'info');
  checkActiveCallForCurrentChat();
}

// Another page of this user answered the ring: it closes here.
export function onDmCallAnsweredElsewhere(p) {
  const ring = state.incomingDmCallData;
  if (!isObj(p) || !ring || ring.callChannelId !== p.callChannelId) return;
  state.incomingDmCallData = null;
  closeModal(PROMPT);
}

export function onDmCallFailed(p) {
  const reason = isObj(p) && typeof p.reason === 'string' && p.reason ? p.reason : 'Call failed.';
  stopPlacing();
  showToast(reason, 'error');
  const named = isObj(p) && typeof p.callChannelId === 'string' ? p.callChannelId : null;
  if (named) acceptAnswered(named, { seated: false });
  // A refused accept never had a seat: the call it names (which another page
  // of this user may be in) is left here only.
  const refusedAccept = !!named && !!call.acceptedRing && call.acceptedRing.callChannelId === named;
  if (named && inDmCall() && named === current()) leaveVoiceChannel({ silent: true, local: refusedAccept });
  // The microphone taken for a call that never started goes again.
  releaseIdleMedia();
}

export function onDmCallStateChanged() {
  emit('get-dm-threads');
  checkActiveCallForCurrentChat();
}

// ------------------------------------------------------- joining a running call

export async function joinActiveCall(targetId, isGroup) {
  const target = str(targetId);
  if (!target) return;
  if (!(await signedInOrWarn())) return;
  if (!(await ensureLocalMediaStream(false))) return;
  if (!sendableOrWarn()) return;
  const answer = await emitCommand('join-active-dm-call', { targetId: target, isGroup: !!isGroup }, state.socket, {
    timeoutMs: pendingJoinMs(),
    // Seated after this page gave up waiting: the seat goes back.
    onLate: (late) => {
      if (late.success === true && validCallId(late.callChannelId) && current() !== late.callChannelId) {
        emit('end-dm-call', { targetId: target, callChannelId: late.callChannelId });
      }
    },
  });
  if (!answer || answer.success !== true || !validCallId(answer.callChannelId)) {
    showToast(ackErrorText(answer, 'Could not join call.'), 'warning');
    releaseIdleMedia();
    return;
  }
  const channel = answer.callChannelId;
  enterDmCall(channel, target);
  // Leaving another call let its microphone go: take it again.
  const stillInCall = callTicket();
  await ensureLocalMediaStream(false);
  if (!stillInCall()) return;
  joinRelayRoom(channel);
  const members = Array.isArray(answer.members) ? answer.members : [];
  for (const m of members) storeMemberState(m);
  await offerToMembers(members);
  if (stillInCall()) updateCallGridScaling();
}

// ------------------------------------------------------- join-call indicators

function hideIndicators() {
  setShown($id('dm-join-active-call-btn'), false);
  setShown($id('active-call-banner'), false);
  dm.joinAction = null;
}

function showBanner(textValue, buttonText, action) {
  const banner = $id('active-call-banner');
  const label = $id('active-call-banner-text');
  if (label) label.textContent = textValue;
  const button = $id('active-call-banner-join-btn');
  if (button) button.textContent = buttonText;
  dm.joinAction = action;
  setShown(banner, true, 'flex');
}

export function checkActiveCallForCurrentChat() {
  const seq = ++dm.checkSeq;
  if (inCall()) {
    hideIndicators();
    return;
  }
  const targetId = openConversation();
  if (targetId) {
    const isGroup = isGroupConversation(targetId);
    queryState('get-active-dm-call', { targetId, isGroup }).then((answer) => {
      if (seq !== dm.checkSeq || inCall() || openConversation() !== targetId) return;
      if (!isObj(answer) || answer.active !== true) {
        hideIndicators();
        return;
      }
      const texts = activeCallTexts(answer.participants);
      const join = () => joinActiveCall(targetId, isGroup);
      const btn = $id('dm-join-active-call-btn');
      if (btn) btn.textContent = `📞 ${texts.button}`;
      setShown(btn, true, 'inline');
      showBanner(texts.banner, '📞 Join Call', join);
    });
    return;
  }
  if (state.currentView === 'server' && state.currentServerId) {
    setShown($id('dm-join-active-call-btn'), false);
    const server = state.serversMap.get(str(state.currentServerId));
    const found = activeVoiceChannel(server, state.accountsMap.values(), (id) => state.liveUserIds.has(id));
    if (!found) {
      setShown($id('active-call-banner'), false);
      dm.joinAction = null;
      return;
    }
    const ch = found.channel;
    showBanner(found.text, '🔊 Join Voice', () => callFeature('joinVoiceChannel', str(ch.id), str(ch.name), 'voice'));
    return;
  }
  hideIndicators();
}

export function getCallPeerId() {
  return call.callPeerId;
}

export function wireDmCalls() {
  const on = (id, fn) => {
    const el = $id(id);
    if (el) el.addEventListener('click', fn);
  };
  on('btn-accept-dm-call', () => acceptIncomingCall());
  on('btn-decline-dm-call', () => declineIncomingCall());
  on('dm-start-voice-btn', () => headerCall(false));
  on('dm-start-video-btn', () => headerCall(true));
  on('dm-start-screen-btn', () => headerScreen());
  const join = () => {
    if (dm.joinAction) dm.joinAction();
  };
  on('dm-join-active-call-btn', join);
  on('active-call-banner-join-btn', join);
}

export function bindDmCallListeners(socket) {
  socket.on('dm-call-outgoing', (p) => onDmCallOutgoing(p));
  socket.on('incoming-dm-call', (p) => onIncomingDmCall(p));
  socket.on('dm-call-accepted', (p) => onDmCallAccepted(p));
  socket.on('dm-call-connected', (p) => onDmCallConnected(p));
  socket.on('dm-group-call-connected', (p) => onDmGroupCallConnected(p));
  socket.on('dm-call-declined', (p) => onDmCallDeclined(p));
  socket.on('dm-call-ended', (p) => onDmCallEnded(p));
  socket.on('dm-call-failed', (p) => onDmCallFailed(p));
  socket.on('dm-call-answered-elsewhere', (p) => onDmCallAnsweredElsewhere(p));
  socket.on('dm-call-state-changed', () => onDmCallStateChanged());
}
