// The activities launcher of the call stage: the button `stage-activities-btn`
// and its popover `activities-launcher-popover`, which holds one card per
// shared activity. Each activity module adds its own card:
//
//   addActivityCard({
//     id: 'stage-example-btn',        // element id of the card (a <button>)
//     icon: '🎲', title: 'Example', description: 'One line under the title',
//     order: 30,                      // cards are kept sorted by order, then by insertion
//     onOpen: (card, event) => {},    // the card was clicked (the popover closes by itself)
//     isActive: () => false,          // optional: the activity runs (lights the button)
//   });
//
// The popover closes on its close button, on a click outside it and its
// button, and after any card is clicked; the button is shown only in a call
// and carries the class "active" while any activity runs.
import { state } from '../core/state.js';
import { $id, setShown } from '../core/dom.js';
import { callFeature } from '../core/hooks.js';

const cards = [];
let cardSeq = 0;
let wired = false;
let refreshTimer = null;

const CARD_REFRESH_DELAY_MS = 80;

export const isShownInline = (el) => !!el && el.style.display !== 'none' && getComputedStyle(el).display !== 'none';

export function isActivitiesPopoverOpen() {
  return isShownInline($id('activities-launcher-popover'));
}

export function closeActivitiesPopover() {
  const pop = $id('activities-launcher-popover');
  if (!pop || pop.style.display === 'none') return;
  setShown(pop, false);
  callFeature('syncNativeCoBrowseOverlay');
}

export function openActivitiesPopover() {
  const pop = $id('activities-launcher-popover');
  if (!pop || !state.currentVoiceChannel) return;
  setShown($id('soundboard-popover'), false);
  setShown(pop, true, 'flex');
  callFeature('syncNativeCoBrowseOverlay');
}

export function toggleActivitiesPopover() {
  if (isActivitiesPopoverOpen()) closeActivitiesPopover();
  else openActivitiesPopover();
}

function cardElement({ id, icon, title, description }) {
  const card = document.createElement('button');
  card.type = 'button';
  card.id = id;
  card.className = 'activity-launch-card';
  const parts = [
    ['activity-launch-card-icon', icon],
    ['activity-launch-card-title', title],
    ['activity-launch-card-desc', description],
  ];
  for (const [cls, text] of parts) {
    if (!text) continue;
    const span = document.createElement('span');
    span.className = cls;
    span.textContent = String(text);
    card.appendChild(span);
  }
  return card;
}

function placeCards() {
  const list = $id('activities-launcher-cards');
  if (!list) return;
  const sorted = [...cards].sort((a, b) => a.order - b.order || a.seq - b.seq);
  for (const entry of sorted) list.appendChild(entry.el);
}

/**
 * Adds (or replaces, by id) an activity card in the launcher and answers its
 * element. `onOpen` runs on a click; `isActive` tells whether the activity runs.
 */
export function addActivityCard({ id, icon = '', title = '', description = '', order = 100, onOpen = null, isActive = null } = {}) {
  if (!id || typeof id !== 'string') throw new TypeError('An activity card needs an id');
  const existing = cards.findIndex((c) => c.id === id);
  if (existing >= 0) {
    cards[existing].el.remove();
    cards.splice(existing, 1);
  }
  const el = cardElement({ id, icon, title, description });
  const entry = { id, el, order: Number.isFinite(order) ? order : 100, seq: cardSeq++, onOpen, isActive };
  el.addEventListener('click', (event) => {
    if (typeof entry.onOpen === 'function') entry.onOpen(el, event);
  });
  cards.push(entry);
  placeCards();
  return el;
}

export function activityCards() {
  return cards.map((c) => c.el);
}

// Any shared activity runs: a card's own test, a watch party stage shown as
// flex, or a games stage with an inline display other than none.
export function anyActivityRunning() {
  for (const c of cards) {
    try {
      if (typeof c.isActive === 'function' && c.isActive()) return true;
    } catch {
      /* a failing test counts as not running */
    }
  }
  const watch = $id('watch-party-stage');
  if (watch && watch.style.display === 'flex') return true;
  const games = $id('games-activity-stage');
  if (games && games.style.display && games.style.display !== 'none') return true;
  return false;
}

// The button is shown only in a call and is lit while any activity runs;
// outside a call the popover is closed.
export function updateActivitiesButtonState() {
  const btn = $id('stage-activities-btn');
  const inCall = !!state.currentVoiceChannel;
  if (btn) {
    setShown(btn, inCall, '');
    btn.classList.toggle('active', inCall && anyActivityRunning());
  }
  if (!inCall) closeActivitiesPopover();
}

export function wireActivitiesLauncher() {
  if (wired) return;
  wired = true;
  placeCards();
  const btn = $id('stage-activities-btn');
  const pop = $id('activities-launcher-popover');
  if (btn) {
    btn.addEventListener('click', (event) => {
      event.stopPropagation();
      toggleActivitiesPopover();
    });
  }
  const close = $id('close-activities-popover-btn');
  if (close) close.addEventListener('click', () => closeActivitiesPopover());
  if (pop) {
    pop.addEventListener('click', (event) => {
      const card = event.target instanceof Element ? event.target.closest('.activity-launch-card') : null;
      if (!card || !pop.contains(card)) return;
      closeActivitiesPopover();
      clearTimeout(refreshTimer);
      refreshTimer = setTimeout(updateActivitiesButtonState, CARD_REFRESH_DELAY_MS);
    });
  }
  document.addEventListener('click', (event) => {
    if (!pop || !isActivitiesPopoverOpen()) return;
    const t = event.target;
    if (t instanceof Node && (pop.contains(t) || (btn && btn.contains(t)))) return;
    closeActivitiesPopover();
  });
  updateActivitiesButtonState();
}
