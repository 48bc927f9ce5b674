// Listen-together: the music service's embed player in a stage above the
// call, kept in step through the chat server: the party of the call channel,
// its play, pause, seek and track changes, the host's heartbeat, search and
// the track list. The embed talks to the page through window messages, taken
// only from its own frame and origin.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { callFeature } from '../core/hooks.js';
import { showToast } from '../core/ui.js';
import { getAppServerBaseUrl } from '../core/env.js';
import { SPOTIFY_EMBED_ORIGIN } from '../core/config.js';
import { safeMediaUrl } from '../messaging/links.js';
import {
  createSuppression, parseSpotifyEntityFromInput, spotifyPartyEmbedUrl, isSpotifyId, SPOTIFY_TYPES,
  readPlaybackUpdate, playbackUpdateDecision, spotifyHeartbeatSteps, trackIdOfUri, announcedHost,
} from './sync-logic.js';
import {
  selfId, inCall, isObj, isForCurrentCall, restoreCallGrid, hideCallGrid, isDisplayed, el, socketReady, searchWithFallback,
} from './common.js';

export const DEFAULT_PLAYLIST = '37i9dQZF1DWWQRwui0ExPn';
export const PRESETS = Object.freeze([
  ['🔥 Today\'s Top Hits', '37i9dQZF1DXcBWIGoYBM5M'],
  ['🎧 Lofi Beats', '37i9dQZF1DWWQRwui0ExPn'],
  ['⚡ Synthwave', '37i9dQZF1DXdLEN7aqioXM'],
  ['🎮 Top Gaming Tracks', '37i9dQZF1DWTyiBJ6yEqeu'],
  ['🎸 Rock Classics', '37i9dQZF1DWXRqgorJj26U'],
  ['🌙 Chill Hits', '37i9dQZF1DX4WYpdgoIcn6'],
]);
const HEARTBEAT_MS = 2500;
// The service's small icon, drawn here (no outside address).
const SMALL_ICON = 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="12" fill="#1db954"/><path d="M6 9c4-1.3 8.5-1 12 1M7 12.5c3.3-1 6.8-.7 9.8.9M8 15.8c2.6-.7 5.3-.5 7.6.7" stroke="#000" stroke-width="1.6" fill="none" stroke-linecap="round"/></svg>');

const str = (v) => (v === undefined || v === null ? '' : String(v));

// Page state of listen-together.
export const lt = {
  spotifyPartyActive: false,
  currentSpotifyParty: null,
  lastSpotifyIframeEmitAt: 0,
  spotifyPartyHeartbeatTimer: null,
  pendingSpotifyInitialSeekSec: 0,
  pendingSpotifyInitialPlay: true,
  lastSpotifyKnownPaused: null,
  lastSpotifyKnownPosSec: 0,
  lastSpotifyKnownUri: '',
  activeSpotifyPartyTab: 'search',
  tracks: [],
};
const suppression = createSuppression();
export const suppressSpotifyOutbound = (ms = 1100) => suppression.set(ms);

const frame = () => $id('spotify-party-iframe');

// ----------------------------------------------------------------- markup

const STAGE_HTML = `
<div class="spotify-party-header">
  <div class="spotify-party-heading">
    <span id="spotify-party-current-title" class="spotify-party-current-title">Spotify Listen Together</span>
    <span id="spotify-party-host-tag" class="spotify-party-host-tag">Synced</span>
    <span id="spotify-party-sync-status" class="spotify-party-sync-status"></span>
  </div>
  <div class="spotify-party-actions">
    <button type="button" id="btn-spotify-connect" class="activity-btn">🔑 Connect Spotify</button>
    <button type="button" id="btn-spotify-party-toggle" class="activity-btn" title="Play / Pause">⏯</button>
    <button type="button" id="btn-spotify-party-restart" class="activity-btn" title="Restart">⏮</button>
    <button type="button" id="btn-spotify-party-resync" class="activity-btn" title="Re-sync everyone">🔄 Re-sync</button>
    <button type="button" id="btn-stop-spotify-party" class="activity-btn danger">End</button>
  </div>
</div>
<div class="spotify-party-body">
  <div id="spotify-party-player" class="spotify-party-player"></div>
  <div class="spotify-party-side">
    <form id="spotify-party-url-form" class="spotify-party-url-form">
      <input id="spotify-party-url-input" type="text" autocomplete="off" placeholder="Search Spotify or paste a link...">
      <button type="submit" class="activity-btn">🔍</button>
    </form>
    <div id="spotify-party-presets" class="spotify-party-presets"></div>
    <div class="spotify-party-tabs">
      <button type="button" id="tab-spotify-search" class="spotify-tab active">🔍 Search</button>
      <button type="button" id="tab-spotify-tracklist" class="spotify-tab">🎵 Tracklist</button>
    </div>
    <div id="spotify-party-search-list" class="spotify-party-list"></div>
    <div id="spotify-party-tracks-pane" class="spotify-party-list" style="display:none">
      <div id="spotify-party-tracks-heading" class="spotify-party-tracks-heading">TRACKLIST</div>
      <div id="spotify-party-tracks-list"></div>
    </div>
  </div>
</div>`;

function ensureStageMarkup() {
  const stage = $id('spotify-party-stage');
  if (!stage || $id('spotify-party-player')) return;
  stage.innerHTML = STAGE_HTML;
  const presets = $id('spotify-party-presets');
  for (const [label, id] of PRESETS) {
    const b = el('button', 'spotify-preset-pill', label);
    b.type = 'button';
    b.dataset.type = 'playlist';
    b.dataset.id = id;
    presets.appendChild(b);
  }
}

// ----------------------------------------------------------------- helpers

function setText(id, text) {
  const e = $id(id);
  if (e) e.textContent = text;
}
const setStatus = (text) => setText('spotify-party-sync-status', text);

// The embed frame exists only while a party is shown.
function ensureFrame() {
  let f = frame();
  const holder = $id('spotify-party-player');
  if (!f && holder) {
    f = document.createElement('iframe');
    f.id = 'spotify-party-iframe';
    f.className = 'chorvia-spotify-iframe';
    f.title = 'Spotify player';
    f.allow = 'autoplay; clipboard-write; encrypted-media; fullscreen; picture-in-picture';
    holder.appendChild(f);
  }
  return f;
}

function loadEmbed(url) {
  const f = url ? ensureFrame() : null;
  if (!f) return;
  if (f.getAttribute('src') !== url) {
    suppressSpotifyOutbound(1400);
    f.src = url;
  }
}

export function sendCommandToSpotifyPartyIframe(command, extra = {}) {
  const f = frame();
  if (!f || !f.contentWindow) return;
  try {
    f.contentWindow.postMessage({ command, ...extra }, SPOTIFY_EMBED_ORIGIN);
  } catch {
    /* the frame is gone */
  }
}

const seekTo = (sec) => sendCommandToSpotifyPartyIframe('seek', { timestamp: Math.max(0, Math.floor(sec)) });

function emitSync(action, extra = {}) {
  if (!state.socket || !inCall()) return;
  state.socket.emit('spotify-party-sync', {
    channelId: state.currentVoiceChannel,
    action,
    positionSec: lt.lastSpotifyKnownPosSec || 0,
    isPlaying: lt.lastSpotifyKnownPaused !== true,
    ...extra,
  });
  lt.lastSpotifyIframeEmitAt = Date.now();
}

function showGridHidden() {
  setShown($id('spotify-party-stage'), true, 'flex');
  const card = $id('stage-spotify-party-btn');
  if (card) card.classList.add('active');
  hideCallGrid();
}

// ----------------------------------------------------------------- parties

// A party record with every outside value checked: null without a valid entity.
function cleanParty(p) {
  if (!isObj(p)) return null;
  const type = p.entityType === undefined || p.entityType === null || p.entityType === '' ? 'playlist' : p.entityType;
  if (!SPOTIFY_TYPES.includes(type) || !isSpotifyId(p.entityId)) return null;
  const track = isSpotifyId(p.activeTrackId) ? p.activeTrackId : '';
  return {
    ...p,
    entityType: type,
    entityId: p.entityId,
    title: str(p.title),
    subtitle: str(p.subtitle),
    activeTrackId: track,
    activeTrackTitle: track ? str(p.activeTrackTitle) : '',
    hostId: p.hostId === undefined || p.hostId === null || p.hostId === '' ? undefined : str(p.hostId),
    hostName: str(p.hostName),
  };
}

export function isLocalHost() {
  const p = lt.currentSpotifyParty;
  return !!p && (!p.hostId || p.hostId === selfId());
}

export function handleSpotifyPartyStarted(raw) {
  const party = cleanParty(raw);
  if (!party) return;
  ensureStageMarkup();
  // 1
  if (isDisplayed('games-activity-stage')) callFeature('closeStageGamesArcade', false);
  // 2
  lt.currentSpotifyParty = party;
  lt.spotifyPartyActive = true;
  const pos = typeof party.positionSec === 'number' && Number.isFinite(party.positionSec) ? Math.max(0, Math.floor(party.positionSec)) : 0;
  lt.pendingSpotifyInitialSeekSec = pos;
  lt.pendingSpotifyInitialPlay = party.isPlaying !== false;
  lt.lastSpotifyKnownPaused = null;
  lt.lastSpotifyKnownPosSec = pos;
  // 3
  showGridHidden();
  setText('spotify-party-host-tag', party.hostName ? `Host: @${party.hostName}` : 'Synced');
  setStatus(party.activeTrackTitle ? `🔊 Playing: ${party.activeTrackTitle}` : '🟢 Synced with Voice Call — Full songs unlocked when Spotify is connected');
  // 4
  const url = party.activeTrackId ? spotifyPartyEmbedUrl('track', party.activeTrackId) : spotifyPartyEmbedUrl(party.entityType, party.entityId);
  loadEmbed(url);
  // 5
  loadSpotifyPartyMetadataAndTracks(party.entityType, party.entityId, party.activeTrackId);
  startSpotifyPartyHeartbeatLoop();
  callFeature('updateActivitiesButtonState');
}

export function startSpotifyListenTogether(type = 'playlist', id = DEFAULT_PLAYLIST) {
  if (!inCall()) {
    showToast('Join a voice channel or call first to Listen Together on Spotify! 🎧', 'warning');
    return;
  }
  const t = SPOTIFY_TYPES.includes(type) ? type : 'playlist';
  const entityId = isSpotifyId(id) ? id : DEFAULT_PLAYLIST;
  callFeature('closeActivitiesPopover');
  // Opening the call stage asks the server for the running party; with the
  // stage already open that answer would bring back the party being replaced.
  if (!state.isCallStageActive) callFeature('openCallStageView');
  callFeature('closeCoBrowseLocalUI');
  callFeature('handleWatchPartyStopped', true);
  const payload = {
    channelId: state.currentVoiceChannel,
    entityType: t,
    entityId,
    title: 'Spotify Listen Together',
    subtitle: 'Synced Room',
    activeTrackId: t === 'track' ? entityId : '',
  };
  const name = state.currentUser && state.currentUser.username ? str(state.currentUser.username) : 'You';
  handleSpotifyPartyStarted({ ...payload, hostName: name });
  if (state.socket) state.socket.emit('spotify-party-start', payload);
  const list = $id('spotify-party-search-list');
  if (list && list.children.length <= 1) fetchSpotifySearchResults("today's top hits");
}

export function closeSpotifyPartyLocalUI() {
  lt.spotifyPartyActive = false;
  lt.currentSpotifyParty = null;
  if (lt.spotifyPartyHeartbeatTimer) clearInterval(lt.spotifyPartyHeartbeatTimer);
  lt.spotifyPartyHeartbeatTimer = null;
  lt.pendingSpotifyInitialSeekSec = 0;
  lt.pendingSpotifyInitialPlay = true;
  lt.lastSpotifyKnownPaused = null;
  lt.lastSpotifyKnownPosSec = 0;
  lt.lastSpotifyKnownUri = '';
  setShown($id('spotify-party-stage'), false);
  const card = $id('stage-spotify-party-btn');
  if (card) card.classList.remove('active');
  // Unloading the frame stops the player.
  const f = frame();
  if (f) f.remove();
  restoreCallGrid();
  callFeature('updateActivitiesButtonState');
}

// ----------------------------------------------------------------- track list

function trackRow(track, index, activeId) {
  const row = el('div', `spotify-track-row${track.trackId && track.trackId === activeId ? ' active' : ''}`);
  if (track.trackId) row.dataset.trackId = track.trackId;
  row.append(
    el('span', 'spotify-track-num', String(index + 1)),
    el('span', 'spotify-track-title', str(track.title)),
    el('span', 'spotify-track-artist', str(track.artist)),
    el('span', 'spotify-track-badge', track.trackId && track.trackId === activeId ? '🔊 Playing' : '▶ Play All'),
  );
  row.addEventListener('click', () => onTrackRowClick(track));
  return row;
}

function markActiveRow(trackId) {
  for (const row of document.querySelectorAll('#spotify-party-tracks-list .spotify-track-row')) {
    const on = !!trackId && row.dataset.trackId === trackId;
    row.classList.toggle('active', on);
    const badge = row.querySelector('.spotify-track-badge');
    if (badge) badge.textContent = on ? '🔊 Playing' : '▶ Play All';
  }
}

function onTrackRowClick(track) {
  const id = isSpotifyId(track.trackId) ? track.trackId : '';
  markActiveRow(id);
  if (!id) {
    sendCommandToSpotifyPartyIframe('play');
    return;
  }
  const title = [str(track.title), str(track.artist)].filter(Boolean).join(' — ');
  if (lt.currentSpotifyParty) {
    lt.currentSpotifyParty.activeTrackId = id;
    lt.currentSpotifyParty.activeTrackTitle = title;
  }
  loadEmbed(spotifyPartyEmbedUrl('track', id));
  setStatus(`Playing "${str(track.title)}" — Synced with everyone in call`);
  lt.lastSpotifyKnownPosSec = 0;
  emitSync('track', { positionSec: 0, isPlaying: true, activeTrackId: id, activeTrackTitle: title });
}

export async function loadSpotifyPartyMetadataAndTracks(type, id, activeTrack) {
  const list = $id('spotify-party-tracks-list');
  if (list) list.textContent = 'Loading Spotify tracklist...';
  let answer;
  try {
    const res = await fetch(`${getAppServerBaseUrl()}/api/spotify-resolve?type=${encodeURIComponent(type)}&id=${encodeURIComponent(id)}`);
    answer = await res.json();
  } catch {
    if (list) list.textContent = 'Spotify Embed loaded.';
    return;
  }
  const party = lt.currentSpotifyParty;
  if (!party || party.entityId !== id) return;
  if (!isObj(answer) || !answer.success) {
    if (list) list.textContent = 'Playing via Spotify Embed.';
    return;
  }
  const title = str(answer.title);
  const subtitle = str(answer.subtitle);
  setText('spotify-party-current-title', subtitle ? `${title} • ${subtitle}` : title);
  const tracks = (Array.isArray(answer.tracks) ? answer.tracks : []).filter(isObj);
  lt.tracks = tracks;
  setText('spotify-party-tracks-heading', `🎵 ${title ? title.toUpperCase() : 'TRACKLIST'} (${tracks.length} SONGS)`);
  setText('tab-spotify-tracklist', `🎵 Tracklist (${tracks.length})`);
  if (list) {
    list.replaceChildren();
    tracks.forEach((t, i) => list.appendChild(trackRow(t, i, activeTrack || party.activeTrackId)));
  }
}

// ----------------------------------------------------------------- search

export function switchSpotifyPartyTab(tab) {
  lt.activeSpotifyPartyTab = tab === 'tracklist' ? 'tracklist' : 'search';
  const search = lt.activeSpotifyPartyTab === 'search';
  setShown($id('spotify-party-search-list'), search, 'flex');
  setShown($id('spotify-party-tracks-pane'), !search, 'flex');
  const a = $id('tab-spotify-search');
  const b = $id('tab-spotify-tracklist');
  if (a) a.classList.toggle('active', search);
  if (b) b.classList.toggle('active', !search);
}

export function renderSpotifySearchResults(results) {
  const list = $id('spotify-party-search-list');
  if (!list) return;
  list.replaceChildren();
  const items = (Array.isArray(results) ? results : []).filter((r) => isObj(r) && spotifyPartyEmbedUrl(r.type, r.id));
  if (items.length === 0) {
    list.appendChild(el('div', 'spotify-empty', 'No music found on Spotify for that search. Try another track, artist, or paste a link.'));
    return;
  }
  for (const r of items) {
    const card = el('div', 'spotify-search-card');
    const img = el('img', 'spotify-search-cover');
    img.alt = '';
    img.loading = 'lazy';
    img.src = safeMediaUrl(str(r.coverUrl), 'image', getAppServerBaseUrl()) || SMALL_ICON;
    const badge = r.type === 'playlist' ? '📑 Playlist' : r.type === 'album' ? '💿 Album' : '🎵 Song';
    const meta = el('div', 'spotify-search-meta');
    meta.append(el('span', 'spotify-search-badge', badge), el('div', 'spotify-search-title', str(r.title) || 'Spotify Music'), el('div', 'spotify-search-sub', str(r.subtitle) || 'Spotify'));
    const play = el('button', 'activity-btn spotify-search-play', '▶ Play in Sync');
    play.type = 'button';
    card.append(img, meta, play);
    card.addEventListener('click', () => startSpotifyListenTogether(r.type, r.id));
    list.appendChild(card);
  }
}

export async function fetchSpotifySearchResults(query) {
  switchSpotifyPartyTab('search');
  const list = $id('spotify-party-search-list');
  const q = str(query);
  if (list) list.textContent = `🔍 Searching Spotify for "${q}"...`;
  try {
    renderSpotifySearchResults(await searchWithFallback('spotify-party-search', '/api/spotify-search', q));
  } catch {
    if (list) {
      list.replaceChildren(el('div', 'spotify-error', 'Failed to load search results. Please check your connection.'));
      list.firstChild.style.color = '#ed4245';
    }
  }
}

// ----------------------------------------------------------------- heartbeat

export function startSpotifyPartyHeartbeatLoop() {
  if (lt.spotifyPartyHeartbeatTimer) clearInterval(lt.spotifyPartyHeartbeatTimer);
  lt.spotifyPartyHeartbeatTimer = setInterval(() => {
    if (!lt.spotifyPartyActive || !inCall() || !state.socket || suppression.active()) return;
    if (!isLocalHost() || lt.lastSpotifyKnownPaused !== false) return;
    state.socket.emit('spotify-party-heartbeat', {
      channelId: state.currentVoiceChannel,
      positionSec: lt.lastSpotifyKnownPosSec,
      isPlaying: true,
      activeTrackId: (lt.currentSpotifyParty && lt.currentSpotifyParty.activeTrackId) || '',
    });
  }, HEARTBEAT_MS);
}

// ----------------------------------------------------------------- embed messages

function onEmbedReady() {
  if (!lt.spotifyPartyActive) return;
  const pending = lt.pendingSpotifyInitialSeekSec;
  if (pending > 1 || !lt.pendingSpotifyInitialPlay) {
    suppressSpotifyOutbound(1200);
    if (pending > 1) seekTo(pending);
    sendCommandToSpotifyPartyIframe(lt.pendingSpotifyInitialPlay ? 'resume' : 'pause');
  }
  lt.pendingSpotifyInitialSeekSec = 0;
}

function onPlaybackUpdate(msg) {
  if (!lt.spotifyPartyActive || !inCall() || !state.socket) return;
  const u = readPlaybackUpdate(msg);
  // A playing address that is not a valid one of the service counts as none.
  if (u.uri && !/^spotify:[a-z]+:[A-Za-z0-9]{15,30}$/.test(u.uri)) u.uri = '';
  const now = Date.now();
  const d = playbackUpdateDecision({
    pendingSeek: lt.pendingSpotifyInitialSeekSec,
    pendingPlay: lt.pendingSpotifyInitialPlay,
    knownPaused: lt.lastSpotifyKnownPaused,
    knownPos: lt.lastSpotifyKnownPosSec,
    knownUri: lt.lastSpotifyKnownUri,
    lastEmitAt: lt.lastSpotifyIframeEmitAt,
    suppressed: suppression.active(),
  }, u, now);
  const pos = u.pos === null ? lt.lastSpotifyKnownPosSec : u.pos;
  // The first report with a position settles the late-join position either way.
  if (u.pos !== null) lt.pendingSpotifyInitialSeekSec = 0;
  if (d.kind === 'catchup') {
    suppressSpotifyOutbound(1200);
    seekTo(d.seek);
    sendCommandToSpotifyPartyIframe(d.play ? 'resume' : 'pause');
    lt.lastSpotifyKnownPaused = !d.play;
    lt.lastSpotifyKnownPosSec = d.seek;
    if (u.uri) lt.lastSpotifyKnownUri = u.uri;
    return;
  }
  if (d.record) lt.lastSpotifyKnownUri = u.uri;
  if (d.kind === 'track') {
    const trackId = trackIdOfUri(u.uri);
    if (trackId) emitSync('track', { positionSec: pos, isPlaying: u.paused !== true, activeTrackId: trackId, activeTrackTitle: 'Selected Track' });
  } else if (d.kind === 'pause' || d.kind === 'play') {
    emitSync(d.kind, { positionSec: pos, isPlaying: d.kind === 'play' });
  } else if (d.kind === 'seek') {
    emitSync('seek', { positionSec: pos, isPlaying: u.paused !== true });
  }
  if (u.uri) lt.lastSpotifyKnownUri = u.uri;
  if (u.paused !== null) lt.lastSpotifyKnownPaused = u.paused;
  lt.lastSpotifyKnownPosSec = pos;
}

export function onSpotifyEmbedMessage(event) {
  const f = frame();
  if (!f || !event || event.source !== f.contentWindow || event.origin !== SPOTIFY_EMBED_ORIGIN) return;
  const msg = event.data;
  if (!isObj(msg)) return;
  if (msg.type === 'ready') onEmbedReady();
  else if (msg.type === 'playback_update') onPlaybackUpdate(msg);
}

// ----------------------------------------------------------------- from the room

const mmss = (sec) => `${Math.floor(sec / 60)}:${String(Math.floor(sec % 60)).padStart(2, '0')}`;

export function handleSpotifyPartySynced(p) {
  if (!lt.spotifyPartyActive || !isObj(p) || str(p.byUserId) === selfId()) return;
  const party = lt.currentSpotifyParty;
  suppressSpotifyOutbound(1100);
  const who = str(p.byUsername);
  if (who) setText('spotify-party-host-tag', `DJ: @${who}`);
  const pos = typeof p.positionSec === 'number' && Number.isFinite(p.positionSec) ? Math.max(0, p.positionSec) : null;
  if (typeof p.isPlaying === 'boolean') party.isPlaying = p.isPlaying;
  if (pos !== null) party.positionSec = pos;
  const name = who || 'Peer';
  switch (p.action) {
    case 'track': {
      if (!isSpotifyId(p.activeTrackId)) return;
      party.activeTrackId = p.activeTrackId;
      party.activeTrackTitle = str(p.activeTrackTitle);
      lt.pendingSpotifyInitialSeekSec = pos === null ? 0 : Math.floor(pos);
      lt.pendingSpotifyInitialPlay = p.isPlaying !== false;
      lt.lastSpotifyKnownPaused = !lt.pendingSpotifyInitialPlay;
      lt.lastSpotifyKnownPosSec = lt.pendingSpotifyInitialSeekSec;
      loadEmbed(spotifyPartyEmbedUrl('track', p.activeTrackId));
      markActiveRow(p.activeTrackId);
      setStatus(`🔊 @${who || 'Peer'} played: ${str(p.activeTrackTitle) || 'Track'}`);
      break;
    }
    case 'pause':
      lt.lastSpotifyKnownPaused = true;
      sendCommandToSpotifyPartyIframe('pause');
      setStatus(`⏸️ Paused by @${name}`);
      break;
    case 'play':
      lt.lastSpotifyKnownPaused = false;
      if (pos !== null) {
        lt.lastSpotifyKnownPosSec = pos;
        seekTo(pos);
      }
      sendCommandToSpotifyPartyIframe('resume');
      sendCommandToSpotifyPartyIframe('play');
      setStatus(`▶️ Playing in sync (@${name})`);
      break;
    case 'seek':
      if (pos !== null) {
        lt.lastSpotifyKnownPosSec = pos;
        seekTo(pos);
      }
      if (p.isPlaying !== false) {
        lt.lastSpotifyKnownPaused = false;
        sendCommandToSpotifyPartyIframe('resume');
      }
      setStatus(`⏩ Synced to ${mmss(pos || 0)}`);
      break;
    case 'toggle':
      if (typeof p.isPlaying === 'boolean') {
        lt.lastSpotifyKnownPaused = !p.isPlaying;
        sendCommandToSpotifyPartyIframe(p.isPlaying ? 'resume' : 'pause');
      } else sendCommandToSpotifyPartyIframe('toggle');
      break;
    default:
  }
}

export function handleSpotifyPartyHeartbeat(p) {
  if (!lt.spotifyPartyActive || !isObj(p) || suppression.active()) return;
  const party = lt.currentSpotifyParty;
  const from = str(p.hostId);
  if (from && from === selfId()) return;
  if (party.hostId && from !== party.hostId) return;
  const hbTrack = isSpotifyId(p.activeTrackId) ? p.activeTrackId : '';
  const steps = spotifyHeartbeatSteps({ ...p, activeTrackId: hbTrack }, party, lt.lastSpotifyKnownPaused, lt.lastSpotifyKnownPosSec);
  for (const s of steps) {
    if (s.track) {
      handleSpotifyPartySynced({
        action: 'track', activeTrackId: s.track, positionSec: typeof p.positionSec === 'number' ? p.positionSec : 0, isPlaying: p.isPlaying, byUsername: '',
      });
      return;
    }
    if (s.suppress) suppressSpotifyOutbound(s.suppress);
    if (s.resume) {
      lt.lastSpotifyKnownPaused = false;
      sendCommandToSpotifyPartyIframe('resume');
    }
    if (s.pause) {
      lt.lastSpotifyKnownPaused = true;
      sendCommandToSpotifyPartyIframe('pause');
    }
    if (s.seek !== undefined) {
      lt.lastSpotifyKnownPosSec = s.seek;
      seekTo(s.seek);
    }
  }
}

// The room named a new host (the old one left, or someone re-synced): the
// page adopts it, and the heartbeat loop follows from its next tick.
export function handleSpotifyPartyHostChanged(p) {
  const party = lt.currentSpotifyParty;
  const host = announcedHost(p);
  if (!lt.spotifyPartyActive || !party || !host) return;
  party.hostId = host.hostId;
  party.hostName = host.hostName;
  setText('spotify-party-host-tag', host.hostName ? `Host: @${host.hostName}` : 'Synced');
}

// Socket listeners (bound by the core's binder): only this call's events.
export const socketHandlers = {
  onSpotifyPartyStarted: (p) => {
    if (isForCurrentCall(p)) handleSpotifyPartyStarted(p);
  },
  onSpotifyPartyStopped: (p) => {
    if (isForCurrentCall(p) && lt.spotifyPartyActive) closeSpotifyPartyLocalUI();
  },
  onSpotifyPartySynced: (p) => {
    if (isForCurrentCall(p)) handleSpotifyPartySynced(p);
  },
  onSpotifyPartyHeartbeat: (p) => {
    if (isForCurrentCall(p)) handleSpotifyPartyHeartbeat(p);
  },
  onSpotifyPartyHostChanged: (p) => {
    if (isForCurrentCall(p)) handleSpotifyPartyHostChanged(p);
  },
};

// ----------------------------------------------------------------- controls

function onStageCardClick() {
  if (!inCall()) {
    showToast('Join a voice channel or call first to start Listen Together! 🎧', 'warning');
    return;
  }
  if (lt.spotifyPartyActive) {
    if (state.socket) state.socket.emit('spotify-party-stop', { channelId: state.currentVoiceChannel });
    closeSpotifyPartyLocalUI();
  } else startSpotifyListenTogether('playlist', DEFAULT_PLAYLIST);
}
export { onStageCardClick as onSpotifyPartyCardClick };

function stopParty() {
  if (state.socket && socketReady() && inCall()) state.socket.emit('spotify-party-stop', { channelId: state.currentVoiceChannel });
  closeSpotifyPartyLocalUI();
}

let wired = false;
export function initListenTogetherStage() {
  if (wired) return;
  ensureStageMarkup();
  if (!$id('spotify-party-stage')) return;
  wired = true;
  window.addEventListener('message', onSpotifyEmbedMessage);
  const on = (id, fn) => {
    const e = $id(id);
    if (e) e.addEventListener('click', fn);
  };
  const form = $id('spotify-party-url-form');
  if (form) {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const input = $id('spotify-party-url-input');
      const value = input ? input.value.trim() : '';
      if (!value) return;
      const parsed = parseSpotifyEntityFromInput(value);
      if (parsed.type) {
        input.value = '';
        startSpotifyListenTogether(parsed.type, parsed.id);
      } else fetchSpotifySearchResults(value);
    });
  }
  const presets = $id('spotify-party-presets');
  if (presets) {
    presets.addEventListener('click', (e) => {
      const pill = e.target instanceof Element ? e.target.closest('.spotify-preset-pill') : null;
      if (!pill) return;
      for (const p of presets.querySelectorAll('.spotify-preset-pill')) p.classList.toggle('active', p === pill);
      const id = pill.dataset.id;
      if (id) startSpotifyListenTogether(pill.dataset.type || 'playlist', id);
      else {
        const q = pill.textContent.replace(/^[^\p{L}\p{N}]+/u, '');
        const input = $id('spotify-party-url-input');
        if (input) input.value = q;
        fetchSpotifySearchResults(q);
      }
    });
  }
  on('tab-spotify-search', () => switchSpotifyPartyTab('search'));
  on('tab-spotify-tracklist', () => switchSpotifyPartyTab('tracklist'));
  on('btn-stop-spotify-party', stopParty);
  on('btn-spotify-connect', () => callFeature('connectSpotifyInApp'));
  on('btn-spotify-party-toggle', () => {
    const playing = lt.lastSpotifyKnownPaused === true;
    lt.lastSpotifyKnownPaused = !playing;
    suppressSpotifyOutbound(900);
    sendCommandToSpotifyPartyIframe('toggle');
    emitSync(playing ? 'play' : 'pause', { positionSec: lt.lastSpotifyKnownPosSec || 0, isPlaying: playing });
  });
  on('btn-spotify-party-restart', () => {
    seekTo(0);
    sendCommandToSpotifyPartyIframe('resume');
    lt.lastSpotifyKnownPosSec = 0;
    emitSync('seek', { positionSec: 0, isPlaying: true });
  });
  on('btn-spotify-party-resync', () => {
    sendCommandToSpotifyPartyIframe('resume');
    const party = lt.currentSpotifyParty;
    if (!party || !state.socket || !inCall()) return;
    // The position, play state and track known now, not those of the party's start.
    const payload = {
      ...party,
      channelId: state.currentVoiceChannel,
      positionSec: lt.lastSpotifyKnownPosSec || 0,
      isPlaying: lt.lastSpotifyKnownPaused !== true,
    };
    state.socket.emit('spotify-party-start', payload);
    showToast('🔄 Re-synced Spotify Listen Together for everyone in the call!', 'success');
  });
  switchSpotifyPartyTab('search');
}
