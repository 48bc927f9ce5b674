// Small element builders shared by the conversation features. Names, texts
// and ids go in as element text or data; image addresses pass safeImageUrl
// and become an image source or a checked CSS url() value; colours pass
// safeCssColor.
import { state } from '../core/state.js';
import { str } from '../core/escape.js';
import { safeCssColor, safeImageUrl, cssUrlValue } from '../core/sanitize.js';
import { resolveMediaUrl } from '../core/env.js';
import { applyAvatarDecoration } from '../core/profile.js';
import { DEFAULT_COLOR } from './logic.js';

// An element with a class and, optionally, its text.
export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

export function button(className, text, title, onClick) {
  const b = el('button', className, text);
  b.type = 'button';
  if (title) b.title = title;
  if (onClick) {
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      onClick(e);
    });
  }
  return b;
}

// The loadable address of an image field, or '': an address with a scheme
// must itself be http(s), blob: or a raster data: image; one without is a
// path on the server.
export function imageSrc(url) {
  if (typeof url !== 'string' || !url.trim()) return '';
  const v = url.trim();
  return safeImageUrl(/^[a-z][a-z0-9+.-]*:/i.test(v) ? v : resolveMediaUrl(v));
}

// Sets an element's background image (and colour) from record values.
export function setBackground(target, url, color, overlay = '') {
  const src = imageSrc(url);
  target.style.backgroundColor = color ? safeCssColor(color, DEFAULT_COLOR) : '';
  target.style.backgroundImage = src ? `${overlay ? `${overlay}, ` : ''}${cssUrlValue(src)}` : '';
  return !!src;
}

// Puts an image (when there is an address) or else a text into an element;
// answers whether it is the image.
export function imageOrText(target, src, text, imgClass = 'avatar-img') {
  target.replaceChildren();
  if (!src) {
    target.textContent = text;
    return false;
  }
  const img = el('img', imgClass);
  img.alt = '';
  img.src = src;
  target.appendChild(img);
  return true;
}

/**
 * Fills an avatar element: the image over a transparent background, or the
 * fallback text (a letter, or an emoji for groups) on the account colour.
 */
export function fillAvatarEl(target, record, { fallback, color } = {}) {
  const r = record || {};
  const text = fallback !== undefined ? fallback : (str(r.username || r.name)[0] || '?').toUpperCase();
  if (imageOrText(target, imageSrc(r.avatarUrl), text)) target.style.backgroundColor = 'transparent';
  else target.style.backgroundColor = safeCssColor(color !== undefined ? color : r.color, DEFAULT_COLOR);
  return target;
}

// An avatar with its status dot, as the lists draw them.
export function avatarWithDot(record, { online, size = 32, fallback, decoration = true } = {}) {
  const wrap = el('div', 'avatar-wrap');
  const av = el('div', 'user-avatar');
  av.style.width = `${size}px`;
  av.style.height = `${size}px`;
  fillAvatarEl(av, record, { fallback });
  if (decoration) applyAvatarDecoration(av, record && record.avatarDecoration);
  wrap.appendChild(av);
  if (online !== undefined) wrap.appendChild(el('span', `status-dot ${online ? 'online' : 'offline'}`));
  return wrap;
}

// Whether a user counts as online: flagged by the record, or present now.
export function isUserOnline(record, id) {
  return !!(record && record.isOnline) || state.liveUserIds.has(str(id !== undefined ? id : record && record.id));
}
