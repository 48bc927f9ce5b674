// Shared activities of a call, per call channel: the watch party, listen-
// together and the soundboard, with the searches of a small fixed catalogue.
// Every event needs a sender who is in the call its channelId names; what goes
// out reaches that call only, carries its channelId, and takes user ids,
// names, the host and time stamps from the server. Heartbeats and the next
// video are taken only from the party's host; every change of host is told
// to every member of the call.
import { sendJson } from '../http.mjs';
import { VIDEOS, searchVideos, searchMusic, resolveMusic } from '../catalogue.mjs';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v, max = 200) => (typeof v === 'string' ? v.slice(0, max) : '');
const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const seconds = (v) => (finite(v) && v >= 0 ? Math.min(v, 1e7) : null);

export const isVideoId = (v) => typeof v === 'string' && /^[A-Za-z0-9_-]{11}$/.test(v);
export const SPOTIFY_TYPES = ['playlist', 'album', 'track', 'episode', 'show', 'artist'];
export const isSpotifyId = (v) => typeof v === 'string' && /^[A-Za-z0-9]{15,30}$/.test(v);
export const SOUND_IDS = ['airhorn', 'vineboom', 'applause', 'crickets', 'rimshot', 'trombone', 'fanfare', 'coin'];
export const MAX_QUEUE = 50;

const WATCH_ACTIONS = ['play', 'pause', 'seek', 'rate'];
const MUSIC_ACTIONS = ['track', 'play', 'pause', 'seek', 'toggle'];

// A video record as the server keeps it, or null when its id is not valid.
function videoRecord(v, addedBy) {
  if (!isObj(v) || !isVideoId(v.videoId)) return null;
  const out = { videoId: v.videoId, title: text(v.title), channel: text(v.channel), thumbnail: text(v.thumbnail, 500) };
  if (typeof v.duration === 'string') out.duration = text(v.duration, 20);
  if (addedBy !== undefined) out.addedBy = addedBy;
  return out;
}

export function install(ctx) {
  const { store, calls } = ctx;
  const name = (userId) => {
    const a = store.accounts.get(userId);
    return a ? a.username : 'User';
  };
  ctx.settings.stallSearches = false;

  // channel id -> { watch: WatchParty | null, queue: [], music: SpotifyParty | null }
  const activities = new Map();
  const of = (roomId) => {
    let a = activities.get(roomId);
    if (!a) {
      a = { watch: null, queue: [], music: null };
      activities.set(roomId, a);
    }
    return a;
  };
  ctx.activities = activities;

  const watchRecord = (a) => (a.watch ? { ...a.watch, queue: a.queue.map((v) => ({ ...v })) } : null);
  calls.partiesOf = (room) => {
    const a = activities.get(room.id);
    return { watchParty: a ? watchRecord(a) : null, spotifyParty: a && a.music ? { ...a.music } : null };
  };
  calls.emptyHooks.push((room) => activities.delete(room.id));

  const toCall = (room, event, payload, except = null) => calls.emitToMembers(room, event, { ...payload, channelId: room.id }, except);
  const HOST_CHANGED = { watch: 'watch-party-host-changed', music: 'spotify-party-host-changed' };
  // Makes `userId` the host of a party and tells every member of the call, the new host included.
  const setHost = (room, a, kind, userId) => {
    const party = a[kind];
    if (!party || party.hostId === userId) return;
    party.hostId = userId;
    party.hostName = name(userId);
    toCall(room, HOST_CHANGED[kind], { hostId: party.hostId, hostName: party.hostName });
  };
  // A host who leaves hands the party to a member who stays (one still connected first).
  calls.leaveHooks.push((room, userId) => {
    const a = activities.get(room.id);
    const members = [...room.members.keys()];
    const heir = members.find((id) => calls.memberSocket(room, id)) || members[0];
    if (!a || !heir) return;
    for (const kind of ['watch', 'music']) if (a[kind] && a[kind].hostId === userId) setHost(room, a, kind, heir);
  });
  ctx.resetHooks.push(() => {
    activities.clear();
    ctx.settings.stallSearches = false;
  });

  ctx.httpRoutes.push(
    { method: 'GET', path: '/api/youtube/search', handler: (req, res, url) => sendJson(res, 200, { results: searchVideos(url.searchParams.get('q') || '') }) },
    { method: 'GET', path: '/api/spotify-search', handler: (req, res, url) => sendJson(res, 200, { results: searchMusic(url.searchParams.get('q') || '') }) },
    {
      method: 'GET',
      path: '/api/spotify-resolve',
      handler: (req, res, url) => {
        const type = url.searchParams.get('type') || '';
        const id = url.searchParams.get('id') || '';
        if (!SPOTIFY_TYPES.includes(type) || !isSpotifyId(id)) return sendJson(res, 400, { success: false, error: 'Invalid Spotify link.' });
        const found = resolveMusic(type, id);
        sendJson(res, 200, found ? { success: true, ...found } : { success: false, error: 'Not found.' });
      },
    },
  );

  ctx.socketHandlers.push((socket) => {
    const me = () => socket.data.userId;
    // The call room the payload names, when the sender is in it; else null.
    const ownCall = (p) => {
      const id = isObj(p) && typeof p.channelId === 'string' ? p.channelId : '';
      return id && calls.inRoom(me(), id) ? calls.rooms.get(id) || null : null;
    };
    const ackOf = (ack) => (typeof ack === 'function' ? ack : () => {});

    // ------------------------------------------------------------ watch party
    socket.on('watch-party-get', (p, ack) => {
      const room = ownCall(p);
      const a = room && activities.get(room.id);
      ackOf(ack)(a ? watchRecord(a) : null);
    });

    socket.on('watch-party-search', (p, ack) => {
      if (ctx.settings.stallSearches) return;
      ackOf(ack)({ success: true, results: searchVideos(isObj(p) ? text(p.query) : '') });
    });

    socket.on('watch-party-start', (p) => {
      const room = ownCall(p);
      const video = room && videoRecord(p.video);
      if (!video) return;
      const a = of(room.id);
      const { videoId, title, channel, thumbnail } = video;
      a.watch = { channelId: room.id, videoId, title, channel, thumbnail, hostId: me(), hostName: name(me()), currentTime: 0, isPlaying: true };
      toCall(room, 'watch-party-started', watchRecord(a));
    });

    socket.on('watch-party-queue-add', (p) => {
      const room = ownCall(p);
      const video = room && videoRecord(p.video, name(me()));
      if (!video) return;
      const a = of(room.id);
      if (a.queue.length >= MAX_QUEUE) return;
      a.queue.push(video);
      toCall(room, 'watch-party-queue-updated', { queue: a.queue });
    });

    socket.on('watch-party-queue-remove', (p) => {
      const room = ownCall(p);
      const a = room && activities.get(room.id);
      if (!a || !Number.isInteger(p.index) || p.index < 0 || p.index >= a.queue.length) return;
      a.queue.splice(p.index, 1);
      toCall(room, 'watch-party-queue-updated', { queue: a.queue });
    });

    socket.on('watch-party-next', (p) => {
      const room = ownCall(p);
      const a = room && activities.get(room.id);
      if (!a || !a.watch || a.watch.hostId !== me() || a.queue.length === 0) return;
      const nextVideo = a.queue.shift();
      const { videoId, title, channel, thumbnail } = nextVideo;
      a.watch = { ...a.watch, videoId, title, channel, thumbnail, currentTime: 0, isPlaying: true };
      toCall(room, 'watch-party-started', watchRecord(a));
      toCall(room, 'watch-party-queue-updated', { queue: a.queue });
    });

    socket.on('watch-party-stop', (p) => {
      const room = ownCall(p);
      const a = room && activities.get(room.id);
      if (!a || !a.watch) return;
      a.watch = null;
      a.queue = [];
      toCall(room, 'watch-party-stopped', {});
    });

    socket.on('watch-party-sync', (p) => {
      const room = ownCall(p);
      const a = room && activities.get(room.id);
      if (!a || !a.watch || !WATCH_ACTIONS.includes(p.action)) return;
      const t = seconds(p.currentTime);
      if (t === null) return;
      const out = { action: p.action, currentTime: t, timestamp: Date.now(), byUserId: me() };
      if (p.action === 'play') a.watch.isPlaying = true;
      if (p.action === 'pause') a.watch.isPlaying = false;
      if (p.action === 'seek' && typeof p.isPlaying === 'boolean') a.watch.isPlaying = p.isPlaying;
      if (p.action === 'rate') {
        if (!finite(p.playbackRate) || p.playbackRate <= 0 || p.playbackRate > 4) return;
        out.playbackRate = p.playbackRate;
      }
      out.isPlaying = a.watch.isPlaying;
      a.watch.currentTime = t;
      toCall(room, 'watch-party-synced', out);
    });

    socket.on('watch-party-heartbeat', (p) => {
      const room = ownCall(p);
      const a = room && activities.get(room.id);
      if (!a || !a.watch || a.watch.hostId !== me()) return;
      const t = seconds(p.currentTime);
      if (t === null) return;
      const rate = finite(p.playbackRate) && p.playbackRate > 0 && p.playbackRate <= 4 ? p.playbackRate : 1;
      a.watch.currentTime = t;
      a.watch.isPlaying = p.isPlaying !== false;
      toCall(room, 'watch-party-heartbeat', {
        currentTime: t, isPlaying: a.watch.isPlaying, playbackRate: rate, hostId: me(), timestamp: Date.now(),
      }, me());
    });

    // --------------------------------------------------------- listen-together
    socket.on('spotify-party-get', (p, ack) => {
      const room = ownCall(p);
      const a = room && activities.get(room.id);
      ackOf(ack)(a && a.music ? { ...a.music } : null);
    });

    socket.on('spotify-party-search', (p, ack) => {
      if (ctx.settings.stallSearches) return;
      ackOf(ack)({ success: true, results: searchMusic(isObj(p) ? text(p.query) : '') });
    });

    socket.on('spotify-party-start', (p) => {
      const room = ownCall(p);
      if (!room) return;
      const type = p.entityType === undefined ? 'playlist' : p.entityType;
      if (!SPOTIFY_TYPES.includes(type) || !isSpotifyId(p.entityId)) return;
      const track = typeof p.activeTrackId === 'string' && isSpotifyId(p.activeTrackId) ? p.activeTrackId : '';
      const pos = seconds(p.positionSec);
      // Starting over a running party (a re-sync) moves the host to the sender.
      const previous = of(room.id).music;
      of(room.id).music = {
        channelId: room.id,
        entityType: type,
        entityId: p.entityId,
        title: text(p.title) || 'Spotify Listen Together',
        subtitle: text(p.subtitle),
        activeTrackId: track,
        activeTrackTitle: track ? text(p.activeTrackTitle) : '',
        positionSec: pos === null ? 0 : pos,
        isPlaying: p.isPlaying !== false,
        hostId: me(),
        hostName: name(me()),
      };
      toCall(room, 'spotify-party-started', of(room.id).music, me());
      if (previous && previous.hostId !== me()) toCall(room, HOST_CHANGED.music, { hostId: me(), hostName: name(me()) });
    });

    socket.on('spotify-party-stop', (p) => {
      const room = ownCall(p);
      const a = room && activities.get(room.id);
      if (!a || !a.music) return;
      a.music = null;
      toCall(room, 'spotify-party-stopped', {});
    });

    socket.on('spotify-party-sync', (p) => {
      const room = ownCall(p);
      const a = room && activities.get(room.id);
      if (!a || !a.music || !MUSIC_ACTIONS.includes(p.action)) return;
      // A refused track change changes nothing.
      if (p.action === 'track' && !isSpotifyId(p.activeTrackId)) return;
      const pos = seconds(p.positionSec);
      const out = { action: p.action, byUserId: me(), byUsername: name(me()) };
      if (pos !== null) {
        out.positionSec = pos;
        a.music.positionSec = pos;
      }
      if (typeof p.isPlaying === 'boolean') {
        out.isPlaying = p.isPlaying;
        a.music.isPlaying = p.isPlaying;
      }
      if (p.action === 'track') {
        out.activeTrackId = p.activeTrackId;
        out.activeTrackTitle = text(p.activeTrackTitle);
        a.music.activeTrackId = out.activeTrackId;
        a.music.activeTrackTitle = out.activeTrackTitle;
      }
      toCall(room, 'spotify-party-synced', out, me());
    });

    socket.on('spotify-party-heartbeat', (p) => {
      const room = ownCall(p);
      const a = room && activities.get(room.id);
      if (!a || !a.music || a.music.hostId !== me()) return;
      const pos = seconds(p.positionSec);
      if (pos === null) return;
      const track = typeof p.activeTrackId === 'string' && isSpotifyId(p.activeTrackId) ? p.activeTrackId : '';
      a.music.positionSec = pos;
      a.music.isPlaying = p.isPlaying !== false;
      if (track) a.music.activeTrackId = track;
      toCall(room, 'spotify-party-heartbeat', { positionSec: pos, isPlaying: a.music.isPlaying, activeTrackId: track, hostId: me() }, me());
    });

    // --------------------------------------------------------------- soundboard
    socket.on('play-soundboard', (p) => {
      const room = ownCall(p);
      if (!room || !SOUND_IDS.includes(p.soundId)) return;
      toCall(room, 'soundboard-played', { userId: me(), username: name(me()), soundId: p.soundId });
    });
  });
}

// Test controls of the activities.
export function activityControls(ctx) {
  return {
    // Socket searches (videos and music) go unanswered while set.
    stallSearches(value = true) {
      ctx.settings.stallSearches = !!value;
    },
    // The activities of a call channel as plain data.
    activitiesOf(channelId) {
      const a = ctx.activities.get(channelId);
      return a ? JSON.parse(JSON.stringify(a)) : null;
    },
    catalogueVideos() {
      return VIDEOS.map((v) => ({ ...v }));
    },
  };
}
