import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  estimateOf, sumHeights, rangeCovering, rangeCovers, rangeKeeping, rangeAround, tailRange, firstShown, spacerAbove, placeShift,
  placeDelta,
} from '../../web/src/messaging/row-window.js';

// Ten rows of 100 px, the fourth and fifth never drawn (estimate 50).
const H = [100, 100, 100, 0, 0, 100, 100, 100, 100, 100];
const EST = 50;

test('estimateOf: the mean of measured heights, else the fallback', () => {
  const cases = [
    [[], 72, 72],
    [[0, 0], 60, 60],
    [[100, 0, 50], 72, 75],
  ];
  for (const [heights, fallback, want] of cases) assert.equal(estimateOf(heights, fallback), want, JSON.stringify(heights));
});

test('sumHeights: measured rows count as measured, the others as the estimate', () => {
  const cases = [
    [0, 0, 0],
    [0, 3, 300],
    [0, 5, 400],
    [3, 5, 100],
    [0, 10, 900],
    [8, 20, 200],
  ];
  for (const [from, to, want] of cases) assert.equal(sumHeights(H, EST, from, to), want, `${from}..${to}`);
});

test('rangeCovering: the rows a band touches, widened by the margin', () => {
  const cases = [
    // top, bottom, margin -> start, end
    [0, 150, 0, 0, 2],
    [100, 199, 0, 1, 2],
    [310, 360, 0, 3, 5],
    [250, 450, 100, 1, 7],
    [750, 950, 0, 8, 10],
    [-500, -100, 0, 0, 1],
    [5000, 6000, 0, 9, 10],
    [0, 900, 500, 0, 10],
  ];
  for (const [top, bottom, margin, start, end] of cases) {
    assert.deepEqual(rangeCovering(H, EST, top, bottom, margin), { start, end }, `${top}..${bottom} ±${margin}`);
  }
  assert.deepEqual(rangeCovering([], EST, 0, 100), { start: 0, end: 0 });
});

test('rangeCovers: a window is kept while the viewport keeps the slack inside it', () => {
  const cases = [
    // start, end, top, bottom, slack -> covers
    [0, 4, 0, 300, 0, true],
    [0, 4, 0, 350, 0, true],
    [0, 4, 0, 351, 0, false],
    [2, 6, 250, 350, 0, true],
    [2, 6, 250, 350, 60, false],
    [7, 10, 700, 900, 100, true],
    [7, 10, 640, 900, 100, false],
    [3, 3, 300, 350, 0, false],
  ];
  for (const [start, end, top, bottom, slack, want] of cases) {
    assert.equal(rangeCovers(H, EST, start, end, top, bottom, slack), want, `[${start},${end}) over ${top}..${bottom} slack ${slack}`);
  }
  assert.equal(rangeCovers([], EST, 0, 0, 0, 100), true);
});

test('rangeAround and tailRange: a jump centres its row, the bottom takes the newest', () => {
  assert.deepEqual(rangeAround(H, EST, 0, 300), { start: 0, end: 2 });
  assert.deepEqual(rangeAround(H, EST, 6, 300), { start: 5, end: 8 });
  assert.deepEqual(rangeAround(H, EST, 9, 10000), { start: 0, end: 10 });
  // A row far taller than the span is still drawn.
  assert.deepEqual(rangeAround([100, 5000, 100], EST, 1, 200), { start: 1, end: 2 });
  assert.deepEqual(tailRange(H, EST, 250), { start: 7, end: 10 });
  assert.deepEqual(tailRange(H, EST, 0), { start: 9, end: 10 });
  assert.deepEqual(tailRange(H, EST, 10000), { start: 0, end: 10 });
  assert.deepEqual(tailRange([], EST, 100), { start: 0, end: 0 });
});

test('rangeKeeping: the window stands around the row the reader sees, not where the band was estimated', () => {
  const cases = [
    // keep, offset, height, margin -> start, end
    // The row 10 px down: the one above shows too.
    [3, 10, 50, 0, 2, 4],
    [3, -10, 100, 0, 3, 6],
    [0, 0, 150, 0, 0, 2],
    [6, 0, 200, 100, 5, 9],
    [9, 50, 300, 0, 8, 10],
    // Out of the list: the nearest row.
    [99, 0, 100, 0, 9, 10],
  ];
  for (const [keep, offset, height, margin, start, end] of cases) {
    assert.deepEqual(rangeKeeping(H, EST, keep, offset, height, margin), { start, end }, `row ${keep} at ${offset}, ${height} px ±${margin}`);
  }
  assert.deepEqual(rangeKeeping([], EST, 0, 0, 100, 0), { start: 0, end: 0 });
});

test('firstShown: the first drawn row in the viewport, none over a spacer', () => {
  // Rows of 100 px with 16 px gaps, the first at 50.
  const boxes = Array.from({ length: 8 }, (_, i) => ({ top: 50 + i * 116, bottom: 150 + i * 116 }));
  const boxOf = (i) => boxes[i];
  const cases = [
    // viewTop, height -> index
    [0, 400, 0],
    [149, 400, 0],
    [150, 400, 1],
    // The top in a gap: the row below it.
    [155, 400, 1],
    [900, 400, 7],
    // Above the rows, the view not reaching the first: none.
    [-500, 400, -1],
    // Below every row: none.
    [2000, 400, -1],
  ];
  for (const [viewTop, height, want] of cases) assert.equal(firstShown(boxes.length, boxOf, viewTop, height), want, `view at ${viewTop}`);
  assert.equal(firstShown(0, boxOf, 0, 400), -1);
});

test('spacerAbove and placeShift: the spacer above takes a change of the rows above it, the scroll only when it cannot', () => {
  const spacers = [
    // model, drift, start -> top, drift
    [1000, 0, 10, 1000, 0],
    [1000, -300, 10, 700, -300],
    [1000, 250, 10, 1250, 250],
    // Never below nothing.
    [1000, -1500, 10, 0, -1000],
    // Without rows above, no spacer and no drift.
    [0, 400, 0, 0, 0],
  ];
  for (const [model, drift, start, top, d] of spacers) assert.deepEqual(spacerAbove(model, drift, start), { top, drift: d }, `${model}${drift >= 0 ? '+' : ''}${drift} from ${start}`);
  const shifts = [
    // spacer, start, delta -> spacer, scroll
    [1000, 10, 300, 700, 0],
    [1000, 10, -300, 1300, 0],
    [200, 10, 300, 200, 300],
    [0, 0, 120, 0, 120],
    [500, 0, 120, 500, 120],
  ];
  for (const [spacer, start, delta, want, scroll] of shifts) assert.deepEqual(placeShift(spacer, start, delta), { spacer: want, scroll }, `${spacer} from ${start} by ${delta}`);
});

test('placeDelta: what moved the reader\'s row beyond the scroll since it was noted', () => {
  const cases = [
    // top now, offset noted, scroll noted, scroll now -> delta
    // Nothing moved.
    [-40, -40, 5000, 5000, 0],
    // A wheel step up: the row goes down by the step, no more.
    [120, -40, 5000, 4840, 0],
    // The same step while a row above grew by 225 px: those pixels to take back.
    [345, -40, 5000, 4840, 225],
    // A row above shrank with the scroll at rest.
    [-100, -40, 5000, 5000, -60],
  ];
  for (const [top, offset, noted, scroll, want] of cases) assert.equal(placeDelta(top, offset, noted, scroll), want, `${top} noted ${offset} at ${noted}, scroll ${scroll}`);
});
