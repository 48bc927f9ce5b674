// Images clients upload inside events, as base64 data URLs: the checks of the
// server settings (empty, the stored value, or one of the four raster types
// within a cap), and the first bytes of a new image of the type it declares,
// so that an SVG or HTML file renamed .png is refused.
import { checkImage } from './features/admin.mjs';

const SIGNATURES = {
  png: [[0, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]]],
  jpeg: [[0, [0xff, 0xd8, 0xff]]],
  gif: [[0, [0x47, 0x49, 0x46, 0x38]], [5, [0x61]]],
  webp: [[0, [0x52, 0x49, 0x46, 0x46]], [8, [0x57, 0x45, 0x42, 0x50]]],
};

function bytesMatchType(dataUrl) {
  const m = /^data:image\/(png|jpeg|gif|webp);base64,/i.exec(dataUrl);
  if (!m) return false;
  const head = Buffer.from(dataUrl.slice(m[0].length, m[0].length + 24), 'base64');
  return SIGNATURES[m[1].toLowerCase()].every(([at, bytes]) => bytes.every((b, i) => head[at + i] === b));
}

/**
 * An image field of an upload: { value } ('' for none, the stored value, or
 * a checked new data URL) or { error }.
 */
export function checkImageUpload(value, current, maxBytes) {
  const checked = checkImage(value, current, maxBytes);
  if (checked.error || !checked.value || checked.value === current) return checked;
  return bytesMatchType(checked.value) ? checked : { error: 'Images must be PNG, JPEG, WebP or GIF pictures.' };
}
