// Addresses found in messages: the scheme checks every link and media source
// passes, the recognisers of embeddable links, and the embedded players built
// from them. Embed frames always load from a constant base plus an id that was
// checked character by character; the user's own address is never framed.
// Pure functions; importable without a document.
import { escapeText, escapeAttrValue } from './markdown.js';
import { getItem } from '../core/storage.js';

const baseHref = () => (typeof location !== 'undefined' && location.href ? location.href : 'http://invalid.invalid/');

function parse(url, base) {
  if (typeof url !== 'string') return null;
  const v = url.trim();
  if (!v) return null;
  try {
    return base ? new URL(v, base) : new URL(v);
  } catch {
    return null;
  }
}

// A link target: http(s) only, as the URL parser reads it (so "JaVaScRiPt:",
// embedded tabs and line breaks and leading blanks are all seen through).
export function safeHttpUrl(url) {
  const u = parse(url);
  return u && (u.protocol === 'http:' || u.protocol === 'https:') ? u.href : '';
}

const MEDIA_DATA = {
  image: /^data:image\/(?:png|jpe?g|gif|webp|bmp|avif)[;,]/i,
  video: /^data:video\/[a-z0-9.+-]+[;,]/i,
  audio: /^data:(?:audio|video)\/[a-z0-9.+-]+[;,]/i,
};

// A media source of one kind (image, video, audio): http(s), blob:, or a data:
// URL whose own type is of that kind. Relative paths resolve against `base`
// (the chat server's origin). Empty when refused.
export function safeMediaUrl(url, kind = 'image', base) {
  if (typeof url !== 'string') return '';
  const v = url.trim();
  const u = parse(v, base || baseHref());
  if (!u) return '';
  if (u.protocol === 'http:' || u.protocol === 'https:' || u.protocol === 'blob:') return u.href;
  if (u.protocol === 'data:' && MEDIA_DATA[kind] && MEDIA_DATA[kind].test(v)) return v;
  return '';
}

// A file to offer for download: http(s) as a link, a data: URL as data the
// page turns into a file itself (never a data: link). A relative path is a
// file on the chat server and resolves against `base` (the server's origin),
// as media sources do.
export function downloadSource(url, base) {
  const v = typeof url === 'string' ? url.trim() : '';
  if (/^data:[^,]*,/i.test(v)) return { kind: 'data', url: v };
  const u = parse(v, base);
  if (u && (u.protocol === 'http:' || u.protocol === 'https:')) return { kind: 'link', url: u.href };
  if (u && u.protocol === 'blob:') return { kind: 'data', url: u.href };
  return { kind: 'none', url: '' };
}

// --------------------------------------------------------------------- YouTube

const YT_ID = /^[A-Za-z0-9_-]{11}$/;
// A YouTube address with or without scheme; not preceded by anything that
// would make the domain part of a longer name, path or query.
const YT_CANDIDATE = /(?<![A-Za-z0-9.@/_=?&#%+~-])(?:https?:\/\/)?(?:[A-Za-z0-9-]+\.)*(?:youtube\.com|youtu\.be)(?:\/[^\s<>"'`]*)?/gi;

// The id at the start of a path segment or parameter, when exactly eleven id
// characters stand there (a closing bracket or other punctuation may follow).
function leadingId(value) {
  const m = /^([A-Za-z0-9_-]{11})(?![A-Za-z0-9_-])/.exec(value || '');
  return m ? m[1] : null;
}

function youTubeIdOf(candidate) {
  const u = parse(/^https?:\/\//i.test(candidate) ? candidate : `https://${candidate}`);
  if (!u) return null;
  const host = u.hostname.toLowerCase();
  const segs = u.pathname.split('/').filter(Boolean);
  if (host === 'youtu.be') return leadingId(segs[0]);
  if (host !== 'youtube.com' && !host.endsWith('.youtube.com')) return null;
  if (segs[0] === 'watch') return leadingId(u.searchParams.get('v'));
  if (['embed', 'shorts', 'live'].includes(segs[0])) return leadingId(segs[1]);
  return null;
}

// Video ids of the YouTube links in a text, in order, without repeats.
export function extractYouTubeLinks(text) {
  const out = [];
  if (!text) return out;
  for (const m of String(text).matchAll(YT_CANDIDATE)) {
    const id = youTubeIdOf(m[0]);
    if (id && !out.includes(id)) out.push(id);
  }
  return out;
}

// --------------------------------------------------------------------- Spotify

const SPOTIFY_TYPES = ['track', 'album', 'playlist', 'episode', 'show', 'artist'];
const SPOTIFY_LINK = /(?<![A-Za-z0-9.@/_=?&#%+~-])(?:https?:\/\/)?(?:open\.)?spotify\.com\/(?:intl-[a-z]{2}\/)?([A-Za-z]+)\/([A-Za-z0-9]{15,30})(?![A-Za-z0-9])/g;

// { type, id } of the Spotify links in a text, in order, without repeats.
export function extractSpotifyLinks(text) {
  const out = [];
  if (!text) return out;
  for (const m of String(text).matchAll(SPOTIFY_LINK)) {
    const type = m[1].toLowerCase();
    if (!SPOTIFY_TYPES.includes(type)) continue;
    if (!out.some((e) => e.type === type && e.id === m[2])) out.push({ type, id: m[2] });
  }
  return out;
}

// ---------------------------------------------------------------- direct media

const VIDEO_EXT = ['mp4', 'webm', 'mov', 'mkv', 'm4v'];
const AUDIO_EXT = ['mp3', 'wav', 'ogg', 'm4a', 'aac', 'flac'];

function lastSegment(pathname) {
  const seg = pathname.split('/').pop() || '';
  try {
    return decodeURIComponent(seg);
  } catch {
    return seg;
  }
}

// The http(s) addresses of a text that end in a video or audio file:
// { videos: [{ url, name, ext }], audios: [...] }, in order, without repeats.
export function extractDirectMediaLinks(text) {
  const videos = [];
  const audios = [];
  if (!text) return { videos, audios };
  const seen = new Set();
  for (const m of String(text).matchAll(/https?:\/\/[^\s<>"']+/gi)) {
    const raw = m[0].replace(/[.,!?)]+$/, '');
    const href = safeHttpUrl(raw);
    if (!href || seen.has(href)) continue;
    const u = new URL(href);
    const name = lastSegment(u.pathname);
    const dot = name.lastIndexOf('.');
    const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
    if (VIDEO_EXT.includes(ext)) videos.push({ url: href, name, ext });
    else if (AUDIO_EXT.includes(ext)) audios.push({ url: href, name, ext });
    else continue;
    seen.add(href);
  }
  return { videos, audios };
}

// -------------------------------------------------------------------- players

export const YOUTUBE_EMBED_BASE = 'https://www.youtube.com/embed/';
export const SPOTIFY_EMBED_BASE = 'https://open.spotify.com/embed/';
const YT_ALLOW = 'accelerometer; autoplay; clipboard-write; encrypted-media; gyroscope; picture-in-picture; web-share';
const SPOTIFY_ALLOW = 'autoplay; clipboard-write; encrypted-media; fullscreen; picture-in-picture';

export function youTubeEmbedUrl(id) {
  return YT_ID.test(id) ? `${YOUTUBE_EMBED_BASE}${id}` : '';
}

export function spotifyEmbedUrl(type, id) {
  if (!SPOTIFY_TYPES.includes(type) || !/^[A-Za-z0-9]{15,30}$/.test(id)) return '';
  return `${SPOTIFY_EMBED_BASE}${type}/${id}?utm_source=generator&theme=0`;
}

export function spotifyFrameHeight(type) {
  return type === 'track' || type === 'episode' ? 152 : 352;
}

function spotifyBarHTML(type, id) {
  const connected = getItem('chorvia_spotify_connected') === '1';
  const hint = connected
    ? '🟢 Spotify Account Connected — Full-length tracks enabled'
    : '🟢 Sign into Spotify once in Chorvia to unlock full-length tracks in this embed';
  const connect = connected ? '🔄 Reconnect / Refresh' : '🔑 Connect Spotify';
  return (
    '<div class="spotify-login-hint-bar">' +
    `<span class="spotify-hint-text">${escapeText(hint)}</span>` +
    `<button type="button" class="spotify-hint-btn" data-action="spotify-connect">${connect}</button>` +
    `<button type="button" class="spotify-hint-btn" data-action="spotify-listen" data-spotify-type="${type}" data-spotify-id="${id}">🎧 Listen Together</button>` +
    '<button type="button" class="spotify-hint-btn" data-action="spotify-cookie">🔑 Paste Cookie</button>' +
    '</div>'
  );
}

function linkButton(url) {
  return `<a class="media-open-link" href="${escapeAttrValue(url)}" target="_blank" rel="noopener noreferrer" title="Open Link">🔗</a>`;
}

// The player elements as markup. With `lazy`, each player is a placeholder of
// the same class and size that names what it will hold (data-lazy-*); the
// renderer turns it into the player when it comes near the viewport.
export function youTubePlayerHTML(id, lazy = false) {
  if (lazy) return `<div class="message-media-embed youtube-embed lazy-media" data-lazy-kind="youtube" data-lazy-id="${id}"></div>`;
  return `<iframe class="message-media-embed youtube-embed" src="${youTubeEmbedUrl(id)}" title="YouTube video player" ` +
    `loading="lazy" allowfullscreen allow="${YT_ALLOW}" referrerpolicy="strict-origin-when-cross-origin"></iframe>`;
}

export function spotifyPlayerHTML(type, id, lazy = false) {
  const h = spotifyFrameHeight(type);
  if (lazy) {
    return `<div class="chorvia-spotify-iframe lazy-media spotify-h${h}" data-lazy-kind="spotify" data-lazy-type="${type}" data-lazy-id="${id}"></div>`;
  }
  return `<iframe class="chorvia-spotify-iframe" src="${escapeAttrValue(spotifyEmbedUrl(type, id))}" width="100%" ` +
    `height="${h}" loading="lazy" allow="${SPOTIFY_ALLOW}"></iframe>`;
}

// A video or audio player for a checked source.
export function mediaPlayerHTML(kind, src, lazy = false) {
  const tag = kind === 'video' ? 'video' : 'audio';
  const cls = kind === 'video' ? 'message-video-player' : 'message-audio-player';
  if (!src) return `<${tag} class="${cls}" controls preload="none"></${tag}>`;
  if (lazy) return `<div class="${cls} lazy-media" data-lazy-kind="${tag}" data-lazy-src="${escapeAttrValue(src)}"></div>`;
  return `<${tag} class="${cls}" controls${tag === 'video' ? ' playsinline' : ''} preload="metadata" src="${escapeAttrValue(src)}"></${tag}>`;
}

// The embedded players for the links of a text: up to 3 YouTube players, up
// to 3 Spotify players, and, when the message has no attachment, up to 2
// video and 2 audio players for direct media links.
export function buildRichMediaEmbedsHTML(text, hasAttachment, { lazy = false } = {}) {
  if (!text) return '';
  const t = String(text);
  // Every recognised link names one of these; most messages name none.
  const lower = t.toLowerCase();
  const yt = lower.includes('youtu');
  const sp = t.includes('spotify.com/');
  const http = lower.includes('http');
  if (!yt && !sp && !http) return '';
  let html = '';
  if (yt) for (const id of extractYouTubeLinks(t).slice(0, 3)) html += youTubePlayerHTML(id, lazy);
  if (sp) for (const { type, id } of extractSpotifyLinks(t).slice(0, 3)) html += spotifyBarHTML(type, id) + spotifyPlayerHTML(type, id, lazy);
  if (!hasAttachment && http) {
    const { videos, audios } = extractDirectMediaLinks(t);
    for (const v of videos.slice(0, 2)) {
      html +=
        `<div class="message-video-embed">${mediaPlayerHTML('video', v.url, lazy)}` +
        `<div class="media-embed-footer"><span>🎬 ${escapeText(v.name || 'Video')}</span>${linkButton(v.url)}</div></div>`;
    }
    for (const a of audios.slice(0, 2)) {
      html +=
        '<div class="message-audio-card">' +
        `<div class="audio-card-head"><span class="audio-card-icon">🎵</span><div class="audio-card-meta">` +
        `<div class="audio-card-name">${escapeText(a.name || 'Audio')}</div>` +
        `<div class="audio-card-sub">${escapeText(a.ext.toUpperCase())} Audio Stream</div></div>${linkButton(a.url)}</div>` +
        `${mediaPlayerHTML('audio', a.url, lazy)}</div>`;
    }
  }
  return html;
}
