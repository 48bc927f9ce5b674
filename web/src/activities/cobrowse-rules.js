// Browse Together: rules without the page. The scripts handed to the native
// view (built from JSON only, from type-checked values), the anchors rebuilt
// from their known fields, and the display modes.

export const DEFAULT_CURSOR_COLOR = '#5865F2';
export const MAX_INPUT_VALUE = 300;
const MEDIA_ACTIONS = new Set(['play', 'pause', 'seeked', 'rate', 'sync']);

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const num = (v, d) => (finite(v) ? v : d);
const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
const text = (v, max) => (typeof v === 'string' ? v.slice(0, max) : '');

// JSON for a script: also escapes what could end a script element or a line.
export function scriptJson(value) {
  return JSON.stringify(value).replace(/[<>\u2028\u2029]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

export function safeCursorColor(value) {
  return typeof value === 'string' && /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i.test(value) ? value : DEFAULT_CURSOR_COLOR;
}

// A scroll or cursor anchor rebuilt from its known fields with their caps;
// null when nothing identifies an element.
export function cleanAnchor(anchor) {
  if (!anchor || typeof anchor !== 'object' || Array.isArray(anchor)) return null;
  const out = { tag: /^[a-z][a-z0-9-]{0,39}$/.test(anchor.tag) ? anchor.tag : '' };
  const id = text(anchor.id, 40);
  if (id) out.id = id;
  const thing = text(anchor.thing, 100);
  if (thing) out.thing = thing;
  const href = text(anchor.href, 120);
  if (href) out.href = href;
  const txt = text(anchor.txt, 56);
  if (txt) out.txt = txt;
  if (!out.id && !out.thing && !out.href && !out.txt) return null;
  if (finite(anchor.relTop)) out.relTop = clamp(anchor.relTop, -1000, 1000);
  if (finite(anchor.elRx)) out.elRx = clamp(anchor.elRx, 0, 1);
  if (finite(anchor.elRy)) out.elRy = clamp(anchor.elRy, 0, 1);
  if (Number.isInteger(anchor.occ)) out.occ = clamp(anchor.occ, 0, 50);
  return out;
}

// A text-field description rebuilt from its known fields with their caps.
export function cleanInputAnchor(anchor) {
  if (!anchor || typeof anchor !== 'object' || Array.isArray(anchor)) return null;
  return {
    id: text(anchor.id, 40),
    name: text(anchor.name, 80),
    inputType: text(anchor.inputType, 24),
    placeholder: text(anchor.placeholder, 80),
    ariaLabel: text(anchor.ariaLabel, 80),
    isSearch: anchor.isSearch === true,
    ce: anchor.ce === true,
  };
}

const guarded = (fn, args) => `if (typeof window.${fn} === 'function') window.${fn}(${args.map(scriptJson).join(', ')});`;

export function applyScrollScript(ry, anchor) {
  return guarded('__chorviaApplyScroll', [clamp(num(ry, 0), 0, 1), cleanAnchor(anchor)]);
}

export function renderCursorScript({ userId, username, color, rx, ry, anchor } = {}) {
  return guarded('__chorviaRenderCursor', [
    typeof userId === 'string' && userId ? userId.slice(0, 64) : 'peer',
    typeof username === 'string' && username ? username.slice(0, 64) : 'Peer',
    safeCursorColor(color),
    clamp(num(rx, 0), 0, 1),
    clamp(num(ry, 0), 0, 1),
    cleanAnchor(anchor),
  ]);
}

export function applyInputScript({ value, submit, anchor } = {}) {
  return guarded('__chorviaApplyInput', [text(value, MAX_INPUT_VALUE), submit === true, cleanInputAnchor(anchor)]);
}

export function applyMediaScript({ action, time, paused, rate } = {}) {
  return guarded('__chorviaApplyMedia', [
    MEDIA_ACTIONS.has(action) ? action : 'sync',
    Math.max(0, num(time, 0)),
    paused === true,
    num(rate, 1) > 0 ? num(rate, 1) : 1,
  ]);
}

export const CLEAR_CURSORS_SCRIPT = "if (typeof window.__chorviaClearCursors === 'function') window.__chorviaClearCursors();";

// ------------------------------------------------------------------- modes

export const MODE_LABELS = Object.freeze({
  native: '⚡ Native WebView',
  proxy: '🚀 Proxy Mode',
  direct: '🌐 Direct Frame',
});

export const MODE_TOASTS = Object.freeze({
  native: 'Switched to Native WebView (0% server load, no frame blocks)',
  proxy: 'Switched to Proxy Mode (unblocks sites & syncs links/scroll)',
  direct: 'Switched to Direct Frame mode',
});

export function chooseCoBrowseMode({ override, nativeSupported, useProxy }) {
  const fallback = useProxy !== false ? 'proxy' : 'direct';
  if (override === 'native') return nativeSupported ? 'native' : fallback;
  if (override === 'proxy' || override === 'direct') return override;
  return nativeSupported ? 'native' : fallback;
}

export function nextCoBrowseMode(current, nativeSupported) {
  const modes = nativeSupported ? ['native', 'proxy', 'direct'] : ['proxy', 'direct'];
  const i = modes.indexOf(current);
  return i < 0 ? modes[0] : modes[(i + 1) % modes.length];
}

// The driver label for a page title: its first 18 characters and "…" when longer than 20.
export function shortTitle(title) {
  const t = typeof title === 'string' ? title : '';
  return t.length > 20 ? `${t.slice(0, 18)}…` : t;
}
