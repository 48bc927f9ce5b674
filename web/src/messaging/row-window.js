// Rules of the windowed message list: which rows stand drawn around the
// viewport, and how tall the rows above and below them are. Heights are the
// measured heights of rows drawn before (0 for a row never drawn, which
// counts as the estimate). Positions are in pixels from the top of the list.
// Pure functions; importable without a document.

// How far beyond the viewport rows are drawn, on each side.
export const OVERSCAN_PX = 600;
// The height of a row never drawn while no row has been measured.
export const FALLBACK_ROW_PX = 72;

const at = (heights, i, est) => (heights[i] > 0 ? heights[i] : est);

// The estimate for rows never drawn: the mean measured height, else the fallback.
export function estimateOf(heights, fallback = FALLBACK_ROW_PX) {
  let sum = 0;
  let n = 0;
  for (const h of heights) {
    if (h > 0) {
      sum += h;
      n += 1;
    }
  }
  return n ? sum / n : fallback;
}

// The height of rows [from, to).
export function sumHeights(heights, est, from, to) {
  let y = 0;
  for (let i = Math.max(0, from); i < to && i < heights.length; i++) y += at(heights, i, est);
  return y;
}

// The rows [start, end) that cover the band [top, bottom] widened by
// `margin` on each side; at least one row when there is any.
export function rangeCovering(heights, est, top, bottom, margin = 0) {
  const n = heights.length;
  if (!n) return { start: 0, end: 0 };
  const from = top - margin;
  const to = bottom + margin;
  let y = 0;
  let i = 0;
  while (i < n - 1 && y + at(heights, i, est) <= from) {
    y += at(heights, i, est);
    i += 1;
  }
  const start = i;
  while (i < n && (i === start || y < to)) {
    y += at(heights, i, est);
    i += 1;
  }
  return { start, end: i };
}

// Whether drawn rows [start, end) still cover the band [top, bottom] with
// `slack` pixels to spare on each side (or reach the list's end there).
export function rangeCovers(heights, est, start, end, top, bottom, slack = 0) {
  const n = heights.length;
  if (!n) return true;
  if (start >= end) return false;
  const above = sumHeights(heights, est, 0, start);
  const below = above + sumHeights(heights, est, start, end);
  return (start === 0 || above <= top - slack) && (end >= n || below >= bottom + slack);
}

// The rows covering a viewport `height` pixels tall, widened by `margin`,
// placed by the row the reader sees there: row `keep`, its top `offset`
// pixels below the top of the viewport. The row itself is always among them.
export function rangeKeeping(heights, est, keep, offset, height, margin) {
  const n = heights.length;
  if (!n) return { start: 0, end: 0 };
  const k = Math.min(Math.max(0, keep), n - 1);
  const top = sumHeights(heights, est, 0, k) - offset;
  const r = rangeCovering(heights, est, top, top + height, margin);
  return { start: Math.min(r.start, k), end: Math.max(r.end, k + 1) };
}

// The first of `count` drawn rows, boxOf(i) giving row i's { top, bottom }
// (rows in order), that shows in the viewport [viewTop, viewTop + height):
// the row the reader sees at the top of the view; -1 when no drawn row
// shows (the view stands over a spacer).
export function firstShown(count, boxOf, viewTop, height) {
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (boxOf(mid).bottom > viewTop) hi = mid;
    else lo = mid + 1;
  }
  return lo < count && boxOf(lo).top < viewTop + height ? lo : -1;
}

// The spacer above the drawn rows: the rows above (`model` pixels by the
// heights) and the drift, the pixels the spacer has taken or given to hold
// the reader's place. Without rows above there is no drift; the spacer is
// never negative. Answers { top, drift }.
export function spacerAbove(model, drift, start) {
  if (start <= 0) return { top: 0, drift: 0 };
  const d = model + drift < 0 ? -model : drift;
  return { top: model + d, drift: d };
}

// How far the reader's row, seen `offset` pixels below the top of the view
// when the scroll stood at `notedScroll`, stands now (`top` pixels below the
// top of the view, the scroll at `scroll`) from where the scroll alone puts
// it: the pixels a change of height above it moved it by.
export function placeDelta(top, offset, notedScroll, scroll) {
  return top - (offset - (scroll - notedScroll));
}

// How the reader's row, moved `delta` pixels down by a change above it, is
// put back: the spacer above gives the pixels up where it can (the scroll,
// which may be animating a wheel step the page cannot adjust, is left
// alone); else the scroll follows. Answers { spacer, scroll }: the new
// spacer height and the pixels to scroll by.
export function placeShift(spacer, start, delta) {
  if (start > 0 && spacer - delta >= 0) return { spacer: spacer - delta, scroll: 0 };
  return { spacer, scroll: delta };
}

// The rows around row `index` filling `span` pixels, the row in the middle.
export function rangeAround(heights, est, index, span) {
  const n = heights.length;
  if (!n) return { start: 0, end: 0 };
  const i = Math.min(Math.max(0, index), n - 1);
  const mid = sumHeights(heights, est, 0, i) + at(heights, i, est) / 2;
  const r = rangeCovering(heights, est, mid - span / 2, mid + span / 2);
  return { start: Math.min(r.start, i), end: Math.max(r.end, i + 1) };
}

// The newest rows filling `span` pixels.
export function tailRange(heights, est, span) {
  const n = heights.length;
  let i = n;
  let y = 0;
  while (i > 0 && (i === n || y < span)) {
    i -= 1;
    y += at(heights, i, est);
  }
  return { start: i, end: n };
}
