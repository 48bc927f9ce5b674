// Checks for values from the server or a peer that end up in styles and URLs.

const HEX = /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const FUNC = /^(?:rgb|rgba|hsl|hsla)\(\s*[-0-9.%,\s/deg]+\)$/i;
const NAMED = /^[a-z]{3,20}$/i;

// The colour when it is a plain CSS colour, else the fallback.
export function safeCssColor(value, fallback = '#5865F2') {
  if (typeof value !== 'string') return fallback;
  const v = value.trim();
  if (HEX.test(v) || FUNC.test(v) || NAMED.test(v)) return v;
  return fallback;
}

// The URL when it may be loaded as an image: http(s), blob:, or a data: image.
export function safeImageUrl(value, base) {
  if (typeof value !== 'string' || !value) return '';
  const v = value.trim();
  if (/^data:image\/(png|jpe?g|gif|webp|bmp|avif);/i.test(v)) return v;
  try {
    const u = new URL(v, base || (typeof location !== 'undefined' ? location.href : undefined));
    if (u.protocol === 'http:' || u.protocol === 'https:' || u.protocol === 'blob:') return u.href;
  } catch {
    /* not a URL */
  }
  return '';
}

// The URL when it may be a link target: http(s) only.
export function safeLinkUrl(value) {
  if (typeof value !== 'string' || !value) return '';
  try {
    const u = new URL(value.trim());
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
  } catch {
    return '';
  }
}

// A CSS url() value for a URL already checked by safeImageUrl, as a quoted
// CSS string with every character that could end it escaped.
export function cssUrlValue(url) {
  const escaped = String(url).replace(/[\\"'\n\r\f()]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `);
  return `url("${escaped}")`;
}
