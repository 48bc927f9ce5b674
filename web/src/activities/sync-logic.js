// Pure decisions of the two synchronised players (watch party and
// listen-together): the echo-suppression window on an injected clock, the
// drift corrections, the late-join catch-up and the report throttle.
// Importable without a document.
import { spotifyEmbedUrl } from '../messaging/links.js';

// ---------------------------------------------------------------- suppression

// An echo-suppression window: set(ms) raises the flag and moves the deadline
// to now + ms; after ms the flag drops unless a later call moved the deadline
// more than `slack` ms beyond that moment. Clock and timers are injected.
export function createSuppression({ now = () => Date.now(), setTimer = (fn, ms) => setTimeout(fn, ms), slack = 20 } = {}) {
  const s = { flag: false, until: 0 };
  return {
    set(ms) {
      const until = now() + ms;
      s.flag = true;
      s.until = until;
      setTimer(() => {
        if (s.until <= until + slack) s.flag = false;
      }, ms);
    },
    active() {
      return s.flag || now() < s.until;
    },
    get flag() {
      return s.flag;
    },
    get until() {
      return s.until;
    },
    reset() {
      s.flag = false;
      s.until = 0;
    },
  };
}

// ---------------------------------------------------------------- watch party

export const YT_STATE = Object.freeze({ UNSTARTED: -1, ENDED: 0, PLAYING: 1, PAUSED: 2, BUFFERING: 3, CUED: 5 });

export const isVideoId = (v) => typeof v === 'string' && /^[A-Za-z0-9_-]{11}$/.test(v);

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// Seconds of transit since a peer's time stamp, 0..2.0 (0 when not playing
// or without a stamp).
export function transitSeconds(timestamp, playing, nowMs) {
  const t = num(timestamp);
  if (!playing || t === null) return 0;
  return Math.min(2, Math.max(0, (nowMs - t) / 1000));
}

// Where a peer's sync puts the player: { playing, target, status }.
export function watchSyncTarget(p, nowMs) {
  const action = typeof p.action === 'string' ? p.action : '';
  const playing = typeof p.isPlaying === 'boolean' ? p.isPlaying : action !== 'pause';
  const base = num(p.currentTime) ?? 0;
  const target = Math.max(0, base + transitSeconds(p.timestamp, playing, nowMs));
  let status = 'Seeking in Sync';
  if (action === 'play') status = 'Playing in Sync';
  else if (action === 'pause') status = 'Paused in Sync';
  else if (action === 'rate') status = `Speed ${num(p.playbackRate) ?? 1}x`;
  return { playing, target, status };
}

// What a host heartbeat asks of a follower's player. `player` holds
// { time, state, rate, rates } (rates: the speeds it offers). Answers a list
// of steps: { suppress: ms } then any of { play }, { pause }, { seek: s },
// { rate: r }.
export function watchHeartbeatSteps(hb, player, nowMs) {
  const steps = [];
  const playing = typeof hb.isPlaying === 'boolean' ? hb.isPlaying : true;
  const localPlaying = player.state === YT_STATE.PLAYING;
  const localPaused = player.state === YT_STATE.PAUSED;
  if (playing && localPaused) steps.push({ suppress: 1000 }, { play: true });
  else if (!playing && localPlaying) steps.push({ suppress: 1000 }, { pause: true });
  const adjusted = Math.max(0, (num(hb.currentTime) ?? 0) + transitSeconds(hb.timestamp, playing, nowMs));
  const drift = adjusted - (num(player.time) ?? 0);
  const targetRate = num(hb.playbackRate) ?? 1;
  const ad = Math.abs(drift);
  const nowPlaying = playing;
  if (ad > 1.5) {
    steps.push({ suppress: 1200 }, { seek: adjusted }, { rate: targetRate });
  } else if (ad >= 0.4 && nowPlaying) {
    const nudge = drift > 0 ? 1.05 : 0.95;
    const rates = Array.isArray(player.rates) ? player.rates : [];
    if (rates.includes(nudge)) steps.push({ suppress: 600 }, { rate: nudge });
    else if (ad > 1.2) steps.push({ suppress: 1100 }, { seek: adjusted });
  } else if (ad < 0.35) {
    const rate = num(player.rate) ?? 1;
    if (Math.abs(rate - targetRate) > 0.01) steps.push({ suppress: 500 }, { rate: targetRate });
  }
  return steps;
}

// ------------------------------------------------------------- listen-together

export const SPOTIFY_TYPES = Object.freeze(['track', 'album', 'playlist', 'episode', 'show', 'artist']);
export const isSpotifyId = (v) => typeof v === 'string' && /^[A-Za-z0-9]{15,30}$/.test(v);

const ENTITY_LINK = /^(?:https?:\/\/)?open\.spotify\.com\/(?:intl-[a-z]{2}\/)?(track|album|playlist|episode|show|artist)\/([A-Za-z0-9]{15,30})(?:[/?#].*)?$/i;
const ENTITY_URI = /^spotify:(track|album|playlist|episode|show|artist):([A-Za-z0-9]{15,30})$/i;

// { type, id } of a link or URI of the service, else { query } (the text).
export function parseSpotifyEntityFromInput(input) {
  const text = typeof input === 'string' ? input.trim() : '';
  const m = ENTITY_LINK.exec(text) || ENTITY_URI.exec(text);
  if (m) return { type: m[1].toLowerCase(), id: m[2] };
  return { query: text };
}

// The embed address of a type and id with autoplay, or '' when either is not valid.
export function spotifyPartyEmbedUrl(type, id) {
  const base = spotifyEmbedUrl(type, id);
  return base ? `${base}&autoplay=1` : '';
}

// The track id at the end of a "spotify:track:" URI, or ''.
export function trackIdOfUri(uri) {
  const m = /^spotify:track:([A-Za-z0-9]{15,30})$/.exec(typeof uri === 'string' ? uri : '');
  return m ? m[1] : '';
}

// The embed's playback report read: { paused, pos, uri } (uri '' when none).
export function readPlaybackUpdate(msg) {
  const d = msg && typeof msg === 'object' ? (msg.payload && typeof msg.payload === 'object' ? msg.payload : msg.data && typeof msg.data === 'object' ? msg.data : msg) : {};
  const posMs = num(d.position);
  return {
    paused: typeof d.isPaused === 'boolean' ? d.isPaused : null,
    pos: posMs === null ? null : Math.max(0, Math.floor(posMs / 1000)),
    uri: typeof d.playingURI === 'string' ? d.playingURI : '',
  };
}

// What a playback report leads to. `st` holds pendingSeek, pendingPlay,
// knownPaused, knownPos, knownUri, lastEmitAt, suppressed; `u` is the read
// report. Answers { kind: 'catchup' | 'track' | 'play' | 'pause' | 'seek' | 'none' }.
// A report without a position says nothing of where the player is: no
// catch-up and no seek come of it.
export function playbackUpdateDecision(st, u, nowMs) {
  const pos = u.pos;
  if (pos !== null && st.pendingSeek > 1 && Math.abs(st.pendingSeek - pos) > 3) return { kind: 'catchup', seek: st.pendingSeek, play: st.pendingPlay };
  if (st.suppressed) return { kind: 'none' };
  const since = nowMs - st.lastEmitAt;
  if (u.uri.startsWith('spotify:track:') && u.uri !== st.knownUri) {
    return since > 400 ? { kind: 'track', trackId: u.uri.split(':').pop(), record: true } : { kind: 'none', record: true };
  }
  if (st.knownPaused !== null && u.paused !== null && u.paused !== st.knownPaused && since > 350) {
    return { kind: u.paused ? 'pause' : 'play' };
  }
  if (pos !== null && Math.abs(pos - st.knownPos) > 2 && since > 350) return { kind: 'seek' };
  return { kind: 'none' };
}

// The host a host-change announcement names, or null when it names none.
export function announcedHost(p) {
  const id = p && typeof p === 'object' && (typeof p.hostId === 'string' || typeof p.hostId === 'number') ? String(p.hostId) : '';
  return id ? { hostId: id, hostName: typeof p.hostName === 'string' ? p.hostName : '' } : null;
}

// What a host heartbeat asks of listen-together: a list of steps as for the
// watch party ({ track }, { suppress }, { resume }, { pause }, { seek }).
export function spotifyHeartbeatSteps(hb, party, knownPaused, knownPos) {
  const hbTrack = typeof hb.activeTrackId === 'string' ? hb.activeTrackId : '';
  const partyTrack = party && typeof party.activeTrackId === 'string' ? party.activeTrackId : '';
  if (hbTrack && partyTrack && hbTrack !== partyTrack) return [{ track: hbTrack }];
  const steps = [];
  const remotePlaying = typeof hb.isPlaying === 'boolean' ? hb.isPlaying : null;
  if (remotePlaying !== null && knownPaused !== null) {
    if (remotePlaying && knownPaused) steps.push({ suppress: 1000 }, { resume: true });
    else if (!remotePlaying && !knownPaused) steps.push({ suppress: 1000 }, { pause: true });
  }
  const pos = num(hb.positionSec);
  if (pos !== null && remotePlaying !== false && Math.abs(pos - knownPos) > 3) {
    steps.push({ suppress: 1200 }, { seek: Math.max(0, Math.floor(pos)) }, { resume: true });
  }
  return steps;
}
