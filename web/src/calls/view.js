// The call view: the voice bar, the call stage with its header and floating
// controls, the call grid laid out from the call state, participant and screen
// cards (zoom, pan, rotate, pin, full screen, touch), and the microphone,
// deafen and camera controls.
import { state } from '../core/state.js';
import { $id, setShown, isShownInline } from '../core/dom.js';
import { showToast, playChime } from '../core/ui.js';
import { callFeature, hasFeature } from '../core/hooks.js';
import { queryState } from '../core/events.js';
import { resolveMediaUrl } from '../core/env.js';
import { safeCssColor, safeImageUrl } from '../core/sanitize.js';
import { isShellDesktop } from '../core/shell.js';
import {
  call, selfId, inCall, maySendVideo, LISTENER_VIDEO_TEXT, optimizeVideoSender, renegotiatePeer, leaveVoiceChannel, CAMERA_BUTTONS, CAMERA_CONSTRAINTS,
  refreshRemoteAudioMuting, requestDevice, devicePending, stopStream, sendInCall,
} from './mesh.js';
import { syncSfuProducers, closeCameraProducer } from './relay.js';
import { gridLayout, nextZoomStep, clampZoom, zoomLabel, mediaTransform, panDelta } from './rules.js';

const str = (v) => (v === undefined || v === null ? '' : String(v));
const DEFAULT_COLOR = '#5865F2';
const TRANSPARENT_GIF = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

export function updateVoiceUI() {
  setShown($id('voice-connected-bar'), inCall(), 'flex');
}

export function hideCallStage() {
  setShown($id('call-stage-screen'), false);
  setShown($id('chat-area'), true, 'flex');
  state.isCallStageActive = false;
}

function findChannel(server, channelId) {
  for (const cat of (server && server.categories) || []) {
    const ch = (cat && Array.isArray(cat.channels) ? cat.channels : []).find((c) => c && str(c.id) === str(channelId));
    if (ch) return ch;
  }
  return null;
}

// The stage title: the server channel's name, or the direct call's other party.
export function callStageTitle() {
  const channel = str(state.currentVoiceChannel);
  const server = state.currentServerId ? state.serversMap.get(str(state.currentServerId)) : null;
  if (server && !channel.startsWith('dm_')) {
    const ch = findChannel(server, channel);
    state.currentVoiceChannelType = (ch && ch.type) || 'voice';
    return (ch && ch.name) || 'Voice Room';
  }
  if (channel.startsWith('dm_call_') || channel.startsWith('dm_group_call_')) {
    const peer = call.callPeerId;
    const group = peer ? state.groupMetadataCache.get(peer) : null;
    if (group || (peer && peer.startsWith('grp_'))) return (group && group.name) || 'Group Call';
    const acc = peer ? state.accountsMap.get(peer) : null;
    if (acc && acc.username) return `@${acc.username}`;
    return 'Direct Call';
  }
  const ch = server ? findChannel(server, channel) : null;
  return (ch && ch.name) || 'Voice Room';
}

export function openCallStageView() {
  state.isCallStageActive = true;
  setShown($id('call-stage-screen'), true, 'flex');
  setShown($id('chat-area'), false);
  const title = $id('stage-channel-title');
  if (title) title.textContent = callStageTitle();
  updateEncryptionBadge();
  callFeature('updateStageControlsUI');
  callFeature('updateActivitiesButtonState');
  pullActivities();
  updateCallGridScaling();
}

// Running activities of the call channel, asked only of features this build
// has and only for what is not shown already: opening the view again neither
// restarts a running activity nor reopens a game the user closed.
function pullActivities() {
  const channelId = state.currentVoiceChannel;
  if (!channelId) return;
  const ask = (feature, shownId, event, apply) => {
    if (!hasFeature(feature) || isShownInline($id(shownId))) return;
    queryState(event, { channelId }).then((answer) => {
      if (answer && state.currentVoiceChannel === channelId && !isShownInline($id(shownId))) apply(answer);
    });
  };
  ask('handleWatchPartyStarted', 'watch-party-stage', 'watch-party-get', (a) => {
    if (a.videoId && (!a.channelId || a.channelId === channelId)) callFeature('handleWatchPartyStarted', a);
  });
  ask('handleSpotifyPartyStarted', 'spotify-party-stage', 'spotify-party-get', (a) => {
    if (a.entityId && (!a.channelId || a.channelId === channelId)) callFeature('handleSpotifyPartyStarted', a);
  });
  ask('applyCoBrowseState', 'cobrowse-stage', 'cobrowse-get', (a) => {
    if (!a.channelId || a.channelId === channelId) callFeature('applyCoBrowseState', a);
  });
  // The arcade's own rule opens the game unless it is the one the user closed.
  ask('onStageGameState', 'games-activity-stage', 'stage-game-get', (a) => {
    const game = a.game || (a.gameType ? a : null);
    if (game && (!game.channelId || game.channelId === channelId)) callFeature('onStageGameState', game);
  });
}

// The transport badge: media through the relay is decrypted there, so only
// "encrypted in transit" is claimed while the relay carries anything.
export function updateEncryptionBadge() {
  const badge = $id('stage-encryption-badge');
  if (!badge) return;
  const relayed = state.forceSfuRelay || state.sfuConsumers.size > 0 || !!state.sfuAudioProducer || !!state.sfuVideoProducer;
  badge.textContent = relayed ? '🔒 DTLS-SRTP' : '🔒 E2EE DTLS-SRTP';
  badge.title = relayed
    ? 'Voice & Video encrypted in transit via WebRTC DTLS-SRTP; the relay decrypts media to forward it'
    : 'Voice & Video encrypted via WebRTC DTLS-SRTP + AES-256-GCM';
}

export function getCallUserMeta(userId) {
  if (userId === undefined || userId === null || userId === '') return { username: 'User', avatarUrl: '', color: DEFAULT_COLOR };
  const id = str(userId);
  const fallbackName = `User_${id.slice(0, 4)}`;
  const pick = (acc) => ({
    username: (acc && acc.username) || fallbackName,
    avatarUrl: (acc && acc.avatarUrl) || '',
    color: (acc && acc.color) || DEFAULT_COLOR,
  });
  if (state.currentUser && str(state.currentUser.id) === id) return pick(state.currentUser);
  if (state.accountsMap.has(id)) return pick(state.accountsMap.get(id));
  if (state.currentDmPeerMeta && str(state.currentDmPeerMeta.id) === id) return pick(state.currentDmPeerMeta);
  return { username: fallbackName, avatarUrl: '', color: DEFAULT_COLOR };
}

const liveTrack = (stream) => (stream ? stream.getVideoTracks().find((t) => t.readyState === 'live') : null);

function remoteHasCamera(id) {
  if (!maySendVideo(id)) return false;
  const s = state.peerMediaStates.get(id);
  const t = liveTrack(state.remoteStreams.get(id));
  return !!s && !!s.isVideoOn && !!t && t.enabled && !t.muted;
}

function selfHasCamera() {
  const t = liveTrack(state.localVideoStream);
  return !!state.isVideoOn && !!t && t.enabled;
}

function remoteSet() {
  const self = selfId();
  const out = [];
  for (const m of [state.peerMediaStates, state.peerConnections, state.remoteStreams, state.remoteScreenStreams]) {
    for (const id of m.keys()) if (str(id) !== self && !out.includes(str(id))) out.push(str(id));
  }
  return out;
}

function nativeShareStarting() {
  const mode = typeof window !== 'undefined' ? String(window.chorviaLastScreenMode || '') : '';
  return mode.startsWith('hw-') && !!state.localScreenStream;
}

function featuredScreen(remotes) {
  if (state.isScreenSharing) {
    // A native H.264 share has no video of its own until the relay's
    // preview arrives: its card waits with a placeholder meanwhile.
    if (liveTrack(state.localScreenStream) || nativeShareStarting()) {
      const meta = getCallUserMeta(selfId());
      return { id: selfId(), self: true, label: `${meta.username}'s Screen`, stream: state.localScreenStream };
    }
    state.isScreenSharing = false;
    state.localScreenStream = null;
  }
  // A stage listener's video is not shown, whatever its page sends.
  remotes = remotes.filter((id) => maySendVideo(id));
  for (const id of remotes) {
    const s = state.remoteScreenStreams.get(id);
    if (liveTrack(s)) {
      const ps = state.peerMediaStates.get(id);
      if (ps) ps.isScreenSharing = true;
      return { id, self: false, label: `${getCallUserMeta(id).username}'s Screen`, stream: s };
    }
  }
  for (const id of remotes) {
    const ps = state.peerMediaStates.get(id);
    if (!ps || !ps.isScreenSharing) continue;
    const s = liveTrack(state.remoteScreenStreams.get(id)) ? state.remoteScreenStreams.get(id) : state.remoteStreams.get(id);
    if (liveTrack(s)) {
      state.remoteScreenStreams.set(id, s);
      return { id, self: false, label: `${getCallUserMeta(id).username}'s Screen`, stream: s };
    }
  }
  return null;
}

function isHost() {
  const server = state.currentServerId ? state.serversMap.get(str(state.currentServerId)) : null;
  return !!callFeature('isStageHost', server);
}

function participantCard(id) {
  const self = id === selfId();
  const meta = getCallUserMeta(id);
  const hasVideo = self ? selfHasCamera() : remoteHasCamera(id);
  const stream = self ? state.localVideoStream : state.remoteStreams.get(id);
  return createCallParticipantCard(id, meta.username, meta.avatarUrl, meta.color, self, hasVideo, stream);
}

export function updateCallGridScaling() {
  const grid = $id('call-video-grid');
  if (!grid || !inCall()) return;
  const remotes = remoteSet();
  const featured = featuredScreen(remotes);
  const layout = gridLayout({
    selfId: selfId(),
    remoteIds: remotes,
    channelId: state.currentVoiceChannel,
    channelType: state.currentVoiceChannelType,
    stageState: state.currentStageState,
    featured: featured ? { ownerId: featured.id, self: featured.self } : null,
    callPeerId: call.callPeerId,
  });
  grid.className = layout.gridClass;
  updateEncryptionBadge();
  if (layout.mode === 'screen') {
    const card = createScreenShareCard(featured.id, featured.label, featured.stream);
    if (card.parentNode !== grid || grid.firstChild !== card) {
      grid.replaceChildren(card);
    }
    let ribbon = grid.querySelector(':scope > .call-participants-strip');
    if (!ribbon) {
      ribbon = document.createElement('div');
      ribbon.className = 'call-participants-strip custom-scroll';
      grid.appendChild(ribbon);
    }
    ribbon.replaceChildren(...layout.ribbon.map((id) => participantCard(id)));
    return;
  }
  if (layout.mode === 'stage') {
    grid.replaceChildren(stageLayout(layout));
    return;
  }
  if (layout.mode === 'one-on-one') {
    const remote = participantCard(layout.peer);
    remote.classList.add('main-peer-card');
    const own = participantCard(layout.self);
    own.classList.add('self-pip-card');
    grid.replaceChildren(remote, own);
    return;
  }
  grid.replaceChildren(...layout.cards.map((id) => participantCard(id)));
}

function avatarNode(meta, cls) {
  const av = document.createElement('div');
  av.className = cls;
  const src = meta.avatarUrl ? safeImageUrl(resolveMediaUrl(meta.avatarUrl)) : '';
  if (src) {
    const img = document.createElement('img');
    img.src = src;
    img.alt = '';
    img.style.width = '100%';
    img.style.height = '100%';
    img.style.objectFit = 'cover';
    img.style.borderRadius = '50%';
    av.appendChild(img);
  } else {
    av.style.backgroundColor = safeCssColor(meta.color, DEFAULT_COLOR);
    av.textContent = (str(meta.username).charAt(0) || '?').toUpperCase();
  }
  return av;
}

function stageLayout(layout) {
  const wrap = document.createElement('div');
  wrap.className = 'stage-call-layout custom-scroll';
  const host = isHost();
  const onStage = document.createElement('section');
  onStage.className = 'stage-section stage-speakers';
  const h1 = document.createElement('h3');
  h1.textContent = `🎭 On Stage (${layout.speakers.length})`;
  const speakers = document.createElement('div');
  speakers.className = 'stage-speakers-grid';
  for (const id of layout.speakers) {
    const card = participantCard(id);
    card.classList.add('stage-speaker-card');
    if (host && id !== selfId()) {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'stage-move-audience-btn';
      btn.title = 'Move to Audience';
      btn.textContent = '⬇ Audience';
      btn.addEventListener('click', (e) => {
        e.stopPropagation();
        sendInCall('stage-move-to-audience', { channelId: state.currentVoiceChannel, targetUserId: id });
      });
      card.appendChild(btn);
    }
    speakers.appendChild(card);
  }
  onStage.append(h1, speakers);
  const audience = document.createElement('section');
  audience.className = 'stage-section stage-audience';
  const h2 = document.createElement('h3');
  h2.textContent = `👥 In Audience (${layout.audience.length})`;
  const chips = document.createElement('div');
  chips.className = 'stage-audience-chips';
  for (const { id, handRaised } of layout.audience) {
    const meta = getCallUserMeta(id);
    const chip = document.createElement('div');
    chip.className = `stage-audience-chip${handRaised ? ' hand-raised' : ''}`;
    chip.dataset.userId = id;
    const name = document.createElement('span');
    name.className = 'stage-audience-name';
    name.textContent = meta.username;
    chip.append(avatarNode(meta, 'stage-audience-avatar'), name);
    if (handRaised) {
      const hand = document.createElement('span');
      hand.title = 'Hand Raised';
      hand.textContent = '✋';
      chip.appendChild(hand);
    }
    chips.appendChild(chip);
  }
  audience.append(h2, chips);
  wrap.append(onStage, audience);
  return wrap;
}

// A peer speaks by its last status event, or by its record when that event came before the card.
const isSpeakingNow = (id, isSelf) => {
  if (isSelf) return !!state.isSpeaking;
  const acc = state.accountsMap.get(str(id));
  return call.speakingPeers.has(str(id)) || (!!acc && acc.isSpeaking === true && str(acc.currentVoice) === str(state.currentVoiceChannel));
};

// One participant card; a card that already plays this stream is kept (its video keeps playing).
export function createCallParticipantCard(id, username, avatarUrl, color, isSelf, hasVideo, stream) {
  const cardId = `call-card-${str(id)}`;
  const existing = $id(cardId);
  if (existing && hasVideo && stream) {
    const video = existing.querySelector('video');
    if (video && video.srcObject === stream) {
      existing.className = 'call-card';
      if (isSpeakingNow(id, isSelf)) existing.classList.add('speaking');
      markReconnecting(existing, id, username, isSelf);
      return existing;
    }
  }
  const card = document.createElement('div');
  card.id = cardId;
  card.className = 'call-card';
  card.dataset.userId = str(id);
  if (hasVideo && stream) {
    const video = document.createElement('video');
    video.autoplay = true;
    video.muted = true;
    video.playsInline = true;
    video.setAttribute('playsinline', '');
    video.srcObject = stream;
    video.play().catch(() => {});
    card.appendChild(video);
  } else {
    const ph = document.createElement('div');
    ph.className = 'call-card-avatar-placeholder';
    ph.appendChild(avatarNode({ username, avatarUrl, color }, 'call-card-avatar'));
    card.appendChild(ph);
  }
  const tag = document.createElement('div');
  tag.className = 'call-card-tag';
  card.appendChild(tag);
  if (isSpeakingNow(id, isSelf)) card.classList.add('speaking');
  markReconnecting(card, id, username, isSelf);
  return card;
}

// A peer whose connection dropped shows so on its card until it is back.
function markReconnecting(card, id, username, isSelf) {
  const away = !isSelf && call.reconnectingPeers.has(str(id));
  card.classList.toggle('reconnecting', away);
  const tag = card.querySelector('.call-card-tag');
  if (tag) tag.textContent = `${str(username)}${isSelf ? ' (You)' : ''}${away ? ' · Reconnecting…' : ''}`;
}

// --------------------------------------------------------------- screen card

function screenTag(label, isSelf) {
  const tag = document.createElement('div');
  tag.className = 'call-card-tag screen-card-tag';
  const text = document.createElement('span');
  text.textContent = `🖥️ ${str(label)}`;
  const live = document.createElement('span');
  live.className = 'screen-live-pill';
  live.textContent = 'LIVE';
  tag.append(text, live);
  if (isSelf) {
    const mode = typeof window !== 'undefined' ? window.chorviaLastScreenMode : '';
    const badges = {
      'hw-h264-opus': ['⚡ H.264+Opus', 'screen-mode-badge hw'],
      'hw-h264': ['⚡ HW H.264', 'screen-mode-badge hw'],
      'legacy-jpeg': ['🐢 JPEG Legacy', 'screen-mode-badge legacy'],
    };
    if (badges[mode]) {
      const b = document.createElement('span');
      b.className = badges[mode][1];
      b.textContent = badges[mode][0];
      tag.appendChild(b);
    }
  }
  return tag;
}

function nativeCanvas(isSelf) {
  if (!isSelf || typeof window === 'undefined') return null;
  const canvas = window.nativeScreenCanvas;
  if (!canvas) return null;
  const desktop = isShellDesktop() && state.isScreenSharing && !window.shellHardwareTrackActive;
  let mobile = false;
  try {
    mobile = !!(window.AndroidNative && typeof window.AndroidNative.isScreenCapturing === 'function' && window.AndroidNative.isScreenCapturing());
  } catch {
    mobile = false;
  }
  return desktop || mobile ? canvas : null;
}

export function createScreenShareCard(id, label, stream) {
  const isSelf = str(id) === selfId();
  const cardId = `screen-card-${str(id)}`;
  const canvas = nativeCanvas(isSelf);
  let existing = $id(cardId);
  const waiting = !canvas && !liveTrack(stream);
  if (existing && existing.dataset.waiting !== String(waiting)) {
    existing.remove();
    existing = null;
  }
  if (existing) {
    const old = existing.querySelector('.screen-card-tag');
    if (old) old.replaceWith(screenTag(label, isSelf));
    if (canvas) {
      if (canvas.parentNode !== existing) existing.querySelector('.screen-media-box').replaceChildren(canvas);
    } else {
      const video = existing.querySelector('video');
      if (video) {
        if (!video.poster) video.poster = TRANSPARENT_GIF;
        if (video.srcObject !== stream) video.srcObject = stream;
        video.muted = true;
        if (video.paused) video.play().catch(() => {});
      }
    }
    return existing;
  }
  const card = document.createElement('div');
  card.id = cardId;
  card.className = 'call-card screen-share';
  card.dataset.waiting = String(waiting);
  const box = document.createElement('div');
  box.className = 'screen-media-box';
  let media;
  if (waiting) {
    media = document.createElement('div');
    media.className = 'screen-starting-placeholder';
    media.textContent = 'Starting stream…';
  } else if (canvas) {
    canvas.classList.add('screen-canvas-preview');
    media = canvas;
  } else {
    const video = document.createElement('video');
    video.autoplay = true;
    video.muted = true;
    video.playsInline = true;
    video.setAttribute('playsinline', '');
    video.poster = TRANSPARENT_GIF;
    video.setAttribute('controlslist', 'nodownload nofullscreen noremoteplayback');
    video.setAttribute('disablepictureinpicture', '');
    video.srcObject = stream;
    const tryPlay = () => video.play().catch(() => {});
    for (const ev of ['loadedmetadata', 'loadeddata', 'canplay']) video.addEventListener(ev, tryPlay);
    const track = stream && stream.getVideoTracks()[0];
    if (track) track.addEventListener('unmute', tryPlay);
    card.addEventListener('click', () => {
      if (video.paused) tryPlay();
    });
    tryPlay();
    media = video;
  }
  box.appendChild(media);
  card.append(box, screenTag(label, isSelf));
  wireScreenControls(card, media);
  return card;
}

function fullscreenToggle(el) {
  try {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else if (el.requestFullscreen) el.requestFullscreen().catch(() => {});
  } catch {
    /* refused */
  }
}

function wireScreenControls(card, media) {
  const view = { scale: 1, panX: 0, panY: 0, rotated: false, pinchStart: 0, pinchScale: 1, last: null, lastTap: 0 };
  const bar = document.createElement('div');
  bar.className = 'screen-actions-bar';
  const button = (title, label, onClick) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.title = title;
    b.textContent = label;
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      onClick(b);
    });
    bar.appendChild(b);
    return b;
  };
  const apply = () => {
    media.style.transform = mediaTransform(view);
    zoomBtn.textContent = `🔍 ${zoomLabel(view.scale)}`;
    zoomBtn.classList.toggle('active', view.scale > 1.01);
  };
  const setZoom = (s) => {
    view.scale = clampZoom(s);
    if (view.scale === 1) {
      view.panX = 0;
      view.panY = 0;
    }
    apply();
  };
  const zoomBtn = button('Cycle Zoom (1x / 1.75x / 2.4x)', '🔍 1x', () => setZoom(nextZoomStep(view.scale)));
  button('Rotate / Landscape Theater Fullscreen', '🔄 Rotate', (b) => {
    const on = !card.classList.contains('mobile-landscape-theater');
    card.classList.toggle('mobile-landscape-theater', on);
    b.classList.toggle('active', on);
    if (on) {
      if (card.requestFullscreen) card.requestFullscreen().catch(() => {});
      const lock = typeof screen !== 'undefined' && screen.orientation && screen.orientation.lock;
      const rotateByCss = () => {
        if (window.innerHeight > window.innerWidth) {
          card.classList.add('is-css-rotated');
          view.rotated = true;
          apply();
        }
      };
      if (lock) screen.orientation.lock('landscape').catch(rotateByCss);
      else rotateByCss();
    } else {
      card.classList.remove('is-css-rotated');
      view.rotated = false;
      try {
        if (screen.orientation && screen.orientation.unlock) screen.orientation.unlock();
      } catch {
        /* not supported */
      }
      if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    }
    setZoom(1);
  });
  const pin = button('Pin Screen (Maximize to 100% stage)', '📌 Pin', (b) => togglePin(b));
  const togglePin = (b = pin) => {
    const on = !card.classList.contains('is-pinned');
    card.classList.toggle('is-pinned', on);
    b.classList.toggle('active', on);
    b.textContent = on ? '📌 Unpin' : '📌 Pin';
    showToast(on ? 'Screen pinned (Theater Mode)' : 'Screen unpinned', 'info');
  };
  button('Fullscreen view', '⛶', () => fullscreenToggle(card));
  card.appendChild(bar);
  card.addEventListener('dblclick', () => togglePin());

  const dist = (t) => Math.hypot(t[0].clientX - t[1].clientX, t[0].clientY - t[1].clientY);
  card.addEventListener('touchstart', (e) => {
    if (bar.contains(e.target)) return;
    if (e.touches.length === 2) {
      const d = dist(e.touches);
      if (d > 10) {
        view.pinchStart = d;
        view.pinchScale = view.scale;
      }
    } else if (e.touches.length === 1) {
      view.last = { x: e.touches[0].clientX, y: e.touches[0].clientY };
      const now = Date.now();
      if (now - view.lastTap < 280) {
        setZoom(view.scale > 1.3 ? 1 : 2);
        view.lastTap = 0;
      } else {
        view.lastTap = now;
        if (window.innerWidth > window.innerHeight && window.innerHeight <= 540) {
          const stage = $id('call-stage-screen');
          if (stage) stage.classList.toggle('landscape-hud-hidden');
        }
      }
    }
  }, { passive: true });
  card.addEventListener('touchmove', (e) => {
    if (bar.contains(e.target)) return;
    if (e.touches.length === 2 && view.pinchStart > 10) {
      setZoom(view.pinchScale * (dist(e.touches) / view.pinchStart));
    } else if (e.touches.length === 1 && view.scale > 1.02 && view.last) {
      const t = e.touches[0];
      const d = panDelta(t.clientX - view.last.x, t.clientY - view.last.y, view.rotated);
      view.panX = Math.max(-450, Math.min(450, view.panX + d.x));
      view.panY = Math.max(-450, Math.min(450, view.panY + d.y));
      view.last = { x: t.clientX, y: t.clientY };
      apply();
    }
  }, { passive: true });
  card.addEventListener('touchend', () => {
    view.pinchStart = 0;
    view.last = null;
  });
}

// --------------------------------------------------------------- controls

export function updateMicUI() {
  const muted = !!state.isMuted;
  for (const id of ['toggle-mic-btn', 'stage-toggle-mic-btn']) {
    const el = $id(id);
    if (el) el.classList.toggle('muted', muted);
  }
  setShown($id('mic-icon'), !muted, '');
  setShown($id('mic-muted-icon'), muted, '');
}

export function toggleMicrophone() {
  if (!state.localAudioStream) return;
  state.isMuted = !state.isMuted;
  for (const t of state.localAudioStream.getAudioTracks()) t.enabled = !state.isMuted;
  updateMicUI();
  playChime('mute');
  if (state.socket) state.socket.emit('voice-status-update', { isMuted: state.isMuted });
  callFeature('renderCategoriesAndChannels');
}

export function toggleDeafen() {
  state.isDeafened = !state.isDeafened;
  refreshRemoteAudioMuting();
  const btn = $id('toggle-deafen-btn');
  if (btn) btn.classList.toggle('muted', state.isDeafened);
  setShown($id('headphone-icon'), !state.isDeafened, '');
  setShown($id('headphone-deafened-icon'), state.isDeafened, '');
  playChime('mute');
  if (state.isDeafened && !state.isMuted && state.localAudioStream) toggleMicrophone();
  if (state.socket) state.socket.emit('voice-status-update', { isDeafened: state.isDeafened });
  callFeature('renderCategoriesAndChannels');
}

const setCameraButtons = (on) => {
  for (const id of CAMERA_BUTTONS) {
    const el = $id(id);
    if (el) el.classList.toggle('active', on);
  }
};

export async function toggleCamera() {
  if (!inCall()) return;
  // One camera request at a time: a click while one waits changes nothing.
  if (devicePending('camera')) return;
  if (state.isVideoOn && state.localVideoStream) {
    const track = state.localVideoStream.getVideoTracks()[0];
    stopStream(state.localVideoStream);
    state.localVideoStream = null;
    state.isVideoOn = false;
    setCameraButtons(false);
    closeCameraProducer();
    for (const pc of state.peerConnections.values()) {
      for (const s of pc.getSenders()) if (track && s.track === track) s.replaceTrack(null).catch(() => {});
    }
    if (state.socket) state.socket.emit('media-state-change', { isVideoOn: false });
    updateCallGridScaling();
    return;
  }
  if (!maySendVideo(selfId())) {
    showToast(LISTENER_VIDEO_TEXT, 'warning');
    return;
  }
  let stream;
  try {
    // Null when the call ended while the camera was asked for: nothing to show.
    stream = await requestDevice('camera', { video: { ...CAMERA_CONSTRAINTS }, audio: false });
    if (!stream) return;
  } catch {
    showToast('Could not access camera.', 'error');
    updateCallGridScaling();
    return;
  }
  // Moved to the audience while the camera was asked for: it goes again.
  if (!maySendVideo(selfId())) {
    stopStream(stream);
    return;
  }
  stopStream(state.localVideoStream);
  state.localVideoStream = stream;
  state.isVideoOn = true;
  setCameraButtons(true);
  if (state.sfuSendTransport && !state.sfuSendTransport.closed) syncSfuProducers();
  const track = stream.getVideoTracks()[0];
  for (const [peerId, pc] of state.peerConnections) {
    // A sender left without a track by an earlier camera-off takes the new one.
    const idle = pc.getSenders().find((s) => !s.track && s.__cameraSender);
    if (idle) await idle.replaceTrack(track).catch(() => {});
    else {
      const sender = pc.addTrack(track, stream);
      sender.__cameraSender = true;
    }
    optimizeVideoSender(pc, track);
    renegotiatePeer(peerId);
  }
  if (state.socket) state.socket.emit('media-state-change', { isVideoOn: true });
  updateCallGridScaling();
}

function toggleStageChat() {
  const chat = $id('chat-area');
  const btn = $id('toggle-stage-chat-btn');
  if (window.innerWidth <= 850) {
    hideCallStage();
    return;
  }
  const shown = chat && chat.style.display !== 'none';
  setShown(chat, !shown, 'flex');
  if (btn) btn.title = shown ? 'Show Chat' : 'Hide Chat';
  if (btn) btn.textContent = shown ? '💬 Show Chat' : '💬 Hide Chat';
}

export function wireCallView() {
  const on = (id, fn) => {
    const el = $id(id);
    if (el) el.addEventListener('click', fn);
  };
  on('toggle-mic-btn', () => toggleMicrophone());
  on('stage-toggle-mic-btn', () => $id('toggle-mic-btn') && $id('toggle-mic-btn').click());
  on('toggle-deafen-btn', () => toggleDeafen());
  on('toggle-video-btn', () => toggleCamera());
  on('stage-toggle-video-btn', () => $id('toggle-video-btn') && $id('toggle-video-btn').click());
  on('disconnect-voice-btn', () => leaveVoiceChannel(true));
  on('stage-disconnect-btn', () => leaveVoiceChannel(true));
  on('voice-bar-click-expand', () => {
    if (inCall()) openCallStageView();
  });
  on('toggle-stage-chat-btn', () => toggleStageChat());
  on('toggle-fullscreen-btn', () => fullscreenToggle($id('call-stage-screen')));
  on('stage-encryption-badge', () => callFeature('openE2eeSecurityModal'));
  setShown($id('stage-encryption-badge'), true, 'inline-flex');
  updateMicUI();
}
