// Stage channels and server events: controls by stage role, audience muting,
// raised hands and the hosts' requests list, the stage events, and the
// server's scheduled events (list, interest, join, start, delete, schedule).
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { showToast, openModal, closeModal } from '../core/ui.js';
import { callFeature } from '../core/hooks.js';
import { hasPermission } from '../core/permissions.js';
import { safeCssColor, safeImageUrl } from '../core/sanitize.js';
import { resolveMediaUrl } from '../core/env.js';
import { selfId, muteForAudience, joinVoiceChannel, refreshRemoteAudioMuting, sendInCall } from './mesh.js';
import { updateCallGridScaling, getCallUserMeta, toggleCamera } from './view.js';
import { syncSfuProducers } from './relay.js';
import { stageControls, defaultEventStart, eventStartInstant } from './rules.js';

const str = (v) => (v === undefined || v === null ? '' : String(v));
const emit = (event, payload) => {
  if (state.socket) state.socket.emit(event, payload);
};
const currentServer = () => (state.currentServerId ? state.serversMap.get(str(state.currentServerId)) : null);

// Owner, or MANAGE_CHANNELS or MANAGE_SERVER in the server shown.
export function isStageHost(server = currentServer()) {
  const me = selfId();
  if (!server || !me) return false;
  return str(server.ownerId) === me || hasPermission(server, me, 'MANAGE_CHANNELS') || hasPermission(server, me, 'MANAGE_SERVER');
}

const inStageCall = () => state.currentVoiceChannelType === 'stage' && !!state.currentStageState;
const speakers = () => (state.currentStageState && Array.isArray(state.currentStageState.speakers) ? state.currentStageState.speakers.map(str) : []);
const raisedHands = () => (state.currentStageState && Array.isArray(state.currentStageState.raisedHands) ? state.currentStageState.raisedHands.map(str) : []);

export function updateStageControlsUI() {
  const c = stageControls({
    inStage: inStageCall(),
    isSpeaker: speakers().includes(selfId()),
    handRaised: raisedHands().includes(selfId()),
    isHost: isStageHost(),
    raisedCount: raisedHands().length,
  });
  setShown($id('stage-toggle-mic-btn'), c.mic, '');
  setShown($id('stage-toggle-video-btn'), c.camera, '');
  setShown($id('stage-toggle-screen-btn'), c.screen, '');
  // The voice bar's camera and screen follow the same role.
  setShown($id('toggle-video-btn'), c.camera, '');
  setShown($id('toggle-screen-btn'), c.screen, '');
  const hand = $id('stage-raise-hand-btn');
  setShown(hand, c.raiseHand, '');
  if (hand) {
    hand.classList.toggle('raised', c.handRaised);
    hand.title = c.handRaised ? 'Lower Hand' : 'Raise Hand to Speak';
  }
  setShown($id('stage-requests-btn'), c.requests, '');
  const badge = $id('stage-requests-badge');
  if (badge) {
    badge.textContent = String(c.badge);
    setShown(badge, c.badge > 0, '');
  }
}

// The hand's button changes with the server's stage state, not before: a
// request that could not go out leaves it as it was.
async function toggleHand() {
  if (!inStageCall()) return;
  const channelId = state.currentVoiceChannel;
  if (raisedHands().includes(selfId())) {
    if (await sendInCall('stage-lower-hand', { channelId })) showToast('Lowered your hand.', 'info');
  } else if (await sendInCall('stage-raise-hand', { channelId })) {
    showToast('✋ Hand raised! Waiting for host to invite you to speak.', 'info');
  }
}

function avatarEl(meta) {
  const av = document.createElement('div');
  av.className = 'stage-request-avatar';
  const src = meta.avatarUrl ? safeImageUrl(resolveMediaUrl(meta.avatarUrl)) : '';
  if (src) {
    const img = document.createElement('img');
    img.src = src;
    img.alt = '';
    av.appendChild(img);
  } else {
    av.style.backgroundColor = safeCssColor(meta.color, '#5865F2');
    av.textContent = (str(meta.username).charAt(0) || '?').toUpperCase();
  }
  return av;
}

const EMPTY_REQUESTS = 'No one has raised their hand yet.';

function actionButton(label, className, onClick, title = '') {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  b.textContent = label;
  if (title) b.title = title;
  b.addEventListener('click', onClick);
  return b;
}

function emptyNote(textValue) {
  const p = document.createElement('div');
  p.className = 'modal-empty-note';
  p.textContent = textValue;
  return p;
}

export function openStageRequestsModal() {
  const list = $id('stage-requests-list');
  if (!list) return;
  list.replaceChildren();
  const hands = raisedHands();
  if (hands.length === 0) list.appendChild(emptyNote(EMPTY_REQUESTS));
  for (const id of hands) {
    const meta = getCallUserMeta(id);
    const row = document.createElement('div');
    row.className = 'stage-request-row';
    row.dataset.userId = id;
    const who = document.createElement('div');
    who.className = 'stage-request-who';
    const name = document.createElement('div');
    name.className = 'stage-request-name';
    name.textContent = meta.username;
    const sub = document.createElement('div');
    sub.className = 'stage-request-sub';
    sub.textContent = 'Waiting to speak';
    who.append(name, sub);
    const invite = actionButton('Invite to Speak', 'btn-primary btn-small', async () => {
      if (!(await sendInCall('stage-invite-speaker', { channelId: state.currentVoiceChannel, targetUserId: id }))) return;
      closeModal('stage-requests-modal');
      showToast(`Invited ${meta.username} to speak on stage! 🎙️`, 'success');
    });
    const dismiss = actionButton('Dismiss', 'btn-secondary btn-small', async () => {
      if (!(await sendInCall('stage-lower-hand', { channelId: state.currentVoiceChannel, targetUserId: id }))) return;
      row.remove();
      if (!list.querySelector('.stage-request-row')) list.replaceChildren(emptyNote(EMPTY_REQUESTS));
    });
    row.append(avatarEl(meta), who, invite, dismiss);
    list.appendChild(row);
  }
  openModal('stage-requests-modal');
}

const forCurrent = (p) => !!p && !!state.currentVoiceChannel && str(p.channelId) === str(state.currentVoiceChannel);
const namesMe = (p) => forCurrent(p) && str(p.targetUserId) === selfId();

function onStageStateUpdated(p) {
  if (!forCurrent(p)) return;
  const wasSpeaker = speakers().includes(selfId());
  state.currentStageState = {
    channelId: str(p.channelId),
    isStage: true,
    speakers: Array.isArray(p.speakers) ? p.speakers.map(str) : [],
    raisedHands: Array.isArray(p.raisedHands) ? p.raisedHands.map(str) : [],
  };
  refreshRemoteAudioMuting();
  if (wasSpeaker && !speakers().includes(selfId())) dropSpeakerMedia();
  updateStageControlsUI();
  updateCallGridScaling();
  // A new speaker publishes to the relay room now (the server refused it before).
  if (!wasSpeaker && speakers().includes(selfId())) syncSfuProducers().catch(() => {});
}

// Back in the audience: the camera and the screen share stop.
function dropSpeakerMedia() {
  if (state.isVideoOn && state.localVideoStream) toggleCamera();
  if (state.isScreenSharing || state.localScreenStream) callFeature('stopScreenShare');
}

function onSpeakerInvited(p) {
  if (!namesMe(p)) return;
  showToast('🎉 You have been invited to speak on stage! Your mic is unlocked.', 'success');
  updateStageControlsUI();
  updateCallGridScaling();
}

function onMovedToAudience(p) {
  if (!namesMe(p)) return;
  showToast('You were moved back to the audience.', 'info');
  muteForAudience();
  dropSpeakerMedia();
  updateStageControlsUI();
  updateCallGridScaling();
}

// ---------------------------------------------------------------- events

const eventChannels = (server) => {
  const out = [];
  for (const cat of (server && server.categories) || []) {
    for (const ch of (cat && cat.channels) || []) if (ch && (ch.type === 'stage' || ch.type === 'voice')) out.push(ch);
  }
  return out;
};

function formatStart(event) {
  const when = eventStartInstant(event);
  if (!when) return str(event.startTime);
  return when.toLocaleString(undefined, { weekday: 'short', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

// Enters an event's channel as a stage, from the event's own server.
export function joinEventChannel(serverId, event) {
  if (!event || !event.channelId) return;
  if (serverId && str(state.currentServerId) !== str(serverId) && state.serversMap.has(str(serverId))) {
    callFeature('switchServer', str(serverId));
  }
  joinVoiceChannel(str(event.channelId), str(event.channelName) || 'Stage', 'stage');
}

export function renderServerEventsList(server = currentServer()) {
  const list = $id('server-events-list');
  if (!list || !server) return;
  list.replaceChildren();
  const host = isStageHost(server);
  const events = Array.isArray(server.events) ? server.events.filter((e) => e && typeof e === 'object') : [];
  if (events.length === 0) {
    list.appendChild(emptyNote('No scheduled events yet. Check back soon or create one!'));
    return;
  }
  const me = selfId();
  for (const ev of events) {
    const live = ev.status === 'active';
    const card = document.createElement('div');
    card.className = `server-event-card${live ? ' is-live' : ''}`;
    card.dataset.eventId = str(ev.id);
    const head = document.createElement('div');
    head.className = 'server-event-head';
    const pill = document.createElement('span');
    pill.className = 'server-event-time';
    pill.textContent = live ? '🔴 LIVE NOW' : `📅 ${formatStart(ev)}`;
    head.appendChild(pill);
    if (host) {
      if (!live) {
        head.appendChild(actionButton('Start Now', 'btn-primary btn-small server-event-start', () => {
          emit('start-server-event', { serverId: server.id, eventId: ev.id });
          showToast(`Event "${str(ev.title)}" is now LIVE! 📢`, 'success');
        }));
      }
      head.appendChild(actionButton('✕', 'server-event-delete', () => {
        if (window.confirm(`Delete event "${str(ev.title)}"?`)) emit('delete-server-event', { serverId: server.id, eventId: ev.id });
      }, 'Delete Event'));
    }
    const title = document.createElement('div');
    title.className = 'server-event-title';
    title.textContent = str(ev.title);
    card.append(head, title);
    if (ev.description) {
      const d = document.createElement('div');
      d.className = 'server-event-desc';
      d.textContent = str(ev.description);
      card.appendChild(d);
    }
    const where = document.createElement('div');
    where.className = 'server-event-channel';
    where.textContent = `📢 ${str(ev.channelName) || 'Stage'}`;
    const interested = Array.isArray(ev.interestedUserIds) ? ev.interestedUserIds.map(str) : [];
    const count = document.createElement('div');
    count.className = 'server-event-count';
    count.textContent = `👥 ${interested.length} interested`;
    card.append(where, count);
    const actions = document.createElement('div');
    actions.className = 'server-event-actions';
    if (live || ev.channelId) {
      actions.appendChild(actionButton('Join Stage 📢', 'btn-primary btn-small server-event-join', () => {
        if (!ev.channelId) return;
        closeModal('server-events-modal');
        joinEventChannel(server.id, ev);
      }));
    }
    const mine = interested.includes(me);
    actions.appendChild(actionButton(mine ? '✓ Interested' : '🔔 Interested', `btn-secondary btn-small server-event-interest${mine ? ' interested' : ''}`,
      () => emit('toggle-event-interested', { serverId: server.id, eventId: ev.id })));
    card.appendChild(actions);
    list.appendChild(card);
  }
}

export function openServerEventsModal() {
  const server = currentServer();
  if (!server) return;
  const name = $id('events-modal-server-name');
  if (name) name.textContent = `• ${str(server.name)}`;
  setShown($id('btn-open-create-event'), isStageHost(server), 'inline-block');
  renderServerEventsList(server);
  openModal('server-events-modal');
}

export function openCreateEventModal() {
  const server = currentServer();
  if (!server) return;
  const channels = eventChannels(server);
  if (channels.length === 0) {
    showToast('Create a Voice or Stage channel first before scheduling an event!', 'warning');
    return;
  }
  const select = $id('event-channel-select');
  if (select) {
    select.replaceChildren();
    for (const ch of channels) {
      const o = document.createElement('option');
      o.value = str(ch.id);
      o.textContent = `${ch.type === 'stage' ? '📢' : '🔊'} ${str(ch.name)}`;
      select.appendChild(o);
    }
  }
  const when = $id('event-datetime-input');
  if (when) when.value = defaultEventStart(new Date());
  for (const id of ['event-title-input', 'event-desc-input']) {
    const el = $id(id);
    if (el) el.value = '';
  }
  setShown($id('server-dropdown-menu'), false);
  closeModal('server-events-modal');
  openModal('create-event-modal');
}

function submitCreateEvent(e) {
  e.preventDefault();
  const server = currentServer();
  if (!server) return;
  const title = ($id('event-title-input') || {}).value?.trim() || '';
  const description = ($id('event-desc-input') || {}).value?.trim() || '';
  const channelId = ($id('event-channel-select') || {}).value || '';
  const startTime = ($id('event-datetime-input') || {}).value || '';
  if (!title || !channelId) {
    showToast('Please enter an event topic and channel.', 'warning');
    return;
  }
  // The zone-less start as entered, and the instant it means here.
  const instant = startTime ? new Date(startTime).getTime() : NaN;
  emit('create-server-event', {
    serverId: server.id, title, channelId, startTime, description, startsAt: Number.isFinite(instant) ? instant : undefined,
  });
  closeModal('create-event-modal');
  showToast(`Event "${title}" scheduled successfully! 📅`, 'success');
}

function onServerEventStarted(p) {
  if (!p || typeof p !== 'object' || !p.event || typeof p.event !== 'object') return;
  const ev = p.event;
  if (str(state.currentServerId) === str(p.serverId)) callFeature('renderCategoriesAndChannels');
  const channelName = str(ev.channelName) || 'Stage';
  showToast(`📢 Event Started: "${str(ev.title)}" is live now in ${channelName}!`, 'info');
  try {
    if (typeof Notification !== 'undefined' && Notification.permission === 'granted') {
      const n = new Notification(`📢 LIVE: ${str(ev.title)}`, {
        body: `Started in ${str(p.serverName) || 'server'} #${channelName}. Tap to join!`,
        icon: '/favicon.ico',
      });
      n.onclick = () => {
        window.focus();
        n.close();
        if (ev.channelId) joinEventChannel(p.serverId, ev);
      };
    }
  } catch {
    /* notifications refused */
  }
}

export function bindStageListeners(socket) {
  socket.on('stage-state-updated', (p) => onStageStateUpdated(p));
  socket.on('stage-speaker-invited', (p) => onSpeakerInvited(p));
  socket.on('stage-moved-to-audience', (p) => onMovedToAudience(p));
  socket.on('server-event-started', (p) => onServerEventStarted(p));
}

export function initStageChannelAndEventsUI() {
  const on = (id, fn) => {
    const el = $id(id);
    if (el) el.addEventListener('click', fn);
  };
  on('stage-raise-hand-btn', () => toggleHand());
  on('stage-requests-btn', () => openStageRequestsModal());
  on('btn-open-create-event', () => openCreateEventModal());
  const form = $id('create-event-form');
  if (form) form.addEventListener('submit', submitCreateEvent);
  updateStageControlsUI();
}
