// The chat view's message list: one list for server channels, direct and
// group conversations. Only a window of rows around the viewport is drawn;
// the rows above and below it are stood for by the list's top and bottom
// padding, as tall as those rows were when last drawn (an estimate for rows
// never drawn), so the list's children are the drawn rows alone. The window
// follows the scroll. The row the reader sees keeps its place across every
// change (rows drawn or dropped, rows growing as images load, texts are
// decrypted, reactions arrive or an edit box opens, messages arriving,
// edited or deleted): the spacer above takes the difference while a scroll
// is under way, the scroll once it has come to rest. A reader at the bottom
// stays at the bottom.
import { $id, onNextFrame } from '../core/dom.js';
import { str } from '../core/escape.js';
import { doesMessageMatchActiveContext } from '../core/keys.js';
import { callFeature, provideFeature } from '../core/hooks.js';
import { formatChatMarkdown, cleanChorbotDisplay } from './markdown.js';
import { buildRichMediaEmbedsHTML } from './links.js';
import { E2EE_PREFIX } from './actions-logic.js';
import {
  DEFAULT_COLOR, renderEnv, messageRowHTML, contentHTML, encryptionBadgeHTML, renderReactionsHTML, isBotMessage,
} from './row-markup.js';
import {
  OVERSCAN_PX, estimateOf, sumHeights, rangeCovering, rangeCovers, rangeKeeping, rangeAround, tailRange, firstShown,
  spacerAbove, placeShift, placeDelta,
} from './row-window.js';
import { observeLazyMedia, forgetLazyMedia } from './lazy-media.js';
import { holdRowVoiceNote, restoreRowVoiceNote, stopRowVoiceNote, stopHeldVoiceNotes } from './row-voice-notes.js';

export { E2EE_PREFIX };
export { formatTime, isBotMessage, authorName, renderReactionsHTML, threadCardHTML, messageRowHTML, actionBarHTML } from './row-markup.js';

// Within this many pixels of the end, the reader is at the bottom.
const BOTTOM_SLACK_PX = 40;
// A list of at most this many messages is drawn whole.
const WHOLE_LIST_ROWS = 100;

// The message each drawn row shows (rows are found again by delegation).
const rowRecords = new WeakMap();
// The plain text of an encrypted message, once the encryption feature has decrypted it.
const plainTexts = new WeakMap();

export function recordOfRow(row) {
  return (row && rowRecords.get(row)) || null;
}

// The open list: its messages in order, the measured height of each (0 when
// never drawn), the drawn rows [start, end) in order, and the
// reader's place (at the bottom, or a row and its distance from the top of
// the viewport).
const view = {
  list: null,
  ctx: null,
  records: [],
  heights: [],
  positions: null,
  start: 0,
  end: 0,
  rows: [],
  follow: true,
  anchor: null,
  // The heights the spacers were last given, above and below the drawn rows.
  spacers: [-1, -1],
  // Pixels the spacer above stands taller (or shorter) than the rows above
  // it, taken up to hold the reader's place without moving the scroll.
  drift: 0,
  // Rows holding an edit in progress, kept while they are out of the window.
  parked: new Map(),
};

const container = () => $id('messages-container');

// A list emptied by someone else loses the padding that stood for its rows.
let listWatch = null;
function watchForeignClear(list) {
  if (typeof MutationObserver !== 'function') return;
  if (!listWatch) {
    listWatch = new MutationObserver(() => {
      if (view.list && !isOpenModel()) closeModel();
    });
  }
  listWatch.disconnect();
  listWatch.observe(list, { childList: true });
}

function closeModel() {
  const list = view.list;
  stopHeldVoiceNotes();
  for (const row of view.rows) forgetRow(row);
  view.rows = [];
  view.records = [];
  view.heights = [];
  view.positions = null;
  view.start = 0;
  view.end = 0;
  view.parked.clear();
  view.follow = true;
  view.anchor = null;
  view.spacers = [-1, -1];
  view.drift = 0;
  view.list = null;
  if (list) {
    list.style.paddingTop = '';
    list.style.paddingBottom = '';
    delete list.dataset.messageCount;
  }
}

// The model belongs to one list element and one conversation; a list emptied
// by someone else, or a message of another conversation, starts it afresh
// (rows of a conversation left behind go).
function openModel(list, ctx) {
  if (view.list === list && view.ctx === ctx && isOpenModel()) return;
  const old = view.list;
  closeModel();
  if (old === list) list.replaceChildren();
  else for (const row of [...list.children]) if (row.classList.contains('message-row')) row.remove();
  view.list = list;
  view.ctx = ctx;
  list.dataset.messageCount = '0';
  watchForeignClear(list);
}

// Whether the list still holds what the model drew (nobody emptied it).
function isOpenModel() {
  const list = view.list;
  if (!list || !list.isConnected) return false;
  return view.rows.length ? view.rows[0].parentNode === list && view.rows[view.rows.length - 1].parentNode === list : list.children.length === 0 || view.records.length === 0;
}

function indexOf(id) {
  if (!isOpenModel()) return -1;
  if (!view.positions) {
    view.positions = new Map();
    view.records.forEach((m, i) => view.positions.set(str(m.id), i));
  }
  const i = view.positions.get(id);
  return i === undefined ? -1 : i;
}

function drawnRow(id) {
  const i = indexOf(id);
  return i >= view.start && i < view.end ? view.rows[i - view.start] : null;
}

// ------------------------------------------------------------- drawing rows

// Encrypted rows drawn in one task are handed to the decryption together,
// after the drawing task, in one timer rather than one per row.
let rowDecrypts = [];
function queueRowDecrypt(id, text, isEdited) {
  if (!rowDecrypts.length) {
    setTimeout(() => {
      const batch = rowDecrypts;
      rowDecrypts = [];
      for (const [i, t, e] of batch) callFeature('decryptMessageDOMAsync', i, t, e);
    }, 0);
  }
  rowDecrypts.push([id, text, isEdited]);
}

// Rows change height after they are drawn (images, players, decrypted
// texts, reactions, an edit box): measured again, the spacers sized anew for
// the new estimate, and the reader's place held.
let sizeWatch = null;
function watchSize(row) {
  if (typeof ResizeObserver !== 'function') return;
  if (!sizeWatch) {
    sizeWatch = new ResizeObserver(() => {
      if (!isOpenModel()) return;
      refit();
      // New rows are not drawn from inside the observer's callback.
      scheduleLayout();
    });
  }
  sizeWatch.observe(row);
}

// The author's colour, validated, as the row's own custom property (the
// name, role tag and letter avatar take it from there).
function finishRow(row, msg, info) {
  rowRecords.set(row, msg);
  if (info.color !== DEFAULT_COLOR) row.style.setProperty('--msg-color', info.color);
  if (info.lazy) observeLazyMedia(row);
  if (info.encrypted) {
    const { id, text, isEdited } = msg;
    queueRowDecrypt(id, text, isEdited);
  }
  watchSize(row);
}

function forgetRow(row) {
  if (sizeWatch) sizeWatch.unobserve(row);
  forgetLazyMedia(row);
}

// The rows of messages [from, to), in order: built as one markup string and
// parsed once; a row kept with an edit in progress comes back as it was.
function buildRows(from, to, env) {
  const parts = [];
  let html = '';
  for (let i = from; i < to; i++) {
    const msg = view.records[i];
    const kept = view.parked.get(str(msg.id));
    if (kept && rowRecords.get(kept) === msg) {
      view.parked.delete(str(msg.id));
      parts.push([msg, kept]);
      continue;
    }
    const info = messageRowHTML(msg, env);
    html += info.html;
    parts.push([msg, info]);
  }
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  let next = tpl.content.firstElementChild;
  const rows = [];
  for (const [msg, part] of parts) {
    let row = part;
    if (part instanceof Element) {
      watchSize(part);
    } else {
      row = next;
      next = next.nextElementSibling;
      finishRow(row, msg, part);
    }
    rows.push(row);
  }
  return rows;
}

function dropRow(row) {
  forgetRow(row);
  const msg = rowRecords.get(row);
  if (msg && msg.voiceNote) holdRowVoiceNote(row, str(msg.id));
  if (msg && row.querySelector('.message-edit-box')) view.parked.set(str(msg.id), row);
  row.remove();
}

// Reads the height of every drawn row: from its top to the next row's top,
// so that margins count. Answers whether any changed.
function measureDrawn() {
  const rows = view.rows;
  if (!rows.length) return false;
  const tops = rows.map((r) => r.getBoundingClientRect().top);
  const last = rows[rows.length - 1];
  tops.push(last.getBoundingClientRect().bottom + (parseFloat(getComputedStyle(last).marginBottom) || 0));
  let changed = false;
  for (let k = 0; k < rows.length; k++) {
    const h = tops[k + 1] - tops[k];
    if (h > 0 && Math.abs(h - view.heights[view.start + k]) >= 0.5) {
      view.heights[view.start + k] = h;
      changed = true;
    }
  }
  return changed;
}

// Sizes the spacers for the rows they stand for. Answers whether either changed.
function sizeSpacers(est = estimateOf(view.heights)) {
  if (!view.list) return false;
  const above = spacerAbove(sumHeights(view.heights, est, 0, view.start), view.drift, view.start);
  view.drift = above.drift;
  const { top } = above;
  const bottom = sumHeights(view.heights, est, view.end, view.records.length);
  const { style } = view.list;
  if (view.spacers[0] === top && view.spacers[1] === bottom && style.paddingTop !== '') return false;
  view.spacers = [top, bottom];
  style.paddingTop = `${top}px`;
  style.paddingBottom = `${bottom}px`;
  return true;
}

// A benchmark may follow the reader's place through every pass: a function
// at globalThis.chorviaPlaceTrace gets each pass's name and the place.
function trace(what) {
  const hook = globalThis.chorviaPlaceTrace;
  if (typeof hook !== 'function') return;
  const box = container();
  const seen = box && view.rows.length ? seenRow(box) : null;
  const a = view.anchor;
  const idOf = (row) => (rowRecords.get(row) || {}).id;
  hook(what, {
    scrollTop: box && box.scrollTop, spacer: view.spacers[0], drift: view.drift, start: view.start, end: view.end, follow: view.follow,
    anchor: a ? `${idOf(a.row)}@${Math.round(a.offset)}` : null, seen: seen ? `${idOf(seen.row)}@${Math.round(seen.offset)}` : null,
  });
}

// Brings the model in line with the page after rows changed height: every
// drawn row measured, the spacers sized for the estimate that follows, and
// the reader's row back where it stood (where the reader's scroll since
// moved it, when `scrolled` gives the scroll the reader left). Nothing moves
// when nothing changed (a scroll under way is left alone).
function refit(box = container(), scrolled = null) {
  trace('refit<');
  const measured = measureDrawn();
  if (sizeSpacers() || measured) holdPlace(box, false, scrolled);
  trace('refit>');
}

// Draws rows [start, end) and nothing else: rows kept where the old window
// overlaps, the others built or dropped. A short list is drawn whole.
function setRange(from, to) {
  const whole = view.records.length <= WHOLE_LIST_ROWS;
  const start = whole ? 0 : from;
  const end = whole ? view.records.length : to;
  measureDrawn();
  // Rows carry the conversation the list was opened for.
  const env = { ...renderEnv(), ctx: view.ctx };
  const old = { start: view.start, end: view.end };
  let built;
  if (end <= old.start || start >= old.end || old.start >= old.end) {
    for (const row of view.rows) dropRow(row);
    view.rows = buildRows(start, end, env);
    view.list.append(...view.rows);
    built = view.rows;
  } else {
    const keep = view.rows.slice(Math.max(0, start - old.start), Math.max(0, Math.min(end, old.end) - old.start));
    for (const row of view.rows.slice(0, Math.max(0, start - old.start))) dropRow(row);
    for (const row of view.rows.slice(Math.max(0, end - old.start))) dropRow(row);
    const head = start < old.start ? buildRows(start, old.start, env) : [];
    const tail = end > old.end ? buildRows(old.end, end, env) : [];
    if (head.length) view.list.prepend(...head);
    if (tail.length) view.list.append(...tail);
    view.rows = [...head, ...keep, ...tail];
    built = head.concat(tail);
  }
  // Notes that played on while their rows were away come back once the rows
  // stand in the page (moved between documents, a player starts over).
  for (const row of built) {
    const msg = rowRecords.get(row);
    if (msg && msg.voiceNote) restoreRowVoiceNote(row, str(msg.id));
  }
  view.start = start;
  view.end = end;
  sizeSpacers();
  measureDrawn();
  sizeSpacers();
}

// ------------------------------------------------------- the reader's place

function atBottom(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= BOTTOM_SLACK_PX;
}

// The drawn row the reader sees at the top of the viewport, its message's
// place in the list and how far it stands from the top, or null when the
// viewport shows no drawn row.
function seenRow(box) {
  const top = box.getBoundingClientRect().top;
  const k = firstShown(view.rows.length, (i) => view.rows[i].getBoundingClientRect(), top, box.clientHeight);
  if (k < 0) return null;
  const row = view.rows[k];
  return { row, index: view.start + k, offset: row.getBoundingClientRect().top - top, scrollTop: box.scrollTop };
}

// Notes where the reader is: at the bottom, or the first row showing, how
// far it stands from the top of the viewport and where the scroll stands.
// Rows that changed height since they were last measured are dealt with
// first (a scroll event can come in the frame where a row above grew, before
// the resize is reported): the reader's row is put back where the scroll
// alone moves it, so that the height change is not taken as the reader's
// place. The scroll is read before: spacers sized anew may leave the list
// shorter than the scroll stands, and the scroll the browser then pulls back
// is no reader's.
function notePlace(box = container()) {
  if (!box || !isOpenModel() || box.clientHeight === 0) return;
  if (!view.follow && view.anchor) refit(box, box.scrollTop);
  view.follow = atBottom(box);
  view.anchor = seenRow(box);
}

// Puts the reader back where they were noted: by the spacer above where it
// can, so that a scroll under way (a wheel step, animated by the browser,
// which a script's scroll does not adjust) goes on undisturbed; by the
// scroll when `byScroll` or when the spacer cannot. `scrolled`, the scroll
// the reader's hand alone left (read at a scroll event): the row goes where
// that scroll puts it; else where it stood (the scroll the browser clamped
// as rows were drawn or dropped, or spacers shrank, is no reader's).
function holdPlace(box = container(), byScroll = false, scrolled = null) {
  if (!box || !isOpenModel() || box.clientHeight === 0) return;
  if (view.follow) {
    box.scrollTop = box.scrollHeight;
    return;
  }
  const a = view.anchor;
  if (!a || !a.row.isConnected) return;
  const viewTop = box.getBoundingClientRect().top;
  const top = a.row.getBoundingClientRect().top - viewTop;
  const delta = scrolled === null ? top - a.offset : placeDelta(top, a.offset, a.scrollTop, scrolled);
  if (Math.abs(delta) < 0.5) {
    view.anchor = { ...a, offset: top, scrollTop: box.scrollTop };
    return;
  }
  const shift = byScroll ? { spacer: view.spacers[0], scroll: delta } : placeShift(view.spacers[0], view.start, delta);
  if (shift.spacer !== view.spacers[0]) {
    view.drift += shift.spacer - view.spacers[0];
    view.spacers[0] = shift.spacer;
    view.list.style.paddingTop = `${shift.spacer}px`;
  }
  if (shift.scroll) box.scrollTop += shift.scroll;
  // The scroll this moved is no reader's.
  view.anchor = { ...a, offset: a.row.getBoundingClientRect().top - viewTop, scrollTop: box.scrollTop };
}

// Once the scroll has come to rest, the spacer above is sized for the rows
// above again and the scroll takes the difference.
function settleDrift() {
  trace('settle');
  const box = container();
  if (!view.drift || !box || !isOpenModel() || box.clientHeight === 0) return;
  notePlace(box);
  view.drift = 0;
  if (sizeSpacers()) holdPlace(box, true);
}

// The part of the list the viewport shows, in the pixels of the rows'
// heights (the spacer's drift taken out).
function viewportBand(box) {
  const top = box.getBoundingClientRect().top - view.list.getBoundingClientRect().top - view.drift;
  return { top, bottom: top + box.clientHeight };
}

// Moves the window so that it covers the viewport with room to spare. The
// row the reader sees stays drawn and keeps its place; without a drawn row
// in view (a long jump of the scroll bar), the row the estimate puts at the
// top of the viewport takes that place while measured rows change the
// estimate.
function layout() {
  const box = container();
  if (!box || !isOpenModel() || box.clientHeight === 0) return;
  trace('layout');
  // Rows changed since the last frame are measured before the window moves.
  refit(box);
  for (let pass = 0; pass < 4; pass++) {
    const est = estimateOf(view.heights);
    const { top, bottom } = viewportBand(box);
    if (rangeCovers(view.heights, est, view.start, view.end, top, bottom, OVERSCAN_PX / 2)) return;
    const seen = view.follow ? null : seenRow(box);
    let r;
    if (view.follow) r = tailRange(view.heights, est, box.clientHeight + OVERSCAN_PX);
    else if (seen) r = rangeKeeping(view.heights, est, seen.index, seen.offset, box.clientHeight, OVERSCAN_PX);
    else r = rangeCovering(view.heights, est, top, bottom, OVERSCAN_PX);
    if (r.start === view.start && r.end === view.end) return;
    let k = -1;
    let offset = 0;
    if (seen) {
      view.anchor = seen;
    } else if (!view.follow) {
      k = rangeCovering(view.heights, est, top, top).start;
      offset = sumHeights(view.heights, est, 0, k) - top;
    }
    trace(`window ${r.start}-${r.end}`);
    setRange(r.start, r.end);
    if (k >= view.start && k < view.end) view.anchor = { row: view.rows[k - view.start], offset, scrollTop: box.scrollTop };
    trace('drawn');
    holdPlace(box);
    trace('held');
  }
}

const scheduleLayout = onNextFrame(layout);

// Engines without the scroll's end event take a pause in scrolling for it.
const SCROLL_REST_MS = 200;
const hasScrollEnd = typeof window !== 'undefined' && 'onscrollend' in window;
let restTimer = 0;

function onScroll() {
  trace('scroll');
  notePlace();
  trace('noted');
  scheduleLayout();
  if (!hasScrollEnd && view.drift) {
    clearTimeout(restTimer);
    restTimer = setTimeout(settleDrift, SCROLL_REST_MS);
  }
}

let watching = false;

// The window follows the scroll and the size of the viewport.
export function watchMessageList() {
  if (watching) return;
  const box = container();
  if (!box) return;
  watching = true;
  box.addEventListener('scroll', onScroll, { passive: true });
  box.addEventListener('scrollend', settleDrift, { passive: true });
  window.addEventListener('resize', scheduleLayout);
}

// ------------------------------------------------------------------ drawing

// Adds messages at the end of the list, each only when it belongs to the open
// conversation; a message drawn again replaces its earlier entry, at the end.
// Rows are drawn only where the window stands.
export function renderMessages(messages) {
  const list = $id('messages-list');
  if (!list || !Array.isArray(messages) || messages.length === 0) return;
  const env = renderEnv();
  const batch = [];
  const ids = new Map();
  for (const msg of messages) {
    if (!msg || !doesMessageMatchActiveContext(msg)) continue;
    if (isBotMessage(msg)) msg.text = cleanChorbotDisplay(msg.text);
    const id = str(msg.id);
    if (ids.has(id)) batch[ids.get(id)] = null;
    ids.set(id, batch.length);
    batch.push(msg);
  }
  if (ids.size === 0) return;
  openModel(list, env.ctx);
  const box = container();
  if (box && view.rows.length) notePlace(box);
  if (view.records.length) dropRecords(new Set(ids.keys()));
  const wasAtEnd = view.end === view.records.length;
  for (const msg of batch) {
    if (!msg) continue;
    if (view.positions) view.positions.set(str(msg.id), view.records.length);
    view.records.push(msg);
    view.heights.push(0);
  }
  list.dataset.messageCount = String(view.records.length);
  const est = estimateOf(view.heights);
  if (view.follow || !view.rows.length) {
    const r = tailRange(view.heights, est, (box ? box.clientHeight : 0) + OVERSCAN_PX);
    setRange(r.start, r.end);
  } else {
    // Rows arriving just below a drawn end are drawn with it.
    setRange(view.start, wasAtEnd && view.records.length - view.end <= 20 ? view.records.length : view.end);
  }
  holdPlace(box);
  scheduleLayout();
}

// Takes messages out of the list (and their rows out of the window).
// Answers whether any was there.
function dropRecords(idSet) {
  const records = [];
  const heights = [];
  const rows = [];
  let keptBefore = 0;
  view.records.forEach((m, i) => {
    const gone = idSet.has(str(m.id));
    if (gone) stopRowVoiceNote(str(m.id));
    if (i >= view.start && i < view.end) {
      const row = view.rows[i - view.start];
      if (gone) {
        forgetRow(row);
        row.remove();
      } else {
        rows.push(row);
      }
    }
    if (gone) return;
    if (i < view.start) keptBefore += 1;
    records.push(m);
    heights.push(view.heights[i]);
  });
  if (records.length === view.records.length) return false;
  view.records = records;
  view.heights = heights;
  view.positions = null;
  view.rows = rows;
  view.start = keptBefore;
  view.end = keptBefore + rows.length;
  if (view.list) view.list.dataset.messageCount = String(records.length);
  return true;
}

// Draws every row (for measuring the worst case; the window shrinks again on the next scroll).
export function drawAllRows() {
  if (isOpenModel()) setRange(0, view.records.length);
}

// The row of a message of the open list, drawn now (and the window moved
// there, the row in the middle of the view) when it was not; null when the
// message is not in the list.
export function ensureMessageRowDrawn(msgId) {
  const id = str(msgId);
  const row = drawnRow(id);
  if (row) return row;
  const i = indexOf(id);
  if (i < 0) return null;
  const box = container();
  const height = box ? box.clientHeight : 0;
  const r = rangeAround(view.heights, estimateOf(view.heights), i, height + 2 * OVERSCAN_PX);
  setRange(r.start, r.end);
  const drawn = drawnRow(id);
  if (box && drawn && height) {
    const b = box.getBoundingClientRect();
    const t = drawn.getBoundingClientRect();
    box.scrollTop += t.top - b.top - Math.max(0, (height - t.height) / 2);
    view.follow = false;
    view.anchor = { row: drawn, offset: drawn.getBoundingClientRect().top - b.top, scrollTop: box.scrollTop };
  }
  scheduleLayout();
  return drawn;
}

// The rows of a list with the given class that stand within `margin` pixels
// of the visible part of its scroll box, found by a binary search over the
// rows (they stand in order). The thread panel draws its replies this way.
export const EAGER_ROWS = 60;
export function classedRowsNearView(list, box, className, margin = 800) {
  if (!list || !box || !list.getElementsByClassName(className).length) return [];
  const viewRect = box.getBoundingClientRect();
  const top = viewRect.top - margin;
  const bottom = viewRect.bottom + margin;
  const rows = list.children;
  let lo = 0;
  let hi = rows.length - 1;
  let first = rows.length;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid].getBoundingClientRect().bottom >= top) {
      first = mid;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  const found = [];
  for (let i = first; i < rows.length; i++) {
    const row = rows[i];
    if (row.getBoundingClientRect().top > bottom) break;
    if (row.classList.contains(className)) found.push(row);
  }
  return found;
}

export function renderMessage(msg) {
  renderMessages([msg]);
}

// Whether the reader sees the newest message (at the bottom of the list).
export function isReaderAtBottom() {
  const box = container();
  if (!box || !isOpenModel() || box.clientHeight === 0) return true;
  return view.end === view.records.length && atBottom(box);
}

export function scrollToBottom() {
  const box = container();
  if (!box) return;
  view.follow = true;
  if (isOpenModel() && view.end < view.records.length) {
    const r = tailRange(view.heights, estimateOf(view.heights), box.clientHeight + OVERSCAN_PX);
    setRange(r.start, r.end);
  }
  box.scrollTop = box.scrollHeight;
}

// The cached messages of a conversation that just opened.
export function renderChannelMessages(messages) {
  renderMessages(Array.isArray(messages) ? messages : []);
  scrollToBottom();
}

// ---------------------------------------------------------- in-place updates

// The drawn row of a message in the open list, or null.
export function messageRowOf(msgId) {
  return drawnRow(str(msgId));
}

// The record of a message in the open list (drawn or not), or null.
export function messageRecordOf(msgId) {
  const i = indexOf(str(msgId));
  return i < 0 ? null : view.records[i];
}

// The encryption feature hands over the plain text of a message it
// decrypted; editing starts from it. Answers whether the message is in the list.
export function setDecryptedRowText(msgId, text) {
  const rec = messageRecordOf(msgId);
  if (!rec || typeof text !== 'string') return false;
  plainTexts.set(rec, text);
  return true;
}

export function clearDecryptedRowText(msgId) {
  const rec = messageRecordOf(msgId);
  if (rec) plainTexts.delete(rec);
}

export function decryptedRowText(msgId) {
  const rec = messageRecordOf(msgId);
  const text = rec ? plainTexts.get(rec) : undefined;
  return typeof text === 'string' ? text : null;
}

export function applyMessageEditInDOM(msgId, newText) {
  const rec = messageRecordOf(msgId);
  if (!rec) return;
  const text = typeof newText === 'string' ? newText : '';
  rec.text = text;
  rec.isEdited = true;
  plainTexts.delete(rec);
  const row = messageRowOf(msgId);
  if (!row) return;
  const content = document.getElementById(`msg-content-${msgId}`);
  if (!content || !row.contains(content)) return;
  content.innerHTML = contentHTML(text, true);
  content.setAttribute('data-raw-e2ee', text.startsWith(E2EE_PREFIX) ? text : '');
  // An edit may turn a plain text into an encrypted one or back.
  const header = row.querySelector('.message-header');
  if (header) {
    const old = header.querySelector('.message-e2ee-badge');
    if (old) old.remove();
    const badge = encryptionBadgeHTML(text);
    const time = header.querySelector('.message-time');
    if (badge && time) time.insertAdjacentHTML('afterend', badge);
  }
  if (text.startsWith(E2EE_PREFIX)) queueRowDecrypt(msgId, text, true);
}

// A drawn row fades out, then leaves with its message; an undrawn message
// leaves at once. The reader's place holds either way.
export function applyMessageDeleteInDOM(msgId) {
  const id = str(msgId);
  const rec = messageRecordOf(id);
  if (!rec) return;
  const leave = () => {
    const box = container();
    if (box && view.rows.length) notePlace(box);
    const i = indexOf(id);
    if (i < 0 || view.records[i] !== rec || !dropRecords(new Set([id]))) return;
    sizeSpacers();
    holdPlace(box);
    scheduleLayout();
  };
  const row = messageRowOf(id);
  if (!row) {
    leave();
    return;
  }
  row.style.transition = 'opacity 0.2s, transform 0.2s';
  row.style.opacity = '0';
  row.style.transform = 'scale(0.95)';
  row.removeAttribute('id');
  setTimeout(leave, 200);
}

export function applyMessageReactionsInDOM(msgId, reactions) {
  const rec = messageRecordOf(msgId);
  if (!rec) return;
  rec.reactions = reactions;
  const row = messageRowOf(msgId);
  const box = row && row.getElementsByClassName('message-reactions')[0];
  if (box) box.innerHTML = renderReactionsHTML(str(msgId), reactions);
}

provideFeature('renderMessage', renderMessage);
provideFeature('renderMessages', renderMessages);
provideFeature('renderChannelMessages', renderChannelMessages);
provideFeature('scrollToBottom', scrollToBottom);
provideFeature('formatChatMarkdown', formatChatMarkdown);
provideFeature('buildRichMediaEmbedsHTML', buildRichMediaEmbedsHTML);
provideFeature('renderReactionsHTML', renderReactionsHTML);
provideFeature('applyMessageEditInDOM', applyMessageEditInDOM);
provideFeature('applyMessageDeleteInDOM', applyMessageDeleteInDOM);
provideFeature('applyMessageReactionsInDOM', applyMessageReactionsInDOM);
provideFeature('ensureMessageRowDrawn', ensureMessageRowDrawn);
provideFeature('setDecryptedRowText', setDecryptedRowText);
