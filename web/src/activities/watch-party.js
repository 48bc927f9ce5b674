// Watch party: a YouTube video watched in step by everyone in a call. The
// chat server keeps the party of each call channel; this page plays it in the
// IFrame Player (its script loads on first use), reports its own user's
// actions, follows the others' with echo suppression, and follows the host's
// heartbeat with drift correction.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { callFeature } from '../core/hooks.js';
import { showToast, showConfirmDialog } from '../core/ui.js';
import { getAppServerBaseUrl } from '../core/env.js';
import { loadScriptOnce } from '../core/lazy.js';
import { YOUTUBE_IFRAME_API_SCRIPT } from '../core/config.js';
import { isShellPageLocation } from '../core/shell.js';
import { safeMediaUrl } from '../messaging/links.js';
import { createSuppression, watchSyncTarget, watchHeartbeatSteps, isVideoId, announcedHost, YT_STATE } from './sync-logic.js';
import {
  selfId, inCall, isObj, isForCurrentCall, restoreCallGrid, hideCallGrid, isDisplayed, el, searchWithFallback,
} from './common.js';

const str = (v) => (v === undefined || v === null ? '' : String(v));
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export const PILLS = Object.freeze([
  ['☕ Lofi', 'lofi hip hop beats'],
  ['🔥 Trending', 'trending music 2026'],
  ['🎧 Synthwave', 'synthwave chill music'],
  ['🎮 Gaming', 'funny gaming highlights'],
  ['🌿 Ambient', 'relaxing ambient sounds'],
]);
const SYNC_TICK_MS = 400;
const RETRY_MS = 350;
const RETRY_LIMIT_MS = 30000;

export const wp = {
  currentWatchParty: null,
  ytWatchPlayer: null,
  isYouTubeApiReady: false,
  watchPartySyncInterval: null,
  watchPartyLastKnownTime: 0,
  watchPartyLastKnownState: -1,
  activeWatchPartyTab: 'search',
  tick: 0,
  retryTimer: null,
  secondPlayTimer: null,
  partySerial: 0,
};
const suppression = createSuppression();
export const setWatchRemoteSuppression = (ms = 1200) => suppression.set(ms);
export const isWatchSuppressed = () => suppression.active();

// ----------------------------------------------------------------- markup

const STAGE_HTML = `
<div class="watch-party-main">
  <div class="watch-party-header">
    <span id="watch-party-current-title" class="watch-party-current-title">Watch Together</span>
    <div class="watch-party-actions">
      <button type="button" id="btn-toggle-watch-search" class="activity-btn active">Browse</button>
      <button type="button" id="btn-toggle-watch-queue" class="activity-btn"><span id="watch-party-queue-badge">Queue (0)</span></button>
      <button type="button" id="btn-toggle-watch-fullscreen" class="activity-btn" title="Expand">⛶</button>
      <button type="button" id="btn-stop-watch-party" class="activity-btn danger">End</button>
    </div>
  </div>
  <div class="watch-party-column">
    <div id="watch-party-player-target" class="watch-party-player-target"></div>
    <div id="watch-party-placeholder" class="watch-party-placeholder">Watch Together is Active</div>
    <div class="watch-party-sync-bar">
      <span id="watch-party-sync-status" class="watch-party-sync-status">Ready</span>
      <span id="watch-party-host-badge" class="watch-party-host-badge"></span>
    </div>
  </div>
</div>
<div id="watch-party-drawer" class="watch-party-drawer">
  <div class="watch-party-drawer-head">
    <input id="watch-party-search-input" type="text" autocomplete="off" placeholder="Search YouTube or paste URL...">
    <button type="button" id="btn-watch-party-search" class="activity-btn">🔍</button>
    <button type="button" id="btn-close-watch-drawer" class="activity-btn" title="Close">✕</button>
  </div>
  <div id="watch-party-pills" class="watch-party-pills"></div>
  <div id="watch-party-results-list" class="watch-party-list"></div>
  <div id="watch-party-queue-list" class="watch-party-list" style="display:none"></div>
</div>`;

function ensureStageMarkup() {
  const stage = $id('watch-party-stage');
  if (!stage || $id('watch-party-player-target')) return;
  stage.innerHTML = STAGE_HTML;
  const pills = $id('watch-party-pills');
  PILLS.forEach(([label, query], i) => {
    const b = el('button', `watch-pill${i === 0 ? ' active' : ''}`, label);
    b.type = 'button';
    b.dataset.query = query;
    pills.appendChild(b);
  });
}

const setText = (id, text) => {
  const e = $id(id);
  if (e) e.textContent = text;
};
const setStatus = (t) => setText('watch-party-sync-status', t);

function emitWatch(event, payload = {}) {
  if (!state.socket || !inCall()) return;
  state.socket.emit(event, { channelId: state.currentVoiceChannel, ...payload });
}

// A video record with every outside value checked, or null.
function cleanVideo(v) {
  if (!isObj(v) || !isVideoId(v.videoId)) return null;
  return {
    videoId: v.videoId,
    title: str(v.title),
    channel: str(v.channel),
    thumbnail: safeMediaUrl(str(v.thumbnail), 'image', getAppServerBaseUrl()),
    duration: str(v.duration),
    addedBy: str(v.addedBy),
  };
}

const isHostPage = () => {
  const p = wp.currentWatchParty;
  return !p || !p.hostId || p.hostId === selfId();
};

// ----------------------------------------------------------------- stage

function drawerOpen() {
  const d = $id('watch-party-drawer');
  return !!d && !d.classList.contains('collapsed');
}

function setDrawer(open) {
  const d = $id('watch-party-drawer');
  if (d) d.classList.toggle('collapsed', !open);
  setText('btn-toggle-watch-fullscreen', open ? '⛶' : '⤢');
}

function selectTab(tab) {
  wp.activeWatchPartyTab = tab;
  const search = tab === 'search';
  const a = $id('btn-toggle-watch-search');
  const b = $id('btn-toggle-watch-queue');
  if (a) a.classList.toggle('active', search);
  if (b) b.classList.toggle('active', !search);
  setShown($id('watch-party-results-list'), search, 'flex');
  setShown($id('watch-party-queue-list'), !search, 'flex');
  if (!search) renderWatchPartyQueue();
  setDrawer(true);
}

export function openWatchPartyUI() {
  ensureStageMarkup();
  if (isDisplayed('games-activity-stage')) callFeature('closeStageGamesArcade', false);
  setShown($id('watch-party-stage'), true, 'flex');
  const card = $id('stage-watch-party-btn');
  if (card) card.classList.add('active');
  hideCallGrid();
  const list = $id('watch-party-results-list');
  if (list && list.children.length <= 1) fetchYouTubeSearchResults('lofi hip hop beats');
  callFeature('updateActivitiesButtonState');
}

// ----------------------------------------------------------------- search, lists

export function renderYouTubeResults(results) {
  const list = $id('watch-party-results-list');
  if (!list) return;
  list.replaceChildren();
  const videos = (Array.isArray(results) ? results : []).map(cleanVideo).filter(Boolean);
  if (videos.length === 0) {
    list.appendChild(el('div', 'watch-empty', 'No videos found. Try another search or paste a link.'));
    return;
  }
  for (const v of videos) {
    const card = el('div', 'yt-video-card');
    const thumb = el('div', 'yt-video-thumb');
    if (v.thumbnail) {
      const img = el('img');
      img.loading = 'lazy';
      img.alt = '';
      img.src = v.thumbnail;
      thumb.appendChild(img);
    }
    if (v.duration) thumb.appendChild(el('span', 'yt-video-duration', v.duration));
    const title = el('div', 'yt-video-title', v.title);
    title.title = v.title;
    const play = el('button', 'activity-btn yt-play-now', '▶ Play Now');
    const queue = el('button', 'activity-btn yt-queue', '+ Queue');
    play.type = 'button';
    queue.type = 'button';
    const actions = el('div', 'yt-video-actions');
    actions.append(play, queue);
    card.append(thumb, title, el('div', 'yt-video-channel', v.channel), actions);
    card.addEventListener('click', (e) => {
      if (e.target === queue) queueWatchPartyVideo(v);
      else startWatchPartyVideo(v);
    });
    list.appendChild(card);
  }
}

export function renderWatchPartyQueue() {
  const list = $id('watch-party-queue-list');
  if (!list) return;
  list.replaceChildren();
  const queue = (wp.currentWatchParty && Array.isArray(wp.currentWatchParty.queue) ? wp.currentWatchParty.queue : []).map(cleanVideo);
  if (queue.length === 0) {
    list.appendChild(el('div', 'watch-empty', 'The queue is currently empty. Click "+ Queue" on any video to add it.'));
    return;
  }
  queue.forEach((v, i) => {
    if (!v) return;
    const row = el('div', 'watch-queue-row');
    const meta = el('div', 'watch-queue-meta');
    meta.append(el('div', 'watch-queue-title', `${i + 1}. ${v.title}`), el('div', 'watch-queue-sub', `${v.channel} • Added by @${v.addedBy || 'User'}`));
    const remove = el('button', 'activity-btn watch-queue-remove', '✕');
    remove.type = 'button';
    remove.title = 'Remove from Queue';
    remove.addEventListener('click', () => emitWatch('watch-party-queue-remove', { index: i }));
    row.append(meta, remove);
    list.appendChild(row);
  });
}

function updateQueueBadge() {
  const q = wp.currentWatchParty && Array.isArray(wp.currentWatchParty.queue) ? wp.currentWatchParty.queue.length : 0;
  setText('watch-party-queue-badge', `Queue (${q})`);
}

export async function fetchYouTubeSearchResults(query) {
  const list = $id('watch-party-results-list');
  const q = str(query);
  if (list) list.textContent = `Searching YouTube for "${q}"...`;
  try {
    renderYouTubeResults(await searchWithFallback('watch-party-search', '/api/youtube/search', q));
  } catch {
    if (list) {
      const e = el('div', 'watch-error', 'Failed to load search results. Please check your connection.');
      e.style.color = '#ed4245';
      list.replaceChildren(e);
    }
  }
}

export function startWatchPartyVideo(video) {
  if (!inCall()) {
    showToast('Join a voice channel first.', 'warning');
    return;
  }
  const v = cleanVideo(video);
  if (!v) return;
  emitWatch('watch-party-start', { video: { videoId: v.videoId, title: v.title, channel: v.channel, thumbnail: v.thumbnail, duration: v.duration } });
}

export function queueWatchPartyVideo(video) {
  if (!inCall()) return;
  const v = cleanVideo(video);
  if (!v) return;
  emitWatch('watch-party-queue-add', { video: { videoId: v.videoId, title: v.title, channel: v.channel, thumbnail: v.thumbnail, duration: v.duration } });
  showToast(`Added "${v.title.slice(0, 25)}..." to queue 📑`, 'info');
}

// ----------------------------------------------------------------- player

const apiReady = () => !!(window.YT && typeof window.YT.Player === 'function');

function call(player, method, ...args) {
  try {
    return player && typeof player[method] === 'function' ? player[method](...args) : undefined;
  } catch {
    return undefined;
  }
}

function clearRetry() {
  if (wp.retryTimer) clearTimeout(wp.retryTimer);
  wp.retryTimer = null;
}

// Whether the page origin is one the player may be told (served over HTTP(S)
// from a real host, not the shell and not a local development host).
function playerOrigin() {
  const loc = window.location;
  if (!loc || isShellPageLocation(loc)) return '';
  if (loc.protocol !== 'http:' && loc.protocol !== 'https:') return '';
  if (loc.hostname === 'app' || loc.hostname.includes('localhost')) return '';
  return loc.origin;
}

export function createOrUpdateYtPlayer(videoId, startSeconds = 0, autoPlay = true, retryStartedAt = Date.now()) {
  if (!isVideoId(videoId)) return;
  const serial = wp.partySerial;
  setShown($id('watch-party-placeholder'), false);
  if (window.innerWidth < 1100) {
    setDrawer(false);
    const b = $id('btn-toggle-watch-search');
    if (b) b.classList.remove('active');
  }
  clearRetry();
  if (!apiReady()) {
    if (Date.now() - retryStartedAt >= RETRY_LIMIT_MS) {
      setStatus('Could not load the YouTube player.');
      return;
    }
    loadScriptOnce(YOUTUBE_IFRAME_API_SCRIPT).catch(() => {});
    wp.retryTimer = setTimeout(() => {
      wp.retryTimer = null;
      const p = wp.currentWatchParty;
      if (serial !== wp.partySerial || !p || p.videoId !== videoId) return;
      createOrUpdateYtPlayer(videoId, startSeconds, autoPlay, retryStartedAt);
    }, RETRY_MS);
    return;
  }
  wp.isYouTubeApiReady = true;
  const start = Math.max(0, num(startSeconds) ?? 0);
  if (wp.ytWatchPlayer) {
    setWatchRemoteSuppression(1400);
    wp.watchPartyLastKnownTime = start;
    call(wp.ytWatchPlayer, 'loadVideoById', { videoId, startSeconds: Math.floor(start) });
    if (autoPlay) call(wp.ytWatchPlayer, 'playVideo');
    else call(wp.ytWatchPlayer, 'pauseVideo');
    startWatchPartySyncLoop();
    return;
  }
  const target = $id('watch-party-player-target');
  if (!target) return;
  target.replaceChildren();
  const mount = el('div');
  mount.id = 'yt-active-mount';
  target.appendChild(mount);
  const vars = { autoplay: autoPlay ? 1 : 0, start: Math.floor(start), controls: 1, rel: 0, modestbranding: 1, enablejsapi: 1, playsinline: 1 };
  const origin = playerOrigin();
  if (origin) vars.origin = origin;
  setWatchRemoteSuppression(1500);
  wp.watchPartyLastKnownTime = start;
  let player = null;
  try {
    player = new window.YT.Player('yt-active-mount', {
      videoId,
      width: '100%',
      height: '100%',
      playerVars: vars,
      events: {
        onReady: () => onPlayerReady(player, start, autoPlay),
        onStateChange: (e) => onPlayerStateChange(player, e),
        onPlaybackRateChange: (e) => onPlayerRateChange(player, e),
      },
    });
  } catch {
    setStatus('Could not load the YouTube player.');
    return;
  }
  wp.ytWatchPlayer = player;
}

function onPlayerReady(player, start, autoPlay) {
  if (wp.ytWatchPlayer !== player) return;
  setWatchRemoteSuppression(1200);
  const now = num(call(player, 'getCurrentTime')) ?? 0;
  if (start > 1 && Math.abs(now - start) > 2.5) call(player, 'seekTo', start, true);
  if (autoPlay) {
    call(player, 'playVideo');
    if (wp.secondPlayTimer) clearTimeout(wp.secondPlayTimer);
    wp.secondPlayTimer = setTimeout(() => {
      wp.secondPlayTimer = null;
      if (wp.ytWatchPlayer !== player) return;
      const st = call(player, 'getPlayerState');
      const party = wp.currentWatchParty;
      if ((st === YT_STATE.UNSTARTED || st === YT_STATE.CUED) && party && party.isPlaying !== false) {
        setWatchRemoteSuppression(800);
        call(player, 'playVideo');
      }
    }, 1200);
  } else call(player, 'pauseVideo');
  startWatchPartySyncLoop();
}

function onPlayerStateChange(player, e) {
  if (wp.ytWatchPlayer !== player) return;
  const st = e ? e.data : undefined;
  const t = num(call(player, 'getCurrentTime'));
  if (st === YT_STATE.BUFFERING) {
    if (t !== null && !suppression.active() && inCall() && Math.abs(t - wp.watchPartyLastKnownTime) > 1.8) {
      emitWatch('watch-party-sync', { action: 'seek', currentTime: t, isPlaying: wp.watchPartyLastKnownState !== YT_STATE.PAUSED });
    }
    if (t !== null) wp.watchPartyLastKnownTime = t;
    return;
  }
  if (t !== null) wp.watchPartyLastKnownTime = t;
  wp.watchPartyLastKnownState = st;
  if (st === YT_STATE.CUED || st === YT_STATE.UNSTARTED) return;
  if (suppression.active() || !inCall()) return;
  if (st === YT_STATE.PLAYING) emitWatch('watch-party-sync', { action: 'play', currentTime: t ?? 0 });
  else if (st === YT_STATE.PAUSED) emitWatch('watch-party-sync', { action: 'pause', currentTime: t ?? 0 });
  else if (st === YT_STATE.ENDED && isHostPage()) emitWatch('watch-party-next');
}

function onPlayerRateChange(player, e) {
  if (wp.ytWatchPlayer !== player || suppression.active() || !inCall()) return;
  const rate = num(e ? e.data : null);
  if (rate === null) return;
  emitWatch('watch-party-sync', { action: 'rate', playbackRate: rate, currentTime: num(call(player, 'getCurrentTime')) ?? 0 });
}

export function startWatchPartySyncLoop() {
  if (wp.watchPartySyncInterval) clearInterval(wp.watchPartySyncInterval);
  wp.tick = 0;
  wp.watchPartySyncInterval = setInterval(() => {
    const player = wp.ytWatchPlayer;
    if (!wp.currentWatchParty || !player) return;
    const t = num(call(player, 'getCurrentTime'));
    if (t === null) return;
    const st = call(player, 'getPlayerState');
    wp.tick += 1;
    const ok = !suppression.active() && (st === YT_STATE.PLAYING || st === YT_STATE.PAUSED) && inCall();
    if (ok && Math.abs(t - wp.watchPartyLastKnownTime) > 1.6) {
      emitWatch('watch-party-sync', { action: 'seek', currentTime: t, isPlaying: st === YT_STATE.PLAYING });
    }
    if (ok && wp.tick % 6 === 0 && isHostPage()) {
      emitWatch('watch-party-heartbeat', { currentTime: t, isPlaying: st === YT_STATE.PLAYING, playbackRate: num(call(player, 'getPlaybackRate')) ?? 1 });
    }
    wp.watchPartyLastKnownTime = t;
    wp.watchPartyLastKnownState = st;
  }, SYNC_TICK_MS);
}

export function onYouTubeIframeAPIReady() {
  wp.isYouTubeApiReady = true;
  const p = wp.currentWatchParty;
  if (p && !wp.ytWatchPlayer) createOrUpdateYtPlayer(p.videoId, p.currentTime || 0, p.isPlaying !== false);
}

// ----------------------------------------------------------------- from the room

export function handleWatchPartyStarted(raw) {
  if (!isObj(raw) || !isVideoId(raw.videoId)) return;
  callFeature('closeCoBrowseLocalUI');
  // The watch party takes the stage from listen-together.
  callFeature('closeSpotifyPartyLocalUI');
  const queue = Array.isArray(raw.queue) ? raw.queue.map(cleanVideo).filter(Boolean) : [];
  const party = {
    channelId: str(raw.channelId),
    videoId: raw.videoId,
    title: str(raw.title),
    channel: str(raw.channel),
    hostId: raw.hostId === undefined || raw.hostId === null || raw.hostId === '' ? undefined : str(raw.hostId),
    hostName: str(raw.hostName),
    currentTime: Math.max(0, num(raw.currentTime) ?? 0),
    isPlaying: raw.isPlaying !== false,
    queue,
  };
  if (!wp.currentWatchParty) wp.partySerial += 1;
  wp.currentWatchParty = party;
  openWatchPartyUI();
  setText('watch-party-current-title', party.channel ? `${party.title} • ${party.channel}` : `${party.title} `);
  setText('watch-party-host-badge', party.hostName ? `Host: @${party.hostName}` : '');
  setStatus('Synced with Room');
  updateQueueBadge();
  if (wp.activeWatchPartyTab === 'queue') renderWatchPartyQueue();
  createOrUpdateYtPlayer(party.videoId, party.currentTime, party.isPlaying);
  showToast(`📺 Watch Together: ${party.title.slice(0, 30)}...`, 'info');
}

export function handleWatchPartySynced(p) {
  const party = wp.currentWatchParty;
  if (!party || !isObj(p) || str(p.byUserId) === selfId()) return;
  const { playing, target, status } = watchSyncTarget(p, Date.now());
  party.isPlaying = playing;
  party.currentTime = target;
  setStatus(status);
  const player = wp.ytWatchPlayer;
  if (!player) return;
  setWatchRemoteSuppression(1250);
  const now = num(call(player, 'getCurrentTime')) ?? 0;
  if (Math.abs(now - target) > 0.7) call(player, 'seekTo', target, true);
  if (p.action === 'rate' && num(p.playbackRate) !== null) call(player, 'setPlaybackRate', p.playbackRate);
  if (p.action === 'play' || (p.action === 'seek' && p.isPlaying !== false)) call(player, 'playVideo');
  else if (p.action === 'pause') call(player, 'pauseVideo');
}

export function handleWatchPartyHeartbeat(p) {
  const party = wp.currentWatchParty;
  const player = wp.ytWatchPlayer;
  if (!party || !player || !isObj(p)) return;
  const from = str(p.hostId);
  if (from && from === selfId()) return;
  if (party.hostId && from !== party.hostId) return;
  if (suppression.active()) return;
  const st = call(player, 'getPlayerState');
  if (st === YT_STATE.BUFFERING) return;
  const rates = call(player, 'getAvailablePlaybackRates');
  const steps = watchHeartbeatSteps(p, {
    time: num(call(player, 'getCurrentTime')) ?? 0,
    state: st,
    rate: num(call(player, 'getPlaybackRate')) ?? 1,
    rates: Array.isArray(rates) ? rates : [],
  }, Date.now());
  for (const s of steps) {
    if (s.suppress) setWatchRemoteSuppression(s.suppress);
    if (s.play) call(player, 'playVideo');
    if (s.pause) call(player, 'pauseVideo');
    if (s.seek !== undefined) call(player, 'seekTo', s.seek, true);
    if (s.rate !== undefined) call(player, 'setPlaybackRate', s.rate);
  }
}

// The room named a new host (the old one left): the page adopts it. A new
// host whose video already ended asks for the next one at once, since the
// end it saw was not its to report.
export function handleWatchPartyHostChanged(p) {
  const party = wp.currentWatchParty;
  const host = announcedHost(p);
  if (!party || !host) return;
  party.hostId = host.hostId;
  party.hostName = host.hostName;
  setText('watch-party-host-badge', host.hostName ? `Host: @${host.hostName}` : '');
  const player = wp.ytWatchPlayer;
  if (isHostPage() && player && call(player, 'getPlayerState') === YT_STATE.ENDED) emitWatch('watch-party-next');
}

export function handleWatchPartyStopped(isManual = false) {
  const had = !!wp.currentWatchParty || !!wp.ytWatchPlayer || isDisplayed('watch-party-stage');
  wp.currentWatchParty = null;
  wp.partySerial += 1;
  clearRetry();
  if (wp.secondPlayTimer) clearTimeout(wp.secondPlayTimer);
  wp.secondPlayTimer = null;
  if (wp.watchPartySyncInterval) clearInterval(wp.watchPartySyncInterval);
  wp.watchPartySyncInterval = null;
  wp.watchPartyLastKnownTime = 0;
  wp.watchPartyLastKnownState = -1;
  const player = wp.ytWatchPlayer;
  wp.ytWatchPlayer = null;
  call(player, 'stopVideo');
  call(player, 'destroy');
  const target = $id('watch-party-player-target');
  if (target) target.replaceChildren();
  setShown($id('watch-party-placeholder'), true);
  setShown($id('watch-party-stage'), false);
  const card = $id('stage-watch-party-btn');
  if (card) card.classList.remove('active');
  restoreCallGrid();
  callFeature('updateActivitiesButtonState');
  if (!isManual && had) showToast('Watch Together activity ended.', 'info');
}

export const socketHandlers = {
  'watch-party-started': (p) => {
    if (isForCurrentCall(p)) handleWatchPartyStarted(p);
  },
  'watch-party-synced': (p) => {
    if (isForCurrentCall(p)) handleWatchPartySynced(p);
  },
  'watch-party-heartbeat': (p) => {
    if (isForCurrentCall(p)) handleWatchPartyHeartbeat(p);
  },
  'watch-party-host-changed': (p) => {
    if (isForCurrentCall(p)) handleWatchPartyHostChanged(p);
  },
  'watch-party-queue-updated': (p) => {
    if (!isForCurrentCall(p) || !wp.currentWatchParty || !isObj(p)) return;
    wp.currentWatchParty.queue = Array.isArray(p.queue) ? p.queue.map(cleanVideo).filter(Boolean) : [];
    updateQueueBadge();
    renderWatchPartyQueue();
  },
  'watch-party-stopped': (p) => {
    if (isForCurrentCall(p)) handleWatchPartyStopped(false);
  },
};

// ----------------------------------------------------------------- controls

export function onWatchPartyCardClick() {
  if (!inCall()) {
    showToast('Join a voice channel to start Watch Together! 📺', 'warning');
    return;
  }
  if (isDisplayed('watch-party-stage')) setDrawer(!drawerOpen());
  else openWatchPartyUI();
}

let wired = false;
export function initWatchPartyUI() {
  if (wired) return;
  ensureStageMarkup();
  if (!$id('watch-party-stage')) return;
  wired = true;
  const on = (id, fn) => {
    const e = $id(id);
    if (e) e.addEventListener('click', fn);
  };
  const search = () => {
    const input = $id('watch-party-search-input');
    const q = input ? input.value.trim() : '';
    if (q) fetchYouTubeSearchResults(q);
  };
  on('btn-watch-party-search', search);
  const input = $id('watch-party-search-input');
  if (input) {
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') search();
    });
  }
  const pills = $id('watch-party-pills');
  if (pills) {
    pills.addEventListener('click', (e) => {
      const pill = e.target instanceof Element ? e.target.closest('.watch-pill') : null;
      if (!pill) return;
      for (const p of pills.querySelectorAll('.watch-pill')) p.classList.toggle('active', p === pill);
      if (input) input.value = pill.dataset.query;
      fetchYouTubeSearchResults(pill.dataset.query);
    });
  }
  on('btn-toggle-watch-search', () => {
    if (drawerOpen() && wp.activeWatchPartyTab === 'search') {
      setDrawer(false);
      const b = $id('btn-toggle-watch-search');
      if (b) b.classList.remove('active');
    } else selectTab('search');
  });
  on('btn-toggle-watch-queue', () => selectTab('queue'));
  on('btn-close-watch-drawer', () => {
    setDrawer(false);
    for (const id of ['btn-toggle-watch-search', 'btn-toggle-watch-queue']) {
      const b = $id(id);
      if (b) b.classList.remove('active');
    }
  });
  on('btn-toggle-watch-fullscreen', () => setDrawer(!drawerOpen()));
  on('btn-stop-watch-party', async () => {
    const ok = await showConfirmDialog({
      title: 'End Watch Together?', description: 'End Watch Together for everyone in the call?', confirmText: 'End', icon: '📺',
    });
    if (!ok) return;
    emitWatch('watch-party-stop');
    handleWatchPartyStopped(true);
  });
}
