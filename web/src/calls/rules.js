// The decisions of calls that depend on nothing but their inputs: who offers,
// SDP and codec rewrites, sender rates, what goes to and comes from the relay,
// how the grid is laid out, screen-card zoom and pan, stage controls, and the
// texts of rings, banners and events.

const text = (v) => (v === undefined || v === null ? '' : String(v));

// Call channels of conversations; a one-to-one call's id has no "grp_".
export const isDmCallChannel = (id) => {
  const v = text(id);
  return v.startsWith('dm_call_') || v.startsWith('dm_group_call_');
};
export const isOneToOneCall = (id) => text(id).startsWith('dm_call_') && !text(id).includes('grp_');

// Between two participants the greater id (compared as text) offers; without a
// signed-in user the page offers to everyone.
export function shouldOffer(selfId, peerId) {
  if (selfId === undefined || selfId === null || selfId === '') return true;
  return text(selfId) > text(peerId);
}

// Stereo, 128 kbit/s and in-band FEC on every Opus format line.
export function optimizeOpusAudioInSdp(sdp) {
  if (typeof sdp !== 'string') return sdp;
  return sdp.replace(/^(a=fmtp:\d+ )([^\r\n]*)/gm, (line, head, params) => {
    if (!/opus|minptime/i.test(line)) return line;
    let p = params;
    if (!p.includes('stereo=1')) p += ';stereo=1;sprop-stereo=1';
    if (!p.includes('maxaveragebitrate')) p += ';maxaveragebitrate=128000;cbr=0;useinbandfec=1';
    return head + p;
  });
}

// An offer's session id and version (its "o=" line), '' without one: a copy
// of an offer sent again has the same, each new offer of a connection a
// higher version.
export function sdpOrigin(sdp) {
  const m = typeof sdp === 'string' ? /^o=\S+ (\S+) (\S+) /m.exec(sdp) : null;
  return m ? `${m[1]} ${m[2]}` : '';
}

// H.264 codecs first, each group in its reported order; null without H.264.
export function orderH264First(codecs) {
  if (!Array.isArray(codecs)) return null;
  const isH264 = (c) => !!c && typeof c.mimeType === 'string' && c.mimeType.toLowerCase() === 'video/h264';
  const h264 = codecs.filter(isH264);
  if (h264.length === 0) return null;
  return [...h264, ...codecs.filter((c) => !isH264(c))];
}

export function screenBitrate(res, fps) {
  const r = Number(res);
  const f = Number(fps);
  if (r >= 1080 && f >= 60) return 3800000;
  if (r >= 1080) return 2600000;
  if (r <= 720) return 1800000;
  return 2500000;
}

export const CAMERA_SENDER = Object.freeze({ maxBitrate: 2500000, maxFramerate: 30, priority: 'high', degradationPreference: 'maintain-resolution' });

// The page publishes to the relay only when forced, on a stage, or beyond three mesh links.
export function shouldPublish({ forced, channelType, meshCount }) {
  return !!forced || channelType === 'stage' || Number(meshCount) > 3;
}

// What to do with an announced relay producer:
//   'skip'     already consumed, or one's own media (except one's native screen video),
//              or a user whose mesh link carries it already;
//   'preview'  one's own native screen video coming back (the local preview);
//   'consume'  receive it.
export function relayConsumeDecision({ info, selfId, forced, meshState, consumed }) {
  if (!info || consumed) return 'skip';
  const app = info.appData && typeof info.appData === 'object' ? info.appData : {};
  const native = !!(app.nativeH264 || app.nativeOpus);
  if (selfId !== undefined && selfId !== null && text(info.userId) === text(selfId)) {
    return native && info.kind === 'video' && app.type === 'screen' ? 'preview' : 'skip';
  }
  // A link that is up carries the user: a relay copy would be heard twice.
  if (!native && meshState === 'connected') return 'skip';
  return 'consume';
}

// On a stage the page plays remote audio only from speakers.
// On a stage only speakers send: the page plays audio and shows video only
// from them, and offers its own camera and screen only as one of them.
export function stageAllowsMedia({ channelType, stageState, userId }) {
  if (channelType !== 'stage' || !stageState) return true;
  return Array.isArray(stageState.speakers) && stageState.speakers.map(text).includes(text(userId));
}
export const remoteAudioAllowed = stageAllowsMedia;

// Which role a received mesh video track takes. A known stream keeps its role;
// a new stream while the peer already shows a live screen is its camera;
// otherwise it is the screen when the peer says it shares or already has a camera.
export function classifyVideoStream({ knownRole, peerSharing, hasLiveScreen, hasCamera }) {
  if (knownRole === 'screen' || knownRole === 'camera') return knownRole;
  if (hasLiveScreen) return 'camera';
  return peerSharing || hasCamera ? 'screen' : 'camera';
}

// ------------------------------------------------------------------ the grid

// The layout of the call grid from the call state. Input:
//   selfId, remoteIds (in set order), channelId, channelType, stageState, isHost,
//   featured: null or { ownerId, self: bool }, activeDmPeerId (the call's own peer)
// Answers { mode, gridClass, ... }.
export function gridLayout({ selfId, remoteIds, channelId, channelType, stageState, featured, callPeerId, raisedHands }) {
  const remotes = (remoteIds || []).map(text).filter((id) => id && id !== text(selfId));
  if (featured) {
    return {
      mode: 'screen',
      gridClass: 'call-video-grid has-screenshare',
      featured,
      ribbon: [text(selfId), ...remotes].filter(Boolean),
    };
  }
  if (channelType === 'stage' && stageState) {
    const speakers = (Array.isArray(stageState.speakers) ? stageState.speakers : []).map(text);
    const hands = new Set((Array.isArray(stageState.raisedHands) ? stageState.raisedHands : raisedHands || []).map(text));
    const everyone = [text(selfId), ...remotes].filter(Boolean);
    const audience = everyone.filter((id) => !speakers.includes(id));
    return {
      mode: 'stage',
      gridClass: 'call-video-grid stage-mode',
      speakers,
      audience: audience.map((id) => ({ id, handRaised: hands.has(id) })),
    };
  }
  if (isOneToOneCall(channelId)) {
    const peer = remotes.length === 1 ? remotes[0] : text(callPeerId);
    if (peer && remotes.length <= 1) {
      return { mode: 'one-on-one', gridClass: 'call-video-grid grid-one-on-one', peer, self: text(selfId) };
    }
  }
  const cards = [text(selfId), ...remotes].filter(Boolean);
  const n = cards.length;
  const size = n <= 1 ? 'grid-1' : n === 2 ? 'grid-2' : n <= 4 ? 'grid-4' : 'grid-many';
  return { mode: 'grid', gridClass: `call-video-grid ${size}`, cards };
}

// --------------------------------------------------------- screen-card view

export const ZOOM_MIN = 1;
export const ZOOM_MAX = 3.5;
export const PAN_LIMIT = 450;

// The zoom button's cycle: 1 → 1.75 → 2.4 → 1.
export function nextZoomStep(scale) {
  if (scale < 1.3) return 1.75;
  if (scale < 2.1) return 2.4;
  return 1;
}

// A requested scale within 1..3.5; at 1.02 or below exactly 1.
export function clampZoom(scale) {
  const s = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Number(scale) || 1));
  return s <= 1.02 ? 1 : s;
}

export function zoomLabel(scale) {
  return scale > 1.01 ? `${scale.toFixed(1).replace(/\.0$/, '')}x` : '1x';
}

const clampPanAxis = (v) => Math.min(PAN_LIMIT, Math.max(-PAN_LIMIT, Number(v) || 0));

// The media element's transform for a zoom, pan and rotation.
export function mediaTransform({ scale, panX, panY, rotated }) {
  const parts = [];
  if (rotated) parts.push('rotate(90deg)');
  if (scale > 1.01) parts.push(`translate(${clampPanAxis(panX)}px, ${clampPanAxis(panY)}px)`, `scale(${scale})`);
  return parts.join(' ');
}

// One finger's movement as pan: in the rotated theater x follows the vertical
// movement and y the negated horizontal one.
export function panDelta(dx, dy, rotated) {
  return rotated ? { x: dy, y: -dx } : { x: dx, y: dy };
}

// ----------------------------------------------------------------- stage

// Which call controls show. In a stage call speakers get microphone, camera and
// screen; the audience the raise-hand button; hosts the requests button too.
export function stageControls({ inStage, isSpeaker, handRaised, isHost, raisedCount }) {
  if (!inStage) {
    return { mic: true, camera: true, screen: true, raiseHand: false, handRaised: false, requests: false, badge: 0 };
  }
  return {
    mic: !!isSpeaker,
    camera: !!isSpeaker,
    screen: !!isSpeaker,
    raiseHand: !isSpeaker,
    handRaised: !isSpeaker && !!handRaised,
    requests: !!isHost,
    badge: isHost ? Math.max(0, Number(raisedCount) || 0) : 0,
  };
}

// ------------------------------------------------------------------- texts

// The join-call indicators of a conversation with a running call.
export function activeCallTexts(participants) {
  const count = Array.isArray(participants) ? participants.length : 1;
  return {
    count,
    button: `Join Call (${count})`,
    banner: `📞 Voice call in progress (${count} participant${count > 1 ? 's' : ''})`,
  };
}

// The server view's banner: the first voice channel (category order, then
// channel order; stages not counted) with online members in it, and how many.
// `accounts` iterates account records; `online` answers whether an id is online.
export function activeVoiceChannel(server, accounts, online) {
  if (!server || !Array.isArray(server.categories)) return null;
  const counts = new Map();
  for (const acc of accounts || []) {
    if (!acc || acc.currentVoice === undefined || acc.currentVoice === null || acc.id === undefined || acc.id === null) continue;
    if (!online(text(acc.id))) continue;
    const key = text(acc.currentVoice);
    counts.set(key, (counts.get(key) || 0) + 1);
  }
  for (const cat of server.categories) {
    for (const ch of (cat && Array.isArray(cat.channels) ? cat.channels : [])) {
      if (!ch || ch.type !== 'voice') continue;
      const count = counts.get(text(ch.id)) || 0;
      if (count > 0) return { channel: ch, count, text: `🔊 ${text(ch.name)} active (${count} in voice)` };
    }
  }
  return null;
}

// Why the server ended this user's own seat in a call, as the page says it.
export function seatEndedText(reason) {
  switch (reason) {
    case 'access': return 'You left the call: you no longer have access to it.';
    case 'moved': return 'You left the call here: you joined a call in another tab or window.';
    case 'signed-out': return 'You left the call: you were signed out.';
    default: return 'You left the call.';
  }
}

// The ring prompt and its notification.
export function ringTexts({ isGroup, hasVideo, username, groupName }) {
  const name = text(username);
  const kind = hasVideo ? 'video' : 'voice';
  if (isGroup) {
    return {
      title: text(groupName) || 'Group Call',
      line: `Incoming group ${kind} call from @${name}...`,
      notificationTitle: `📞 Incoming Group Call: ${text(groupName) || 'Group'}`,
      notificationBody: `Incoming ${kind} call. Click to answer!`,
    };
  }
  return {
    title: name,
    line: `Incoming ${kind} call...`,
    notificationTitle: `📞 Incoming Call from @${name}`,
    notificationBody: `Incoming ${kind} call. Click to answer!`,
  };
}

const pad2 = (n) => String(n).padStart(2, '0');

// The scheduling form's default start: one hour ahead on the hour, local time.
export function defaultEventStart(now = new Date()) {
  const d = new Date(now.getTime());
  d.setMinutes(0, 0, 0);
  d.setHours(d.getHours() + 1);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}T${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

const LOCAL_START = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/;

// The instant an event starts: its absolute time when the server gives one,
// else the zone-less start ("YYYY-MM-DDTHH:MM") read as local time; null for
// anything else (the engine's lenient date parser finds dates in any text).
export function eventStartInstant(event) {
  if (!event || typeof event !== 'object') return null;
  const abs = Number(event.startsAt);
  if (Number.isFinite(abs) && abs > 0) return new Date(abs);
  const m = typeof event.startTime === 'string' ? LOCAL_START.exec(event.startTime) : null;
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map((v) => Number(v || 0));
  const when = new Date(y, mo - 1, d, h, mi, s);
  return when.getMonth() === mo - 1 && when.getDate() === d && when.getHours() === h ? when : null;
}

// ------------------------------------------------------- speaking detection

export const SPEAKING_THRESHOLD = 15;
export const SPEAKING_HOLD_MS = 350;
export const SPEAKING_TICK_MS = 90;

export function meanLevel(bins) {
  if (!bins || !bins.length) return 0;
  let sum = 0;
  for (let i = 0; i < bins.length; i++) sum += bins[i];
  return sum / bins.length;
}

// Speaking state from analyser ticks: a tick above the threshold makes the user
// speaking and restarts the hold timer; the timer's end makes them silent.
export function createSpeakingDetector({ onChange, setTimer = setTimeout, clearTimer = clearTimeout, holdMs = SPEAKING_HOLD_MS }) {
  let speaking = false;
  let timer = null;
  return {
    tick(bins) {
      if (meanLevel(bins) <= SPEAKING_THRESHOLD) return;
      if (!speaking) {
        speaking = true;
        onChange(true);
      }
      if (timer) clearTimer(timer);
      timer = setTimer(() => {
        timer = null;
        speaking = false;
        onChange(false);
      }, holdMs);
    },
    stop() {
      if (timer) clearTimer(timer);
      timer = null;
    },
    get speaking() {
      return speaking;
    },
  };
}
