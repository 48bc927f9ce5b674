// Players in message rows (YouTube, Spotify, video and audio links).
import { getAppServerBaseUrl } from '../core/env.js';
import { safeMediaUrl, mediaPlayerHTML, youTubePlayerHTML, spotifyPlayerHTML, youTubeEmbedUrl, spotifyEmbedUrl } from './links.js';

// Players stand in rows as placeholders until they come near the viewport;
// then the placeholder is replaced by the player, built again from values
// checked once more here.
function hydrateLazyMedia(el) {
  const kind = el.getAttribute('data-lazy-kind');
  let html = '';
  if (kind === 'youtube') {
    const id = el.getAttribute('data-lazy-id') || '';
    if (youTubeEmbedUrl(id)) html = youTubePlayerHTML(id);
  } else if (kind === 'spotify') {
    const type = el.getAttribute('data-lazy-type') || '';
    const id = el.getAttribute('data-lazy-id') || '';
    if (spotifyEmbedUrl(type, id)) html = spotifyPlayerHTML(type, id);
  } else if (kind === 'video' || kind === 'audio') {
    html = mediaPlayerHTML(kind, safeMediaUrl(el.getAttribute('data-lazy-src') || '', kind, getAppServerBaseUrl()));
  }
  if (html) el.insertAdjacentHTML('afterend', html);
  el.remove();
}

// An intersection observer turns placeholders near the viewport into players.
let lazyObserver = null;

export function observeLazyMedia(row) {
  const items = [...row.getElementsByClassName('lazy-media')];
  if (typeof IntersectionObserver !== 'function') {
    items.forEach(hydrateLazyMedia);
    return;
  }
  if (!lazyObserver) {
    lazyObserver = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        lazyObserver.unobserve(e.target);
        if (e.target.isConnected) hydrateLazyMedia(e.target);
      }
    }, { rootMargin: '600px 0px' });
  }
  for (const el of items) lazyObserver.observe(el);
}

// A row leaving the list: its placeholders are watched no more.
export function forgetLazyMedia(row) {
  if (lazyObserver) for (const el of row.getElementsByClassName('lazy-media')) lazyObserver.unobserve(el);
}
