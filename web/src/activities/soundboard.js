// The soundboard: in a call a button asks the server to announce the sound,
// and every page (the presser's too) plays it on the echo and floats its label
// over the presser's card; outside a call it plays at once, here only.
import { $id, setShown } from '../core/dom.js';
import { showToast } from '../core/ui.js';
import { SOUNDS, soundLabel, synthesizeSound, isSoundId } from './sounds.js';
import { inCall, isObj, isForCurrentCall, el, emitActivity } from './common.js';

const str = (v) => (v === undefined || v === null ? '' : String(v));
export const SOUND_LABEL_MS = 1850;

let audioCtx = null;

export function getSoundboardAudioCtx() {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  if (!Ctx) return null;
  if (!audioCtx || audioCtx.state === 'closed') audioCtx = new Ctx();
  if (audioCtx.state === 'suspended') audioCtx.resume().catch(() => {});
  return audioCtx;
}

// Plays one sound; `ctx` defaults to the soundboard's own context.
export function playSynthesizedSound(soundId, ctx) {
  try {
    const c = ctx || (isSoundId(soundId) ? getSoundboardAudioCtx() : null);
    return synthesizeSound(c, soundId);
  } catch (err) {
    console.error('Soundboard audio error:', err);
    return false;
  }
}

export function showFloatingSoundBadgeOnCallCard(userId, soundId, username) {
  const label = soundLabel(soundId);
  const card = $id(`call-card-${str(userId)}`);
  if (card) {
    for (const old of card.querySelectorAll('.soundboard-avatar-float')) old.remove();
    const badge = el('div', 'soundboard-avatar-float', label);
    card.appendChild(badge);
    setTimeout(() => badge.remove(), SOUND_LABEL_MS);
  }
  showToast(`${str(username) || 'Someone'} played ${label}`, 'info');
}

export function onSoundboardPlayed(p) {
  if (!isObj(p) || !isForCurrentCall(p)) return;
  playSynthesizedSound(p.soundId);
  showFloatingSoundBadgeOnCallCard(p.userId, p.soundId, p.username);
}

function pressSound(id) {
  if (inCall()) emitActivity('play-soundboard', { soundId: id });
  else playSynthesizedSound(id);
}

export function hideSoundboardPopover() {
  setShown($id('soundboard-popover'), false);
}

let wired = false;
export function initSoundboardUI() {
  const pop = $id('soundboard-popover');
  if (wired || !pop) return;
  wired = true;
  if (!$id('close-soundboard-btn')) {
    const head = el('div', 'popover-header');
    head.appendChild(el('span', '', 'Soundboard'));
    const close = el('button', 'icon-btn', '✕');
    close.type = 'button';
    close.id = 'close-soundboard-btn';
    close.title = 'Close';
    head.appendChild(close);
    const grid = el('div', 'soundboard-grid');
    for (const s of SOUNDS) {
      const b = el('button', 'soundboard-btn', s.button);
      b.type = 'button';
      b.dataset.sound = s.id;
      grid.appendChild(b);
    }
    pop.replaceChildren(head, grid);
  }
  pop.addEventListener('click', (e) => {
    e.stopPropagation();
    const btn = e.target instanceof Element ? e.target.closest('.soundboard-btn') : null;
    if (btn) pressSound(btn.dataset.sound);
  });
  const close = $id('close-soundboard-btn');
  if (close) close.addEventListener('click', hideSoundboardPopover);
  const open = $id('stage-soundboard-btn');
  if (open) {
    open.addEventListener('click', (e) => {
      e.stopPropagation();
      setShown(pop, pop.style.display === 'none', 'flex');
    });
  }
}
