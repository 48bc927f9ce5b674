// Images clients upload inside events, as base64 data URLs: only the four
// raster types, recognised by their declared type and by their first bytes
// alike, so that an SVG or HTML file renamed .png is refused.

const SIGNATURES = {
  png: [[0, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]]],
  jpeg: [[0, [0xff, 0xd8, 0xff]]],
  gif: [[0, [0x47, 0x49, 0x46, 0x38]], [5, [0x61]]],
  webp: [[0, [0x52, 0x49, 0x46, 0x46]], [8, [0x57, 0x45, 0x42, 0x50]]],
};

/**
 * Checks a data URL holding a raster image of at most `limit` bytes.
 * Answers { type, bytes } (bytes: the decoded size) or { error }.
 */
export function checkRasterDataUrl(value, limit) {
  const m = typeof value === 'string' ? /^data:image\/(png|jpeg|gif|webp);base64,([A-Za-z0-9+/]*={0,2})$/i.exec(value) : null;
  if (!m) return { error: 'Only PNG, JPEG, GIF or WebP images can be used.' };
  const data = Buffer.from(m[2], 'base64');
  if (data.length > limit) return { error: `Images can be at most ${Math.round(limit / 1048576)} MB.` };
  const type = m[1].toLowerCase();
  const ok = SIGNATURES[type].every(([at, bytes]) => bytes.every((b, i) => data[at + i] === b));
  if (!ok) return { error: 'Only PNG, JPEG, GIF or WebP images can be used.' };
  return { type, bytes: data.length };
}
